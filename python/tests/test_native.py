"""The package's ties to the native side: where it finds the libraries and
the command, the named codes held to the C headers, and the method table
the same as the endpoint's."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import handset as hs
from support import CHECKOUT, c_defines, needs_command


def run_python(code, **env_changes):
    env = dict(os.environ)
    for name, value in env_changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=60)


def test_importing_loads_nothing_and_a_missing_library_names_every_place_tried(tmp_path):
    out = run_python("""
        import sys, handset
        assert "handset._servers" not in sys.modules
        try:
            handset.Handset().start()
        except handset.NotFound as e:
            print(e)
        """, HANDSET_LIB_DIR=str(tmp_path))
    assert out.returncode == 0, out.stderr
    # The variable, when set, is the one place: no other build stands in.
    assert "$HANDSET_LIB_DIR: %s" % tmp_path in out.stdout and "build tree" not in out.stdout


def test_without_the_variable_the_package_folder_then_the_build_tree_are_tried():
    out = run_python("""
        import handset._native as n
        print(n._places("HANDSET_LIB_DIR", "lib", "lib"))
        """, HANDSET_LIB_DIR=None)
    places = out.stdout
    package = os.path.join(str(CHECKOUT), "python", "handset", "lib")
    build = os.path.join(str(CHECKOUT), "build", "default", "lib")
    assert places.index(package) < places.index(build), places


def test_the_codes_are_the_headers_and_named_as_the_library_names_them():
    assert {c.name: c.value for c in hs.Code} == c_defines("handset/include/handset.h", "HANDSET_(?:OK|ERR_)")
    lib = hs._native.handset()
    for code in hs.Code:
        assert lib.handset_error_name(code).decode() == code.name


def test_the_verifier_kinds_are_the_platforms():
    text = (CHECKOUT / "platform/include/ceplatform_c.h").read_text()
    enum = re.search(r"enum ceplat_count \{(.*?)\};", text, re.S).group(1)
    kinds = {name: int(value) for name, value in re.findall(r"CEPLAT_(\w+) = (\d+)", enum)}
    assert {k.name: k.value for k in hs.VerifierCount} == kinds
    assert set(hs.Handset.verifier_counts()) == {name.lower() for name in kinds}


@needs_command
def test_the_method_table_is_the_one_the_endpoint_answers():
    local = hs._native.method_table()
    with hs.Handset.spawn() as remote:
        status, body = remote._endpoint.request("GET", "/api/methods")
    assert status == 200
    answered = json.loads(body)
    assert local == answered
    assert local["presets"] == {"dword": 0xCDCDCDCD, "unit": 0xCDCD}


def test_a_stray_debug_line_reaches_standard_error_escaped_as_the_command_escapes_it():
    out = run_python("""
        import handset
        with handset.Handset() as phone, phone.quillonlink() as ql:
            ql.DebugOutput("bell\\x07 and escape\\x1b[2J end")
            with phone.log() as log:
                ql.DebugOutput("collected\\x1b")
            assert log.texts() == ["collected\\x1b"]  # a log keeps the line as written
        """)
    assert out.returncode == 0, out.stderr
    assert "bell\\x07 and escape\\x1B[2J end" in out.stderr
    assert "\x1b" not in out.stderr and "collected" not in out.stderr


@pytest.mark.parametrize("url", [
    "http://example.com:80/?token=ab",  # the token would leave the machine
    "https://127.0.0.1:5/?token=ab",
    "http://127.0.0.1/?token=ab",
    "http://127.0.0.1:5/",
    "http://127.0.0.1:5/?token=a%0d%0aX-Evil:%201",
])
def test_connect_refuses_what_is_no_local_endpoints_url(url):
    with pytest.raises(ValueError):
        hs.connect(url)
