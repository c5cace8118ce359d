"""`Profile`: one profile in the library's lean form, and its analyses as pandas objects."""

from __future__ import annotations

import json
import operator
import os
from typing import Iterable, Optional

import numpy as np
import pandas as pd

from vorn import _vorn
from vorn.options import _takes_options, _threads, options_document
from vorn.results import (
    AdviceResult,
    CausesResult,
    ExchangeResult,
    PathLike,
    QueryResult,
    WhatIfResult,
    _frame,
    _groups_frame,
    _html_figures,
    _html_sections,
)


def _profile_from_packed(packed: bytes) -> "Profile":
    return Profile(_vorn.load_bytes(packed, "pickled profile"), "profile")


class Profile:
    """One profile, held in the library's lean form.

    Made by `load` or `generate`. A profile never changes; the numpy arrays that
    `samples()` hands out are read-only views of its memory and keep it alive. A profile
    pickles as its packed form, so it travels to Dask workers and back whole:

        >>> import pickle
        >>> profile = vorn.load("examples/profile.json")
        >>> pickle.loads(pickle.dumps(profile)).sample_count
        4366
    """

    __slots__ = ("_lean", "_name")

    def __init__(self, lean: _vorn.LeanProfile, name: str = "profile"):
        self._lean = lean
        self._name = name

    def __reduce__(self):
        return (_profile_from_packed, (_vorn.packed_bytes(self._lean),))

    @property
    def clock_hz(self) -> int:
        """The device clock the cycles count, in Hz (0 when the profile gives none).

            >>> profile.clock_hz
            1850000000
        """
        return self._lean.clock_hz

    @property
    def tile_count(self) -> int:
        """The tiles of the profile, each with its samples.

            >>> profile.tile_count
            48
        """
        return self._lean.tile_count

    @property
    def sample_count(self) -> int:
        """The samples of every tile together: the rows of `samples()`.

            >>> profile.sample_count
            4366
        """
        return self._lean.sample_count

    @property
    def step_count(self) -> int:
        """The distinct steps the samples ran, each once: the rows of `steps()`.

            >>> profile.step_count
            183
        """
        return self._lean.step_count

    def __repr__(self) -> str:
        return (
            f"<vorn.Profile: {self.tile_count} tiles, {self.sample_count} samples, "
            f"{self.step_count} steps, {self.clock_hz} Hz>"
        )

    def _repr_html_(self) -> str:
        return _html_sections(
            f"vorn.Profile {self._name}",
            (
                "size",
                _html_figures(
                    {
                        "tiles": self.tile_count,
                        "samples": self.sample_count,
                        "steps": self.step_count,
                        "clock_hz": self.clock_hz,
                    }
                ),
            ),
        )

    def samples(self, *, shared_clock: bool = False, with_steps: bool = False) -> pd.DataFrame:
        """Every sample, tile after tile, each tile's in execution order.

        Columns: `tile` (physical tile), `step_id` (row of `steps()`), `start_cycle` and
        `end_cycle` (raw counter readings), `offset` and `duration` (the sample's start
        and visible length on the common time line, the initial entry span cropped off
        unless `shared_clock`, as a query places them; `duration` is 0 for a sample that
        lies wholly inside the crop). `offset` and `duration` are int64, so differences
        never wrap.

        With `with_steps`, also the `kind`, `kernel`, `operation`, `phase` and `epoch` of
        each sample's step, as pandas Categoricals built from the step table: a code per
        sample, the words once.

        `step_id`, `start_cycle` and `end_cycle` are read-only numpy views of the
        profile's sample array (no copy); the other columns are computed into new arrays.

            >>> samples = profile.samples(with_steps=True)
            >>> samples.groupby("kind", observed=True)["duration"].sum()["compute"]
            9048717
        """
        return _frame(_vorn.sample_columns(self._lean, shared_clock, with_steps))

    def steps(self) -> pd.DataFrame:
        """One row per step, indexed by step id, so `samples().join(steps(), on="step_id")`.

        Columns: `local_index`, `phase`, `epoch`, `operation`, `kind` (the kind word),
        `kernel`, `metadata` (a dict of name to value; a name that repeats keeps its first
        value, the one that grouping by metadata uses), `exchange_activities` (a list of
        dicts with the fields of the profile document) and `exchange_event_cycles`.

            >>> profile.steps().loc[2, "kernel"]
            'gelu'
        """
        frame = pd.DataFrame(_vorn.step_columns(self._lean))
        frame.index.name = "step_id"
        return frame

    @_takes_options("query")
    def query(self, *, threads: int = 1, **options) -> QueryResult:
        """Filter, group, summarise and rank the samples, as `vorn-profile query` does.

        The arguments are the fields of the query document (docs/formats.md), with its
        defaults; `metadata` is a list of `{"name": ..., "value": ...}` dicts, `value`
        optional. A value the document would refuse raises ValueError with the reader's
        message. Grouped by tile, the groups carry the tile as an integer column `tile`;
        grouped by phase, `phase` and `epoch`. `threads` is the program's --threads, as in
        every analysis here: how many threads the pass over the samples may use.

            >>> groups, listed, totals = profile.query(kind="compute", limit=2, sample_limit=3)
            >>> list(groups["name"])
            ['gemm-f32', 'gemm-f16']
            >>> totals["matched_sample_count"]
            1440
        """
        document = options_document("query", **options)
        return self._query(document, json.loads(document)["group_by"], _threads(threads))

    def _query(self, document: str, group_by: str, threads: int = 1) -> QueryResult:
        report = _vorn.query_columns(self._lean, document, threads)
        groups = _groups_frame(report.pop("groups"), group_by)
        samples = _frame(report.pop("samples"))
        return QueryResult(groups, samples, report)

    def exchanges(self, *, threads: int = 1) -> ExchangeResult:
        """The exchange boundaries and the activity summary, as `vorn-profile exchanges`.

        `scheduled_event_cycles` is a nullable integer column (`<NA>` where no step of the
        exchange has a scheduled length).

            >>> boundaries, summary = profile.exchanges()
            >>> summary["arrival_wait_cycles"]
            1754
        """
        analysis = _vorn.exchanges_columns(self._lean, _threads(threads))
        return ExchangeResult(_frame(analysis["boundaries"]), analysis["summary"])

    def exchange_causes(self, *, top: Optional[int] = None) -> CausesResult:
        """What made the last tile of each exchange late, as `vorn-profile exchanges
        --causes`: each step of the superstep before it, by how much longer the last tile
        ran it than the median tile, sharing out the arrival spread.

        `top` keeps at most that many causes per exchange, those that explain cycles, as the
        program's table lists them (`--top`); None keeps every cause, as its JSON does. The
        `boundary` column of `causes` is the row of `boundaries` a cause belongs to.

            >>> boundaries, causes, ranking, figures = profile.exchange_causes(top=1)
            >>> int(causes.groupby("boundary").size().max())
            1
        """
        result = _vorn.exchange_causes_columns(self._lean)
        boundaries = _frame(result.pop("boundaries"))
        causes = _frame(result.pop("causes"))
        ranking = _frame(result.pop("ranking"))
        # The program names each step once and refers to it; a frame is easier to read with
        # the names beside each row, and they cost only category codes.
        steps = _frame(result.pop("steps")).set_index("step_id")
        for frame in (causes, ranking):
            names = steps.reindex(frame["step_id"].to_numpy())
            at = frame.columns.get_loc("step_id") + 1
            for offset, column in enumerate(("kind", "kernel", "operation")):
                frame.insert(at + offset, column, pd.Categorical(names[column].to_numpy()))
        counts = boundaries["cause_count"].to_numpy()
        causes.insert(0, "boundary", np.repeat(np.arange(len(boundaries)), counts))
        if top is not None:
            top = operator.index(top)
            if top < 0:
                raise ValueError(f"top: expected 0 or more, got {top}")
            shown = causes[causes["explained_cycles"] > 0]
            causes = shown[shown.groupby("boundary").cumcount() < top].reset_index(drop=True)
        return CausesResult(boundaries, causes, ranking, result)

    @_takes_options("whatif")
    def whatif(self, *, threads: int = 1, **options) -> WhatIfResult:
        """Replay the run with some steps scaled, as `vorn-profile whatif` does.

        `scale` maps selectors (a kernel name, "kind:compute", "operation:TEXT", "step:ID")
        to factors: 0.8 for 20 % shorter, 0 for removed, or a `fractions.Fraction` for an
        exact fraction such as Fraction(100, 110). A selector or factor the library refuses
        raises ValueError with its sentence. docs/methods.md describes the model.

            >>> figures, changes, barriers = profile.whatif({"softmax": 0.5})
            >>> figures["predicted_span_cycles"] < figures["observed_span_cycles"]
            True
        """
        document = options_document("whatif", **options)
        report = _vorn.whatif_columns(self._lean, document, _threads(threads))
        changes = _frame(report.pop("changes"))
        barriers = _frame(report.pop("barriers"))
        return WhatIfResult(report, changes, barriers)

    @_takes_options("advise")
    def advise(self, *, threads: int = 1, **options) -> AdviceResult:
        """What to fix first, as `vorn-profile advise`: per group (kernel, operation or
        kind) the predicted saving of the run at `factor` and when removed, beside the
        naive share-of-time estimate, largest predicted saving first. `factor` is a number,
        a Fraction or the program's text ("0.9", "10/11").

            >>> opportunities, figures = profile.advise(factor=0.9)
            >>> opportunities.loc[0, "name"]
            '(exchange)'
        """
        document = options_document("advise", **options)
        report = _vorn.advise_columns(self._lean, document, _threads(threads))
        opportunities = _frame(report.pop("opportunities"))
        return AdviceResult(opportunities, report)

    def report(
        self,
        path: PathLike,
        *,
        kernels: int = 12,
        title: Optional[str] = None,
        threads: int = 1,
    ) -> None:
        """Writes the self-contained HTML page of `vorn-profile report` to `path`:
        headline figures, where the time went, every exchange and an overview image.

        `kernels` and `title` are the program's `--kernels` and `--title` (default: the
        name the profile was loaded from). The file is written as `write` writes; a failure
        raises OSError.

            >>> profile.report("profile.html", kernels=5)
        """
        _vorn.write_report(
            self._lean,
            os.fspath(path),
            operator.index(kernels),
            self._name if title is None else title,
            _threads(threads),
        )

    def trace(
        self,
        path: PathLike,
        *,
        tiles: Iterable[int] = (),
        phases: Iterable[int] = (),
        from_offset: Optional[int] = None,
        to_offset: Optional[int] = None,
        max_events: int = 2_000_000,
        max_bytes: int = 1 << 30,
        no_activities: bool = False,
        tiles_per_process: int = 64,
        counter_bins: int = 2000,
    ) -> dict:
        """Writes the profile as a trace for a trace viewer (ui.perfetto.dev), as
        `vorn-profile trace` does, and returns the counts of its events.

        The options are the program's: `tiles` and `phases` keep only those (any iterable
        of numbers, such as range(0, 16)); `from_offset` and `to_offset` (`--from`, `--to`)
        keep the samples that end after and start before these offsets; a trace of more
        than `max_events` events or possibly more than `max_bytes` bytes is refused with
        ValueError, which names the `tiles=` or `no_activities=True` that would fit, and
        nothing is written. `no_activities` leaves out the pieces of each
        exchange's roles inside its steps (`--no-activities`), often most of the events;
        `tiles_per_process` puts that many physical tile numbers in one process of the viewer
        (`--tiles-per-process`, 0 puts all in one); `counter_bins` is the number of readings of
        the busy-tiles counters over the trace's span (`--counter-bins`, 0 leaves them out).

            >>> profile.trace("part.trace.json", tiles=range(4), phases=[3, 4, 5])["samples"]
            24
            >>> profile.trace("lean.trace.json", no_activities=True, counter_bins=0)["activities"]
            0
        """
        for name, value in (("tiles_per_process", tiles_per_process), ("counter_bins", counter_bins)):
            number = operator.index(value)
            if not 0 <= number < 1 << 32:
                raise ValueError(f"{name}: expected 0 to {(1 << 32) - 1}, got {number}")
        return _vorn.write_trace(
            self._lean,
            os.fspath(path),
            {operator.index(tile) for tile in tiles},
            {operator.index(phase) for phase in phases},
            None if from_offset is None else operator.index(from_offset),
            None if to_offset is None else operator.index(to_offset),
            operator.index(max_events),
            operator.index(max_bytes),
            not no_activities,
            operator.index(tiles_per_process),
            operator.index(counter_bins),
            self._name,
        )

    def write(self, path: PathLike, *, inline_steps: bool = False) -> None:
        """Writes the profile in the form its file's name asks for, as `vorn-profile
        generate -o` does, by the same code: a name ending in .vpack gets the packed profile,
        .gz the JSON document compressed with gzip, .zst compressed with zstd, any other the
        plain document. `inline_steps` writes every step inside its sample, a form of the
        document alone: asked of a packed profile it raises ValueError.

        A regular file is replaced in one step (a reader never sees a partial file and a
        failed write leaves none) and keeps its permission bits; a symbolic link is followed;
        a device or FIFO is written into, never replaced. Raises OSError on failure.

            >>> vorn.generate(tiles=4, supersteps=10).write("small.json")
            >>> vorn.generate(tiles=4, supersteps=10).write("small.vpack")
        """
        _vorn.write_profile_file(self._lean, os.fspath(path), inline_steps)
