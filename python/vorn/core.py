"""Profiles and their analyses as pandas objects.

The C++ extension `vorn._vorn` does the work, without the GIL; this module shapes its
results. Every result comes out of the extension as columns, one numpy array per field of
the program's `--format json` records (walked from the same list of fields the program's
writers walk), so a DataFrame here holds exactly the values of the program's output, one
column per field, and no result travels as text.
"""

from __future__ import annotations

import html
import inspect
import io
import json
import numbers
import operator
import os
from fractions import Fraction
from typing import IO, Iterable, Literal, NamedTuple, Optional, Sequence, Union

import numpy as np
import pandas as pd

from vorn import _vorn

PathLike = Union[str, "os.PathLike[str]"]
# What `load` takes: a path, the bytes of a file, or an open binary file.
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]


# The fields of the result records, in the order of the documents, so that an empty
# result still has its columns; the library lists each record's fields once.
GROUP_COLUMNS = list(_vorn.record_fields["group"])
SAMPLE_RECORD_COLUMNS = list(_vorn.record_fields["sample_record"])
BOUNDARY_COLUMNS = list(_vorn.record_fields["boundary"])
# A measurement's key is spread into its kernel and dimensions; a column per dimension name
# follows these.
MEASUREMENT_COLUMNS = list(_vorn.record_fields["key"]) + [
    name for name in _vorn.record_fields["measurement"] if name != "key"
]

APPLIED_CHANGE_COLUMNS = list(_vorn.record_fields["applied_change"])
BARRIER_MOVE_COLUMNS = list(_vorn.record_fields["barrier_move"])
OPPORTUNITY_COLUMNS = list(_vorn.record_fields["opportunity"])

# The groupings whose groups are numbers: their frames carry each number as an integer
# column, read from the group's dimensions (the column, the dimension).
_NUMBERED_GROUPINGS = {
    "tile": [("tile", "physicalTile")],
    "phase": [("phase", "phase"), ("epoch", "epoch")],
}

# How many rows a result shows in a notebook before it is cut.
_HTML_ROWS = 20


def _column(value):
    """One column from the extension: a numpy array as it is, a tagged tuple as the pandas
    array it describes, a list as objects."""
    if isinstance(value, tuple):
        tag, first, second = value
        if tag == "category":
            return pd.Categorical.from_codes(first, categories=second)
        if tag == "Int64":
            return pd.arrays.IntegerArray(first, second)
        raise ValueError(f"unknown column form {tag!r}")
    return value


def _frame(columns: dict) -> pd.DataFrame:
    # copy=False keeps each array as its own block: the arrays are moved in, not copied.
    return pd.DataFrame({name: _column(value) for name, value in columns.items()}, copy=False)


def _html_table(frame: pd.DataFrame) -> str:
    shown = frame.head(_HTML_ROWS).to_html(index=False, border=0, na_rep="")
    more = len(frame) - _HTML_ROWS
    return shown + (f"<p>… {more} more rows</p>" if more > 0 else "")


def _html_figures(figures: dict) -> str:
    rows = "".join(
        f"<tr><th>{html.escape(str(name))}</th><td>{html.escape(str(value))}</td></tr>"
        for name, value in figures.items()
    )
    return f"<table>{rows}</table>"


def _html_sections(title: str, *sections) -> str:
    parts = [f"<strong>{html.escape(title)}</strong>"]
    for heading, body in sections:
        parts.append(f"<details open><summary>{html.escape(heading)}</summary>{body}</details>")
    return "<div>" + "".join(parts) + "</div>"


class QueryResult(NamedTuple):
    """What `Profile.query` returns; unpacks as `groups, samples, totals`."""

    groups: pd.DataFrame  # one row per group, in the query's order
    samples: pd.DataFrame  # the listed samples, longest first (empty unless sample_limit)
    totals: dict  # clock_hz, tile_count, sample_count, matched_sample_count, ...

    def _repr_html_(self) -> str:
        return _html_sections(
            f"query: {self.totals['matched_sample_count']} of {self.totals['sample_count']} "
            "samples matched",
            ("groups", _html_table(self.groups)),
            ("listed samples", _html_table(self.samples)),
            ("totals", _html_figures(self.totals)),
        )


class ExchangeResult(NamedTuple):
    """What `Profile.exchanges` returns; unpacks as `boundaries, summary`."""

    boundaries: pd.DataFrame  # one row per exchange, ordered by last exit
    summary: dict  # the whole-profile exchange activity totals

    def _repr_html_(self) -> str:
        return _html_sections(
            f"{len(self.boundaries)} exchanges",
            ("boundaries", _html_table(self.boundaries)),
            ("summary", _html_figures(self.summary)),
        )


