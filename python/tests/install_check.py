"""The package as its users install it, run by CTest (python/CMakeLists.txt):

    install_check.py SOURCE BUILD PROGRAM

1. `python3 -m venv --system-site-packages` and `pip install --no-build-isolation SOURCE`,
   the backend packing the package of BUILD (VORN_BUILD_DIR), as docs/python.md says;
2. `cmake --install BUILD --component python` under a fresh prefix.
Each installed package is imported from outside the source tree by a fresh interpreter that
loads the bundled example, and must say the program's version.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

INTERPRETER = "/usr/bin/python3"

USE = """
import sys, vorn
profile = vorn.load(sys.argv[1])
assert profile.sample_count == 4366, profile
assert vorn.__file__.startswith(sys.argv[2]), vorn.__file__
print(vorn.__version__)
"""


def run(command, **options):
    finished = subprocess.run(
        [str(part) for part in command], capture_output=True, text=True, **options
    )
    if finished.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed:\n{finished.stdout}\n{finished.stderr}")
    return finished.stdout


def check_import(python, place, expected_version, example, environment=None):
    with tempfile.TemporaryDirectory() as elsewhere:
        version = run(
            [python, "-c", USE, example, place], cwd=elsewhere, env=environment
        ).strip()
    if version != expected_version:
        sys.exit(f"vorn.__version__ is {version!r}, the program says {expected_version!r}")


def main(source, build, program):
    source, build = Path(source).resolve(), Path(build).resolve()
    example = source / "examples" / "profile.json"
    expected_version = run([program, "--version"]).strip().removeprefix("vorn-profile ")
    clean = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        venv = scratch / "venv"
        run([INTERPRETER, "-m", "venv", "--system-site-packages", venv], env=clean)
        run(
            [venv / "bin" / "pip", "install", "--no-index", "--no-build-isolation", source],
            env={**clean, "VORN_BUILD_DIR": str(build)},
        )
        check_import(venv / "bin" / "python", str(venv), expected_version, example, clean)
        for name in ("py.typed", "_vorn.pyi"):
            found = list(venv.glob(f"lib/python3*/site-packages/vorn/{name}"))
            if not found:
                sys.exit(f"the installed package has no {name}")

        prefix = scratch / "prefix"
        run(["cmake", "--install", build, "--component", "python", "--prefix", prefix])
        installed = [path.parent for path in prefix.rglob("vorn/__init__.py")]
        if len(installed) != 1:
            sys.exit(f"cmake --install put vorn at {installed}")
        check_import(
            INTERPRETER,
            str(prefix),
            expected_version,
            example,
            {**clean, "PYTHONPATH": str(installed[0].parent)},
        )


if __name__ == "__main__":
    main(*sys.argv[1:])
