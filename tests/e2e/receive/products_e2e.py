#!/usr/bin/python3
"""The data products as a user reads them: the service on the simulated detector runs three
series (the last one stopped early), morv-receive writes them with -output-dir and -image-dir,
and h5py reads every file back. Event counts must equal the simulator's report, every column the
events the stream carried (-events-out), and the attributes be as documented.

  tests/e2e/receive/products_e2e.py --build build
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control import (await_state, check, free_port, http, receiver_command, service_command,  # noqa: E402
                     simulator_ini)

FIELDS = ["channel", "time_data", "time_tag", "start_counter", "x", "y", "t", "sign_counter"]


def check_nexus(f, path):
    """What NeXus readers look for: defaults down to a plottable NXdata, the entry's record, units,
    and the event view made of links to the same datasets."""
    entry = f["entry"]
    check(f.attrs["default"] == "entry" and entry.attrs["default"] == "data", f"{path}: @default")
    check(f.attrs["creator"] == "morv-receive" and f.attrs["HDF5_Version"], f"{path}: {dict(f.attrs)}")
    data = entry["data"]
    check(data.attrs["signal"] == "t" and data.attrs["axes"] == ".", f"{path}: {dict(data.attrs)}")
    start, end = entry["start_time"][()].decode(), entry["end_time"][()].decode()
    check(len(start) == 24 and start.endswith("Z") and start < end, f"{path}: {start} {end}")
    check(entry["duration"].attrs["units"] == "s", f"{path}: duration units")
    program = entry["program_name"]
    check(program[()] == b"morv-receive" and program.attrs["version"]
          and program.attrs["configuration"] == "-compression bslz4", f"{path}: {dict(program.attrs)}")
    check(data["millisecond_counter"].attrs["units"] == "ms", f"{path}: millisecond_counter units")
    check("device units" in data["x"].attrs["long_name"], f"{path}: x")
    events = entry["events"]
    check(events.attrs["NX_class"] == "NXevent_data", f"{path}: NXevent_data")
    for name, target in (("event_time_offset", "/entry/data/t"), ("event_id", "/entry/data/channel")):
        link = events.get(name, getlink=True)
        check(isinstance(link, h5py.SoftLink) and link.path == target, f"{path}: {name} -> {link}")
        check(events[name] == f[target], f"{path}: {name} is the dataset itself")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        # Fast enough that one batch outgrows the parser's slice of columns (262,144 rows).
        ini, report = simulator_ini(tmp, "seed = 7\nevent_rate = 300000\ndistribution = spot\nspot_x = 4000\n"
                                    "spot_y = 12000\nspot_sigma = 300\n")
        out, images = os.path.join(tmp, "out"), os.path.join(tmp, "images")
        events_out = os.path.join(tmp, "events.jsonl")
        control, data = free_port(), free_port()
        service = subprocess.Popen(service_command(args.build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        receiver = None
        try:
            await_state(control, '"state":"READY"')
            receiver = subprocess.Popen(receiver_command(args.build, data, "-series", "3", "-quiet", "-compression",
                                                         "bslz4", "-output-dir", out, "-image-dir", images,
                                                         "-events-out", events_out),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            await_state(control, '"connected_clients":1')
            series = [("/data/run-1.h5", 1000, None), ("/data/run-2.h5", 2000, None),
                      ("/data/run-1.h5", 30000, 1.5)]  # the name again; stopped after 1.5 s
            for name, exposure, stop_after in series:
                http(control, "PUT", "/v1/config/exposure-time", json.dumps({"value": exposure}))
                http(control, "PUT", "/v1/config/filename", json.dumps({"value": name}))
                check(http(control, "POST", "/v1/start")[0] == 200, "start")
                if stop_after:
                    time.sleep(stop_after)
                    check(http(control, "POST", "/v1/stop")[0] == 200, "stop")
                await_state(control, '"state":"READY"')
            stdout, stderr = receiver.communicate(timeout=60)
        finally:
            if receiver and receiver.poll() is None:
                receiver.kill()
            service.kill()
            service.wait()
        check(receiver.returncode == 0, f"morv-receive exit status {receiver.returncode}: {stderr}")

        made = [json.loads(line) for line in open(report)]
        check(len(made) == 3 and made[2]["interrupted"], f"simulator report: {made}")
        files = [os.path.join(out, "data", n) for n in ("run-1.h5", "run-2.h5", "run-1-series3.h5")]
        for i, path in enumerate(files):
            check(f"series {i + 1} written: {path}\n" in stdout, f"summary names {path}: {stdout}")
        streamed = [json.loads(line) for line in open(events_out)]
        at = 0
        for i, (path, (name, exposure, _)) in enumerate(zip(files, series)):
            with h5py.File(path, "r") as f:
                entry = f["entry"]
                a = entry.attrs
                check(f.attrs["NX_class"] == "NXroot" and a["NX_class"] == "NXentry"
                      and entry["data"].attrs["NX_class"] == "NXdata", "NeXus classes")
                check(a["series_id"] == i + 1 and a["file_name"] == name, f"{path}: {dict(a)}")
                check(a["exposure_time_ns"] == exposure * 1_000_000, f"{path}: exposure")
                check(a["complete"] == 1, f"{path}: complete")
                check(a["batch_count"] >= 1, f"{path}: {dict(a)}")
                check_nexus(f, path)
                stopped = series[i][2]
                seconds = entry["duration"][()]
                # The span is the receiver's, from the series-start it read to the series-end: a
                # receiver still closing the series before reads the start late (seen under
                # ThreadSanitizer), so only its end is bounded.
                if stopped:
                    check(a["end_state"] == "stopped_early" and "stopped the series on request" in a["end_reason"]
                          and 0 < seconds < stopped + 1.5, f"{path}: {dict(a)}, {seconds} s")
                else:
                    check(a["end_state"] == "complete" and 0 < seconds < exposure / 1000 + 1.5,
                          f"{path}: {dict(a)}, {seconds} s")
                events = made[i]["events"]
                check(a["event_count"] == events, f"{path}: {a['event_count']} events, simulator made {events}")
                word = "stopped" if stopped else "complete"
                summary = next(line for line in stdout.splitlines() if line.startswith(f"series {i + 1} {word}:"))
                check(f" events={events} " in summary, f"summary counts what the file holds: {summary}")
                columns = entry["data"]
                check(set(columns) == {"channel", "time_tag", "x", "y", "t", "millisecond_counter"}, set(columns))
                # Fixed by the field, whatever the values of the series.
                types = {"channel": np.uint16, "time_tag": np.uint32, "x": np.uint16, "y": np.uint16,
                         "t": np.uint32, "millisecond_counter": np.uint32}
                for key, ds in columns.items():
                    check(ds.shape == (events,), f"{path}/{key}: {ds.shape}")
                    check(ds.dtype == types[key], f"{path}/{key}: {ds.dtype}")
                    check("32008" in ds._filters and ds.chunks, f"{path}/{key}: layout {ds._filters}")
                    want = np.array([e[key] for e in streamed[at:at + events]], dtype=np.uint64)
                    check(np.array_equal(ds[:].astype(np.uint64), want), f"{path}/{key}: values differ from the stream")
                at += events
            # Named as the file: the name again gets the series' number, as its file does.
            stem = os.path.splitext(os.path.basename(path))[0]
            pngs = [os.path.join(images, stem + suffix) for suffix in (".png", "-t.png", "-time.png")]
            check(f"series {i + 1} images: {' '.join(pngs)}\n" in stdout, f"summary names {pngs}: {stdout}")
            for png in pngs:
                with open(png, "rb") as f:
                    check(f.read(8) == b"\x89PNG\r\n\x1a\n", f"{png} is a PNG")
        check(at == len(streamed), f"{len(streamed)} events streamed, {at} in the files")
    print("ok: 3 series, every file read back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
