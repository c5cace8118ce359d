"""Analyses that span many profiles, run on Dask.

    >>> from dask.distributed import Client
    >>> import vorn.dask
    >>> client = Client("scheduler.example:8786")   # or LocalCluster(), or none at all
    >>> database, measurements = vorn.dask.calibrate(paths, "vorn21", "build-42", client=client)
    >>> groups = vorn.dask.query(paths, kind="compute", limit=5, client=client)

Each task loads one profile where it runs, so every worker must be able to read the paths
(a shared file system, or the same copies on each machine); profiles never travel, only
their small results do. With `client=None` the work runs on Dask's current default
scheduler: the default `dask.distributed` client if one is active, otherwise the local
threaded scheduler, where the tasks run side by side because the C++ code releases the GIL.
"""

from __future__ import annotations

import os
from typing import Iterable

import dask
import pandas as pd

from vorn import _vorn, core


def _observe(path: str) -> _vorn.Observations:
    return core.observe_calibration(core.load(path))


def _merge(parts: list) -> _vorn.Observations:
    return core.merge_observations(parts)


def _finish(observations: _vorn.Observations, target: str, build_id: str) -> core.Calibration:
    return core.finish_calibration(observations, target, build_id)


def _query_groups(path: str, document: str) -> pd.DataFrame:
    groups = core.load(path)._query(document).groups
    groups.insert(0, "path", path)
    return groups


def _compute(collection, client):
    if client is None:
        return dask.compute(collection)[0]
    return client.compute(collection, sync=True)


def calibrate(
    paths: Iterable[core.PathLike],
    target: str,
    build_id: str,
    client=None,
    *,
    split_every: int = 8,
) -> core.Calibration:
    """The calibration database of the profile documents at `paths`, as `vorn.calibrate`.

    One task per profile loads it and observes it; the observations are merged in a tree,
    `split_every` at a time, and the last task computes the statistics. The database equals,
    field for field, that of `vorn.calibrate` over the same files. No path gives
    CalibrationError "at least one profile is required", mixed clocks "profile clock
    frequencies differ"; a document that cannot be read raises its LoadError.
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


def query(paths: Iterable[core.PathLike], *, client=None, **query) -> pd.DataFrame:
    """The same query over every profile: one row per (profile, group), in the order of
    `paths`, each profile's groups in the query's order, its path in the first column.

    The keyword arguments are those of `Profile.query`; they are checked before any task
    starts. The listing of samples (`sample_limit`) is not gathered.
    """
    document = core.query_document(**query)
    tasks = [dask.delayed(_query_groups)(os.fspath(path), document) for path in paths]
    frames = _compute(tasks, client)
    if not frames:
        return pd.DataFrame(columns=["path", *core.GROUP_COLUMNS])
    return pd.concat(frames, ignore_index=True)


__all__ = ["calibrate", "query"]
