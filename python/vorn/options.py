"""The options of the analyses, declared once by the library and given to Python.

Each analysis's options come from the extension with their names, shapes, defaults and
help lines; the keywords a function takes are made from them, and the values given go
into the options document that the program's own reader checks.
"""

from __future__ import annotations

import functools
import inspect
import json
import numbers
import operator
from fractions import Fraction
from typing import Iterable, Literal, Optional, Union

from vorn import _vorn


def _factor_text(factor) -> str:
    """A factor as the library reads it: a decimal such as "0.8" or a fraction "10/11"."""
    if isinstance(factor, bool):
        raise TypeError("a factor is a number, not a bool")
    if isinstance(factor, Fraction):
        return f"{factor.numerator}/{factor.denominator}"
    if isinstance(factor, (int, float, str)):
        return str(factor) if not isinstance(factor, float) else repr(factor)
    raise TypeError(f"a factor is a number, a Fraction or text, not {type(factor).__name__}")

def _threads(threads) -> int:
    """The `threads=` every analysis takes, as the program's --threads: 1 or more; the
    result is the same with any number."""
    threads = operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads: expected 1 or more, got {threads}")
    return threads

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
    "scales": lambda scale: [
        [str(selector), _factor_text(factor)] for selector, factor in (scale or {}).items()
    ],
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
    "scales": Optional[dict],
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
        by_place = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
        options = _options(analysis, role)
        placed = [
            inspect.Parameter(
                option["name"],
                inspect.Parameter.POSITIONAL_OR_KEYWORD
                if option["positional"]
                else inspect.Parameter.KEYWORD_ONLY,
                default=option["default"],
                annotation=_annotation(option),
            )
            for option in options
        ]
        parameters = (
            [parameter for parameter in own if parameter.kind in by_place]
            + [parameter for parameter in placed if parameter.kind in by_place]
            + [parameter for parameter in own if parameter.kind not in by_place]
            + [parameter for parameter in placed if parameter.kind not in by_place]
        )
        made = signature.replace(parameters=parameters)
        lines = [f"    {option['name']}: {option['help']}" for option in options]
        doc = (function.__doc__ or "") + "\n\n    Options:\n" + "\n".join(lines) + "\n"
        if any(option["positional"] for option in options):
            # An option taken by place: the call is bound to the signature, which also
            # refuses what Python would, and the function gets every value by name.
            @functools.wraps(function)
            def by_name(*arguments, **keywords):
                return function(**made.bind(*arguments, **keywords).arguments)

            decorated = by_name
        else:
            decorated = function
        decorated.__signature__ = made
        decorated.__doc__ = doc
        return decorated

    return decorate


@_takes_options("query")
def query_document(**options) -> str:
    """The query document of these fields, checked by the program's own query reader."""
    return options_document("query", **options)
