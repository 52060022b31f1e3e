"""Series files as Dask arrays (open_series(path, lazy=True)): one task per Dask chunk, which
opens the file by its path, read-only, on whichever worker runs it (an open h5py file cannot
be sent to another process) and reads its rows of one field."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

# A Dask chunk is this many rows, rounded to a whole number of the file's chunks: 16 Mi rows of a
# 16- or 32-bit field are 32 or 64 MiB, many file chunks (262,144 rows each by default) a task.
DEFAULT_CHUNK_ROWS = 1 << 24


def field_array(path: str | os.PathLike, dataset: str, stored: Any, first: int, last: int,
                chunk_rows: int | None, swmr: bool) -> Any:
    """Rows first:last of the dataset `dataset` of the file at `path` (`stored` its open h5py
    dataset, for its type and chunks) as a Dask array whose chunk boundaries are those of the
    file's chunks, every `chunk_rows` rows of the dataset."""
    import dask.array as da
    from dask.base import tokenize

    file_chunk = stored.chunks[0] if stored.chunks else 1
    if chunk_rows is None:
        chunk_rows = max(1, round(DEFAULT_CHUNK_ROWS / file_chunk)) * file_chunk
    elif chunk_rows < 1 or chunk_rows % file_chunk:
        raise ValueError(f"chunk_rows {chunk_rows} is not a whole number of the file's chunks of {file_chunk} rows")
    path = os.fspath(os.path.abspath(path))
    cuts = [first, *range((first // chunk_rows + 1) * chunk_rows, last, chunk_rows), last] if last > first else [0, 0]
    status = os.stat(path)
    name = "morv-read-" + tokenize(path, status.st_mtime_ns, status.st_size, dataset, first, last, chunk_rows)
    graph = {(name, i): (read_rows, path, dataset, lo, hi, swmr) for i, (lo, hi) in enumerate(zip(cuts, cuts[1:]))}
    chunks = (tuple(hi - lo for lo, hi in zip(cuts, cuts[1:])),)
    return da.Array(graph, name, chunks, dtype=stored.dtype)


def read_rows(path: str, dataset: str, first: int, last: int, swmr: bool) -> np.ndarray:
    """Rows first:last of one dataset, the file opened read-only for just this."""
    import h5py
    with h5py.File(path, "r", swmr=swmr) as f:
        return f[dataset][first:last]
