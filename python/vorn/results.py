"""The records the analyses return and the DataFrames inside them.

Every result comes out of the extension as columns, one numpy array per field of the
program's `--format json` records (walked from the same list of fields the program's
writers walk), so a DataFrame here holds exactly the values of the program's output, one
column per field, and no result travels as text. Each record shows itself in a notebook as
a short HTML summary.
"""

from __future__ import annotations

import html
import os
from typing import NamedTuple, Union

import pandas as pd

from vorn import _vorn

PathLike = Union[str, "os.PathLike[str]"]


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

def _calibration(result: dict) -> Calibration:
    return Calibration(result["database"], _frame(result["measurements"]), result["document"])
