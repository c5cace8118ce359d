"""The package on one machine: every analysis against the program's JSON, the samples and
steps against the document itself, errors against the program's messages, and the promise
that the sample columns are views of the profile's memory."""

import csv
import gc
import inspect
import io
import json
import os
import pickle
import re
import stat
import subprocess
import sys
import threading
import time
from collections import Counter
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import vorn
import vorn.dask
from vorn import _vorn, core

from conftest import records


@pytest.fixture(scope="module")
def example(example_path):
    return vorn.load(example_path)


@pytest.fixture(scope="module")
def profile_paths(example_path, generated_paths):
    return [example_path, generated_paths[0]]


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


def test_exchanges_equal_the_program(program, profile_paths):
    for path in profile_paths:
        expected = program.json("exchanges", path)
        boundaries, summary = vorn.load(path).exchanges()
        assert list(boundaries.columns) == core.BOUNDARY_COLUMNS
        assert boundaries["scheduled_event_cycles"].dtype == "Int64"
        assert records(boundaries) == expected["boundaries"]
        assert summary == expected["summary"]


def test_an_exchange_without_schedule_is_missing_not_zero(tmp_path):
    document = {
        "clock_hz": 1000,
        "tiles": [
            {
                "physical_tile": 0,
                "samples": [
                    {"step": {"kind": "exchange", "phase": 1}, "start_cycle": 5, "end_cycle": 9}
                ],
            },
            {
                "physical_tile": 1,
                "samples": [
                    {
                        "step": {"kind": "exchange", "phase": 2, "exchange_event_cycles": 3},
                        "start_cycle": 4,
                        "end_cycle": 8,
                    }
                ],
            },
        ],
    }
    (tmp_path / "exchange.json").write_text(json.dumps(document))
    boundaries, _ = vorn.load(tmp_path / "exchange.json").exchanges()
    scheduled = boundaries.set_index("phase")["scheduled_event_cycles"]
    assert scheduled.loc[1] is pd.NA
    assert scheduled.loc[2] == 3


def test_calibrate_equals_the_program(program, example_path, generated_paths, tmp_path):
    paths = [example_path, *generated_paths]
    calibrate = ["calibrate", *paths, "--target", "vorn21", "--build-id", "b-7"]
    expected = program.json(*calibrate)
    calibration = vorn.calibrate([vorn.load(path) for path in paths], "vorn21", "b-7")
    database, measurements = calibration
    assert database == expected
    fixed = measurements.columns[: len(core.MEASUREMENT_COLUMNS)]
    assert list(fixed) == core.MEASUREMENT_COLUMNS
    assert measurements["kernel"].dtype == "category"
    # The fixed columns are the program's CSV table, cell for cell.
    table = program.run(*calibrate, "--format", "csv")
    assert table.returncode == 0, table.stderr
    rows = list(csv.reader(io.StringIO(table.stdout)))
    assert rows[0] == core.MEASUREMENT_COLUMNS
    assert [[str(value) for value in row] for row in measurements[fixed].to_numpy()] == rows[1:]
    # The columns per dimension name hold each key's dimensions, and only those.
    spread = measurements.drop(columns=fixed)
    assert list(spread.columns) == sorted(spread.columns)
    assert [
        {name.removeprefix("dimensions."): value for name, value in row.items() if value is not None}
        for row in spread.to_dict("records")
    ] == [item["key"]["dimensions"] for item in expected["measurements"]]
    # The file is the program's, byte for byte.
    program_file, package_file = tmp_path / "program.json", tmp_path / "package.json"
    assert program.run(*calibrate, "-o", program_file).returncode == 0
    calibration.write(package_file)
    assert package_file.read_bytes() == program_file.read_bytes() == calibration.document
    copy = pickle.loads(pickle.dumps(calibration))
    assert copy.document == calibration.document and copy.database == database
    pd.testing.assert_frame_equal(copy.measurements, measurements)
    with pytest.raises(FileNotFoundError):
        calibration.write(tmp_path / "no such folder" / "calibration.json")
    # Paths are loaded on the way.
    assert vorn.calibrate(map(str, paths), "vorn21", "b-7").database == expected


def test_a_calibration_of_no_dimensions_has_no_dimension_columns(program, tmp_path):
    document = {
        "clock_hz": 1000,
        "tiles": [
            {
                "physical_tile": 0,
                "samples": [
                    {"start_cycle": 0, "end_cycle": 10, "step": {"kind": "compute", "kernel": "k"}},
                    {"start_cycle": 10, "end_cycle": 40, "step": {"kind": "compute", "kernel": "k"}},
                ],
            }
        ],
    }
    path = tmp_path / "plain.json"
    path.write_text(json.dumps(document))
    expected = program.json("calibrate", path, "--target", "t", "--build-id", "b")
    database, measurements = vorn.calibrate(path, "t", "b")
    assert database == expected
    assert list(measurements.columns) == core.MEASUREMENT_COLUMNS
    [measurement] = expected["measurements"]
    assert measurement["key"] == {"kernel": "k", "dimensions": {}}
    del measurement["key"]
    assert records(measurements) == [{"kernel": "k", "dimensions": "", **measurement}]


def test_calibration_failures_raise_the_fixed_texts(program, example_path, tmp_path):
    with pytest.raises(vorn.CalibrationError, match=r"^at least one profile is required$"):
        vorn.calibrate([], "vorn21", "b")
    other_clock = tmp_path / "other-clock.json"
    vorn.generate(tiles=2, supersteps=3, clock_hz=1_000_000_000).write(other_clock)
    expected = program.error(
        "calibrate", example_path, other_clock, "--target", "t", "--build-id", "b"
    )
    with pytest.raises(vorn.CalibrationError) as raised:
        vorn.calibrate([example_path, other_clock], "t", "b")
    # The program goes on to name each file with its clock; the package gives the fixed text.
    assert str(raised.value) == "profile clock frequencies differ"
    assert expected.startswith(f"{raised.value}: {example_path} at 1850000000 Hz, ")


