"""Queries and their options: Profile.query and the query document against the program's
query, and the keywords the functions take against the library's list of options."""

import inspect
import json

import numpy as np
import pytest

import vorn
import vorn.dask
from vorn import _vorn, core

from conftest import records


# Keyword arguments of Profile.query and the program's options that say the same.
QUERY_CASES = [
    pytest.param({}, [], id="defaults"),
    pytest.param(
        dict(group_by="tile", sort_by="work_cycles", limit=3, kind="synchronization"),
        [
            "--group-by",
            "tile",
            "--sort-by",
            "work_cycles",
            "--limit",
            "3",
            "--kind",
            "synchronization",
        ],
        id="tiles by work",
    ),
    pytest.param(
        dict(
            group_by="metadata",
            metadata_key="block",
            metadata=[{"name": "block"}],
            sort_by="name",
            sample_limit=4,
        ),
        [
            "--group-by",
            "metadata",
            "--metadata-key",
            "block",
            "--metadata",
            "block",
            "--sort-by",
            "name",
            "--sample-limit",
            "4",
        ],
        id="metadata groups",
    ),
    pytest.param(
        dict(
            kind="compute",
            operation_contains="matmul",
            tiles=np.array([2, 5, 5]),
            phases=range(40),
            shared_clock=True,
            sample_limit=6,
        ),
        [
            "--kind",
            "compute",
            "--operation-contains",
            "matmul",
            "--tile",
            "2",
            "--tile",
            "5",
            "--tile",
            "5",
        ]
        + [argument for phase in range(40) for argument in ("--phase", phase)]
        + ["--shared-clock", "--sample-limit", "6"],
        id="filters on the shared clock",
    ),
    pytest.param(
        dict(
            group_by="phase",
            at_offset=30000,
            metadata=[{"name": "block", "value": "3"}],
            sort_by="maximum_cycles",
        ),
        [
            "--group-by",
            "phase",
            "--at-offset",
            "30000",
            "--metadata",
            "block=3",
            "--sort-by",
            "maximum_cycles",
        ],
        id="at an offset",
    ),
    pytest.param(
        dict(group_by="operation", kernel="gemm-f16", sort_by="samples", sample_limit=2),
        [
            "--group-by",
            "operation",
            "--kernel",
            "gemm-f16",
            "--sort-by",
            "samples",
            "--sample-limit",
            "2",
        ],
        id="one kernel by operation",
    ),
    pytest.param(
        dict(group_by="kind", limit=0), ["--group-by", "kind", "--limit", "0"], id="no group listed"
    ),
]


@pytest.mark.parametrize("arguments, options", QUERY_CASES)
def test_query_equals_the_program(program, profile_paths, arguments, options):
    for path in profile_paths:
        expected = program.json("query", path, *options)
        groups, samples, totals = vorn.load(path).query(**arguments)
        # The numbers of numbered groups, beside the document's fields.
        numbers = {"tile": ["tile"], "phase": ["phase", "epoch"]}.get(arguments.get("group_by"), [])
        assert list(groups.columns) == core.GROUP_COLUMNS + numbers
        groups = groups.drop(columns=numbers)
        assert list(samples.columns) == core.SAMPLE_RECORD_COLUMNS
        if expected["groups"]:
            assert list(expected["groups"][0]) == core.GROUP_COLUMNS
        if expected["samples"]:
            assert list(expected["samples"][0]) == core.SAMPLE_RECORD_COLUMNS
        assert records(groups) == expected.pop("groups")
        assert records(samples) == expected.pop("samples")
        assert totals == expected


def test_a_query_document_is_the_keyword_arguments(program, example, example_path):
    query_path = example_path.parent / "query.json"
    expected = program.json("query", example_path, "--query", query_path)
    groups, samples, totals = example.query(**json.loads(query_path.read_text()))
    assert records(groups) == expected["groups"]
    assert records(samples) == expected["samples"]
    assert len(samples) == 5 and totals["matched_sample_count"] == expected["matched_sample_count"]


def _flags_of(analysis, given):
    """The program's command line for `given` keywords, made from the library's option list."""
    words = []
    for option in _vorn.analysis_options[analysis]:
        if option["name"] not in given:
            continue
        value = given[option["name"]]
        if option["shape"] == "flag":
            words += [option["flag"]] if value else []
        elif option["shape"] == "number_set":
            for number in value:
                words += [option["flag"], str(number)]
        elif option["shape"] == "metadata_filters":
            for item in value:
                text = item["name"] + ("=" + item["value"] if item.get("value") is not None else "")
                words += [option["flag"], text]
        else:
            words += [option["flag"], str(value)]
    return words


