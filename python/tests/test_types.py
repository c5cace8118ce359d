"""The shapes of the results: the version, the types of the columns, numbered groups and
the HTML a notebook shows."""

import pytest

import vorn

from conftest import records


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