def test_the_data_errors_are_apart_from_value_errors():
    assert issubclass(vorn.CalibrationError, vorn.ProfileError)
    assert not issubclass(vorn.ProfileError, ValueError)
    assert issubclass(vorn.LoadError, ValueError)
    for error in (vorn.CalibrationError, vorn.LoadError, vorn.ProfileError):
        assert error.__module__ == "vorn"
        assert pickle.loads(pickle.dumps(error("why"))).args == ("why",)


@pytest.mark.parametrize(
    "call, raised, message",
    [
        pytest.param(
            lambda example, tmp_path: example.whatif({"gemm": "fast"}),
            ValueError,
            "fast: a factor is a number",
            id="a factor the library refuses is the caller's",
        ),
        pytest.param(
            lambda example, tmp_path: example.whatif({"kind:busy": 0.5}),
            ValueError,
            "kind:busy: a selector is",
            id="a selector the library refuses is the caller's",
        ),
        pytest.param(
            lambda example, tmp_path: vorn.diff(example, example, threshold=-1),
            ValueError,
            "the threshold must be",
            id="a threshold the library refuses is the caller's",
        ),
        pytest.param(
            lambda example, tmp_path: example.trace(tmp_path / "t.json", max_events=10),
            ValueError,
            "the trace would hold",
            id="a trace past the caller's limits is the caller's",
        ),
        pytest.param(
            lambda example, tmp_path: example.query(kind="busy"),
            ValueError,
            "query: kind: expected",
            id="a query argument the reader refuses is the caller's",
        ),
        pytest.param(
            lambda example, tmp_path: vorn.load(b"{"),
            vorn.LoadError,
            "bytes: ",
            id="a document that cannot be read is the data's",
        ),
        pytest.param(
            lambda example, tmp_path: vorn.calibrate([], "t", "b"),
            vorn.CalibrationError,
            "at least one profile is required",
            id="no profile to calibrate is the data's",
        ),
        pytest.param(
            lambda example, tmp_path: example.write(tmp_path / "missing" / "x.json.zst"),
            FileNotFoundError,
            "No such file or directory",
            id="a file that cannot be written is the file's",
        ),
    ],
)
def test_each_error_raises_the_exception_of_its_class(example, tmp_path, call, raised, message):
    with pytest.raises(raised, match=re.escape(message)) as caught:
        call(example, tmp_path)
    data_errors = (vorn.LoadError, vorn.ProfileError, OSError)
    assert isinstance(caught.value, data_errors) == (raised is not ValueError)


def test_calibration_in_pieces_equals_one_call(generated_paths, example_path):
    paths = [example_path, *generated_paths]
    parts = [vorn.observe_calibration(path) for path in paths]
    before = [pickle.dumps(part) for part in parts]
    whole = vorn.merge_observations(parts)
    regrouped = vorn.merge_observations(
        [vorn.merge_observations(parts[2:]), vorn.merge_observations(parts[:2])]
    )
    assert whole.profile_count == regrouped.profile_count == len(paths)
    # Observations hold counts of cycles, so merged in another order they are equal too.
    assert whole == regrouped
    expected = vorn.calibrate(paths, "t", "b").database
    assert vorn.finish_calibration(whole, "t", "b").database == expected
    assert vorn.finish_calibration(regrouped, "t", "b").database == expected
    assert [pickle.dumps(part) for part in parts] == before, "merging changed its inputs"
    with pytest.raises(vorn.CalibrationError, match="at least one profile is required"):
        vorn.finish_calibration(vorn.Observations(), "t", "b")


def test_observations_survive_pickling(example):
    observations = vorn.observe_calibration(example)
    copy = pickle.loads(pickle.dumps(observations))
    assert type(copy) is vorn.Observations
    assert copy == observations
    assert (copy.profile_count, copy.clock_hz, copy.clocks_differ) == (1, example.clock_hz, False)
    assert copy.key_count == len(vorn.calibrate([example], "t", "b").measurements) > 0


def _state_cases():
    def replace(state, index, value):
        return state[:index] + (value,) + state[index + 1 :]

    def key_count_changed(state):
        return replace(state, 3, state[3][:-1])

    def zero_length(state):
        lengths = state[4].copy()
        lengths[0], lengths[1] = 0, lengths[0] + lengths[1]
        return replace(state, 4, lengths)

    def short_cycles(state):
        return replace(replace(state, 5, state[5][:-1]), 6, state[6][:-1])

    def extra_cycles(state):
        with_value = replace(state, 5, np.append(state[5], np.uint32(7)))
        return replace(with_value, 6, np.append(state[6], np.uint64(1)))

    def a_count_per_value_missing(state):
        return replace(state, 6, state[6][:-1])

    def zero_count(state):
        counts = state[6].copy()
        counts[0] = 0
        return replace(state, 6, counts)

    def count_past_two_to_the_64(state):
        assert state[4][0] >= 2, "the first key's runs no longer add up past 2^64"
        counts = state[6].copy()
        counts[0] = np.uint64(2**64 - 1)
        return replace(state, 6, counts)

    def repeated_key(state):
        keys = list(state[3])
        keys[1] = keys[0]
        return replace(state, 3, keys)

    def empty_kernel(state):
        keys = list(state[3])
        keys[0] = ("", keys[0][1])
        return replace(state, 3, keys)

    def dimension_twice(state):
        keys = list(state[3])
        kernel, dimensions = keys[0]
        keys[0] = (kernel, (("a", "1"), ("a", "2")))
        return replace(state, 3, keys)

    return [
        lambda state: state[:6],
        key_count_changed,
        zero_length,
        short_cycles,
        extra_cycles,
        a_count_per_value_missing,
        zero_count,
        count_past_two_to_the_64,
        repeated_key,
        empty_kernel,
        dimension_twice,
    ]


