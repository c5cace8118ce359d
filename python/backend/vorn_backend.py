"""The PEP 517 backend of the package `vorn`: CMake builds it, this packs it.

pip calls `build_wheel` (and `build_sdist` for a source archive). The wheel is made from
what `cmake --build --target vorn_python` lays out in <build>/python/vorn, so a wheel holds
exactly the package that the project's own tests run against. Nothing is downloaded: the
build uses the compilers and the Debian packages the project builds with.

The build folder is build/wheel in the source tree (kept, so that a second install builds
only what changed), or VORN_BUILD_DIR when set: an existing CMake build folder of the
project, configured for the same interpreter, whose package is then built and packed as it
is (the project's own test of the installed package uses its build this way).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
NAME = "vorn"


def _version() -> str:
    """The project's version, from the one place it is given: project() in CMakeLists.txt."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt gives no project version")
    return found.group(1)


def _wheel_tag() -> str:
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _run(command: list) -> None:
    print("vorn backend:", " ".join(map(str, command)), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _built_package() -> Path:
    """Configures (once) and builds the package; the folder that holds `vorn`."""
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    given = os.environ.get("VORN_BUILD_DIR")
    if given:
        build = Path(given).resolve()
    else:
        build = SOURCE / "build" / "wheel"
        if not (build / "CMakeCache.txt").exists():
            _run(
                [
                    "cmake",
                    "-S", SOURCE,
                    "-B", build,
                    "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release",
                    "-DVORN_BUILD_TESTS=OFF",
                    "-DVORN_BUILD_PROGRAM=OFF",
                    "-DVORN_BUILD_PYTHON=ON",
                    f"-DPython3_EXECUTABLE={sys.executable}",
                ]
            )
    _run(["cmake", "--build", build, "--target", "vorn_python", "-j", jobs])
    return build / "python"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _metadata(version: str) -> str:
    return "\n".join(
        [
            "Metadata-Version: 2.1",
            f"Name: {NAME}",
            f"Version: {version}",
            "Summary: Analyses of execution profiles of a many-tile accelerator",
            "Requires-Python: >=3.11",
            "Requires-Dist: numpy",
            "Requires-Dist: pandas",
            "Provides-Extra: dask",
            'Requires-Dist: dask; extra == "dask"',
            'Requires-Dist: distributed; extra == "dask"',
            "",
        ]
    )


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """The wheel's metadata without building it, so that pip reads it at once."""
    version = _version()
    dist_info = Path(metadata_directory) / f"{NAME}-{version}.dist-info"
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(version))
    return dist_info.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    package = _built_package() / NAME
    tag = _wheel_tag()
    wheel_name = f"{NAME}-{version}-{tag}.whl"
    dist_info = f"{NAME}-{version}.dist-info"
    files = {}
    for path in sorted(package.iterdir()):
        if path.is_file() and (path.suffix in (".py", ".pyi", ".so") or path.name == "py.typed"):
            files[f"{NAME}/{path.name}"] = path.read_bytes()
    if not any(name.endswith(".so") for name in files):
        raise RuntimeError(f"no extension built in {package}")
    files[f"{dist_info}/METADATA"] = _metadata(version).encode()
    files[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: vorn_backend\nRoot-Is-Purelib: false\n"
        f"Tag: {tag}\n"
    ).encode()
    record = [_record_line(name, data) for name, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    """The tracked files of the source tree, as git lists them."""
    version = _version()
    base = f"{NAME}-{version}"
    listed = subprocess.run(
        ["git", "-C", SOURCE, "ls-files", "-z"], check=True, capture_output=True
    ).stdout.split(b"\0")
    archive_name = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / archive_name, "w:gz") as archive:
        for name in filter(None, listed):
            relative = os.fsdecode(name)
            archive.add(SOURCE / relative, arcname=f"{base}/{relative}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(version).encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return archive_name
