"""Profiles and their analyses as pandas objects.

The C++ extension `vorn._vorn` does the work, without the GIL; this module shapes its
results. Every analysis result comes out of the extension as the JSON document that the
program prints (written by the same writer), so a DataFrame here holds exactly the values of
the program's `--format json` output, one column per field.
"""

from __future__ import annotations

import json
import operator
import os
import secrets
from fractions import Fraction
from typing import Iterable, NamedTuple, Optional, Sequence, Union

import pandas as pd

from vorn import _vorn

PathLike = Union[str, "os.PathLike[str]"]

# The fields of the result records, in the order of the documents, so that an empty
# result still has its columns; the library lists each record's fields once.
GROUP_COLUMNS = list(_vorn.record_fields["group"])
SAMPLE_RECORD_COLUMNS = list(_vorn.record_fields["sample_record"])
BOUNDARY_COLUMNS = list(_vorn.record_fields["boundary"])
# A measurement's key is spread into its kernel and dimensions.
MEASUREMENT_COLUMNS = list(_vorn.record_fields["key"]) + [
    name for name in _vorn.record_fields["measurement"] if name != "key"
]

APPLIED_CHANGE_COLUMNS = list(_vorn.record_fields["applied_change"])
BARRIER_MOVE_COLUMNS = list(_vorn.record_fields["barrier_move"])
OPPORTUNITY_COLUMNS = list(_vorn.record_fields["opportunity"])

# Ratios without a denominator are null in the document and NaN in the frame.
_OPTIONAL_RATIO_COLUMNS = ["useful_utilization", "work_lane_occupancy", "device_useful_utilization"]


class QueryResult(NamedTuple):
    """What `Profile.query` returns; unpacks as `groups, samples, totals`."""

    groups: pd.DataFrame  # one row per group, in the query's order
    samples: pd.DataFrame  # the listed samples, longest first (empty unless sample_limit)
    totals: dict  # clock_hz, tile_count, sample_count, matched_sample_count, ...


class ExchangeResult(NamedTuple):
    """What `Profile.exchanges` returns; unpacks as `boundaries, summary`."""

    boundaries: pd.DataFrame  # one row per exchange, ordered by last exit
    summary: dict  # the whole-profile exchange activity totals


class WhatIfResult(NamedTuple):
    """What `Profile.whatif` returns; unpacks as `figures, changes, barriers`."""

    figures: dict  # observed, replayed and predicted spans, the fit, the change
    changes: pd.DataFrame  # one row per change: its selector, factor and what it picked
    barriers: pd.DataFrame  # the barriers whose end moved most, largest move first


class AdviceResult(NamedTuple):
    """What `Profile.advise` returns; unpacks as `opportunities, figures`."""

    opportunities: pd.DataFrame  # one row per group, largest predicted saving first
    figures: dict  # spans, the fit, the saving of balance, the waiting at barriers


def _factor_text(factor) -> str:
    """A factor as the library reads it: a decimal such as "0.8" or a fraction "10/11"."""
    if isinstance(factor, bool):
        raise TypeError("a factor is a number, not a bool")
    if isinstance(factor, Fraction):
        return f"{factor.numerator}/{factor.denominator}"
    if isinstance(factor, (int, float, str)):
        return str(factor) if not isinstance(factor, float) else repr(factor)
    raise TypeError(f"a factor is a number, a Fraction or text, not {type(factor).__name__}")


class Calibration(NamedTuple):
    """What `calibrate` returns; unpacks as `database, measurements`."""

    database: dict  # the calibration document, as the program writes it
    measurements: pd.DataFrame  # one row per measurement, the key's kernel and dimensions first


def _frame(records: list, columns: list) -> pd.DataFrame:
    return pd.DataFrame.from_records(records, columns=columns)


def groups_frame(groups: list) -> pd.DataFrame:
    frame = _frame(groups, GROUP_COLUMNS)
    frame[_OPTIONAL_RATIO_COLUMNS] = frame[_OPTIONAL_RATIO_COLUMNS].astype("float64")
    return frame


def measurements_frame(database: dict) -> pd.DataFrame:
    records = []
    for measurement in database["measurements"]:
        record = dict(measurement)
        key = record.pop("key")
        records.append({"kernel": key["kernel"], "dimensions": key["dimensions"], **record})
    return _frame(records, MEASUREMENT_COLUMNS)


def _calibration(document: bytes) -> Calibration:
    database = json.loads(document)
    return Calibration(database, measurements_frame(database))