@pytest.mark.parametrize("spoil", _state_cases(), ids=lambda spoil: spoil.__name__)
def test_a_spoilt_pickle_is_refused(example, spoil):
    state = vorn.observe_calibration(example).__getstate__()
    spoilt = vorn.Observations.__new__(vorn.Observations)
    with pytest.raises(ValueError, match="not a state of vorn.Observations"):
        spoilt.__setstate__(spoil(state))


def test_profile_totals_equal_the_program(program, profile_paths):
    for path in profile_paths:
        expected = program.json("query", path)
        profile = vorn.load(path)
        assert (profile.clock_hz, profile.tile_count, profile.sample_count) == (
            expected["clock_hz"],
            expected["tile_count"],
            expected["sample_count"],
        )
        assert len(profile.samples()) == profile.sample_count
        assert len(profile.steps()) == profile.step_count


def test_samples_and_steps_are_the_document(example, example_path):
    document = json.loads(example_path.read_text())
    expected_samples = [
        (tile["physical_tile"], sample["step"], sample["start_cycle"], sample["end_cycle"])
        for tile in document["tiles"]
        for sample in tile["samples"]
    ]
    samples = example.samples()
    assert list(samples.columns) == [
        "tile",
        "step_id",
        "start_cycle",
        "end_cycle",
        "offset",
        "duration",
    ]
    assert (
        list(
            samples[["tile", "step_id", "start_cycle", "end_cycle"]].itertuples(
                index=False, name=None
            )
        )
        == expected_samples
    )

    steps = example.steps()
    assert steps.index.name == "step_id" and len(steps) == len(document["steps"])
    for step_id, step in enumerate(document["steps"]):
        row = steps.loc[step_id]
        assert row["kind"] == step["kind"]
        assert (row["local_index"], row["phase"], row["epoch"]) == tuple(
            step.get(name, 0) for name in ("local_index", "phase", "epoch")
        )
        assert (row["operation"], row["kernel"]) == (
            step.get("operation", ""),
            step.get("kernel", ""),
        )
        assert row["metadata"] == {
            entry["name"]: entry["value"] for entry in step.get("metadata", [])
        }
        assert row["exchange_event_cycles"] == step.get("exchange_event_cycles", 0)
        assert row["exchange_activities"] == [
            {
                "kind": item["kind"],
                "start_cycle": item["start_cycle"],
                "end_cycle": item["end_cycle"],
                "fanout": item.get("fanout", 0),
                "paired": item.get("paired", False),
            }
            for item in step.get("exchange_activities", [])
        ]


def test_step_metadata_keeps_the_first_of_a_repeated_name(tmp_path):
    step = {
        "kind": "compute",
        "kernel": "k",
        "metadata": [
            {"name": "a", "value": "1"},
            {"name": "b", "value": "2"},
            {"name": "a", "value": "3"},
        ],
    }
    document = {
        "clock_hz": 1,
        "tiles": [
            {"physical_tile": 4, "samples": [{"step": step, "start_cycle": 1, "end_cycle": 2}]}
        ],
    }
    (tmp_path / "repeat.json").write_text(json.dumps(document))
    steps = vorn.load(tmp_path / "repeat.json").steps()
    assert steps.loc[0, "metadata"] == {"a": "1", "b": "2"}


@pytest.mark.parametrize("shared_clock", [False, True])
def test_sample_offsets_are_those_the_query_lists(program, profile_paths, shared_clock):
    # Listing every sample, the program gives the tile, offset and visible duration of each
    # sample that shows on the time line.
    for path in profile_paths:
        options = ["--sample-limit", 10**9] + (["--shared-clock"] if shared_clock else [])
        listed = program.json("query", path, *options)["samples"]
        samples = vorn.load(path).samples(shared_clock=shared_clock)
        visible = samples[samples["duration"] > 0]
        assert Counter(
            visible[["tile", "offset", "duration"]].itertuples(index=False, name=None)
        ) == Counter((item["physical_tile"], item["offset"], item["duration"]) for item in listed)
        if shared_clock:
            assert len(visible) == len(samples)


def _owner(array):
    while isinstance(array, np.ndarray):
        array = array.base
    return array


def test_sample_readings_are_views_of_the_profile(example):
    samples = example.samples()
    views = {name: samples[name].to_numpy() for name in ("step_id", "start_cycle", "end_cycle")}
    for name, view in views.items():
        assert _owner(view) is example._lean, name
        assert view.strides == (12,) and not view.flags.writeable
    first = views["step_id"].__array_interface__["data"][0]
    assert views["start_cycle"].__array_interface__["data"][0] - first == 4
    assert views["end_cycle"].__array_interface__["data"][0] - first == 8
    for name in ("tile", "offset", "duration"):
        computed = samples[name].to_numpy()
        assert _owner(computed) is None and not any(
            np.shares_memory(computed, view) for view in views.values()
        ), name
    with pytest.raises(ValueError):
        views["start_cycle"][0] = 1


def test_sample_views_keep_the_profile_alive(generated_paths):
    profile = vorn.load(generated_paths[1])
    samples = profile.samples()
    expected = samples.copy(deep=True)
    del profile
    gc.collect()
    vorn.generate(tiles=40, supersteps=40)  # reuse freed memory, were it freed
    pd.testing.assert_frame_equal(samples, expected)


@pytest.mark.parametrize("suffix", [".json", ".json.gz", ".json.zst", ".vpack"])
def test_write_gives_the_programs_file(program, tmp_path, suffix):
    forms = [[]] if suffix == ".vpack" else [[], ["--inline-steps"]]
    for form in forms:
        by_program = tmp_path / f"program{suffix}"
        by_package = tmp_path / f"package{suffix}"
        options = ["--tiles", 5, "--supersteps", 12, "--seed", 9, "--clock-hz", 1_000_000]
        program.run("generate", *options, "-o", by_program, *form).check_returncode()
        generated = vorn.generate(tiles=5, supersteps=12, seed=9, clock_hz=1_000_000)
        generated.write(by_package, inline_steps=bool(form))
        assert by_package.read_bytes() == by_program.read_bytes()
    assert sorted(path.name for path in tmp_path.iterdir()) == [
        f"package{suffix}",
        f"program{suffix}",
    ]


