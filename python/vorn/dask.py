"""Analyses that span many profiles, run on Dask.

    >>> from dask.distributed import Client
    >>> import vorn.dask
    >>> client = Client("scheduler.example:8786")   # or LocalCluster(), or none at all
    >>> database, measurements = vorn.dask.calibrate(paths, "vorn21", "build-42", client=client)
    >>> groups = vorn.dask.query(paths, kind="compute", limit=5, client=client)
    >>> totals = vorn.dask.totals(paths, kind="compute", client=client)   # a row per path
    >>> samples = vorn.dask.samples(paths, with_steps=True)   # a dask DataFrame
    >>> boundaries = vorn.dask.exchanges(paths)               # a dask DataFrame

Each task loads one profile where it runs, so every worker must be able to read the paths
(a shared file system, or the same copies on each machine); profiles never travel, only
their small results do. With `client=None` the work runs on Dask's current default
scheduler: the default `dask.distributed` client if one is active, otherwise the local
threaded scheduler, where the tasks run side by side because the C++ code releases the GIL.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Iterable, Optional

import dask
import numpy as np
import pandas as pd

from vorn import _vorn, core

if TYPE_CHECKING:
    import distributed


def _observe(path: str) -> _vorn.Observations:
    return core.observe_calibration(core.load(path))


def _merge(parts: list) -> _vorn.Observations:
    return core.merge_observations(parts)


def _finish(observations: _vorn.Observations, target: str, build_id: str) -> core.Calibration:
    return core.finish_calibration(observations, target, build_id)


def _query_groups(path: str, document: str, group_by: str) -> pd.DataFrame:
    groups = core.load(path)._query(document, group_by).groups
    groups.insert(0, "path", path)
    return groups


def _query_totals(path: str, document: str) -> dict:
    return {"path": path, **core.load(path)._query(document, "kernel").totals}


def _path_column(path: str, length: int) -> pd.Categorical:
    # The path as one category rather than a string per row.
    return pd.Categorical.from_codes(np.zeros(length, dtype=np.int8), [path])


def _exchanges(path: str) -> pd.DataFrame:
    boundaries = core.load(path).exchanges().boundaries
    boundaries.insert(0, "path", _path_column(path, len(boundaries)))
    return boundaries


def _empty_profile() -> core.Profile:
    """A profile of no tiles: the analyses give it frames of no rows with the columns and
    types of every other profile's."""
    return core.load(b'{"clock_hz": 0, "tiles": []}')


def _samples(path: str, shared_clock: bool, with_steps: bool) -> pd.DataFrame:
    samples = core.load(path).samples(shared_clock=shared_clock, with_steps=with_steps)
    # The views of the profile's memory keep the whole profile; a worker hands on a copy
    # that owns its arrays, and the path as one category rather than a string per row.
    samples = samples.copy(deep=True)
    samples.insert(0, "path", _path_column(path, len(samples)))
    return samples


def _compute(collection, client):
    if client is None:
        return dask.compute(collection)[0]
    return client.compute(collection, sync=True)


def calibrate(
    paths: Iterable[core.PathLike],
    target: str,
    build_id: str,
    client: Optional["distributed.Client"] = None,
    *,
    split_every: int = 8,
) -> core.Calibration:
    """The calibration database of the profile documents at `paths`, as `vorn.calibrate`.

    One task per profile loads it and observes it; the observations are merged in a tree,
    `split_every` at a time, and the last task computes the statistics. The database equals,
    field for field, that of `vorn.calibrate` over the same files. No path gives
    CalibrationError "at least one profile is required", mixed clocks "profile clock
    frequencies differ"; a document that cannot be read raises its LoadError (a file that
    cannot be opened, its OSError).

        >>> database, measurements = vorn.dask.calibrate(paths, "vorn21", "build-42", client=client)
        >>> measurements[["kernel", "samples", "median_cycles"]].head(3)
    """
    if split_every < 2:
        raise ValueError(f"split_every: expected 2 or more, got {split_every}")
    level = [dask.delayed(_observe)(os.fspath(path)) for path in paths]
    if not level:
        return core.finish_calibration(_vorn.Observations(), target, build_id)
    while len(level) > 1:
        level = [
            dask.delayed(_merge)(level[first : first + split_every])
            for first in range(0, len(level), split_every)
        ]
    return _compute(dask.delayed(_finish)(level[0], target, build_id), client)