class CausesResult(NamedTuple):
    """What `Profile.exchange_causes` returns; unpacks as `boundaries, causes, ranking,
    figures`."""

    boundaries: pd.DataFrame  # one row per exchange: its spread, explained and remainder
    causes: pd.DataFrame  # the steps behind each exchange's spread, `boundary` its row
    ranking: pd.DataFrame  # the steps over all exchanges, most cycles explained first
    figures: dict  # the arrival spread of every exchange together, and what is unexplained

    def _repr_html_(self) -> str:
        return _html_sections(
            f"causes of {len(self.boundaries)} exchanges",
            ("ranking", _html_table(self.ranking)),
            ("causes", _html_table(self.causes)),
            ("figures", _html_figures(self.figures)),
        )


class Comparison(NamedTuple):
    """What `diff` returns; unpacks as `groups, totals, figures`."""

    groups: pd.DataFrame  # one row per group: verdict, changes, the rank test's p-value
    totals: pd.DataFrame  # one row per whole-profile total: base, new, difference
    figures: dict  # the verdict counts and the threshold and alpha they were given

    def _repr_html_(self) -> str:
        counts = ", ".join(
            f"{self.figures[f'{verdict}_group_count']} {verdict}"
            for verdict in ("slower", "faster", "unchanged", "added", "removed")
        )
        columns = [
            "name",
            "verdict",
            "phase_cycles_base_value",
            "phase_cycles_new_value",
            "phase_cycles_difference",
            "p50_cycles_relative_change",
            "p_value",
        ]
        return _html_sections(
            f"comparison: {counts}",
            ("groups", _html_table(self.groups[columns])),
            ("totals", _html_table(self.totals)),
        )


class WhatIfResult(NamedTuple):
    """What `Profile.whatif` returns; unpacks as `figures, changes, barriers`."""

    figures: dict  # observed, replayed and predicted spans, the fit, the change
    changes: pd.DataFrame  # one row per change: its selector, factor and what it picked
    barriers: pd.DataFrame  # the barriers whose end moved most, largest move first

    def _repr_html_(self) -> str:
        return _html_sections(
            "what-if replay",
            ("figures", _html_figures(self.figures)),
            ("changes", _html_table(self.changes)),
            ("barriers", _html_table(self.barriers)),
        )


class AdviceResult(NamedTuple):
    """What `Profile.advise` returns; unpacks as `opportunities, figures`."""

    opportunities: pd.DataFrame  # one row per group, largest predicted saving first
    figures: dict  # spans, the fit, the saving of balance, the waiting at barriers

    def _repr_html_(self) -> str:
        return _html_sections(
            "advice",
            ("opportunities", _html_table(self.opportunities)),
            ("figures", _html_figures(self.figures)),
        )


class _CalibrationFields(NamedTuple):
    database: dict  # the calibration document, as the program writes it
    measurements: pd.DataFrame  # one row per measurement: kernel, dimensions, numbers


class Calibration(_CalibrationFields):
    """What `calibrate` returns; unpacks as `database, measurements`.

    `database` is the program's calibration document as a dict; `measurements` has a row
    per measurement: `kernel` (a Categorical), `dimensions` (the key's dimensions as the
    program's tables write them, "m=2048 n=1024", a text that groups and joins), the
    `samples` and the `minimum_cycles`, `median_cycles`, `p95_cycles` and `maximum_cycles`
    (int64), then a column `dimensions.NAME` per dimension name of any key, its value as the
    profile gives it (text), None where a key has no such dimension. `document` is the file
    `vorn-profile calibrate -o` writes, byte for byte, and `write(path)` writes it.

        >>> database, measurements = vorn.calibrate("examples/profile.json", "vorn21", "b-7")
        >>> gemm = measurements[measurements["kernel"] == "gemm-f16"]
        >>> gemm[["dimensions.m", "dimensions.n", "dimensions.k", "median_cycles"]].to_numpy().tolist()
        [['1024', '1024', '1024', 18981], ['1024', '512', '128', 12733]]
    """

    # No __slots__: the document rides in the instance's __dict__, beside the two fields that
    # unpack, and pickles with it.
    document: bytes = b""

    def __new__(cls, database: dict, measurements: pd.DataFrame, document: bytes = b""):
        made = super().__new__(cls, database, measurements)
        made.document = document
        return made

    def write(self, path: PathLike) -> None:
        """Writes the database file to `path`, byte for byte as `vorn-profile calibrate -o`
        writes it and in the same way: a regular file replaced in one step, its permission
        bits kept. Raises OSError on failure.

            >>> vorn.calibrate("examples/profile.json", "vorn21", "b-7").write("calibration.json")
        """
        _vorn.write_document_file(os.fspath(path), self.document)

    def _repr_html_(self) -> str:
        database = self.database
        return _html_sections(
            f"calibration of {database['target']} ({database['build_id']}) at "
            f"{database['clock_hz']} Hz: {len(self.measurements)} measurements",
            ("measurements", _html_table(self.measurements)),
        )