@pytest.mark.parametrize(
    "name, first_bytes",
    [
        ("round.json", b"{"),
        ("round.json.gz", b"\x1f\x8b"),
        ("round.json.zst", b"\x28\xb5\x2f\xfd"),
        ("round.vpack", b"\x89VPK\r\n\x1a\n"),
    ],
)
def test_a_written_profile_loads_back_the_same_in_the_form_its_name_says(
    tmp_path, name, first_bytes
):
    generated = vorn.generate(tiles=7, supersteps=20, seed=4)
    generated.write(tmp_path / name)
    assert (tmp_path / name).read_bytes().startswith(first_bytes)
    loaded = vorn.load(tmp_path / name)
    pd.testing.assert_frame_equal(loaded.samples(), generated.samples())
    pd.testing.assert_frame_equal(loaded.steps(), generated.steps())
    assert pickle.dumps(loaded) == pickle.dumps(generated)


def test_inline_steps_are_refused_for_a_packed_profile(tmp_path):
    with pytest.raises(ValueError, match="packed profile has one form"):
        vorn.generate(tiles=2, supersteps=2).write(tmp_path / "x.vpack", inline_steps=True)
    assert list(tmp_path.iterdir()) == []


def test_a_failed_write_leaves_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        vorn.generate(tiles=2, supersteps=2).write(tmp_path / "missing" / "x.json")
    (tmp_path / "folder.json").mkdir()
    with pytest.raises(IsADirectoryError):
        vorn.generate(tiles=2, supersteps=2).write(tmp_path / "folder.json")
    assert [path.name for path in tmp_path.iterdir()] == ["folder.json"]
    assert list((tmp_path / "folder.json").iterdir()) == []


def test_write_treats_links_modes_and_special_files_as_the_program_does(program, tmp_path):
    expected = program.run("generate", "--tiles", 2, "--supersteps", 2).stdout.encode()
    generated = vorn.generate(tiles=2, supersteps=2)

    target = tmp_path / "target.json"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.json"
    link.symlink_to("target.json")
    generated.write(link)
    assert link.is_symlink() and target.read_bytes() == expected
    assert stat.S_IMODE(target.stat().st_mode) == 0o600

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    generated.write(fifo)
    reader.join()
    assert received == [expected] and stat.S_ISFIFO(fifo.lstat().st_mode)

    if os.geteuid() == 0:
        null = tmp_path / "null"
        os.mknod(null, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        generated.write(null)
        assert stat.S_ISCHR(null.lstat().st_mode)
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["target.json", "link.json", "fifo"] + (["null"] if os.geteuid() == 0 else [])
    )


def one_sample_document(step: bytes) -> bytes:
    return (
        b'{"clock_hz": 1, "tiles": [{"physical_tile": 0, "samples": [{"step": '
        + step
        + b', "start_cycle": 1, "end_cycle": 2}]}]}'
    )


@pytest.mark.parametrize(
    "name, content",
    [
        pytest.param(name, content, id=name)
        for name, content in [
            ("empty.json", b""),
            ("clock.json", b'{"clock_hz": 1.5, "tiles": []}'),
            ("kind.json", one_sample_document(b'{"kind": "busy"}')),
            ("index.json", one_sample_document(b"0")),
            ("trailing.json", b'{"clock_hz": 1, "tiles": []} x'),
            ("utf8.json", one_sample_document(b'{"kind": "idle", "operation": "\xff"}')),
        ]
    ],
)
def test_load_errors_are_the_programs_messages(program, tmp_path, monkeypatch, name, content):
    (tmp_path / name).write_bytes(content)
    expected = program.error("query", name, cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vorn.LoadError) as raised:
        vorn.load(name)
    assert str(raised.value) == expected
    assert type(raised.value).__module__ == "vorn"
    assert isinstance(raised.value, ValueError)
    assert str(pickle.loads(pickle.dumps(raised.value))) == expected
    # The same bytes handed over in memory are refused with the same words, naming them.
    with pytest.raises(vorn.LoadError) as from_memory:
        vorn.load(content)
    assert str(from_memory.value) == expected.replace(name, "bytes", 1)


@pytest.mark.parametrize(
    "options", [dict(tiles=0, supersteps=1), dict(tiles=1, supersteps=2**20 + 1)], ids=repr
)
def test_generator_options_outside_the_programs_range_are_refused(options):
    with pytest.raises(ValueError):
        vorn.generate(**options)


@pytest.mark.parametrize(
    "options, words",
    [
        (dict(tiles=-1, supersteps=1), "tiles: '-1' is not an unsigned decimal number"),
        (dict(tiles=2**32, supersteps=1), "tiles: '4294967296' is above the largest value, 1048576"),
        (dict(tiles=1, supersteps=1, seed=2**64),
         "seed: '18446744073709551616' is above the largest value, 18446744073709551615"),
        (dict(tiles=1, supersteps=1, clock_hz=-5), "clock_hz: '-5' is not an unsigned decimal number"),
    ],
    ids=repr,
)
def test_generator_numbers_out_of_range_raise_value_error_in_the_programs_words(options, words):
    with pytest.raises(ValueError) as raised:
        vorn.generate(**options)
    assert type(raised.value) is ValueError
    assert str(raised.value) == words


@pytest.mark.parametrize("tiles, supersteps", [(2**20, 2**20), (1472, 2**20)])
def test_a_generator_run_the_program_refuses_is_refused_at_once(program, tiles, supersteps):
    # The program streams and takes up to 1 TB; Python holds the profile and takes what the
    # readers take, 4 GiB, so the program is asked for that limit.
    refused = program.run(
        "generate", "--tiles", tiles, "--supersteps", supersteps, "--max-bytes", 2**32
    )
    assert refused.returncode == 2
    program_words = refused.stderr.removeprefix("vorn-profile: ").split("; pass --max-bytes")[0]
    with pytest.raises(ValueError) as raised:
        vorn.generate(tiles=tiles, supersteps=supersteps)
    assert str(raised.value) == program_words


