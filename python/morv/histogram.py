"""Histograms over the events of many series files, computed chunk by chunk with Dask on the
default scheduler or on a dask.distributed cluster: what numpy.histogram and numpy.histogram2d
give over all the files' events, without holding them in memory at once."""

from __future__ import annotations

import builtins
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from morv.files import open_series

PathLike = str | os.PathLike
# A gate: (field, low, high) keeps the events whose field lies in [low, high).
Gate = tuple[str, float, float]
# Partial histograms summed this many at a time, so that no task gathers thousands of them.
_FAN_IN = 8


def histogram(paths: PathLike | Sequence[PathLike], field: str, bins: Any = 10, range: Any = None,
              client: Any = None, gate: Gate | None = None, chunk_rows: int | None = None
              ) -> tuple[np.ndarray, np.ndarray]:
    """numpy.histogram(events[field], bins, range) over the events of every file in `paths`
    (those in the gate's range of another field only, where `gate` is given): (counts, edges).
    `client`: a distributed.Client to compute on; None for Dask's default scheduler."""
    counts, edges = _histogram(paths, [field], [bins], None if range is None else [range], client, gate, chunk_rows)
    return counts.astype(np.int64), edges[0]


def histogram2d(paths: PathLike | Sequence[PathLike], x: str, y: str, bins: Any = 10, range: Any = None,
                client: Any = None, gate: Gate | None = None, chunk_rows: int | None = None
                ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """numpy.histogram2d(events[x], events[y], bins, range) over the events of every file in
    `paths` (those in the gate's range of a third field only, where `gate` is given):
    (counts, x edges, y edges). `bins` and `range` as numpy takes them. `client`: a
    distributed.Client to compute on; None for Dask's default scheduler."""
    try:  # as numpy reads `bins`: two items are one per axis, anything else is for both
        per_axis = list(bins) if len(bins) == 2 else [bins, bins]
    except TypeError:
        per_axis = [bins, bins]
    counts, edges = _histogram(paths, [x, y], per_axis, range, client, gate, chunk_rows)
    return counts, edges[0], edges[1]


def _histogram(paths, fields, bins, ranges, client, gate, chunk_rows):
    import dask
    import dask.array as da

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    wanted = list(dict.fromkeys(fields + ([gate[0]] if gate else [])))
    columns = [open_series(p, fields=wanted, lazy=True, chunk_rows=chunk_rows).events for p in paths]
    if not columns:
        raise ValueError("no files to histogram")
    arrays = {name: da.concatenate([c[name] for c in columns]) for name in wanted}
    # One tuple of Dask chunks per task: the fields' chunks line up (the same rows of each file).
    blocks = list(zip(*(arrays[name].to_delayed().ravel() for name in wanted)))
    where = [wanted.index(name) for name in fields]
    cut = None if gate is None else (wanted.index(gate[0]), gate[1], gate[2])
    ranges = list(ranges) if ranges is not None else [None] * len(fields)

    unknown = [i for i, b in enumerate(bins) if np.ndim(b) == 0 and ranges[i] is None]
    if unknown:
        extents = _compute([dask.delayed(_extent)(block, where, cut) for block in blocks], client)
        for i in unknown:
            seen = [e[i] for e in extents if e is not None]
            low, high = (min(s[0] for s in seen), max(s[1] for s in seen)) if seen else (0, 1)
            ranges[i] = (low, high)
    edges = [_edges(b, r) for b, r in zip(bins, ranges)]

    partials = [dask.delayed(_count)(block, where, cut, edges) for block in blocks]
    while len(partials) > 1:
        # (`range` is the argument, named as numpy names it.)
        partials = [dask.delayed(_sum)(partials[i:i + _FAN_IN]) for i in builtins.range(0, len(partials), _FAN_IN)]
    return _compute(partials[0], client), edges


def _edges(bins, span):
    """Bin edges as numpy makes them: a count spread over the span (widened by half a unit
    each way where it is one value), or the edges given."""
    if np.ndim(bins) != 0:
        return np.asarray(bins, dtype=float)
    if int(bins) != bins or bins < 1:
        raise ValueError(f"bins must be a positive whole number or edges, not {bins!r}")
    low, high = span
    if low > high:
        raise ValueError(f"the range {span!r} is not in order")
    if low == high:
        low, high = low - 0.5, high + 0.5
    return np.linspace(low, high, int(bins) + 1)


def _selected(block, where, cut):
    if cut is None:
        return [block[i] for i in where]
    gate = block[cut[0]]
    keep = (gate >= cut[1]) & (gate < cut[2])
    return [block[i][keep] for i in where]


def _extent(block, where, cut):
    columns = _selected(block, where, cut)
    if not len(columns[0]):
        return None
    return [(c.min().item(), c.max().item()) for c in columns]


def _count(block, where, cut, edges):
    columns = _selected(block, where, cut)
    if len(columns) == 1:
        return np.histogram(columns[0], bins=edges[0])[0].astype(float)
    return np.histogramdd(columns, bins=edges)[0]


def _sum(partials):
    return np.sum(partials, axis=0)


def _compute(graph, client):
    if client is not None:
        return client.gather(client.compute(graph))
    import dask
    return dask.compute(graph)[0]
