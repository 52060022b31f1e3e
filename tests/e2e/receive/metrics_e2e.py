#!/usr/bin/python3
"""morv-receive's /metrics as Prometheus scrapes it: the service on the simulated detector runs a
series to its end and one stopped early, morv-receive writes them (-output-dir, -image-dir,
-events-out) and serves its live port. The scrape must count both series under their outcomes, the
stopped one as the last, the simulator's events, no fault, and the bytes of every file written;
where Debian's promtool is installed, the scrape must pass its `check metrics` lint.

  tests/e2e/receive/metrics_e2e.py --build build
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control import (await_state, check, free_port, http, receiver_command, service_command,  # noqa: E402
                     simulator_ini, wait_until)


def scrape(port):
    """The samples of one scrape, {'name{labels}': value}, and its text."""
    status, text = http(port, "GET", "/metrics", timeout=10)
    check(status == 200, f"/metrics answered {status}")
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            samples[key] = float(value)
    return samples, text


def counted(port, key, want):
    try:
        return scrape(port)[0].get(key) == want
    except OSError:
        return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        ini, report = simulator_ini(tmp, "seed = 3\nevent_rate = 100000\ndistribution = spot\nspot_x = 4000\n"
                                    "spot_y = 12000\nspot_sigma = 300\n")
        out, images, events_out = (os.path.join(tmp, n) for n in ("out", "images", "events.jsonl"))
        control, data, live = free_port(), free_port(), free_port()
        service = subprocess.Popen(service_command(args.build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        receiver = None
        try:
            await_state(control, '"state":"READY"')
            receiver = subprocess.Popen(receiver_command(args.build, data, "-quiet", "-output-dir", out, "-image-dir",
                                                         images, "-events-out", events_out, "-live-port", str(live)),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            await_state(control, '"connected_clients":1')
            before, _ = scrape(live)
            check(before['morv_receive_series_running'] == 0 and before['morv_receive_events_total'] == 0,
                  f"before any series: {before}")
            for name, exposure, stop_after, outcome in (("/data/run-1.h5", 1000, None, "complete"),
                                                        ("/data/run-2.h5", 30000, 1.0, "stopped")):
                http(control, "PUT", "/v1/config/exposure-time", json.dumps({"value": exposure}))
                http(control, "PUT", "/v1/config/filename", json.dumps({"value": name}))
                check(http(control, "POST", "/v1/start")[0] == 200, "start")
                if stop_after:
                    time.sleep(stop_after)
                    check(http(control, "POST", "/v1/stop")[0] == 200, "stop")
                await_state(control, '"state":"READY"')
                # The receiver closes the series once its series-end arrived, a moment after the service.
                key = f'morv_receive_series_total{{outcome="{outcome}"}}'
                check(wait_until(lambda: counted(live, key, 1), 30, step=0.05), f"{key} never 1: {scrape(live)[1]}")
            samples, text = scrape(live)
        finally:
            if receiver and receiver.poll() is None:
                receiver.send_signal(signal.SIGINT)
            stdout, stderr = receiver.communicate(timeout=60) if receiver else ("", "")
            service.kill()
            service.wait()
        check(receiver.returncode == 128 + signal.SIGINT, f"morv-receive exit status {receiver.returncode}: {stderr}")

        made = [json.loads(line) for line in open(report)]
        check(len(made) == 2, f"simulator report: {made}")
        want = {
            'morv_receive_series_total{outcome="complete"}': 1,
            'morv_receive_series_total{outcome="stopped"}': 1,
            'morv_receive_series_total{outcome="failed"}': 0,
            'morv_receive_series_total{outcome="incomplete"}': 0,
            'morv_receive_series_total{outcome="cut_short"}': 0,
            'morv_receive_last_series{outcome="complete"}': 0,
            'morv_receive_last_series{outcome="stopped"}': 1,
            'morv_receive_last_series{outcome="failed"}': 0,
            'morv_receive_last_series{outcome="incomplete"}': 0,
            'morv_receive_last_series{outcome="cut_short"}': 0,
            'morv_receive_series_running': 0,
            'morv_receive_events_total': sum(m["events"] for m in made),
            'morv_receive_faults_total': 0,
            'morv_receive_written_bytes_total{output="series_file"}':
                sum(os.path.getsize(f) for f in glob.glob(os.path.join(out, "data", "*.h5"))),
            'morv_receive_written_bytes_total{output="images"}':
                sum(os.path.getsize(f) for f in glob.glob(os.path.join(images, "*.png"))),
            'morv_receive_written_bytes_total{output="events_out"}': os.path.getsize(events_out),
        }
        for key, value in want.items():
            check(samples.get(key) == value, f"{key} is {samples.get(key)}, not {value}:\n{text}")
        batches = sum(int(m) for m in re.findall(r" batches=(\d+) ", stdout))
        check(samples["morv_receive_batches_total"] == batches >= 2, f"batches {samples} against {stdout}")
        events_bytes = samples['morv_receive_written_bytes_total{output="events_out"}']
        check(samples["morv_receive_stream_bytes_total"] > events_bytes / 2, "the stream's bytes")
        check(any(k.startswith("morv_receive_build_info{version=") for k in samples), "build info")
        check(samples["process_start_time_seconds"] > 1e9 and samples["process_resident_memory_bytes"] > 0, "process")
        for stem in ("run-1", "run-2"):
            check(os.path.exists(os.path.join(images, stem + "-time.png")), f"{stem}-time.png: {os.listdir(images)}")

        promtool = shutil.which("promtool")
        if promtool:
            lint = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True)
            check(lint.returncode == 0, f"promtool check metrics: {lint.stdout}{lint.stderr}")
    print("ok: /metrics counted a complete and a stopped series and every file's bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