def test_a_load_error_for_a_name_that_is_not_utf8_says_what_failed(tmp_path):
    name = os.fsdecode(b"caf\xe9-\xff.json")
    with pytest.raises(FileNotFoundError) as raised:
        vorn.load(tmp_path / name)
    assert raised.value.filename == str(tmp_path / name)
    (tmp_path / name).write_bytes(b"[")
    with pytest.raises(vorn.LoadError) as raised:
        vorn.load(tmp_path / name)
    assert "caf\\xe9-\\xff.json" in str(raised.value)


def test_calibrate_takes_one_path_or_profile_as_well_as_a_list(program, example_path):
    expected = vorn.calibrate([example_path], "t", "b").database
    example = vorn.load(example_path)
    # Bytes are a profile's content, as `load` takes them, not a path.
    for one in (str(example_path), example_path, example_path.read_bytes(), example):
        assert vorn.calibrate(one, "t", "b").database == expected
    with pytest.raises(TypeError):
        vorn.calibrate([1], "t", "b")


@pytest.fixture(scope="module")
def large_inputs(tmp_path_factory):
    """Inputs on which every call below runs for 50 ms or more in a debug build: about
    2 * 10^6 samples in memory, and a document of 5 * 10^5. Shorter calls let the turns
    around them reach their middle half."""
    lean = _vorn.generate(2048, 330, 5, 1)
    document_profile = vorn.generate(tiles=512, supersteps=330, seed=6)
    path = tmp_path_factory.mktemp("large") / "large.json"
    document_profile.write(path)
    return {
        "lean": lean,
        "document lean": document_profile._lean,
        "path": str(path),
        "observations": _vorn.observe_calibration(lean),
        "packed": _vorn.packed_bytes(lean),
    }


def python_runs_amid(call) -> bool:
    """Whether this thread runs Python while `call`, made in another thread, is under way.

    With a switch interval far longer than any test, a thread that holds the GIL keeps it
    until it blocks or lets it go: this thread then gets a turn in the middle of `call` only
    when `call` lets go of the GIL, however loaded the machine is."""
    state = {"in_call": False, "finished": False}
    started = threading.Event()

    def run():
        started.set()
        state["in_call"] = True
        call()
        state["finished"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=run)
        thread.start()
        started.wait()
        amid = state["in_call"] and not state["finished"]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return amid


GIL_FREE_CALLS = {
    "load": lambda inputs: _vorn.load(inputs["path"]),
    "generate": lambda inputs: _vorn.generate(2048, 330, 5, 1),
    "write": lambda inputs: _vorn.profile_json(inputs["document lean"], False),
    "samples": lambda inputs: _vorn.sample_columns(inputs["lean"], False, False),
    "load bytes": lambda inputs: _vorn.load_bytes(inputs["packed"], "bytes"),
    "pack": lambda inputs: _vorn.packed_bytes(inputs["lean"]),
    "samples with steps": lambda inputs: _vorn.sample_columns(inputs["lean"], False, True),
    "query": lambda inputs: _vorn.query_columns(inputs["lean"], "{}", 1),
    "exchanges": lambda inputs: _vorn.exchanges_columns(inputs["lean"], 1),
    "causes": lambda inputs: _vorn.exchange_causes_columns(inputs["lean"]),
    "diff": lambda inputs: _vorn.diff_columns(inputs["lean"], inputs["lean"], "{}", 5.0, 0.01, 1),
    "calibrate": lambda inputs: _vorn.calibrate_database([inputs["lean"]], "t", "b"),
    "observe": lambda inputs: _vorn.observe_calibration(inputs["lean"]),
    "merge": lambda inputs: _vorn.merge_observations([inputs["observations"]] * 16),
    "finish": lambda inputs: _vorn.finish_calibration(inputs["observations"], "t", "b"),
}


@pytest.mark.parametrize("name", GIL_FREE_CALLS)
def test_the_gil_is_released_while_cpp_runs(large_inputs, name):
    assert python_runs_amid(lambda: GIL_FREE_CALLS[name](large_inputs)), name


def test_a_packed_profile_loads_as_its_document(program, profile_paths, tmp_path):
    for path in profile_paths:
        packed = tmp_path / (path.stem + ".vpack")
        finished = program.run("pack", path, "-o", packed)
        assert finished.returncode == 0, finished.stderr
        from_document, from_packed = vorn.load(path), vorn.load(packed)
        assert from_packed.sample_count == from_document.sample_count
        pd.testing.assert_frame_equal(from_packed.samples(), from_document.samples())
        pd.testing.assert_frame_equal(from_packed.steps(), from_document.steps())
        groups, samples, totals = from_packed.query(group_by="kernel")
        expected_groups, expected_samples, expected_totals = from_document.query(group_by="kernel")
        pd.testing.assert_frame_equal(groups, expected_groups)
        pd.testing.assert_frame_equal(samples, expected_samples)
        assert totals == expected_totals

    damaged = tmp_path / "damaged.vpack"
    damaged.write_bytes(packed.read_bytes()[:-1])
    with pytest.raises(vorn.LoadError) as refused:
        vorn.load(damaged)
    assert str(refused.value) == program.error("query", damaged)


# Run in a child interpreter: a call that reads freed profiles ends its process. The list
# starts a thread that empties it once the binding has read its last item; a long switch
# interval leaves that thread waiting until the binding lets go of the GIL.
EMPTIED_WHILE_RUNNING = """
import sys, threading, time
from vorn import _vorn

class EmptiedAfterReading(list):
    def __getitem__(self, index):
        item = list.__getitem__(self, index)
        if index == len(self) - 1:
            threading.Thread(target=self.empty_soon).start()
        return item

    def empty_soon(self):
        time.sleep(0.001)
        self.clear()

def profiles():
    return [_vorn.generate(1024, 330, seed, 1) for seed in (1, 2)]

def observations():
    return [_vorn.observe_calibration(lean) for lean in profiles()]

calibrate = lambda given: _vorn.calibrate_database(given, "t", "b")["document"]
sys.setswitchinterval(10)
# A freed item shows in some runs only: three rounds make a fault more likely to show.
for call, make in [(calibrate, profiles), (_vorn.merge_observations, observations)] * 3:
    expected = call(make())
    given = EmptiedAfterReading(make())
    result = call(given)
    while given:
        time.sleep(0.001)
    assert result == expected
print("held")
"""