def test_the_query_keywords_are_the_librarys_option_list(program, example):
    options = _vorn.analysis_options["query"]
    parameters = inspect.signature(vorn.Profile.query).parameters
    # The method's own parameters come first; the options follow, in the list's order.
    assert list(parameters) == ["self", "threads", *(o["name"] for o in options)]
    for option in options:
        assert parameters[option["name"]].default == option["default"]
        assert parameters[option["name"]].kind is inspect.Parameter.KEYWORD_ONLY
    assert parameters["group_by"].default == "kernel" and parameters["limit"].default is None
    # The same list gives the program its flags and their help.
    shown = program.run("query", "--help").stdout
    for option in options:
        assert option["flag"] in shown and option["help"] in shown
    # diff takes its own options, then the query's; a keyword of neither is refused.
    diff_options = [o["name"] for o in _vorn.analysis_options["diff"]]
    assert diff_options == ["threshold", "alpha"]
    assert list(inspect.signature(vorn.diff).parameters) == [
        "base", "new", "threads", *diff_options, *(o["name"] for o in options)
    ]
    with pytest.raises(TypeError):
        vorn.diff(example, example, colour="red")
    with pytest.raises(TypeError, match="^threshold: expected a number, got str$"):
        vorn.diff(example, example, threshold="5")
    # whatif's changes come first, by place or by name, as they always did.
    assert list(inspect.signature(vorn.Profile.whatif).parameters) == [
        "self", "scale", "threads", "balance"
    ]
    by_place = example.whatif({"softmax": 0.5}, balance=True)
    by_name = example.whatif(scale={"softmax": 0.5}, balance=True)
    assert by_place.figures == by_name.figures
    with pytest.raises(TypeError):
        example.whatif({"softmax": 0.5}, True)
    # Totals take the filters alone.
    filters = [o["name"] for o in options if o["role"] == "filter"]
    assert "kind" in filters and "group_by" not in filters
    assert list(inspect.signature(vorn.dask.totals).parameters)[1:] == ["client", *filters]


@pytest.mark.parametrize(
    "given",
    [
        {},
        {"group_by": "tile", "sort_by": "name", "kind": "compute", "limit": 4, "sample_limit": 2},
        {"tiles": [3, 1], "phases": [71, 5], "shared_clock": True, "at_offset": 150000},
        {"group_by": "metadata", "metadata_key": "block", "metadata": [{"name": "m"}]},
        {"kernel": "gemm-f16", "operation_contains": "matmul", "sample_limit": 3},
    ],
    ids=repr,
)
def test_one_query_through_python_a_document_and_the_command_line(
    program, example, example_path, tmp_path, given
):
    document = core.options_document("query", **given)
    (tmp_path / "query.json").write_text(document)
    by_document = program.json("query", example_path, "--query", tmp_path / "query.json")
    by_flags = program.json("query", example_path, *_flags_of("query", given))
    groups, samples, totals = example.query(**given)
    assert by_document == by_flags
    # Grouped by tile, the frame also carries the tile as a number.
    assert records(groups[core.GROUP_COLUMNS]) == by_flags["groups"]
    assert records(samples) == by_flags["samples"]
    assert totals["matched_sample_count"] == by_flags["matched_sample_count"]


@pytest.mark.parametrize(
    "fields",
    [
        {"kind": "busy"},
        {"group_by": None},
        {"sort_by": "fastest"},
        {"tiles": [-1]},
        {"limit": 2**64},
        {"metadata": [{"value": "3"}]},
        {"shared_clock": 1},
    ],
    ids=repr,
)
def test_a_bad_query_raises_the_readers_message(program, example, example_path, tmp_path, fields):
    # The program names a query document by its path; "query" is the name the package uses.
    (tmp_path / "query").write_text(json.dumps(fields))
    expected = program.error("query", example_path, "--query", "query", cwd=tmp_path)
    with pytest.raises(ValueError) as raised:
        example.query(**fields)
    assert str(raised.value) == expected


def test_query_arguments_are_checked_in_python(example):
    with pytest.raises(TypeError):
        example.query(colour="red")
    with pytest.raises(TypeError):
        example.query(tiles=["3"])
    with pytest.raises(TypeError):
        example.query(limit=2.0)
