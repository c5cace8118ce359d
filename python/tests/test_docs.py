"""Every Python example of docs/python.md runs as written and shows what the page shows.

The page's examples are one session: the `>>>` blocks run in order in one namespace as
doctests, in a fresh folder that holds the project's examples/ (as the project's folder
does, where the page is read), and a block without prompts is a script, run by the
interpreter on its own in that folder, as a reader would save and run it."""

import doctest
import importlib.util
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)


def blocks():
    text = PAGE.read_text()
    for found in BLOCK.finditer(text):
        yield text.count("\n", 0, found.start()) + 2, found.group(1)


def needs_missing_plotting(code: str) -> bool:
    # pandas plots through matplotlib, which the project does not depend on.
    return ".plot" in code and importlib.util.find_spec("matplotlib") is None


def test_every_example_of_the_python_guide_runs(tmp_path, monkeypatch):
    (tmp_path / "examples").symlink_to(PAGE.parents[1] / "examples")
    monkeypatch.chdir(tmp_path)
    session = {"__name__": "python_guide"}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(
        optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS, verbose=False
    )
    ran = 0
    failures = []
    for line, code in blocks():
        if needs_missing_plotting(code):
            continue
        if code.lstrip().startswith(">>>"):
            test = parser.get_doctest(code, session, f"python.md:{line}", str(PAGE), line)
            report = []
            result = runner.run(test, out=report.append, clear_globs=False)
            # A doctest runs in a copy of the names it is given.
            session.update(test.globs)
            if result.failed:
                failures.append("".join(report))
        else:
            script = tmp_path / f"example-{line}.py"
            script.write_text(code)
            finished = subprocess.run(
                [sys.executable, script], capture_output=True, text=True, timeout=300
            )
            if finished.returncode != 0:
                failures.append(f"python.md:{line}: the script failed:\n{finished.stderr}")
        ran += 1
    assert ran >= 10, "the page has fewer examples than it should"
    assert not failures, "\n".join(failures)


def test_every_example_of_the_docstrings_runs(tmp_path, monkeypatch):
    """The examples of the functions' and classes' docstrings (`help(vorn.load)`), run as
    doctests with `profile` the bundled example, as they say."""
    import vorn
    import vorn.core
    import vorn.options
    import vorn.profiles
    import vorn.results
    from vorn import _vorn

    (tmp_path / "examples").symlink_to(PAGE.parents[1] / "examples")
    monkeypatch.chdir(tmp_path)
    runner = doctest.DocTestRunner(
        optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS, verbose=False
    )
    report = io.StringIO()
    tests = []
    for module in (vorn.core, vorn.options, vorn.profiles, vorn.results, _vorn):
        tests += doctest.DocTestFinder().find(
            module, globs={"vorn": vorn, "profile": vorn.load("examples/profile.json")}
        )
    for test in tests:
        runner.run(test, out=report.write)
    assert runner.summarize(verbose=False).attempted >= 40
    assert runner.failures == 0, report.getvalue()