def test_a_sequence_emptied_during_a_call_keeps_its_items_alive():
    finished = subprocess.run(
        [sys.executable, "-c", EMPTIED_WHILE_RUNNING], capture_output=True, text=True, check=False
    )
    assert (finished.returncode, finished.stdout) == (0, "held\n"), finished.stderr


def test_whatif_equals_the_program(program, example, example_path):
    expected = program.json(
        "whatif", example_path, "--scale", "gemm-f16=0.8", "--scale", "kind:exchange=10/11"
    )
    figures, changes, barriers = example.whatif(
        {"gemm-f16": 0.8, "kind:exchange": Fraction(10, 11)}
    )
    assert list(changes.columns) == core.APPLIED_CHANGE_COLUMNS
    assert list(barriers.columns) == core.BARRIER_MOVE_COLUMNS
    assert records(changes) == expected.pop("changes")
    assert records(barriers) == expected.pop("barriers")
    assert figures == expected
    assert figures["predicted_span_cycles"] < figures["replayed_span_cycles"]


def test_whatif_without_a_change_reproduces_the_run(example):
    figures, changes, barriers = example.whatif(balance=False)
    assert figures["fit_exact"]
    assert figures["predicted_span_cycles"] == figures["observed_span_cycles"]
    assert changes.empty and barriers.empty
    assert list(barriers.columns) == core.BARRIER_MOVE_COLUMNS


def test_advise_equals_the_program(program, example, example_path):
    for group_by, factor, factor_text in [
        ("kernel", 0.9, "0.9"),
        ("operation", 0.8, "0.8"),
        ("kind", Fraction(1, 2), "1/2"),
    ]:
        expected = program.json("advise", example_path, "--group-by", group_by, "--factor", factor_text)
        opportunities, figures = example.advise(group_by=group_by, factor=factor)
        assert list(opportunities.columns) == core.OPPORTUNITY_COLUMNS
        assert records(opportunities) == expected.pop("opportunities")
        assert figures == expected
        savings = list(opportunities["saving_cycles"])
        assert savings == sorted(savings, reverse=True)


@pytest.mark.parametrize(
    "call",
    [
        lambda profile: profile.whatif({"gemm-f16": -0.5}),
        lambda profile: profile.whatif({"kind:gpu": 0.5}),
        lambda profile: profile.whatif({"gemm-f16": 0.1 + 0.2}),  # not 9 digits after the point
        lambda profile: profile.advise(factor=2000),
        lambda profile: profile.advise(group_by="tile"),
    ],
)
def test_whatif_and_advise_refuse_what_the_program_refuses(example, call):
    with pytest.raises(ValueError):
        call(example)


def test_advise_names_the_groupings_it_takes(example):
    with pytest.raises(
        ValueError,
        match='^advise: group_by: expected one of "kernel", "operation", "kind", got "tile"$',
    ):
        example.advise(group_by="tile")


def test_a_factor_must_be_a_number(example):
    with pytest.raises(TypeError):
        example.whatif({"gemm-f16": True})
    with pytest.raises(TypeError):
        example.advise(factor=[0.9])


def test_the_version_is_the_programs(program):
    assert f"vorn-profile {vorn.__version__}\n" == program.run("--version").stdout


# Results come as columns, never as text: numbers as numpy arrays, integers signed.
def test_result_columns_have_the_types_of_their_fields(example):
    groups, samples, _ = example.query(sample_limit=50)
    assert {str(groups[name].dtype) for name in ("sample_count", "phase_cycles", "p95_cycles")} == {
        "int64"
    }
    assert groups["useful_utilization"].dtype == "float64"
    assert samples["offset"].dtype == samples["duration"].dtype == "int64"
    assert all(str(samples[name].dtype) == "category" for name in ("kind", "operation", "kernel"))
    assert (samples["duration"] - 10**6 < 0).all(), "a difference wrapped"
    every = example.samples()
    assert every["offset"].dtype == every["duration"].dtype == "int64"
    assert (every["duration"] - 100).min() < 0


@pytest.mark.parametrize(
    "group_by, columns", [("tile", {"tile": "physicalTile"}), ("phase", {"phase": "phase", "epoch": "epoch"})]
)
def test_numbered_groups_carry_their_numbers(program, example_path, example, group_by, columns):
    groups, _, _ = example.query(group_by=group_by)
    expected = program.json("query", example_path, "--group-by", group_by)["groups"]
    for column, dimension in columns.items():
        assert groups[column].dtype == "Int64"
        assert list(groups[column]) == [int(group["dimensions"][dimension]) for group in expected]
    assert records(groups.drop(columns=list(columns))) == expected


def test_samples_with_steps_are_the_step_table_joined(example, generated_paths):
    for profile in (example, vorn.load(generated_paths[1])):
        samples = profile.samples(with_steps=True)
        steps = profile.steps()
        joined = profile.samples().join(steps[["kind", "kernel", "operation", "phase", "epoch"]], on="step_id")
        for name in ("kind", "kernel", "operation", "phase", "epoch"):
            column = samples[name]
            assert column.dtype == "category", name
            # The words once, a narrow code per sample.
            assert column.cat.codes.dtype.itemsize <= 2, name
            assert list(column.astype(object)) == list(joined[name]), name
        pd.testing.assert_frame_equal(samples[list(profile.samples().columns)], profile.samples())