@core._takes_options("query")
def query(
    paths: Iterable[core.PathLike],
    *,
    client: Optional["distributed.Client"] = None,
    **options,
) -> pd.DataFrame:
    """The same query over every profile: one row per (profile, group), in the order of
    `paths`, each profile's groups in the query's order, its path in the first column.

    The keyword arguments are those of `Profile.query`; they are checked before any task
    starts. The listing of samples is not gathered (`vorn.dask.samples` gives every sample).

        >>> groups = vorn.dask.query(paths, kind="compute", limit=2)
        >>> groups.groupby("name")["work_cycles"].mean()
    """
    document = core.options_document("query", **options)
    group_by = json.loads(document)["group_by"]
    tasks = [dask.delayed(_query_groups)(os.fspath(path), document, group_by) for path in paths]
    frames = _compute(tasks, client)
    if not frames:
        return pd.DataFrame(columns=["path", *core.GROUP_COLUMNS])
    return pd.concat(frames, ignore_index=True)


@core._takes_options("query", role="filter")
def totals(
    paths: Iterable[core.PathLike],
    *,
    client: Optional["distributed.Client"] = None,
    **options,
) -> pd.DataFrame:
    """The totals of one query over every profile: one row per path, in the order of
    `paths`, its path in the first column, then the fields of `Profile.query`'s totals
    (`clock_hz`, `tile_count`, `sample_count`, `matched_sample_count`, `profile_span_cycles`,
    `profile_span_ms`, `at_offset`).

    The options are those of `Profile.query`; only its filters play a part in the totals.
    They are checked before any task starts.

        >>> totals = vorn.dask.totals(paths, kind="compute")
        >>> totals[["path", "sample_count", "matched_sample_count", "profile_span_ms"]].head(2)
    """
    document = core.options_document("query", role="filter", **options)
    tasks = [dask.delayed(_query_totals)(os.fspath(path), document) for path in paths]
    rows = _compute(tasks, client)
    columns = ["path", *_empty_profile()._query(document, "kernel").totals]
    return pd.DataFrame.from_records(rows, columns=columns)


def exchanges(paths: Iterable[core.PathLike]):
    """Every exchange of every profile as one dask DataFrame, a partition per profile, the
    profile's path in the first column (a category); the other columns are those of the
    boundaries of `Profile.exchanges`, each profile's exchanges ordered by last exit.
    Nothing is read until the frame is computed, and then each profile is loaded where its
    partition is made.

        >>> frame = vorn.dask.exchanges(paths)
        >>> frame.groupby("path", observed=True)["arrival_spread_cycles"].sum().compute()
    """
    import dask.dataframe

    paths = [os.fspath(path) for path in paths]
    if not paths:
        raise ValueError("exchanges: expected at least one path")
    meta = _empty_profile().exchanges().boundaries
    meta.insert(0, "path", pd.Categorical([]))
    parts = [dask.delayed(_exchanges)(path) for path in paths]
    return dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)


def samples(
    paths: Iterable[core.PathLike], *, shared_clock: bool = False, with_steps: bool = False
):
    """Every sample of every profile as one dask DataFrame, a partition per profile, the
    profile's path in the first column (a category); the other columns are those of
    `Profile.samples`. Nothing is read until the frame is computed, and then each profile
    is loaded where its partition is made.

        >>> frame = vorn.dask.samples(paths, with_steps=True)
        >>> frame.groupby("kind", observed=True)["duration"].sum().compute()
    """
    import dask.dataframe

    paths = [os.fspath(path) for path in paths]
    if not paths:
        raise ValueError("samples: expected at least one path")
    parts = [dask.delayed(_samples)(path, shared_clock, with_steps) for path in paths]
    meta = _samples_meta(with_steps)
    return dask.dataframe.from_delayed(parts, meta=meta, verify_meta=False)


def _samples_meta(with_steps: bool) -> pd.DataFrame:
    """The columns and types of `samples`, without reading a profile; categories unknown."""
    columns = {
        "path": pd.Categorical([]),
        "tile": np.array([], dtype=np.uint32),
        "step_id": np.array([], dtype=np.uint32),
        "start_cycle": np.array([], dtype=np.uint32),
        "end_cycle": np.array([], dtype=np.uint32),
        "offset": np.array([], dtype=np.int64),
        "duration": np.array([], dtype=np.int64),
    }
    if with_steps:
        for name in ("kind", "kernel", "operation", "phase", "epoch"):
            columns[name] = pd.Categorical([])
    return pd.DataFrame(columns)


__all__ = ["calibrate", "exchanges", "query", "samples", "totals"]
