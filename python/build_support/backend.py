"""The package's build backend: setuptools' own, taken from the interpreter
that runs pip, so that an installation needs nothing from the network.

pip builds a package in an isolated environment into which it would fetch
the backend's requirements; this backend asks for none, and makes the
interpreter's installed packages (Debian's python3-setuptools and
python3-wheel, or a virtual environment's own) visible to itself instead.
"""

import site
import sys

for _folder in site.getsitepackages():
    if _folder not in sys.path:
        sys.path.append(_folder)

from setuptools import build_meta as _setuptools  # noqa: E402

build_wheel = _setuptools.build_wheel
build_sdist = _setuptools.build_sdist
build_editable = _setuptools.build_editable
prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable


# What setuptools would ask pip to fetch ("wheel") is installed already.
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