def test_a_profile_pickles_whole(example, generated_paths):
    for profile in (example, vorn.load(generated_paths[0])):
        copy = pickle.loads(pickle.dumps(profile))
        assert type(copy) is vorn.Profile
        pd.testing.assert_frame_equal(copy.samples(with_steps=True), profile.samples(with_steps=True))
        pd.testing.assert_frame_equal(copy.steps(), profile.steps())


def flattened(record: dict, prefixed: set) -> dict:
    """A JSON record with its nested records spread into columns as the package names them:
    `<field>_<column>` for the fields in `prefixed`, the nested names alone for the rest."""
    flat = {}
    for name, value in record.items():
        if isinstance(value, dict) and name != "dimensions":
            for inner, item in value.items():
                flat[f"{name}_{inner}" if name in prefixed else inner] = item
        else:
            flat[name] = value
    return flat


COMPARED_FIGURES = {
    "sample_count", "phase_cycles", "work_cycles", "mean_cycles", "p50_cycles", "p95_cycles",
    "maximum_cycles", "useful_utilization", "work_lane_occupancy", "device_useful_utilization",
}


@pytest.mark.parametrize(
    "arguments, options",
    [
        pytest.param({}, [], id="defaults"),
        pytest.param(
            dict(kind="compute", threshold=2, alpha=0.001),
            ["--kind", "compute", "--threshold", "2", "--alpha", "0.001"],
            id="compute, tighter",
        ),
        pytest.param(
            dict(group_by="operation", limit=3), ["--group-by", "operation", "--limit", "3"],
            id="three operations",
        ),
    ],
)
def test_diff_equals_the_program(program, generated_paths, arguments, options):
    # Profiles of different shapes, so that groups change, appear and go.
    base, new = generated_paths[0], generated_paths[1]
    expected = program.json("diff", base, new, *options)
    groups, totals, figures = vorn.diff(base, vorn.load(new), **arguments)
    assert records(groups) == [flattened(group, COMPARED_FIGURES) for group in expected.pop("groups")]
    assert records(totals) == [flattened(total, set()) for total in expected.pop("totals")]
    assert figures == expected
    assert groups["p_value"].dtype == "float64" and groups["phase_cycles_difference"].dtype == "int64"


def test_diff_of_a_profile_with_itself_finds_no_change(example):
    comparison = vorn.diff(example, example)
    assert set(comparison.groups["verdict"]) == {"unchanged"}
    assert (comparison.groups["p_value"] == 1).all()
    assert comparison.figures["slower_group_count"] == 0


@pytest.mark.parametrize(
    "options", [dict(threshold=-1), dict(alpha=0), dict(alpha=1.5), dict(kind="busy")], ids=repr
)
def test_diff_refuses_what_the_program_refuses(example, options):
    with pytest.raises(ValueError):
        vorn.diff(example, example, **options)


def test_exchange_causes_equal_the_program(program, profile_paths):
    for path in profile_paths:
        expected = program.json("exchanges", path, "--causes")
        boundaries, causes, ranking, figures = vorn.load(path).exchange_causes()
        assert records(boundaries) == expected.pop("boundaries")
        steps = {step["step_id"]: step["step"] for step in expected.pop("steps")}

        def named(entry):
            return {**flattened(entry, set()), **steps[entry["step_id"]]}

        assert records(causes.drop(columns="boundary")) == [
            named(cause) for cause in expected.pop("causes")
        ]
        assert records(ranking) == [named(total) for total in expected.pop("ranking")]
        assert figures == expected
        # Each cause names the row of its exchange.
        for row, boundary in boundaries.iterrows():
            mine = causes[causes["boundary"] == row]
            assert list(mine.index) == list(
                range(boundary["first_cause"], boundary["first_cause"] + boundary["cause_count"])
            )


def test_the_top_causes_are_those_the_programs_table_lists(example):
    _, every, _, _ = example.exchange_causes()
    for top in (0, 1, 3):
        _, causes, _, _ = example.exchange_causes(top=top)
        assert (causes["explained_cycles"] > 0).all()
        assert all(causes.groupby("boundary").size() <= top)
        assert (len(causes) == 0) == (top == 0)
        for boundary, mine in causes.groupby("boundary"):
            listed = every[(every["boundary"] == boundary) & (every["explained_cycles"] > 0)]
            assert list(mine["explained_cycles"]) == list(listed["explained_cycles"][:top])
    with pytest.raises(ValueError):
        example.exchange_causes(top=-1)


def test_report_and_trace_write_the_programs_files(program, example_path, tmp_path):
    profile = vorn.load(example_path)
    program_page, package_page = tmp_path / "program.html", tmp_path / "package.html"
    assert program.run("report", example_path, "--kernels", "5", "-o", program_page).returncode == 0
    profile.report(package_page, kernels=5)
    assert package_page.read_bytes() == program_page.read_bytes()
    profile.report(package_page, title="nightly <b>")
    assert b"nightly &lt;b&gt;" in package_page.read_bytes()

    cases = [
        ({}, []),
        (dict(tiles=range(4), phases=[3, 4, 5]), ["--tiles", "0-3", "--phases", "3-5"]),
        (dict(from_offset=20000, to_offset=90000), ["--from", "20000", "--to", "90000"]),
        (dict(no_activities=True), ["--no-activities"]),
        (
            dict(tiles_per_process=16, counter_bins=50),
            ["--tiles-per-process", "16", "--counter-bins", "50"],
        ),
        (
            dict(tiles=range(8, 40), no_activities=True, tiles_per_process=0, counter_bins=0),
            ["--tiles", "8-39", "--no-activities", "--tiles-per-process", "0", "--counter-bins", "0"],
        ),
    ]
    for arguments, options in cases:
        program_trace, package_trace = tmp_path / "program.json", tmp_path / "package.json"
        finished = program.run("trace", example_path, *options, "-o", program_trace)
        assert finished.returncode == 0, finished.stderr
        counts = profile.trace(package_trace, **arguments)
        assert package_trace.read_bytes() == program_trace.read_bytes(), options
        events = json.loads(package_trace.read_bytes())["traceEvents"]
        assert sum(counts.values()) - counts["skipped_samples"] == len(events)


