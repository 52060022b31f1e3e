"""The built programs and the service's control interface as the Python tests, the benchmarks and
the soak reach them: the simulator's ini file, the command lines, free ports, one request, waits
that give up, a check that names what failed, and the process figures from /proc.

Scripts elsewhere in the tree put this folder on sys.path and import what they use:

  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "<up>", "tests", "e2e", "support"))
  from control import await_state, free_port, http  # noqa: E402
"""

import os
import signal
import socket
import subprocess
import time
import urllib.request

# Every request goes to this host: no proxy the environment names may take it elsewhere.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def simulator_ini(directory, settings="", report=True):
    """Writes <directory>/detector.ini: a [simulator] section with the `settings` lines and, unless
    `report` is false, the report file <directory>/report.jsonl. Gives the ini file's and the
    report's paths."""
    ini, report_path = os.path.join(directory, "detector.ini"), os.path.join(directory, "report.jsonl")
    with open(ini, "w") as f:
        f.write("[simulator]\n" + settings + (f"report_file = {report_path}\n" if report else ""))
    return ini, report_path


def service_command(build, ini, control, data=None):
    """The service of `build` on the simulated detector of `ini`: with a data port, or with the dummy
    output when there is none."""
    command = [f"{build}/bin/morv-tervala-ondrith", "serve"]
    if data is None:
        return command + ["-dummy-output", "-control-port", str(control), ini]
    return command + ["-control-port", str(control), "-data-port", str(data), ini]


def receiver_command(build, data, *args):
    """morv-receive of `build` on the data port, with further arguments."""
    return [f"{build}/bin/morv-receive", "-port", str(data), *args]


def http(port, method, path, body=None, timeout=60):
    """One request to the control interface on 127.0.0.1: (status, body). Raises OSError when
    nothing answers and urllib's HTTPError for a status of 400 or more."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=body.encode() if body is not None else None)
    with _OPENER.open(req, timeout=timeout) as r:
        return r.status, r.read().decode()


def wait_until(predicate, timeout, step=0.02):
    """Asks `predicate` every `step` seconds until it holds or `timeout` seconds have passed; its
    last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def await_state(port, text, timeout=60):
    """Waits until GET /v1/state holds `text`; a service not answering yet is waited for too."""
    def holds():
        try:
            return text in http(port, "GET", "/v1/state", timeout=10)[1]
        except OSError:
            return False

    if not wait_until(holds, timeout, step=0.05):
        raise AssertionError(f"the service's state never held {text} within {timeout} s")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def proc_status(pid, key):
    """A number of /proc/<pid>/status (VmRSS and VmHWM in KiB, Threads), 0 when it is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def stop_process(proc, timeout=20):
    """Ends a process started for a test as a service manager would: SIGTERM, then SIGKILL after
    `timeout` seconds."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