def query_document(
    group_by: str = "kernel",
    sort_by: str = "phase_cycles",
    kind: Optional[str] = None,
    kernel: Optional[str] = None,
    operation_contains: Optional[str] = None,
    tiles: Iterable[int] = (),
    phases: Iterable[int] = (),
    metadata: Iterable[dict] = (),
    metadata_key: Optional[str] = None,
    at_offset: Optional[int] = None,
    shared_clock: bool = False,
    limit: Optional[int] = None,
    sample_limit: int = 0,
) -> str:
    """The query document of these fields, checked by the program's own query reader."""
    document = json.dumps(
        {
            "group_by": group_by,
            "sort_by": sort_by,
            "kind": kind,
            "kernel": kernel,
            "operation_contains": operation_contains,
            # operator.index takes numpy integers and refuses floats and strings.
            "tiles": [operator.index(tile) for tile in tiles],
            "phases": [operator.index(phase) for phase in phases],
            "metadata": [dict(item) for item in metadata],
            "metadata_key": metadata_key,
            "at_offset": None if at_offset is None else operator.index(at_offset),
            "shared_clock": shared_clock,
            "limit": None if limit is None else operator.index(limit),
            "sample_limit": operator.index(sample_limit),
        }
    )
    _vorn.check_query(document)
    return document


class Profile:
    """One profile, held in the library's lean form.

    Made by `load` or `generate`. A profile never changes; the numpy arrays that
    `samples()` hands out are read-only views of its memory and keep it alive.
    """

    __slots__ = ("_lean",)

    def __init__(self, lean: _vorn.LeanProfile):
        self._lean = lean

    @property
    def clock_hz(self) -> int:
        return self._lean.clock_hz

    @property
    def tile_count(self) -> int:
        return self._lean.tile_count

    @property
    def sample_count(self) -> int:
        return self._lean.sample_count

    @property
    def step_count(self) -> int:
        return self._lean.step_count

    def __repr__(self) -> str:
        return (
            f"<vorn.Profile: {self.tile_count} tiles, {self.sample_count} samples, "
            f"{self.step_count} steps, {self.clock_hz} Hz>"
        )

    def samples(self, *, shared_clock: bool = False) -> pd.DataFrame:
        """Every sample, tile after tile, each tile's in execution order.

        Columns: `tile` (physical tile), `step_id` (row of `steps()`), `start_cycle` and
        `end_cycle` (raw counter readings), `offset` and `duration` (the sample's start
        and visible length on the common time line, the initial entry span cropped off
        unless `shared_clock`, as a query places them; `duration` is 0 for a sample that
        lies wholly inside the crop).

        `step_id`, `start_cycle` and `end_cycle` are read-only numpy views of the
        profile's sample array (no copy); `tile`, `offset` and `duration` are computed
        into new arrays.
        """
        columns = _vorn.sample_columns(self._lean, shared_clock)
        # copy=False keeps each array as its own block, so the views stay views.
        return pd.DataFrame(columns, copy=False)

    def steps(self) -> pd.DataFrame:
        """One row per step, indexed by step id, so `samples().join(steps(), on="step_id")`.

        Columns: `local_index`, `phase`, `epoch`, `operation`, `kind` (the kind word),
        `kernel`, `metadata` (a dict of name to value; a name that repeats keeps its first
        value, the one that grouping by metadata uses), `exchange_activities` (a list of
        dicts with the fields of the profile document) and `exchange_event_cycles`.
        """
        frame = pd.DataFrame(_vorn.step_columns(self._lean))
        frame.index.name = "step_id"
        return frame

    def query(
        self,
        *,
        group_by: str = "kernel",
        sort_by: str = "phase_cycles",
        kind: Optional[str] = None,
        kernel: Optional[str] = None,
        operation_contains: Optional[str] = None,
        tiles: Iterable[int] = (),
        phases: Iterable[int] = (),
        metadata: Iterable[dict] = (),
        metadata_key: Optional[str] = None,
        at_offset: Optional[int] = None,
        shared_clock: bool = False,
        limit: Optional[int] = None,
        sample_limit: int = 0,
    ) -> QueryResult:
        """Filter, group, summarise and rank the samples, as `vorn-profile query` does.

        The arguments are the fields of the query document (docs/formats.md), with its
        defaults; `metadata` is a list of `{"name": ..., "value": ...}` dicts, `value`
        optional. A value the document would refuse raises ValueError with the reader's
        message.
        """
        document = query_document(
            group_by=group_by,
            sort_by=sort_by,
            kind=kind,
            kernel=kernel,
            operation_contains=operation_contains,
            tiles=tiles,
            phases=phases,
            metadata=metadata,
            metadata_key=metadata_key,
            at_offset=at_offset,
            shared_clock=shared_clock,
            limit=limit,
            sample_limit=sample_limit,
        )
        return self._query(document)

    def _query(self, document: str) -> QueryResult:
        report = json.loads(_vorn.query_json(self._lean, document))
        groups = groups_frame(report.pop("groups"))
        samples = _frame(report.pop("samples"), SAMPLE_RECORD_COLUMNS)
        return QueryResult(groups, samples, report)

    def exchanges(self) -> ExchangeResult:
        """The exchange boundaries and the activity summary, as `vorn-profile exchanges`.

        `scheduled_event_cycles` is a nullable integer column (`<NA>` where no step of the
        exchange has a scheduled length).
        """
        document = json.loads(_vorn.exchanges_json(self._lean))
        boundaries = _frame(document["boundaries"], BOUNDARY_COLUMNS)
        boundaries["scheduled_event_cycles"] = boundaries["scheduled_event_cycles"].astype("Int64")
        return ExchangeResult(boundaries, document["summary"])

    def whatif(self, scale: Optional[dict] = None, *, balance: bool = False) -> WhatIfResult:
        """Replay the run with some steps scaled, as `vorn-profile whatif` does.

        `scale` maps selectors (a kernel name, "kind:compute", "operation:TEXT", "step:ID")
        to factors: 0.8 for 20 % shorter, 0 for removed, or a `fractions.Fraction` for an
        exact fraction such as Fraction(100, 110). A selector or factor the library refuses
        raises ValueError with its sentence. docs/methods.md describes the model.
        """
        scales = [(str(selector), _factor_text(factor)) for selector, factor in (scale or {}).items()]
        report = json.loads(_vorn.whatif_json(self._lean, scales, bool(balance)))
        changes = _frame(report.pop("changes"), APPLIED_CHANGE_COLUMNS)
        barriers = _frame(report.pop("barriers"), BARRIER_MOVE_COLUMNS)
        return WhatIfResult(report, changes, barriers)

    def advise(self, *, group_by: str = "kernel", factor=0.9) -> AdviceResult:
        """What to fix first, as `vorn-profile advise`: per group (kernel, operation or
        kind) the predicted saving of the run at `factor` and when removed, beside the
        naive share-of-time estimate, largest predicted saving first."""
        report = json.loads(_vorn.advise_json(self._lean, str(group_by), _factor_text(factor)))
        opportunities = _frame(report.pop("opportunities"), OPPORTUNITY_COLUMNS)
        return AdviceResult(opportunities, report)

    def write(self, path: PathLike, *, inline_steps: bool = False) -> None:
        """Writes the profile document, as `vorn-profile generate -o` does, by the same code.

        A regular file is replaced in one step (a reader never sees a partial file and a
        failed write leaves none) and keeps its permission bits; a symbolic link is followed;
        a device or FIFO is written into, never replaced. Raises OSError on failure.
        """
        _vorn.write_profile_file(self._lean, os.fspath(path), inline_steps)