@pytest.mark.parametrize(
    "arguments",
    [
        dict(max_events=10),
        dict(from_offset=5, to_offset=5),
        dict(tiles=[999]),
        dict(tiles_per_process=-1),
        dict(counter_bins=1 << 32),
    ],
    ids=repr,
)
def test_a_trace_the_program_refuses_is_refused_and_not_written(example, tmp_path, arguments):
    with pytest.raises(ValueError):
        example.trace(tmp_path / "refused.json", **arguments)
    assert not (tmp_path / "refused.json").exists()


def tile_runs(text: str) -> set:
    """The tiles of a run list such as 1-3,7-8,30, as the program writes them."""
    tiles = set()
    for run in text.split(","):
        first, _, last = run.partition("-")
        tiles.update(range(int(first), int(last or first) + 1))
    return tiles


@pytest.mark.parametrize(
    "arguments, options",
    [
        pytest.param(dict(max_events=3000), ["--max-events", "3000"], id="a run of tiles fits"),
        pytest.param(
            dict(max_events=1880, tiles=[1, 2, 3, 7, 8, 9, 10, 30]),
            ["--max-events", "1880", "--tiles", "1-3,7-10,30"],
            id="runs of tiles fit, and so does leaving out the activities",
        ),
        pytest.param(
            dict(max_events=4923), ["--max-events", "4923"], id="leaving out the activities fits"
        ),
        pytest.param(dict(max_bytes=100_000), ["--max-bytes", "100000"], id="nothing fits"),
    ],
)
def test_a_refused_trace_names_the_arguments_that_fit(
    program, example, example_path, tmp_path, arguments, options
):
    message = program.error(
        "trace", example_path, *options, "-o", tmp_path / "program.json", status=2
    )
    with pytest.raises(ValueError) as refused:
        example.trace(tmp_path / "refused.json", **arguments)
    text = str(refused.value)
    # The same count and limit as the program's, in the package's names.
    program_size, program_fits = message.split("; ")[:2]
    limit = options[0].removeprefix("--").replace("-", "_")
    assert text.startswith(program_size.replace(options[0], limit) + "; ")
    program_tiles = re.search(r"--tiles (\S+) fits", program_fits)
    package_tiles = re.search(r"tiles=(.+?) fits", text)
    assert bool(program_tiles) == bool(package_tiles), (message, text)
    assert ("--no-activities" in program_fits) == ("no_activities=True" in text), (message, text)
    # What the message offers can be pasted, and fits.
    if package_tiles:
        tiles = eval(package_tiles.group(1), {})
        assert set(tiles) == tile_runs(program_tiles.group(1))
        example.trace(tmp_path / "fits.json", **{**arguments, "tiles": tiles})
    if "no_activities=True" in text:
        example.trace(tmp_path / "fits.json", **arguments, no_activities=True)


def test_report_and_trace_raise_the_os_error_of_a_failed_write(example, tmp_path):
    for write in (example.report, example.trace):
        with pytest.raises(FileNotFoundError):
            write(tmp_path / "no such folder" / "out")


def test_results_show_as_html_in_a_notebook(example):
    shown = {
        "profile": (example, ["4366", "48"]),
        "query": (example.query(sample_limit=3), ["gemm-f32", "matched"]),
        "exchanges": (example.exchanges(), ["arrival_wait_cycles"]),
        "causes": (example.exchange_causes(top=1), ["explained_cycles"]),
        "comparison": (vorn.diff(example, example), ["unchanged", "p_value"]),
        "calibration": (vorn.calibrate(example, "vorn21", "b-1"), ["vorn21", "median_cycles"]),
        "whatif": (example.whatif({"softmax": 0.5}), ["predicted_span_cycles"]),
        "advice": (example.advise(), ["saving_cycles"]),
    }
    for name, (result, words) in shown.items():
        page = result._repr_html_()
        assert page.startswith("<div>") and page.endswith("</div>"), name
        for word in words:
            assert word in page, (name, word)


@pytest.fixture(scope="module")
def split_profile():
    """A profile large enough that the analyses split its tiles among their threads."""
    profile = vorn.generate(tiles=64, supersteps=400, seed=3)
    assert profile.sample_count >= 1 << 16
    return profile


THREADED_ANALYSES = {
    "query": lambda profile, threads: profile.query(group_by="phase", sample_limit=5, threads=threads),
    "exchanges": lambda profile, threads: profile.exchanges(threads=threads),
    "whatif": lambda profile, threads: profile.whatif(
        {"kind:compute": 0.8}, balance=True, threads=threads
    ),
    "advise": lambda profile, threads: profile.advise(group_by="kind", threads=threads),
    "diff": lambda profile, threads: vorn.diff(profile, profile, threads=threads),
}


def compared(value):
    """A result as plain values, so that frames compare by content."""
    if isinstance(value, pd.DataFrame):
        return records(value)
    if isinstance(value, tuple):
        return [compared(item) for item in value]
    return value


@pytest.mark.parametrize("name", THREADED_ANALYSES)
def test_every_analysis_takes_threads_and_gives_the_same_result(split_profile, name):
    analyse = THREADED_ANALYSES[name]
    alone = compared(analyse(split_profile, 1))
    for threads in (2, 3):
        assert compared(analyse(split_profile, threads)) == alone, threads
    for refused in (0, -1):
        with pytest.raises(ValueError, match="threads"):
            analyse(split_profile, refused)


def test_the_report_page_is_the_same_on_several_threads(split_profile, tmp_path):
    split_profile.report(tmp_path / "alone.html")
    split_profile.report(tmp_path / "beside.html", threads=2)
    assert (tmp_path / "beside.html").read_bytes() == (tmp_path / "alone.html").read_bytes()
    with pytest.raises(ValueError, match="threads"):
        split_profile.report(tmp_path / "refused.html", threads=0)
