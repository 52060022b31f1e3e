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
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "support"))
from control import await_state, cpu_seconds, free_port, service_command, simulator_ini  # noqa: E402


def one_run(service_build, load_build):
    with tempfile.TemporaryDirectory() as tmp:
        ini, _ = simulator_ini(tmp, report=False)
        control = free_port()
        service = subprocess.Popen(service_command(service_build, ini, control), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            await_state(control, '"state"', timeout=20)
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
