"""Calibration against the program: in one call, in pieces, from one profile or many, and
its observations pickled."""

import csv
import io
import json
import pickle

import pandas as pd
import pytest

import vorn
from vorn import core

from conftest import records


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


def test_calibrate_takes_one_path_or_profile_as_well_as_a_list(program, example_path):
    expected = vorn.calibrate([example_path], "t", "b").database
    example = vorn.load(example_path)
    # Bytes are a profile's content, as `load` takes them, not a path.
    for one in (str(example_path), example_path, example_path.read_bytes(), example):
        assert vorn.calibrate(one, "t", "b").database == expected
    with pytest.raises(TypeError):
        vorn.calibrate([1], "t", "b")
