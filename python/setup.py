"""The one build step beyond pyproject.toml: a wheel built from a checkout
carries the build's native libraries and the handset command inside the
package (handset/lib/, handset/bin/), where the installed package looks for
them first after the environment. They are taken from $HANDSET_LIB_DIR and
$HANDSET_COMMAND when set, otherwise from the checkout's build/default/; a
package built without them finds them at run time as an editable one does.
"""

import os
import shutil
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "default")
LIBRARIES = ("libceplatform.so", "libhandset.so", "libquillonlink.so", "libhivegate.so")


def natives():
    """[(source, path inside the package)] of what a build holds; empty when
    the libraries are not all there."""
    lib_dir = os.environ.get("HANDSET_LIB_DIR") or os.path.join(BUILD, "lib")
    command = os.environ.get("HANDSET_COMMAND") or os.path.join(BUILD, "bin", "handset")
    files = [(os.path.join(lib_dir, name), os.path.join("lib", name)) for name in LIBRARIES]
    if not all(os.path.isfile(source) for source, _ in files):
        return []
    if os.path.isfile(command):
        files.append((command, os.path.join("bin", "handset")))
    return files


class BuildPy(build_py):
    def run(self):
        super().run()
        if getattr(self, "editable_mode", False):
            return
        found = natives()
        if not found:
            sys.stderr.write("handset: no built libraries found (set HANDSET_LIB_DIR, or build first); the package "
                             "will look for them at run time\n")
        for source, inside in found:
            target = os.path.join(self.build_lib, "handset", inside)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)


class NativeDistribution(Distribution):
    # A wheel carrying native code is tagged for this platform.
    def has_ext_modules(self):
        return bool(natives())


setup(cmdclass={"build_py": BuildPy}, distclass=NativeDistribution)
