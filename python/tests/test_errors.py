"""Errors: each one raises the exception of its class with the program's message, for
loading, generating and the data's own faults."""

import os
import pickle
import re

import pytest

import vorn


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