def load(path: PathLike) -> Profile:
    """Reads a profile document or a packed profile (`vorn-profile pack`), told apart by its
    first bytes. Raises LoadError with the program's one-line message."""
    return Profile(_vorn.load(os.fspath(path)))


def generate(
    *, tiles: int, supersteps: int, seed: int = 1, clock_hz: int = 1_850_000_000
) -> Profile:
    """A synthetic profile, the same as `vorn-profile generate` writes for these options."""
    return Profile(_vorn.generate(tiles, supersteps, seed, clock_hz))


def _is_one_path(item) -> bool:
    return isinstance(item, (str, bytes, os.PathLike))


def _lean_profiles(profiles: Iterable[Union[Profile, PathLike]]) -> list:
    def lean(item):
        if isinstance(item, Profile):
            return item._lean
        if _is_one_path(item):
            return load(item)._lean
        raise TypeError(f"expected a vorn.Profile or a path, got {type(item).__name__}")

    return [lean(item) for item in profiles]


def calibrate(
    profiles: Union[Profile, PathLike, Iterable[Union[Profile, PathLike]]],
    target: str,
    build_id: str,
) -> Calibration:
    """The calibration database of the profiles: one Profile or path, or an iterable of them
    (a string is always one path, never a list of its characters).

    Raises CalibrationError with the program's fixed text when no profile is given or the
    profiles were taken at different clocks.
    """
    if isinstance(profiles, Profile) or _is_one_path(profiles):
        profiles = [profiles]
    return _calibration(_vorn.calibrate_json(_lean_profiles(profiles), target, build_id))


def observe_calibration(profile: Union[Profile, PathLike]) -> _vorn.Observations:
    """The calibration observations of one profile, to merge with others anywhere."""
    return _vorn.observe_calibration(_lean_profiles([profile])[0])


def merge_observations(parts: Sequence[_vorn.Observations]) -> _vorn.Observations:
    """The observations of all parts pooled, in any grouping and order; the parts stay as
    they were."""
    return _vorn.merge_observations(list(parts))


def finish_calibration(observations: _vorn.Observations, target: str, build_id: str) -> Calibration:
    """The database of pooled observations: equal to `calibrate` over the same profiles."""
    return _calibration(_vorn.finish_calibration(observations, target, build_id))
