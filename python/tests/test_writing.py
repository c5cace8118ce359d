"""Writing profiles as the program writes them, and loading them back."""

import os
import pickle
import stat
import threading

import pandas as pd
import pytest

import vorn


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
