#!/usr/bin/python3
"""morv.histogram2d over a scan of series files on a distributed.LocalCluster of one worker
process against two (threads_per_worker=1), the runs taking turns between the two clusters.

The files are made here with h5py in the layout and compression morv-receive writes (one 1-D
dataset per field under /entry/data, 262,144 rows a chunk, bitshuffle + LZ4 with the options
morv-receive gives the filter, the record's attributes), of the fields the histogram reads (x, y)
and two it passes over (t, millisecond_counter): quicker by far than running the service at full
speed for a few hundred million events, and the same bytes for a reader to decompress. x and y
are clustered as a detector's spots (normal, clipped to 14 bits), so they compress as such events
do. The files are read once before the runs, so that every run reads them from the page cache.

Pin it to two cores; the worker processes inherit them:

  taskset -c 12,13 bench/python/cluster_histogram.py --events 300000000 --files 3 --runs 3

Wall time of each histogram2d call (256 x 256 bins over a given range: one pass over the
events), its median and spread over the runs, events/s, and the speed-up of two workers.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

FILE_CHUNK = 262_144
BLOCK = 64 * FILE_CHUNK  # rows made and written at a time
BSLZ4 = {"compression": 32008, "compression_opts": (0, 2)}  # bitshuffle, blocks chosen by it, LZ4
KINDS = {"x": "<u2", "y": "<u2", "t": "<u4", "millisecond_counter": "<u4"}


def make_file(path, rows, seed, rate=30_000_000):
    import h5py

    rng = np.random.default_rng(seed)
    with h5py.File(path, "w", libver="latest") as f:
        entry = f.create_group("entry")
        entry.attrs.update({"series_id": seed, "event_count": rows, "batch_count": -(-rows // rate),
                            "end_state": "complete", "end_reason": "made by cluster_histogram.py"})
        sets = {name: entry.create_dataset(f"data/{name}", (rows,), kind, chunks=(FILE_CHUNK,), maxshape=(None,),
                                           **BSLZ4) for name, kind in KINDS.items()}
        spots = rng.uniform(2000, 14000, (8, 2))
        for first in range(0, rows, BLOCK):
            n = min(BLOCK, rows - first)
            centre = spots[rng.integers(0, len(spots), n)]
            sets["x"][first:first + n] = rng.normal(centre[:, 0], 300).clip(0, 16383).astype("<u2")
            sets["y"][first:first + n] = rng.normal(centre[:, 1], 300).clip(0, 16383).astype("<u2")
            sets["t"][first:first + n] = rng.integers(0, 1 << 24, n, dtype="<u4")
            sets["millisecond_counter"][first:first + n] = (np.arange(first, first + n) * 1000 // rate).astype("<u4")


def read_through(paths):
    """Every byte of the files once, so that the runs find them in the page cache."""
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--events", type=int, default=300_000_000, help="events over all the files")
    parser.add_argument("--files", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, action="append", help="worker processes of a cluster (1 and 2)")
    parser.add_argument("--dir", help="where the files go (kept; made again only where missing)")
    args = parser.parse_args()
    workers = args.workers or [1, 2]

    import distributed

    import morv

    scratch = None if args.dir else tempfile.TemporaryDirectory(prefix="morv-cluster-")
    folder = args.dir or scratch.name
    os.makedirs(folder, exist_ok=True)
    per_file = args.events // args.files
    paths = [os.path.join(folder, f"scan-{i}.h5") for i in range(args.files)]
    began = time.monotonic()
    for i, path in enumerate(paths):
        if not os.path.exists(path):
            make_file(path, per_file, i + 1)
    made = time.monotonic() - began
    size = sum(os.path.getsize(p) for p in paths)
    events = per_file * args.files
    print(f"{args.files} files, {events} events, {size / 2**30:.2f} GiB, made in {made:.1f} s; "
          f"CPUs {sorted(os.sched_getaffinity(0))}", flush=True)
    read_through(paths)

    span = [[0, 16384], [0, 16384]]
    expected = None
    clusters = {}
    try:
        for n in workers:
            # Every server on the loopback interface: the scheduler's web server too, on a free port.
            cluster = distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                                               dashboard_address="127.0.0.1:0")
            clusters[n] = (cluster, distributed.Client(cluster))
        times = {n: [] for n in workers}
        for run in range(args.runs + 1):  # the first of each is a warm-up: workers import, files open
            for n in workers:
                client = clusters[n][1]
                began = time.perf_counter()
                counts, _, _ = morv.histogram2d(paths, "x", "y", bins=256, range=span, client=client)
                took = time.perf_counter() - began
                if expected is None:
                    expected = counts
                assert counts.sum() == events and np.array_equal(counts, expected), "the clusters disagree"
                if run:
                    times[n].append(took)
                print(f"run {run}{' (warm-up)' if not run else ''}: {n} worker(s) {took:.2f} s", flush=True)
    finally:
        for cluster, client in clusters.values():
            client.close()
            cluster.close()
        if scratch:
            scratch.cleanup()

    base = statistics.median(times[workers[0]])
    print(f"\n| workers | wall time, median (min-max) | events/s | speed-up |\n|---|---|---|---|")
    for n in workers:
        median = statistics.median(times[n])
        print(f"| {n} | {median:.2f} s ({min(times[n]):.2f}-{max(times[n]):.2f}) | {events / median / 1e6:.1f} M "
              f"| {base / median:.2f}x |")


if __name__ == "__main__":
    main()
