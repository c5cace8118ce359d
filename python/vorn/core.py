"""Profiles and their analyses as pandas objects: loading, generating, comparing and
calibrating, and every name of the package's modules under one roof.

The C++ extension `vorn._vorn` does the work, without the GIL; the modules around it shape
its results: `vorn.results` the records the analyses return, `vorn.options` the analyses'
options as keywords and documents, `vorn.profiles` the `Profile` and its analyses. This
module holds the functions of the package, and imports the names of those modules so that
`vorn.core.X` reaches each as it always has.
"""

from __future__ import annotations

import os
from typing import IO, Iterable, Sequence, Union

from vorn import _vorn

# Imported to be reached here, besides those this module uses itself.
from vorn.options import (  # noqa: F401
    _ANNOTATIONS,
    _DOCUMENT_VALUES,
    _annotation,
    _factor_text,
    _options,
    _real,
    _split_options,
    _takes_options,
    _threads,
    options_document,
    query_document,
)
from vorn.profiles import Profile, _profile_from_packed  # noqa: F401
from vorn.results import (  # noqa: F401
    APPLIED_CHANGE_COLUMNS,
    BARRIER_MOVE_COLUMNS,
    BOUNDARY_COLUMNS,
    GROUP_COLUMNS,
    MEASUREMENT_COLUMNS,
    OPPORTUNITY_COLUMNS,
    SAMPLE_RECORD_COLUMNS,
    AdviceResult,
    Calibration,
    CausesResult,
    Comparison,
    ExchangeResult,
    PathLike,
    QueryResult,
    WhatIfResult,
    _calibration,
    _column,
    _frame,
    _groups_frame,
    _html_figures,
    _html_sections,
    _html_table,
)

# What `load` takes: a path, the bytes of a file, or an open binary file.
Source = Union[PathLike, bytes, bytearray, memoryview, IO[bytes]]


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
