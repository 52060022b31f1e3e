"""Series files as Dask arrays and histograms over many of them, against NumPy on the same
events read whole: on Dask's default scheduler and on a cluster of two worker processes."""

import h5py
import numpy as np
import pytest

import morv

FILE_CHUNK = 4096
SIZES = (50_000, 0, 37_123)  # one file without events


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    """Series files of random events (x and y clustered, as a detector's spots), and their events."""
    folder = tmp_path_factory.mktemp("scan")
    rng = np.random.default_rng(5)
    paths, events = [], []
    for i, rows in enumerate(SIZES):
        values = {"x": rng.normal(8000, 900, rows).clip(0, 16383).astype("<u2"),
                  "y": rng.normal(6000, 1500, rows).clip(0, 16383).astype("<u2"),
                  "t": rng.integers(0, 2**24, rows, dtype="<u4"),
                  "millisecond_counter": np.sort(rng.integers(0, 1000, rows)).astype("<u4")}
        path = folder / f"scan-{i}.h5"
        with h5py.File(path, "w") as f:
            entry = f.create_group("entry")
            entry.attrs.update({"series_id": i + 1, "event_count": rows, "end_state": "complete"})
            for name, column in values.items():
                entry.create_dataset(f"data/{name}", data=column, chunks=(FILE_CHUNK,), maxshape=(None,))
        paths.append(str(path))
        events.append(values)
    whole = {name: np.concatenate([e[name] for e in events]) for name in events[0]}
    return paths, whole


@pytest.fixture(scope="module")
def cluster_client():
    distributed = pytest.importorskip("distributed")
    # The dashboard, which this version starts even when told None, listens on loopback only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0") as cluster, distributed.Client(cluster) as client:
        yield client


def test_lazy_fields_are_chunked_on_the_file_chunks_and_read_the_same(scan):
    paths, _ = scan
    lazy = morv.open_series(paths[0], lazy=True, chunk_rows=3 * FILE_CHUNK, start=5000, stop=-100)
    eager = morv.open_series(paths[0], start=5000, stop=-100).events
    assert set(lazy.events) == set(eager.dtype.names)
    x = lazy.events["x"]
    assert (x.dtype, x.shape) == (np.dtype("<u2"), (len(eager),))
    # Every inner boundary is a file chunk's: the tasks read whole chunks of the file.
    bounds = 5000 + np.cumsum(x.chunks[0])[:-1]
    assert len(bounds) > 2 and all(b % (3 * FILE_CHUNK) == 0 for b in bounds)
    for name in eager.dtype.names:
        assert np.array_equal(lazy.events[name].compute(), eager[name]), name
    assert lazy.series_id == 1 and lazy.end_state == "complete"


def test_chunks_that_split_the_file_chunks_are_refused(scan):
    with pytest.raises(ValueError, match="whole number of the file's chunks"):
        morv.open_series(scan[0][0], lazy=True, chunk_rows=FILE_CHUNK + 1)


HISTOGRAMS = [
    ("bins counted, range from the data", 64, None, None),
    ("bins per axis and a range", [32, 16], [[6000, 10000], [2000, 9000]], None),
    ("edges given", [np.array([0, 7000, 7500, 8000, 16384]), np.arange(0, 16385, 1024)], None, None),
    ("gated on t", 50, None, ("t", 2**22, 2**23)),
]


def reference2d(whole, bins, span, gate):
    keep = slice(None) if gate is None else (whole[gate[0]] >= gate[1]) & (whole[gate[0]] < gate[2])
    return np.histogram2d(whole["x"][keep], whole["y"][keep], bins=bins, range=span)


@pytest.mark.parametrize("bins,span,gate", [h[1:] for h in HISTOGRAMS], ids=[h[0] for h in HISTOGRAMS])
def test_histogram2d_equals_numpy_on_the_default_scheduler(scan, bins, span, gate):
    paths, whole = scan
    got = morv.histogram2d(paths, "x", "y", bins, range=span, gate=gate, chunk_rows=2 * FILE_CHUNK)
    for ours, numpys in zip(got, reference2d(whole, bins, span, gate)):
        assert np.array_equal(ours, numpys)


def test_histogram2d_equals_numpy_on_two_worker_processes(scan, cluster_client):
    paths, whole = scan
    got = morv.histogram2d(paths, "x", "y", 40, client=cluster_client, gate=("t", 0, 2**23), chunk_rows=FILE_CHUNK)
    for ours, numpys in zip(got, reference2d(whole, 40, None, ("t", 0, 2**23))):
        assert np.array_equal(ours, numpys)
    # The tasks ran in both worker processes.
    executed = cluster_client.run(lambda dask_worker: dask_worker.state.executed_count)
    assert len(executed) == 2 and all(count > 0 for count in executed.values()), executed


def test_histogram_of_one_field_equals_numpy(scan, cluster_client):
    paths, whole = scan
    counts, edges = morv.histogram(paths, "t", 30, client=cluster_client)
    expected = np.histogram(whole["t"], 30)
    assert np.array_equal(counts, expected[0]) and counts.dtype == expected[0].dtype
    assert np.array_equal(edges, expected[1])


def test_a_gate_that_keeps_nothing_gives_numpys_empty_histogram(scan):
    got = morv.histogram2d(scan[0], "x", "y", 4, gate=("t", 0, 0))
    expected = np.histogram2d(np.zeros(0, "<u2"), np.zeros(0, "<u2"), 4)
    for ours, numpys in zip(got, expected):
        assert np.array_equal(ours, numpys)
