"""The service on the simulated detector for the client's tests, as the other end-to-end tests
start it (tests/e2e/support/control.py)."""

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "support"))
from control import await_state, free_port, service_command, simulator_ini, stop_process  # noqa: E402

BUILD = os.path.abspath(os.environ.get("MORV_BUILD_DIR", "build"))


class Service:
    """One service process; `report` lists the simulator's measurements so far."""

    def __init__(self, tmp, rate, seed=7):
        self.dir = tmp
        ini, self.report_file = simulator_ini(tmp, f"seed = {seed}\nevent_rate = {rate}\n")
        self.control, self.data = free_port(), free_port()
        self.url = f"http://127.0.0.1:{self.control}"
        self.endpoint = f"tcp://127.0.0.1:{self.data}"
        self.proc = subprocess.Popen(service_command(BUILD, ini, self.control, self.data),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        await_state(self.control, '"state":"READY"')

    def await_receiver(self):
        await_state(self.control, '"connected_clients":1')

    def report(self):
        if not os.path.exists(self.report_file):
            return []
        return [json.loads(line) for line in open(self.report_file)]

    def close(self):
        stop_process(self.proc)


@pytest.fixture
def make_service(tmp_path):
    """make_service(rate, seed=7, name="a"): a service in a folder of its own, ended after the test."""
    made = []

    def make(rate, seed=7, name="a"):
        folder = tmp_path / name
        folder.mkdir()
        made.append(Service(str(folder), rate, seed))
        return made[-1]

    yield make
    for s in made:
        s.close()
