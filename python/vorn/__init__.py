"""Analyses of many-tile accelerator execution profiles, from Python.

    >>> import vorn
    >>> profile = vorn.load("examples/profile.json")
    >>> groups, samples, totals = profile.query(kind="compute", sample_limit=5)
    >>> groups[["name", "phase_cycles", "work_cycles"]].head()
    >>> comparison = vorn.diff("base.json", "new.json", kind="compute")

A `Profile` holds one profile in the library's lean form; its analyses return pandas
DataFrames and dicts whose fields are those of the program's JSON documents
(docs/formats.md), with the same values. `vorn.dask` runs the analyses that span many
profiles on a Dask cluster. docs/python.md walks through both.
"""

from vorn._vorn import CalibrationError, LoadError, Observations, ProfileError
from vorn._vorn import version as __version__
from vorn.core import (
    AdviceResult,
    Calibration,
    CausesResult,
    Comparison,
    ExchangeResult,
    Profile,
    QueryResult,
    WhatIfResult,
    calibrate,
    diff,
    finish_calibration,
    generate,
    load,
    merge_observations,
    observe_calibration,
)

# Name the exceptions and observations after the package that users import, so that they
# print as vorn.LoadError and pickle by that name, wherever a task raised them.
for _type in (CalibrationError, LoadError, Observations, ProfileError):
    _type.__module__ = "vorn"
del _type

__all__ = [
    "AdviceResult",
    "Calibration",
    "CalibrationError",
    "CausesResult",
    "Comparison",
    "ExchangeResult",
    "LoadError",
    "Observations",
    "Profile",
    "ProfileError",
    "QueryResult",
    "WhatIfResult",
    "calibrate",
    "diff",
    "finish_calibration",
    "generate",
    "load",
    "merge_observations",
    "observe_calibration",
]
