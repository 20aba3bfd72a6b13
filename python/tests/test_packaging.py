"""The package installed as a user installs it, with nothing from the
network and nothing but pip in the environment: into fresh virtual
environments of every Python 3.9+ found on the PATH (Debian's and any
other), with and without the system's packages visible; editable over the
checkout's build tree; and the wheel and source archive themselves. Each
run uses a copy of the sources, so that pip's leftovers stay out of the
checkout."""

import base64
import csv
import hashlib
import io
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tarfile
import textwrap
import zipfile

import pytest

from handset import _version
from support import CHECKOUT, COMMAND, LIB_DIR

BUILD_SUPPORT = CHECKOUT / "python" / "build_support"
needs_build = pytest.mark.skipif(not (LIB_DIR and COMMAND), reason="HANDSET_LIB_DIR and HANDSET_COMMAND name a build")


def _interpreters():
    """Each distinct Python 3.9+ on the PATH (and this one, and those that
    $HANDSET_TEST_PYTHONS lists) that can make a virtual environment with
    pip in it, as (id, path)."""
    names = [sys.executable, "python3"] + ["python3.%d" % minor for minor in range(9, 20)]
    names += [p for p in os.environ.get("HANDSET_TEST_PYTHONS", "").split(os.pathsep) if p]
    found = {}
    for name in names:
        path = shutil.which(name)
        if path is None:
            continue
        try:
            probe = subprocess.run([path, "-c", "import sys, venv, ensurepip; "
                                    "print(sys.version_info >= (3, 9), '%d.%d' % sys.version_info[:2], "
                                    "sys.base_prefix)"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        words = probe.stdout.split()
        if probe.returncode != 0 or len(words) < 3 or words[0] != "True":
            continue  # no such version selected, no venv, or too old
        key = (words[1], " ".join(words[2:]))
        if key not in found:
            kind = "system" if path == sys.executable else "other"
            found[key] = ("%s-%s" % (words[1], kind), path)
    return sorted(found.values())


INTERPRETERS = _interpreters()

SCRIPT = textwrap.dedent("""
    import json
    import handset
    with handset.Handset() as phone, phone.quillonlink() as ql:
        print("pResult", ql.GetSensor(1).pResult)
    with handset.Handset.spawn() as remote:
        print("remote", remote.get_dword("HKLM", "Software\\\\Zorvane\\\\APP_CUST", "DeviceType"))
    print("version", handset.__version__)
    print("info", json.dumps(handset.build_info()))
    print("from", handset.__file__)
""")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "HANDSET_LIB_DIR", "HANDSET_COMMAND", "HANDSET_BUILD_DIR", "PIP_INDEX_URL",
                        "PIP_EXTRA_INDEX_URL", "PYTHONHOME")}
    env["PIP_NO_INDEX"] = "1"  # offline: pip may not fetch a thing
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(extra)
    return env


def run(args, **kw):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def venv(interpreter, where, system_site):
    run([interpreter, "-m", "venv"] + (["--system-site-packages"] if system_site else []) + [where],
        env=clean_env())
    python = where / "bin" / "python"
    if not system_site:
        # Some interpreters' ensurepip brings setuptools too: none may help.
        run([python, "-m", "pip", "uninstall", "-y", "-q", "setuptools", "wheel"], env=clean_env())
        assert subprocess.run([str(python), "-c", "import setuptools"], capture_output=True).returncode != 0
        assert subprocess.run([str(python), "-c", "import wheel"], capture_output=True).returncode != 0
    return python


def copy_sources(to):
    shutil.copytree(CHECKOUT / "python", to, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "_interfaces.pyi", "lib", "bin"))
    return to


def outputs(stdout):
    return {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in stdout.splitlines() if " " in line}


def build_type():
    cache = pathlib.Path(LIB_DIR).parent / "CMakeCache.txt"
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return None


@needs_build
@pytest.mark.skipif(not INTERPRETERS, reason="no Python 3.9+ with venv on the PATH")
@pytest.mark.parametrize("system_site", [False, True], ids=["alone", "system-site-packages"])
@pytest.mark.parametrize("interpreter", [p for _, p in INTERPRETERS], ids=[i for i, _ in INTERPRETERS])
def test_an_installation_carries_the_builds_libraries_command_and_types(tmp_path, interpreter, system_site):
    sources = copy_sources(tmp_path / "python")
    python = venv(interpreter, tmp_path / "venv", system_site)
    run([python, "-m", "pip", "install", "-q", sources],
        env=clean_env(HANDSET_LIB_DIR=LIB_DIR, HANDSET_COMMAND=COMMAND), cwd=tmp_path)
    out = outputs(run([python, "-c", SCRIPT], env=clean_env(), cwd=tmp_path).stdout)
    assert out["pResult"] == "1" and out["remote"] == "3"
    package = pathlib.Path(out["from"]).parent
    assert str(tmp_path / "venv") in out["from"]
    assert (package / "lib" / "libhandset.so").is_file() and os.access(package / "bin" / "handset", os.X_OK)
    assert (package / "py.typed").is_file() and (package / "_interfaces.pyi").is_file()
    info = json.loads(out["info"])
    assert out["version"] == info["version"] == _version.__version__
    assert info["found"] == "next to the package" and info["lib_dir"] == str(package / "lib")
    assert info["command"] == str(package / "bin" / "handset") and info["build_type"] == build_type()
    assert sorted(info["libraries"]) == ["libceplatform.so", "libhandset.so", "libhivegate.so", "libquillonlink.so"]
    if system_site and subprocess.run([str(python), "-c", "import pytest"]).returncode == 0:
        # The plugin is registered by the entry point alone.
        (tmp_path / "empty").mkdir()
        fixtures = run([python, "-m", "pytest", "--fixtures", "-p", "no:cacheprovider"], env=clean_env(),
                       cwd=tmp_path / "empty")
        assert "A fresh handset for the test" in fixtures.stdout


