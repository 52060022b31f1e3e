#!/usr/bin/env python3
"""End-to-end throughput: the built service on the simulated detector, morv-receive as the PULL
receiver on loopback, one series started over HTTP. Reports the rate at the receiver, the
service's CPU time per million events, its peak memory, its memory before the series and once the
series is over, and whether every event the simulator made arrived. With --writer every rate is
also run with morv-receive writing the series to an HDF5 file (-output-dir), the runs with and
without the writer taking turns, so the two are measured side by side under the same conditions;
--compression NAME (repeatable) runs the writer once per compression named, and every writer row
gives its rate against the run without. With --live every rate is also run with morv-receive
serving its live view (-live-port) to a viewer that asks as the page does (the figures and both
images twice a second), in turns with the runs without, for the live view's cost in the
receiver's CPU time per event; --images adds -image-dir to every run, so that the image is
counted with and without the live view. With --before every rate is also run with an
older build (its own service and receiver), the two builds taking turns in the same way. With
--sim-alone each run is followed by one of the simulator alone (bench_sim_alone: the same rate
and exposure, read through the device wrapper as the service reads it, the words dropped), whose
CPU time per million events is the simulator's share of the service's; the service's own share
is the difference.

  bench/throughput/throughput.py --build build --rate max --seconds 10 --runs 3
  bench/throughput/throughput.py --build build --rate 5000000 --writer
  bench/throughput/throughput.py --build build --rate max --writer --live
  bench/throughput/throughput.py --build build --rate max --compression bslz4 --compression deflate
  bench/throughput/throughput.py --build build --before ../old/build --rate 1000000 --sim-alone
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.client import HTTPConnection

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "support"))
from control import (await_state, cpu_seconds, free_port, http, proc_status, receiver_command,  # noqa: E402
                     service_command, simulator_ini, wait_until)


def rss_after_series(pid, control, idle_kib):
    """The service's resident memory once the series is over: within 64 MB of idle, or what it holds
    5 s after the series."""
    wait_until(lambda: '"state":"ACQUIRING"' not in http(control, "GET", "/v1/state")[1], 10, step=0.05)
    wait_until(lambda: proc_status(pid, "VmRSS") <= idle_kib + 64 * 1024, 5, step=0.05)
    return proc_status(pid, "VmRSS")


def control_load(build, port):
    """GET /v1/state from 50 keep-alive connections while the series runs: requests/s, errors."""
    out = subprocess.run([f"{build}/bin/bench_http", str(port)], capture_output=True, text=True).stdout
    m = re.search(r"([\d.]+) requests/s, (\d+) errors", out)
    return (float(m.group(1)), int(m.group(2))) if m else (float("nan"), -1)


class Viewer(threading.Thread):
    """Asks the live view for what its page asks, as often, over one kept-alive connection, until
    stopped; counts the answers."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stopped, self.answers, self.errors = port, threading.Event(), 0, 0

    def run(self):
        connection = None
        while not self.stopped.wait(0.5):
            for path in ("/status.json", "/hits.png", "/time.png"):
                try:
                    connection = connection or HTTPConnection("127.0.0.1", self.port, timeout=10)
                    connection.request("GET", path)
                    reply = connection.getresponse()
                    reply.read()
                    self.answers += reply.status == 200
                except OSError:
                    # Not up yet, or gone with the receiver at the series' end.
                    connection = None
                    self.errors += 1


def sim_alone(build, rate, seconds):
    """CPU seconds per million events of the simulator read alone."""
    out = subprocess.run([f"{build}/bin/bench_sim_alone", str(rate), str(seconds)], capture_output=True, text=True,
                         check=True).stdout
    return float(re.search(r"cpu_s_per_million=([\d.]+)", out).group(1))


# Every field of an event, packed into the 64 bits of a word: the most keys an event carries.
ALL_FIELDS = "".join(f"{name}_offset = {offset}\n{name}_length = {length}\n" for name, offset, length in [
    ("channel", 0, 4), ("time_data", 4, 8), ("time_tag", 12, 8), ("start_counter", 20, 8),
    ("dif1", 28, 10), ("dif2", 38, 10), ("sum", 48, 10), ("sign_counter", 58, 6)])
SETTINGS = ""


