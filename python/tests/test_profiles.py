"""A profile's own figures: its totals, samples and steps against the document, the promise
that the sample columns are views of the profile's memory, and its pickles."""

import gc
import json
import pickle
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import vorn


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
