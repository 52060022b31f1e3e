#!/usr/bin/env python3
"""The control interface of two builds side by side: each build's service runs on the simulated
detector (no series), and the same load program (bench_http of --build: 50 keep-alive
connections, 100,000 GET /v1/state) drives it; the two take turns, --runs pairs. Reports per build
the requests/s and the service's CPU time per request, medians over the runs. CPU per request
depends little on what else the machine runs, the rate much.

  bench/http/compare.py --before /work/old/build --build build --runs 5
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def one_run(service_build, load_build):
    with tempfile.TemporaryDirectory() as tmp:
        ini = os.path.join(tmp, "detector.ini")
        with open(ini, "w") as f:
            f.write("[simulator]\n")
        control = free_port()
        service = subprocess.Popen([f"{service_build}/bin/morv-tervala-ondrith", "serve", "-dummy-output",
                                    "-control-port", str(control), ini],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(500):
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{control}/v1/state", timeout=5).read()
                    break
                except OSError:
                    time.sleep(0.01)
            cpu_before = cpu_seconds(service.pid)
            out = subprocess.run([f"{load_build}/bin/bench_http", str(control)], capture_output=True, text=True,
                                 check=True).stdout
            cpu = cpu_seconds(service.pid) - cpu_before
        finally:
            service.kill()
            service.wait()
    m = re.search(r"(\d+) GET .* ([\d.]+) requests/s, (\d+) errors", out)
    requests, rate, errors = int(m.group(1)), float(m.group(2)), int(m.group(3))
    return {"requests_per_s": rate, "cpu_us_per_request": cpu / requests * 1e6, "errors": errors}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--before", required=True, metavar="BUILD", help="the older build's directory")
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    runs = {args.before: [], args.build: []}
    for _ in range(args.runs):
        for build in runs:
            runs[build].append(one_run(build, args.build))
    print(f"{'build':>32} {'requests/s':>12} {'(min - max)':>17} {'CPU µs/request':>15} {'errors':>6}")
    for build, results in runs.items():
        rates = [r["requests_per_s"] for r in results]
        cpu = statistics.median(r["cpu_us_per_request"] for r in results)
        errors = sum(r["errors"] for r in results)
        print(f"{build:>32} {statistics.median(rates):>12.0f} {min(rates):>8.0f} - {max(rates):<6.0f} {cpu:>15.1f} "
              f"{errors:>6}")
    return 0 if all(r["errors"] == 0 for results in runs.values() for r in results) else 1


if __name__ == "__main__":
    raise SystemExit(main())
