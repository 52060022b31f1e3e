#!/usr/bin/python3
"""morv-receive's outputs when they cannot be written, and its files as readers meet them: the
service on the simulated detector sends a series, morv-receive writes it, and h5py reads it.

- a full disk for each output (-events-out, the HDF5 file, the images), as a limit on the size
  of the receiver's files (SIGXFSZ ignored, so writes past it fail with EFBIG, as a full disk's
  fail with ENOSPC): exit status 1, the reason named, and what is left of the file consistent;
- -events-out into a pipe whose reader goes away: its own message, status 1, the file closed;
- kill -9 while a fast series is written: every dataset reads whole (h5py, swmr=True);
- a reader (h5py, swmr=True) while the series is written, still open when it ends.

  tests/e2e/receive/outputs_e2e.py --build build
"""

import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control import (await_state, check, free_port, http, receiver_command, service_command, stop_process,  # noqa: E402
                     simulator_ini, wait_until)


class Service:
    """The service on the simulated detector at `rate` events/s (spot around x 4000: no x is 0)."""

    def __init__(self, build, tmp, rate):
        ini, self.report = simulator_ini(tmp, f"seed = 3\nevent_rate = {rate}\ndistribution = spot\nspot_x = 4000\n"
                                              "spot_y = 12000\nspot_sigma = 300\n")
        self.control, self.data = free_port(), free_port()
        self.proc = subprocess.Popen(service_command(build, ini, self.control, self.data), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        await_state(self.control, '"state":"READY"')

    def start(self, name, milliseconds):
        await_state(self.control, '"connected_clients":1')
        http(self.control, "PUT", "/v1/config/exposure-time", json.dumps({"value": milliseconds}))
        http(self.control, "PUT", "/v1/config/filename", json.dumps({"value": name}))
        check(http(self.control, "POST", "/v1/start")[0] == 200, "start")

    def settle(self):
        """Back to READY after a series whose receiver went away (which ends it in ERROR)."""
        def ready():
            state = http(self.control, "GET", "/v1/state")[1]
            if '"ERROR"' in state:
                http(self.control, "POST", "/v1/reset")
            return '"READY"' in state

        check(wait_until(ready, 60, step=0.1), "service never READY again")

    def close(self):
        stop_process(self.proc)


def limited(size):
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return setup


def receiver(build, service, args, **kw):
    return subprocess.Popen(receiver_command(build, service.data, "-series", "1", "-quiet", *args),
                            stderr=subprocess.PIPE, text=True, **kw)


def check_consistent(path, complete):
    """Every dataset as long as event_count, no row that was never sent, the mark as expected."""
    with h5py.File(path, "r", swmr=True) as f:
        entry = f["entry"]
        count = int(entry.attrs["event_count"])
        data = entry["data"]
        for name in data:
            check(data[name].shape == (count,), f"{path}: {name} has {data[name].shape[0]} rows, event_count {count}")
            data[name][:]  # reads whole
        if count:
            check(int(np.min(data["x"][:])) > 0, f"{path}: rows never sent")
        check(("complete" in entry.attrs) == complete, f"{path}: complete mark {dict(entry.attrs)}")
        return count


def full_disk(build, tmp):
    # One output at a time under a 3 MB limit; the series is far larger than that.
    cases = [
        ("events-out", lambda d: ["-events-out", os.path.join(d, "events.jsonl")], "File too large"),
        ("HDF5 file", lambda d: ["-output-dir", os.path.join(d, "out")], "File too large"),
        ("images", lambda d: ["-image-dir", os.path.join(d, "images")], "File too large"),
    ]
    service = Service(build, tmp, 400_000)
    try:
        for name, args, reason in cases:
            d = tempfile.mkdtemp(dir=tmp)
            size = 3 * 1024 * 1024 if name != "images" else 4096
            r = receiver(build, service, args(d), stdout=subprocess.PIPE, preexec_fn=limited(size))
            service.start("/full.h5", 3000)
            out, err = r.communicate(timeout=120)
            check(r.returncode == 1, f"{name}: status {r.returncode}\n{out}{err}")
            check(reason in err, f"{name}: {err}")
            if name == "HDF5 file":
                path = os.path.join(d, "out", "full.h5")
                check(check_consistent(path, complete=False) > 0, f"{name}: nothing kept")
            if name == "events-out":
                lines = open(os.path.join(d, "events.jsonl")).read().splitlines()
                check(all(json.loads(line)["x"] > 0 for line in lines[:-1]), "events-out: whole lines")
            service.settle()
            print(f"full disk, {name}: ok", flush=True)
    finally:
        service.close()


def broken_pipe(build, tmp):
    service = Service(build, tmp, 200_000)
    try:
        out = os.path.join(tmp, "pipe-out")
        r = receiver(build, service, ["-events-out", "/dev/stdout", "-output-dir", out], stdout=subprocess.PIPE)
        head = subprocess.Popen(["head", "-n", "5"], stdin=r.stdout, stdout=subprocess.DEVNULL)
        r.stdout.close()
        service.start("/pipe.h5", 3000)
        head.wait(timeout=60)
        r.wait(timeout=60)
        err = r.stderr.read()
        check(r.returncode == 1, f"broken pipe: status {r.returncode}\n{err}")
        check("its reader went away" in err, f"broken pipe: {err}")
        path = os.path.join(out, "pipe.h5")
        with h5py.File(path, "r") as f:  # closed properly: opens without swmr
            check("complete" not in f["entry"].attrs, "broken pipe: complete")
        check_consistent(path, complete=False)
        print("broken pipe: ok", flush=True)
    finally:
        service.close()


def stalled_stop(build, tmp):
    """A receiver that stops reading while the series is stopped: the Stop cannot deliver the
    rest, and the receiver, reading again, learns it from the series-end's account: its file is
    not complete, says how the series ended, and the events it holds plus the count not delivered
    are what the detector made."""
    service = Service(build, tmp, 2_000_000)
    try:
        out = os.path.join(tmp, "stall-out")
        r = receiver(build, service, ["-output-dir", out], stdout=subprocess.PIPE)
        service.start("/stalled.h5", 30_000)
        path = os.path.join(out, "stalled.h5")
        await_counted(path)
        r.send_signal(signal.SIGSTOP)
        time.sleep(3)  # the batches the receiver does not take fill every buffer
        try:
            status, body = http(service.control, "POST", "/v1/stop", timeout=30)
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode()
        r.send_signal(signal.SIGCONT)
        match = re.search(r"receiver stalled: (\d+) events not sent", body)
        check(status == 500 and match, f"stalled stop: {status} {body}")
        lost = int(match.group(1))
        _, err = r.communicate(timeout=120)
        check(r.returncode == 1, f"stalled stop: status {r.returncode}\n{err}")
        check(f"the service could not deliver {lost} events" in err, f"stalled stop: {err}")
        kept = check_consistent(path, complete=False)
        with h5py.File(path, "r") as f:
            entry = f["entry"].attrs
            check(entry["end_state"] == "failed" and f"could not deliver {lost} events" in entry["end_reason"],
                  f"stalled stop: {dict(entry)}")
        made = json.loads(open(service.report).read().splitlines()[-1])["events"]
        check(kept + lost == made, f"stalled stop: {kept} kept + {lost} not delivered, {made} made")
        service.settle()
        print("stalled stop: ok", flush=True)
    finally:
        service.close()


def await_counted(path, timeout=120):
    """Waits until a reader of the file being written sees events counted in it."""
    def counted():
        try:
            with h5py.File(path, "r", swmr=True) as f:
                return int(f["entry"].attrs["event_count"]) > 0
        except (OSError, KeyError):
            return False  # not created yet, or not in single-writer mode yet

    check(wait_until(counted, timeout, step=0.1), f"{path}: no events counted within {timeout} s")


def killed(build, tmp, runs):
    service = Service(build, tmp, 5_000_000)
    try:
        for run in range(runs):
            out = os.path.join(tmp, f"kill-{run}")
            r = receiver(build, service, ["-output-dir", out], stdout=subprocess.DEVNULL)
            service.start("/killed.h5", 8000)
            path = os.path.join(out, "killed.h5")
            # Past the first batch's flush (which a sanitizer build takes long to reach), then a
            # little further each run, so that the kill meets the writer at different steps.
            await_counted(path)
            time.sleep(0.37 * run)
            r.kill()
            r.wait()
            with h5py.File(path, "r", swmr=True) as f:
                entry = f["entry"]
                count = int(entry.attrs["event_count"])
                lengths = {name: entry["data"][name].shape[0] for name in entry["data"]}
                for name in entry["data"]:
                    values = entry["data"][name][:]  # a corrupt chunk fails here
                    check(len(values) >= count, f"kill -9: {name} {len(values)} < event_count {count}")
                    if name == "x" and count:
                        check(int(np.min(values[:count])) > 0, "kill -9: rows never sent")
            service.settle()
            check(count > 0, f"kill -9: nothing counted, rows {lengths}")
            print(f"kill -9, run {run}: event_count {count}, ok", flush=True)
    finally:
        service.close()


def live_reader(build, tmp):
    service = Service(build, tmp, 1_000_000)
    try:
        out = os.path.join(tmp, "live")
        r = receiver(build, service, ["-output-dir", out], stdout=subprocess.PIPE)
        service.start("/live.h5", 5000)
        path = os.path.join(out, "live.h5")
        f, counts = None, []
        deadline = time.monotonic() + 60
        while r.poll() is None and time.monotonic() < deadline:
            if f is None:
                try:
                    f = h5py.File(path, "r", swmr=True)
                except OSError:  # not there yet, or not yet open to readers
                    time.sleep(0.1)
                    continue
            data = f["entry"]["data"]
            if "x" in data:
                # A dataset's length follows the writer after refresh(); attributes stay as they
                # were when the file was opened.
                for name in data:
                    data[name].refresh()
                rows = min(data[name].shape[0] for name in data)
                if rows:
                    tail = {name: data[name][max(0, rows - 100_000):rows] for name in data}
                    check(int(np.min(tail["x"])) > 0, "live: rows never sent")
                counts.append(rows)
            time.sleep(0.2)
        out_text, err = r.communicate(timeout=60)
        check(r.returncode == 0, f"live: status {r.returncode}\n{out_text}{err}")
        check(len(set(counts)) >= 3 and counts == sorted(counts), f"live: rows seen {counts}")
        if f is not None:
            f.close()
        check(check_consistent(path, complete=True) > 0, "live: empty")
        print(f"live reader: {len(counts)} reads, rows {counts[0]} .. {counts[-1]}, ok", flush=True)
    finally:
        service.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--kill-runs", type=int, default=3)
    p.add_argument("--only", help="run one part: live, full, pipe, kill, stall")
    p.add_argument("--sanitized", action="store_true",
                   help="a sanitizer build: the stalled stop's wall-clock bounds do not hold, its part is left out")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        parts = {"live": lambda: live_reader(args.build, tmp), "full": lambda: full_disk(args.build, tmp),
                 "pipe": lambda: broken_pipe(args.build, tmp), "kill": lambda: killed(args.build, tmp, args.kill_runs),
                 "stall": lambda: stalled_stop(args.build, tmp)}
        for name, part in parts.items():
            if args.only in (None, name) and not (name == "stall" and args.sanitized):
                part()
    return 0


if __name__ == "__main__":
    sys.exit(main())
