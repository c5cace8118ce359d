"""What the tests of the package share: the program to compare with, and profiles.

CTest runs these tests with PYTHONPATH at the built package and VORN_PROFILE_PROGRAM at
the built program (python/CMakeLists.txt); by hand:

    PYTHONPATH=build/dev/python VORN_PROFILE_PROGRAM=build/dev/app/vorn-profile \
        /usr/bin/python3 -m pytest -p no:cacheprovider python/tests
"""

import json
import math
import os
import subprocess
from pathlib import Path

import pandas as pd
import pytest

import vorn

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


class Program:
    """The vorn-profile program, run to tell what the package must return."""

    def __init__(self, path: str):
        self.path = path

    def run(self, *arguments, cwd=None) -> subprocess.CompletedProcess:
        return subprocess.run(
            [self.path, *map(str, arguments)],
            capture_output=True,
            text=True,
            check=False,
            cwd=cwd,
        )

    def json(self, *arguments):
        finished = self.run(*arguments, "--format", "json")
        assert finished.returncode == 0, finished.stderr
        return json.loads(finished.stdout)

    def error(self, *arguments, cwd=None, status=1) -> str:
        """The one-line message of a run that fails with `status` (2: a usage error), without
        the program's prefix."""
        finished = self.run(*arguments, cwd=cwd)
        assert finished.returncode == status, finished.stderr
        line = finished.stderr.rstrip("\n")
        assert line.startswith("vorn-profile: ") and "\n" not in line
        return line.removeprefix("vorn-profile: ")


@pytest.fixture(scope="session")
def program() -> Program:
    path = os.environ.get("VORN_PROFILE_PROGRAM")
    if not path:
        pytest.fail("VORN_PROFILE_PROGRAM must name the built vorn-profile program")
    return Program(str(Path(path).resolve()))


@pytest.fixture(scope="session")
def example_path() -> Path:
    return EXAMPLES / "profile.json"


@pytest.fixture(scope="session")
def generated_paths(tmp_path_factory):
    """Three generated profiles of different shapes, written by the package."""
    folder = tmp_path_factory.mktemp("generated")
    paths = []
    for tiles, supersteps, seed in [(6, 40, 1), (13, 31, 2), (3, 90, 3)]:
        path = folder / f"tiles{tiles}-seed{seed}.json"
        vorn.generate(tiles=tiles, supersteps=supersteps, seed=seed).write(path)
        paths.append(path)
    return paths


@pytest.fixture(scope="module")
def example(example_path):
    return vorn.load(example_path)


@pytest.fixture(scope="module")
def profile_paths(example_path, generated_paths):
    return [example_path, generated_paths[0]]


def records(frame):
    """A frame's rows as the program's JSON has them: NaN and <NA> back to null."""

    def plain(value):
        if value is None or value is pd.NA:
            return None
        if isinstance(value, float) and math.isnan(value):
            return None
        return value.item() if hasattr(value, "item") else value

    return [{name: plain(value) for name, value in row.items()} for row in frame.to_dict("records")]


def pytest_configure(config):
    # Debian's distributed 2022.12 still calls an event-loop method that tornado deprecates.
    config.addinivalue_line(
        "filterwarnings", "ignore:make_current is deprecated:DeprecationWarning"
    )