def _factor_text(factor) -> str:
    """A factor as the library reads it: a decimal such as "0.8" or a fraction "10/11"."""
    if isinstance(factor, bool):
        raise TypeError("a factor is a number, not a bool")
    if isinstance(factor, Fraction):
        return f"{factor.numerator}/{factor.denominator}"
    if isinstance(factor, (int, float, str)):
        return str(factor) if not isinstance(factor, float) else repr(factor)
    raise TypeError(f"a factor is a number, a Fraction or text, not {type(factor).__name__}")


def _groups_frame(columns: dict, group_by: str) -> pd.DataFrame:
    frame = _frame(columns)
    for column, dimension in _NUMBERED_GROUPINGS.get(group_by, []):
        # Tiles and phases sort and join as numbers; a group without the value has none.
        numbers = [
            int(dimensions[dimension]) if dimension in dimensions and not placeholder else None
            for dimensions, placeholder in zip(frame["dimensions"], frame["placeholder"])
        ]
        frame.insert(len(frame.columns), column, pd.array(numbers, dtype="Int64"))
    return frame


def _threads(threads) -> int:
    """The `threads=` every analysis takes, as the program's --threads: 1 or more; the
    result is the same with any number."""
    threads = operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads: expected 1 or more, got {threads}")
    return threads


def _calibration(result: dict) -> Calibration:
    return Calibration(result["database"], _frame(result["measurements"]), result["document"])


# How a keyword's value goes into an options document, by the shape of its option. Numbers
# pass through operator.index, which takes numpy integers and refuses floats and strings;
# the program's own reader checks everything else and says what is wrong in its words.
_DOCUMENT_VALUES = {
    "word": lambda value: value,
    "optional_word": lambda value: value,
    "optional_text": lambda value: value,
    "number": operator.index,
    "optional_number": lambda value: None if value is None else operator.index(value),
    "number_set": lambda values: [operator.index(value) for value in values],
    "flag": lambda value: value,
    "metadata_filters": lambda items: [dict(item) for item in items],
    "factor": lambda factor: _factor_text(factor),
    "percent": lambda value: _real(value),
    "level": lambda value: _real(value),
}