def one_run(build, rate, seconds, http_load=False, writer=False, perf=None, live=False, images=False):
    with tempfile.TemporaryDirectory() as tmp:
        ini, report = simulator_ini(tmp, f"event_rate = {rate}\n" + SETTINGS)
        control, data = free_port(), free_port()
        service = subprocess.Popen(service_command(build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        receiver = None
        try:
            await_state(control, '"state"', timeout=20)
            products = ["-output-dir", os.path.join(tmp, "out")] if writer else []
            if writer and writer is not True:
                products += ["-compression", writer]
            if images:
                products += ["-image-dir", os.path.join(tmp, "images")]
            live_port = free_port()
            if live:
                products += ["-live-port", str(live_port)]
            receiver = subprocess.Popen(receiver_command(build, data, "-series", "1", "-quiet", *products),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            viewer = Viewer(live_port) if live else None
            await_state(control, '"connected_clients":1')
            http(control, "PUT", "/v1/config/exposure-time", json.dumps({"value": int(seconds * 1000)}))
            http(control, "PUT", "/v1/config/filename", json.dumps({"value": "/bench/series.h5"}))
            rss_before = proc_status(service.pid, "VmRSS")
            recording = None
            if perf:
                recording = subprocess.Popen(["perf", "record", "-g", "-o", perf, "-p", str(service.pid)],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)  # perf attaches
            cpu_before = cpu_seconds(service.pid)
            http(control, "POST", "/v1/start", timeout=120)
            if viewer:
                viewer.start()
            requests = control_load(build, control) if http_load else (float("nan"), 0)
            out = receiver.stdout.read()
            if viewer:
                viewer.stopped.set()
                viewer.join()
            # wait4 rather than wait, for the receiver's own CPU time and peak memory
            _, status, usage = os.wait4(receiver.pid, 0)
            receiver.returncode = os.waitstatus_to_exitcode(status)
            cpu = cpu_seconds(service.pid) - cpu_before
            peak_kib = proc_status(service.pid, "VmHWM")
            if recording:
                recording.send_signal(signal.SIGINT)
                recording.wait()
            rss_after_kib = rss_after_series(service.pid, control, rss_before)
        finally:
            if receiver and receiver.poll() is None:
                receiver.kill()
            service.kill()
            service.wait()
        summary = dict(re.findall(r"(\w+)=(\S+)", out))
        made = json.loads(open(report).readline())
        written = not writer or re.search(r"series \d+ written: \S+\n", out) is not None
        file_mb = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(os.path.join(tmp, "out"))
                      for f in fs) / 1e6 if writer else 0
    events = int(summary["events"])
    rate_at_receiver = events / float(summary["seconds"])
    per_batch = rate_at_receiver  # one batch per second
    return {
        "events": events,
        "made": made["events"],
        "complete": events == made["events"] and summary["problems"] == "0" and written
        and receiver.returncode == 0 and (not live or viewer.answers > 0),
        "events_per_s": rate_at_receiver,
        "mb_per_s": float(summary["megabytes_per_second"]),
        "cpu_s_per_million": cpu / (events / 1e6) if events else float("nan"),
        "peak_rss_mb": peak_kib / 1024,
        "idle_rss_mb": rss_before / 1024,
        "rss_after_mb": rss_after_kib / 1024,
        "bytes_per_buffered_event": (peak_kib - rss_before) * 1024 / per_batch if per_batch else float("nan"),
        "peak_backlog_words": made["peak_backlog"],
        "control_requests_per_s": requests[0],
        "control_errors": requests[1],
        "receiver_cpu_s_per_million": (usage.ru_utime + usage.ru_stime) / (events / 1e6) if events else float("nan"),
        "receiver_peak_rss_mb": usage.ru_maxrss / 1024,
        "file_mb": file_mb,
        "live_answers": viewer.answers if viewer else 0,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--rate", action="append", help="events/s, or max (repeatable)")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--http-load", action="store_true", help="also load the control interface during each series")
    p.add_argument("--writer", action="store_true",
                   help="also run every rate with morv-receive writing HDF5 files, in turns with the runs without")
    p.add_argument("--compression", action="append", metavar="NAME",
                   help="run the writer with morv-receive -compression NAME (repeatable; implies --writer)")
    p.add_argument("--receiver", action="store_true",
                   help="also report morv-receive's CPU time per million events and peak memory (always with --writer)")
    p.add_argument("--live", action="store_true",
                   help="also run every rate with morv-receive serving the live view to a viewer, in turns with the "
                        "runs without (reports the receiver's CPU time)")
    p.add_argument("--images", action="store_true", help="morv-receive writes the images (-image-dir) in every run")
    p.add_argument("--before", metavar="BUILD",
                   help="also run every rate with this older build, in turns with the runs of --build")
    p.add_argument("--perf", metavar="PREFIX",
                   help="record the service with perf record -g during each series of --build, "
                        "into PREFIX-<rate>-<run>.data")
    p.add_argument("--each", action="store_true",
                   help="also print every run's rate, CPU, peak memory and bytes per buffered event, to judge the spread")
    p.add_argument("--all-fields", action="store_true",
                   help="the simulator makes every field of an event, packed into 64 bits, instead of its default layout")
    p.add_argument("--sim-alone", action="store_true",
                   help="after each run of --build, run the simulator alone; report its CPU share and the rest")
    args = p.parse_args()
    global SETTINGS
    SETTINGS = ALL_FIELDS if args.all_fields else ""
    writers = args.compression or ([True] if args.writer else [])
    args.writer = bool(writers)
    rates = args.rate or ["max", "1000000", "5000000"]
    print(f"{'rate':>24} {'events/s':>12} {'MB/s':>8} {'cpu s/M ev':>10} {'peak RSS MB':>11} "
          f"{'idle MB':>7} {'after MB':>8} {'B/buffered ev':>13} {'peak backlog':>12} {'complete':>8}"
          + ("  recv cpu s/M ev  recv peak RSS MB" if args.writer or args.receiver or args.live else "")
          + ("  file MB  x without" if args.writer else "")
          + ("  control req/s" if args.http_load else "")
          + ("  sim cpu s/M ev  net cpu s/M ev" if args.sim_alone else ""))
    ok = True
    builds = ([args.before] if args.before else []) + [args.build]
    modes = [(build, writer, live) for build in builds for writer in [False] + writers
             for live in ([False, True] if args.live else [False])]
    for rate in rates:
        runs = {mode: [] for mode in modes}
        for run in range(args.runs):
            for mode in modes:
                build, writer, live = mode
                perf = f"{args.perf}-{rate}-{run + 1}.data" if args.perf and build == args.build else None
                r = one_run(build, rate, args.seconds, args.http_load, writer, perf, live, args.images)
                if args.sim_alone and build == args.build:
                    r["sim_cpu_s_per_million"] = sim_alone(args.build, rate, args.seconds)
                    r["net_cpu_s_per_million"] = r["cpu_s_per_million"] - r["sim_cpu_s_per_million"]
                runs[mode].append(r)
                if args.each:
                    label = f"{rate}{' before' if build != args.build else ''} run {run + 1}"
                    print(f"  {label:>22} {r['events_per_s']:>12,.0f} {r['cpu_s_per_million']:>8.3f} cpu s/M "
                          f"{r['peak_rss_mb']:>7.0f} MB peak {r['bytes_per_buffered_event']:>5.0f} B/buffered ev "
                          f"{r['peak_backlog_words']:>10,.0f} backlog", file=sys.stderr)
        for mode in modes:
            build, writer, live = mode
            done = runs[mode]
            med = {k: statistics.median(r[k] for r in done) for k in done[0] if k != "complete"}
            complete = all(r["complete"] and r["control_errors"] == 0 for r in done)
            for r in done:
                if not (r["complete"] and r["control_errors"] == 0):
                    print(f"  incomplete run: received {r['events']} of {r['made']} events, "
                          f"control errors {r['control_errors']}", file=sys.stderr)
            ok = ok and complete
            if not writer and not live:
                without = med["events_per_s"]
            h5 = f" +h5 {writer}" if isinstance(writer, str) else " +h5" if writer else ""
            label = f"{rate}{' before' if build != args.build else ''}{h5}{' +live' if live else ''}"
            print(f"{label:>24} {med['events_per_s']:>12,.0f} {med['mb_per_s']:>8.1f} "
                  f"{med['cpu_s_per_million']:>10.3f} {med['peak_rss_mb']:>11.0f} "
                  f"{med['idle_rss_mb']:>7.0f} {med['rss_after_mb']:>8.0f} "
                  f"{med['bytes_per_buffered_event']:>13.0f} {med['peak_backlog_words']:>12,.0f} "
                  f"{'yes' if complete else 'NO':>8}"
                  + (f"  {med['receiver_cpu_s_per_million']:>15.3f}  {med['receiver_peak_rss_mb']:>16.0f}"
                     if args.writer or args.receiver or args.live else "")
                  + ((f"  {med['file_mb']:>7.0f}  {med['events_per_s'] / without:>9.2f}" if writer
                      else f"  {'':>7}  {'':>9}") if args.writer else "")
                  + (f"  {med['control_requests_per_s']:>13,.0f}" if args.http_load else "")
                  + ((f"  {med['sim_cpu_s_per_million']:>14.3f}  {med['net_cpu_s_per_million']:>14.3f}"
                      if "sim_cpu_s_per_million" in med else f"  {'-':>14}  {'-':>14}") if args.sim_alone else ""))
            sys.stdout.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