@needs_build
def test_an_editable_installation_finds_the_checkouts_build_tree(tmp_path):
    checkout = tmp_path / "checkout"
    sources = copy_sources(checkout / "python")
    (checkout / "build").mkdir()
    (checkout / "build" / "default").symlink_to(pathlib.Path(LIB_DIR).resolve().parent)
    python = venv(sys.executable, tmp_path / "venv", False)
    run([python, "-m", "pip", "install", "-q", "-e", sources], env=clean_env(), cwd=tmp_path)
    out = outputs(run([python, "-c", SCRIPT], env=clean_env(), cwd=tmp_path).stdout)
    assert out["pResult"] == "1" and out["remote"] == "3"
    assert out["from"] == str(sources / "handset" / "__init__.py")
    assert json.loads(out["info"])["found"] == "the checkout's build tree"
    assert not (sources / "handset" / "lib").exists()


@pytest.fixture
def backend(monkeypatch):
    monkeypatch.syspath_prepend(str(BUILD_SUPPORT))
    import backend as module
    return module


def fake_build(folder, kind):
    (folder / "lib").mkdir(parents=True)
    (folder / "bin").mkdir()
    for name in ("libceplatform.so", "libhandset.so", "libquillonlink.so", "libhivegate.so"):
        (folder / "lib" / name).write_bytes(kind.encode())
    (folder / "bin" / "handset").write_bytes(b"#!")
    (folder / "CMakeCache.txt").write_text("CMAKE_BUILD_TYPE:STRING=%s\n" % kind)


@pytest.mark.parametrize("present, chosen", [
    (["default", "release"], "release"),  # the optimised build when there is one
    (["default"], "default"),
    ([], None),
])
def test_the_wheel_takes_the_release_build_before_the_debug_one(backend, monkeypatch, tmp_path, present, chosen):
    for name in ("HANDSET_LIB_DIR", "HANDSET_COMMAND", "HANDSET_BUILD_DIR"):
        monkeypatch.delenv(name, raising=False)
    for preset in present:
        fake_build(tmp_path / preset, "Release" if preset == "release" else "Debug")
    monkeypatch.setattr(backend, "CHECKOUT_BUILD", str(tmp_path))
    found = backend.natives()
    if chosen is None:
        assert found is None
    else:
        assert found["build_dir"] == str(tmp_path / chosen)
        assert found["build_type"] == ("Release" if chosen == "release" else "Debug")
    # A build named on purpose is the one taken, or refused when incomplete.
    fake_build(tmp_path / "mine", "RelWithDebInfo")
    assert backend.natives({"build": str(tmp_path / "mine")})["build_type"] == "RelWithDebInfo"
    monkeypatch.setenv("HANDSET_BUILD_DIR", str(tmp_path / "nothing"))
    with pytest.raises(FileNotFoundError, match="nothing"):
        backend.natives()


@needs_build
def test_the_wheel_is_a_zip_whose_record_holds_every_file(backend, monkeypatch, tmp_path):
    monkeypatch.setenv("HANDSET_LIB_DIR", LIB_DIR)
    monkeypatch.setenv("HANDSET_COMMAND", COMMAND)
    name = backend.build_wheel(str(tmp_path))
    meta = backend.project()
    assert name.startswith("handset-%s-py3-none-linux_" % meta["version"])
    with zipfile.ZipFile(tmp_path / name) as wheel:
        info = "handset-%s.dist-info/" % meta["version"]
        names = wheel.namelist()
        record = list(csv.reader(io.StringIO(wheel.read(info + "RECORD").decode())))
        assert sorted(r[0] for r in record) == sorted(names)
        for path, digest, size in record:
            if path == info + "RECORD":
                assert digest == size == ""
                continue
            data = wheel.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == ("sha256=" + expected, len(data)), path
        metadata = wheel.read(info + "METADATA").decode()
        assert "Name: handset\n" in metadata and "Version: %s\n" % meta["version"] in metadata
        assert "Requires-Python: >=3.9" in metadata
        assert "Root-Is-Purelib: false" in wheel.read(info + "WHEEL").decode()
        assert "handset.pytest_plugin = handset.pytest_plugin" in wheel.read(info + "entry_points.txt").decode()
        assert wheel.getinfo("handset/bin/handset").external_attr >> 16 & stat.S_IXUSR
        assert json.loads(wheel.read("handset/lib/build.json"))["build_type"] == build_type()
        assert "def GetSensor(self, dwSensorType: int)" in wheel.read("handset/_interfaces.pyi").decode()


def test_the_backends_own_reading_of_pyproject_is_tomllibs(backend, monkeypatch):
    tomllib = pytest.importorskip("tomllib")
    with open(CHECKOUT / "python" / "pyproject.toml", "rb") as f:
        expected = tomllib.load(f)
    monkeypatch.setitem(sys.modules, "tomllib", None)  # as on 3.9 and 3.10
    assert backend.pyproject() == expected


def test_the_source_archive_holds_the_sources_and_no_build(backend, tmp_path):
    name = backend.build_sdist(str(tmp_path))
    with tarfile.open(tmp_path / name) as sdist:
        names = sdist.getnames()
    base = name[:-len(".tar.gz")]
    assert base + "/PKG-INFO" in names and base + "/pyproject.toml" in names
    assert base + "/handset/__init__.py" in names and base + "/build_support/backend.py" in names
    assert not [n for n in names if n.endswith((".so", ".pyi", ".pyc"))]
