#!/usr/bin/python3
"""The Python client's receiving rate against morv-receive's, side by side on the same service
build: for each rate, runs take turns between morv-receive (bench/throughput/throughput.py's run)
and the client, a fresh service on the simulated detector for each. The client takes the series
whole (Stream.next_series: every event kept in one array) and batch by batch (Stream.batches:
each batch's array dropped after counting it). Rates are events between the series-start and the
series-end message over the time between them, as morv-receive's summary counts them; a run is
complete when every event the simulator made arrived with no problem.

  bench/python/client_throughput.py --build build --rate 5000000 --rate max --seconds 3 --runs 3
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "throughput"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "support"))
import throughput  # noqa: E402
from control import await_state, free_port, service_command, simulator_ini  # noqa: E402


def cpu_now():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def client_run(build, rate, seconds, whole):
    import morv

    with tempfile.TemporaryDirectory() as tmp:
        ini, report = simulator_ini(tmp, f"event_rate = {rate}\n")
        control, data = free_port(), free_port()
        service = subprocess.Popen(service_command(build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            await_state(control, '"state"', timeout=20)
            client = morv.Client(f"http://127.0.0.1:{control}", timeout=120, operation_timeout=120)
            with morv.Stream(f"tcp://127.0.0.1:{data}") as stream:
                client.wait_for_receiver(timeout=30)
                client.set_exposure(int(seconds * 1000))
                cpu = cpu_now()
                client.start()
                if whole:
                    series = stream.next_series(timeout=seconds + 120)
                    events = len(series.events)
                else:
                    events = sum(len(b) for b in stream.batches(timeout=120))
                    series = stream.last_series
                cpu = cpu_now() - cpu
        finally:
            service.kill()
            service.wait()
        made = json.loads(open(report).readline())["events"]
    return {"events_per_s": events / series.seconds, "complete": series.complete and events == made,
            "cpu_s_per_million": cpu / (events / 1e6) if events else float("nan"), "events": events, "made": made}


def receiver_run(build, rate, seconds):
    r = throughput.one_run(build, rate, seconds)
    return {"events_per_s": r["events_per_s"], "complete": r["complete"],
            "cpu_s_per_million": r["receiver_cpu_s_per_million"], "events": r["events"], "made": r["made"]}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--rate", action="append", help="events/s, or max (repeatable); default 5000000 and max")
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    os.environ["MORV_BUILD_DIR"] = build
    receivers = {"morv-receive": lambda r: receiver_run(build, r, args.seconds),
                 "client, series": lambda r: client_run(build, r, args.seconds, True),
                 "client, batches": lambda r: client_run(build, r, args.seconds, False)}
    print(f"{'rate':>10} {'receiver':>16} {'events/s':>12} {'of morv-receive':>15} {'cpu s/M ev':>10} {'complete':>8}")
    ok = True
    for rate in args.rate or ["5000000", "max"]:
        runs = {name: [] for name in receivers}
        for _ in range(args.runs):
            for name, run in receivers.items():
                runs[name].append(run(rate))
        base = statistics.median(r["events_per_s"] for r in runs["morv-receive"])
        for name, done in runs.items():
            rate_med = statistics.median(r["events_per_s"] for r in done)
            cpu = statistics.median(r["cpu_s_per_million"] for r in done)
            complete = all(r["complete"] for r in done)
            for r in done:
                if not r["complete"]:
                    print(f"  {name}: incomplete run, {r['events']} of {r['made']} events", file=sys.stderr)
            ok = ok and complete
            print(f"{rate:>10} {name:>16} {rate_med:>12,.0f} {rate_med / base:>15.2f} {cpu:>10.3f} "
                  f"{'yes' if complete else 'NO':>8}", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
