"""The package installed as a user installs it, with nothing from the
network: into a fresh virtual environment, copied into the package from a
built checkout, and editable over the checkout's build tree. Each run uses
a copy of the sources, so that pip's leftovers stay out of the checkout."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from support import CHECKOUT, COMMAND, LIB_DIR

pytestmark = [
    pytest.mark.skipif(not (LIB_DIR and COMMAND), reason="HANDSET_LIB_DIR and HANDSET_COMMAND name a build"),
    pytest.mark.skipif(subprocess.run([sys.executable, "-c", "import ensurepip, venv"]).returncode != 0,
                       reason="python3-venv is not installed"),
    # setuptools makes wheels with it.
    pytest.mark.skipif(subprocess.run([sys.executable, "-c", "import wheel"]).returncode != 0,
                       reason="python3-wheel is not installed"),
]

SCRIPT = textwrap.dedent("""
    import handset
    with handset.Handset() as phone, phone.quillonlink() as ql:
        print("pResult", ql.GetSensor(1).pResult)
    with handset.Handset.spawn() as remote:
        print("remote", remote.get_dword("HKLM", "Software\\\\Zorvane\\\\APP_CUST", "DeviceType"))
    print("from", handset.__file__)
""")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "HANDSET_LIB_DIR", "HANDSET_COMMAND", "PIP_INDEX_URL", "PIP_EXTRA_INDEX_URL")}
    env["PIP_NO_INDEX"] = "1"  # offline: pip may not fetch a thing
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env.update(extra)
    return env


def venv(where):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(where)], check=True)
    return where / "bin" / "python"


def run(args, **kw):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def copy_sources(to):
    shutil.copytree(CHECKOUT / "python", to, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    return to


def test_an_installation_carries_the_builds_libraries_and_command(tmp_path):
    sources = copy_sources(tmp_path / "python")
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", sources],
        env=clean_env(HANDSET_LIB_DIR=LIB_DIR, HANDSET_COMMAND=COMMAND), cwd=tmp_path)
    out = run([python, "-c", SCRIPT], env=clean_env(), cwd=tmp_path)
    assert "pResult 1" in out.stdout and "remote 3" in out.stdout
    assert str(tmp_path / "venv") in out.stdout
    package = pathlib.Path(out.stdout.split("from ")[1].strip()).parent
    assert (package / "lib" / "libhandset.so").is_file() and os.access(package / "bin" / "handset", os.X_OK)
    assert (package / "py.typed").is_file()
    # The plugin is registered by the entry point alone.
    (tmp_path / "empty").mkdir()
    fixtures = run([python, "-m", "pytest", "--fixtures", "-p", "no:cacheprovider"], env=clean_env(),
                   cwd=tmp_path / "empty")
    assert "A fresh handset for the test" in fixtures.stdout


def test_an_editable_installation_finds_the_checkouts_build_tree(tmp_path):
    checkout = tmp_path / "checkout"
    sources = copy_sources(checkout / "python")
    (checkout / "build").mkdir()
    (checkout / "build" / "default").symlink_to(pathlib.Path(LIB_DIR).resolve().parent)
    python = venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "-e", sources], env=clean_env(), cwd=tmp_path)
    out = run([python, "-c", SCRIPT], env=clean_env(), cwd=tmp_path)
    assert "pResult 1" in out.stdout and "remote 3" in out.stdout
    assert str(sources) in out.stdout
    assert not (sources / "handset" / "lib").exists()
