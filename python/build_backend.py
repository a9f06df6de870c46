"""The build backend that pyproject.toml names: `pip install .` with no
package index. It builds the module _tamvix with CMake, takes what
`cmake --install --component python --strip` puts out (the module without
its debug information, and its type stubs) and packs that as a wheel with
its metadata and record.

The CMake tree is build/wheel, an optimised build of the module alone,
kept from one install to the next so that the next one rebuilds only what
changed. `--config-settings build-dir=DIR` names another tree; one that is
already configured (the suite's own) is reused as it is, and only its
module is built.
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
import tarfile
import tempfile
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_BUILD_DIR = ROOT / "build" / "wheel"
MODULE = "_tamvix"


# ---- what the wheel is called and says of itself ---------------------------

def _project():
    table = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    version = re.search(r"project\(\s*tamvix\s+VERSION\s+([0-9.]+)", cmake).group(1)
    return table, version


def _dist_info_name():
    table, version = _project()
    return f"{table['name']}-{version}.dist-info"


def _tag():
    # The module is built for this interpreter alone: its version, its ABI
    # (a free-threaded build has its own) and its platform.
    version = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = version + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{version}-{abi}-{platform}"


def _metadata():
    table, version = _project()
    readme = (ROOT / table["readme"]).read_text(encoding="utf-8")
    return (f"Metadata-Version: 2.1\nName: {table['name']}\nVersion: {version}\n"
            f"Summary: {table['description']}\nRequires-Python: {table['requires-python']}\n"
            f"Description-Content-Type: text/markdown\n\n{readme}")


def _wheel_file():
    return (f"Wheel-Version: 1.0\nGenerator: tamvix build_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n")


def _write_dist_info(directory):
    dist_info = pathlib.Path(directory) / _dist_info_name()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (dist_info / "WHEEL").write_text(_wheel_file(), encoding="utf-8")
    return dist_info


# ---- building with CMake ---------------------------------------------------

def _say(text):
    print(f"tamvix: {text}", file=sys.stderr, flush=True)


def _run(command, **kwargs):
    _say(" ".join(str(part) for part in command))
    subprocess.run([str(part) for part in command], check=True, **kwargs)


def _configure(build_dir):
    # The interpreter itself, not a venv's link to it, so that every venv
    # that installs from this tree reuses the one build.
    command = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
               "-DBUILD_SHARED_LIBS=OFF", "-DTAMVIX_TESTS=OFF", "-DTAMVIX_BENCH=OFF",
               "-DTAMVIX_EXAMPLES=OFF", f"-DPython_EXECUTABLE={os.path.realpath(sys.executable)}"]
    if shutil.which("ninja"):
        command += ["-G", "Ninja"]
    _run(command)


def _build_module(build_dir, staging):
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        _configure(build_dir)
    elif re.search(r"^BUILD_SHARED_LIBS:BOOL=(ON|TRUE|1)$", cache.read_text(), re.M):
        # A module linked to shared libraries would not run once installed
        # without them.
        raise RuntimeError(f"{build_dir} builds shared libraries; the wheel needs a static build")
    _run(["cmake", "--build", build_dir, "--target", MODULE, "--parallel", str(os.cpu_count() or 1)])
    _run(["cmake", "--install", build_dir, "--component", "python", "--prefix", "/", "--strip"],
         env={**os.environ, "DESTDIR": str(staging)})
    modules = sorted(staging.rglob(f"{MODULE}.*.so"))
    if len(modules) != 1:
        raise RuntimeError(f"cmake --install gave {len(modules)} modules {MODULE} under {staging}")
    return modules[0].parent


# ---- the wheel -------------------------------------------------------------

def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _pack(wheel_path, site_packages, dist_info):
    record_name = f"{dist_info.name}/RECORD"
    record = ""
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for directory, prefix in ((site_packages, ""), (dist_info, dist_info.name + "/")):
            for path in sorted(p for p in directory.rglob("*") if p.is_file()):
                name = prefix + path.relative_to(directory).as_posix()
                data = path.read_bytes()
                wheel.writestr(name, data)
                record += _record_line(name, data)
        wheel.writestr(record_name, record + f"{record_name},,\n")


# ---- the hooks pip calls ---------------------------------------------------

def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory).name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if sys.version_info[:2] != (3, 13):
        raise RuntimeError(f"the module _tamvix is for CPython 3.13; this is {sys.version.split()[0]}")
    build_dir = pathlib.Path((config_settings or {}).get("build-dir") or DEFAULT_BUILD_DIR).resolve()
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        site_packages = _build_module(build_dir, scratch / "staging")
        dist_info = _write_dist_info(scratch / "meta")
        _, version = _project()
        name = f"tamvix-{version}-{_tag()}.whl"
        _pack(pathlib.Path(wheel_directory) / name, site_packages, dist_info)
    _say(f"wrote {name}")
    return name


def build_sdist(sdist_directory, config_settings=None):
    table, version = _project()
    base = f"{table['name']}-{version}"
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True)
        files = [name for name in listed.stdout.decode().split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        # An unpacked sdist has no git: it is all source.
        files = [p.relative_to(ROOT).as_posix() for p in ROOT.rglob("*")
                 if p.is_file() and "build" not in p.relative_to(ROOT).parts[:1]
                 and p.name != "PKG-INFO" and "__pycache__" not in p.parts]
    name = f"{base}.tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory) / name, "w:gz") as sdist:
        for file in sorted(files):
            sdist.add(ROOT / file, arcname=f"{base}/{file}", recursive=False)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix="PKG-INFO") as info:
            info.write(_metadata())
            info.flush()
            sdist.add(info.name, arcname=f"{base}/PKG-INFO")
    return name
