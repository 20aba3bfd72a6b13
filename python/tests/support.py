"""What the package's tests share: where the checkout is, and the command."""

import os
import pathlib
import re
import subprocess
from typing import List

import pytest

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = os.path.abspath(os.environ["HANDSET_COMMAND"]) if os.environ.get("HANDSET_COMMAND") else None
LIB_DIR = os.path.abspath(os.environ["HANDSET_LIB_DIR"]) if os.environ.get("HANDSET_LIB_DIR") else None

needs_command = pytest.mark.skipif(not COMMAND, reason="HANDSET_COMMAND names the built command")


def run_command(args: List[str]) -> subprocess.CompletedProcess:
    assert COMMAND
    return subprocess.run([COMMAND] + args, capture_output=True, text=True, timeout=60)


def c_defines(header, prefix):
    """The numbers a C header #defines under names matching `prefix`."""
    text = (CHECKOUT / header).read_text()
    # A value may stand on the next line, after a backslash.
    return {name: int(value) for name, value in re.findall(r"#define (%s\w*)[\s\\]+(\d+)u" % prefix, text)}
