"""The package's build backend (PEP 517): the project's CMake build makes the compiled part and
the version, and the wheel takes the modules of python/morv beside them.

pip runs it in python/ of a source tree (an in-tree build), so the project is the folder above.
The build goes to a scratch folder, removed afterwards, unless the config setting `build-dir`
(`pip install --config-settings build-dir=...`) or MORV_WHEEL_BUILD_DIR names one to keep, which
a second install then builds on. CMAKE_BUILD_PARALLEL_LEVEL limits the compiler's jobs.
"""

import base64
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile

HERE = pathlib.Path(__file__).resolve().parent.parent  # python/
PROJECT = HERE.parent
NAME = "morv"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    setting = (config_settings or {}).get("build-dir") or os.environ.get("MORV_WHEEL_BUILD_DIR")
    if setting:
        return _wheel(pathlib.Path(setting).resolve(), pathlib.Path(wheel_directory))
    with tempfile.TemporaryDirectory(prefix="morv-wheel-") as scratch:
        return _wheel(pathlib.Path(scratch), pathlib.Path(wheel_directory))


def _wheel(build, wheel_directory):
    if not (PROJECT / "CMakeLists.txt").is_file() or not (HERE / "CMakeLists.txt").is_file():
        raise RuntimeError(f"{HERE} is not the python/ folder of a morv-tervala-ondrith source tree: "
                           "the package is built from the whole tree, not from a copy of python/ alone")
    _cmake(build)
    built = build / "python" / NAME
    extensions = sorted(built.glob("_morv.*.so"))
    if not extensions:
        raise RuntimeError(f"the build made no extension in {built}")
    version = _version(built / "_version.py")
    project = tomllib.loads((HERE / "pyproject.toml").read_text())["project"]

    tag = _tag()
    dist = f"{NAME}-{version}"
    info = f"{dist}.dist-info"
    wheel_directory.mkdir(parents=True, exist_ok=True)
    path = wheel_directory / f"{dist}-{tag}.whl"
    files = [(f"{NAME}/{p.name}", p.read_bytes()) for p in sorted((HERE / NAME).iterdir())
             if p.suffix == ".py" or p.name == "py.typed"]
    files += [(f"{NAME}/{p.name}", p.read_bytes()) for p in extensions + [built / "_version.py"]]
    files.append((f"{info}/METADATA", _metadata(project, version).encode()))
    files.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {NAME}-build\n"
                                    f"Root-Is-Purelib: false\nTag: {tag}\n").encode()))
    record = [f"{name},sha256={_digest(data)},{len(data)}" for name, data in files]
    record.append(f"{info}/RECORD,,")
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return path.name


def _cmake(build):
    """Configures the project for this interpreter and builds the extension alone."""
    configure = ["cmake", "-S", str(PROJECT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython3_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    try:  # the pybind11 this interpreter has, where its CMake files come with it
        import pybind11
        config = pathlib.Path(pybind11.get_cmake_dir())
        if (config / "pybind11Config.cmake").is_file():
            configure.append(f"-Dpybind11_DIR={config}")
    except ImportError:
        pass
    for command in (configure, ["cmake", "--build", str(build), "--target", "_morv"]):
        print("+", " ".join(command), file=sys.stderr, flush=True)
        subprocess.run(command, check=True, stdout=sys.stderr)


def _version(path):
    found = re.search(r'^__version__ = "([^"]+)"$', path.read_text(), re.M)
    if not found:
        raise RuntimeError(f"{path} names no version")
    return found.group(1)


def _tag():
    """cpXY-cpXY-<platform>: the extension is built for this interpreter's ABI alone."""
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{python}-{python}-{platform}"


def _metadata(project, version):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}", f"Requires-Python: {project['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in project.get("dependencies", [])]
    for extra, needs in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in needs]
    return "\n".join(lines) + "\n"


def _digest(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
