"""What `vorn.load` takes, as Python users hand it over: paths of every kind, bytes, open
files, compressed and packed profiles; and the errors it raises for each."""

import gzip
import io
import os
import pathlib
import subprocess

import pandas as pd
import pytest

import vorn


@pytest.fixture(scope="module")
def sources(program, example_path, tmp_path_factory):
    """The example in every form the program reads, each as a file."""
    folder = tmp_path_factory.mktemp("sources")
    document = example_path.read_bytes()
    files = {"document": example_path}
    files["gzip"] = folder / "profile.json.gz"
    files["gzip"].write_bytes(gzip.compress(document))
    files["zstd"] = folder / "profile.json.zst"
    subprocess.run(["zstd", "-q", "-o", files["zstd"], example_path], check=True)
    files["packed"] = folder / "profile.vpack"
    packed = program.run("pack", example_path, "-o", files["packed"])
    assert packed.returncode == 0, packed.stderr
    return files


def assert_same_profile(profile, expected):
    pd.testing.assert_frame_equal(profile.samples(with_steps=True), expected.samples(with_steps=True))
    pd.testing.assert_frame_equal(profile.steps(), expected.steps())


HANDED_OVER = {
    "str": lambda path: str(path),
    "pathlib": lambda path: pathlib.Path(path),
    "bytes": lambda path: path.read_bytes(),
    "bytearray": lambda path: bytearray(path.read_bytes()),
    "memoryview": lambda path: memoryview(path.read_bytes()),
    "open file": lambda path: open(path, "rb"),
    "BytesIO": lambda path: io.BytesIO(path.read_bytes()),
}


@pytest.mark.parametrize("form", ["document", "gzip", "zstd", "packed"])
@pytest.mark.parametrize("handed", HANDED_OVER)
def test_every_form_loads_as_the_document(sources, example_path, form, handed):
    expected = vorn.load(example_path)
    source = HANDED_OVER[handed](sources[form])
    try:
        assert_same_profile(vorn.load(source), expected)
    finally:
        if hasattr(source, "close"):
            source.close()


def test_a_profile_is_named_after_its_file_in_what_it_writes(sources, tmp_path):
    with open(sources["gzip"], "rb") as file:
        profile = vorn.load(file)
    profile.report(tmp_path / "page.html")
    assert b"profile.json.gz" in (tmp_path / "page.html").read_bytes()


def test_a_file_named_dash_is_a_file(example_path, tmp_path, monkeypatch):
    (tmp_path / "-").write_bytes(example_path.read_bytes())
    monkeypatch.chdir(tmp_path)
    assert vorn.load("-").sample_count == vorn.load(example_path).sample_count


@pytest.mark.parametrize(
    "make, error",
    [
        pytest.param(lambda path: None, FileNotFoundError, id="missing"),
        pytest.param(lambda path: path.mkdir(), IsADirectoryError, id="folder"),
        pytest.param(
            lambda path: (path.write_text("{}"), path.chmod(0)),
            PermissionError,
            id="unreadable",
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file"),
        ),
    ],
)
def test_a_file_that_cannot_be_opened_raises_its_os_error(tmp_path, make, error):
    path = tmp_path / "profile.json"
    make(path)
    with pytest.raises(error) as raised:
        vorn.load(path)
    assert raised.value.filename == str(path)
    assert not isinstance(raised.value, vorn.LoadError)


def test_damaged_compressed_bytes_are_refused_as_the_program_refuses_the_file(
    program, sources, tmp_path
):
    for form in ("gzip", "zstd"):
        damaged = tmp_path / f"damaged.{form}"
        damaged.write_bytes(sources[form].read_bytes()[:-9])
        expected = program.error("query", damaged)
        with pytest.raises(vorn.LoadError) as raised:
            vorn.load(damaged.read_bytes())
        assert str(raised.value) == expected.replace(str(damaged), "bytes", 1)
        with pytest.raises(vorn.LoadError) as raised:
            vorn.load(damaged)
        assert str(raised.value) == expected


@pytest.mark.parametrize(
    "source", [12, ["profile.json"], io.StringIO("{}")], ids=["number", "list", "text file"]
)
def test_what_is_no_profile_source_raises_type_error(source):
    with pytest.raises(TypeError):
        vorn.load(source)
