"""The analyses against the program: exchanges and their causes, what-if replays, advice,
comparisons, and the report and trace files."""

import json
import re
from fractions import Fraction

import pandas as pd
import pytest

import vorn
from vorn import core

from conftest import records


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