def _real(value) -> float:
    """A number as the options' documents hold one; its range is the analysis's to check."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"expected a number, got {type(value).__name__}")
    return float(value)


def _split_options(options: dict, *analyses: str) -> list:
    """The keywords of `options` shared out among the option lists of `analyses`, in order;
    a keyword of none of them raises TypeError."""
    known = {option["name"] for analysis in analyses for option in _vorn.analysis_options[analysis]}
    unknown = sorted(set(options) - known)
    if unknown:
        raise TypeError(f"got an unexpected keyword argument {unknown[0]!r}")
    return [
        {
            name: value
            for name, value in options.items()
            if name in {option["name"] for option in _vorn.analysis_options[analysis]}
        }
        for analysis in analyses
    ]

# The type of a keyword, by the shape of its option.
_ANNOTATIONS = {
    "optional_text": Optional[str],
    "number": int,
    "optional_number": Optional[int],
    "number_set": Iterable[int],
    "flag": bool,
    "metadata_filters": Iterable[dict],
    "factor": Union[float, Fraction, str],
    "percent": float,
    "level": float,
}


def _annotation(option: dict):
    if option["shape"] == "word":
        return Literal[option["words"]]
    if option["shape"] == "optional_word":
        return Optional[Literal[option["words"]]]
    return _ANNOTATIONS[option["shape"]]


def _options(analysis: str, role: Optional[str]) -> list:
    """The options of `analysis`, or those of one role ("filter")."""
    return [
        option
        for option in _vorn.analysis_options[analysis]
        if role is None or option["role"] == role
    ]


def options_document(analysis: str, role: Optional[str] = None, **given) -> str:
    """The options document of `analysis` ("query") with the given options over the
    defaults, checked by the program's own reader: a value it would refuse raises ValueError
    with its message, a keyword that is no option (or none of `role`) TypeError.

        >>> import json
        >>> json.loads(vorn.core.options_document("query", kind="compute"))["kind"]
        'compute'
    """
    options = _vorn.analysis_options[analysis]
    unknown = sorted(set(given) - {option["name"] for option in _options(analysis, role)})
    if unknown:
        raise TypeError(f"{analysis}: got an unexpected keyword argument {unknown[0]!r}")
    values = {}
    for option in options:
        try:
            values[option["name"]] = _DOCUMENT_VALUES[option["shape"]](
                given.get(option["name"], option["default"])
            )
        except TypeError as error:
            raise TypeError(f"{option['name']}: {error}") from None
    document = json.dumps(values)
    _vorn.check_options(analysis, document)
    return document


def _takes_options(analysis: str, role: Optional[str] = None):
    """Gives the decorated function, written with **options, the keyword-only parameters of
    `analysis`'s options (or of those of `role`) after its own, with their defaults and
    types, so that help(), inspect.signature() and notebooks show them; each option's help
    line joins the docstring."""

    def decorate(function):
        signature = inspect.signature(function)
        own = [
            parameter
            for parameter in signature.parameters.values()
            if parameter.kind is not inspect.Parameter.VAR_KEYWORD
        ]
        options = _options(analysis, role)
        keywords = [
            inspect.Parameter(
                option["name"],
                inspect.Parameter.KEYWORD_ONLY,
                default=option["default"],
                annotation=_annotation(option),
            )
            for option in options
        ]
        function.__signature__ = signature.replace(parameters=own + keywords)
        lines = [f"    {option['name']}: {option['help']}" for option in options]
        function.__doc__ = (function.__doc__ or "") + "\n\n    Options:\n" + "\n".join(lines) + "\n"
        return function

    return decorate


@_takes_options("query")
def query_document(**options) -> str:
    """The query document of these fields, checked by the program's own query reader."""
    return options_document("query", **options)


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

    def whatif(
        self, scale: Optional[dict] = None, *, balance: bool = False, threads: int = 1
    ) -> WhatIfResult:
        """Replay the run with some steps scaled, as `vorn-profile whatif` does.

        `scale` maps selectors (a kernel name, "kind:compute", "operation:TEXT", "step:ID")
        to factors: 0.8 for 20 % shorter, 0 for removed, or a `fractions.Fraction` for an
        exact fraction such as Fraction(100, 110). A selector or factor the library refuses
        raises ValueError with its sentence. docs/methods.md describes the model.

            >>> figures, changes, barriers = profile.whatif({"softmax": 0.5})
            >>> figures["predicted_span_cycles"] < figures["observed_span_cycles"]
            True
        """
        scales = [(str(selector), _factor_text(factor)) for selector, factor in (scale or {}).items()]
        report = _vorn.whatif_columns(self._lean, scales, bool(balance), _threads(threads))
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


def _source_name(source) -> str:
    name = getattr(source, "name", None)
    return os.fsdecode(name) if isinstance(name, (str, bytes)) else "<file>"


def load(source: Source) -> Profile:
    """Reads a profile: a path (str or os.PathLike), the bytes of a file, or an open binary
    file. A document plain or compressed with gzip or zstd and a packed profile
    (`vorn-profile pack`) are all told apart by their first bytes, as the program tells them.

    A file that cannot be opened raises the OSError of its cause (FileNotFoundError,
    PermissionError, IsADirectoryError); a document that cannot be read raises
    `vorn.LoadError` (a ValueError) with the program's one-line message.

        >>> profile = vorn.load("examples/profile.json")
        >>> import gzip
        >>> vorn.load(gzip.compress(open("examples/profile.json", "rb").read())).sample_count
        4366
    """
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        # The library reads "-" as standard input; here it is a file of that name.
        if path in ("-", b"-"):
            path = os.path.join(".", path)
        return Profile(_vorn.load(path), os.path.basename(os.fsdecode(path)))
    if isinstance(source, (bytes, bytearray, memoryview)):
        return Profile(_vorn.load_bytes(bytes(source), "bytes"), "profile")
    if hasattr(source, "read"):
        content = source.read()
        if isinstance(content, str):
            raise TypeError("load reads files opened in binary mode ('rb'), not text mode")
        name = _source_name(source)
        return Profile(_vorn.load_bytes(bytes(content), name), os.path.basename(name))
    raise TypeError(
        f"expected a path, bytes or a binary file, got {type(source).__name__}"
    )


def generate(
    *, tiles: int, supersteps: int, seed: int = 1, clock_hz: int = 1_850_000_000
) -> Profile:
    """A synthetic profile, the same as `vorn-profile generate` writes for these options.

        >>> vorn.generate(tiles=32, supersteps=40, seed=7).tile_count
        32
    """
    return Profile(_vorn.generate(tiles, supersteps, seed, clock_hz), "generated")


def _profile_of(item: Union[Profile, Source]) -> Profile:
    if isinstance(item, Profile):
        return item
    if isinstance(item, (str, bytes, os.PathLike)) or hasattr(item, "read"):
        return load(item)
    raise TypeError(f"expected a vorn.Profile or a path, got {type(item).__name__}")


@_takes_options("query")
@_takes_options("diff")
def diff(
    base: Union[Profile, Source],
    new: Union[Profile, Source],
    *,
    threads: int = 1,
    **options,
) -> Comparison:
    """Compares two profiles group by group, as `vorn-profile diff` does.

    Both get the same query (the options of `Profile.query`). A group is "slower" (or
    "faster") only when its median per-sample cycles moved by at least `threshold` percent
    (5 for 5 %, as the program's --threshold; `figures["threshold"]` holds it as the fraction
    the program's JSON holds, 0.05)
    and a Mann-Whitney U test finds its per-sample durations differ at level `alpha`;
    groups of one side only are "added" or "removed". `groups` has a row per group, largest
    change of phase cycles first: its `verdict`, each figure's `<figure>_base_value`,
    `_new_value`, `_difference` and `_relative_change`, and the rank test's columns
    (`p_value`, `z_score`, ...), named as the program's CSV names them.

        >>> comparison = vorn.diff("examples/profile.json", "examples/profile.json")
        >>> set(comparison.groups["verdict"])
        {'unchanged'}
    """
    comparison_options, query_options = _split_options(options, "diff", "query")
    comparison = _vorn.diff_columns(
        _profile_of(base)._lean,
        _profile_of(new)._lean,
        options_document("query", **query_options),
        options_document("diff", **comparison_options),
        _threads(threads),
    )
    groups = _frame(comparison.pop("groups"))
    totals = _frame(comparison.pop("totals"))
    return Comparison(groups, totals, comparison)


def _is_one_profile(item) -> bool:
    return isinstance(item, (Profile, str, bytes, os.PathLike))


def calibrate(
    profiles: Union[Profile, PathLike, Iterable[Union[Profile, PathLike]]],
    target: str,
    build_id: str,
) -> Calibration:
    """The calibration database of the profiles: one Profile or path, or an iterable of them
    (a string is always one path, never a list of its characters).

    Paths are loaded one at a time, each observed and let go before the next is read, so
    memory holds one profile and the pooled observations, not the whole fleet. Raises
    CalibrationError with the program's fixed text when no profile is given or the profiles
    were taken at different clocks.

        >>> database, measurements = vorn.calibrate(["examples/profile.json"], "vorn21", "b-7")
        >>> database["clock_hz"]
        1850000000
    """
    if _is_one_profile(profiles):
        profiles = [profiles]
    pooled = _vorn.Observations()
    for item in profiles:
        _vorn.merge_into(pooled, observe_calibration(item))
    return finish_calibration(pooled, target, build_id)


def observe_calibration(profile: Union[Profile, PathLike]) -> _vorn.Observations:
    """The calibration observations of one profile, to merge with others anywhere.

        >>> vorn.observe_calibration("examples/profile.json").profile_count
        1
    """
    return _vorn.observe_calibration(_profile_of(profile)._lean)


def merge_observations(parts: Sequence[_vorn.Observations]) -> _vorn.Observations:
    """The observations of all parts pooled, in any grouping and order; the parts stay as
    they were.

        >>> parts = [vorn.observe_calibration("examples/profile.json")] * 2
        >>> vorn.merge_observations(parts).profile_count
        2
    """
    return _vorn.merge_observations(list(parts))


def finish_calibration(observations: _vorn.Observations, target: str, build_id: str) -> Calibration:
    """The database of pooled observations: equal to `calibrate` over the same profiles.

        >>> observations = vorn.observe_calibration("examples/profile.json")
        >>> vorn.finish_calibration(observations, "vorn21", "b-7").database["target"]
        'vorn21'
    """
    return _calibration(_vorn.finish_calibration(observations, target, build_id))
