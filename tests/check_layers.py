#!/usr/bin/env python3
"""The layers of the tree, checked: every C and C++ file includes only headers
of its own layer or of the layers below it, and each module of the Python
package imports only the modules below it (PYTHON_LAYERS).

    platform/                     the stand-in for the core library
    common/ quillonlink/ hivegate/    the deliverables       handset/src, include    the simulated handset
    calls/                        the call library (above the deliverables)
    control/                      the control endpoint and its panel (above the handset and the call library)
    host/ windows/                the hosts
    tests/ bench/ fuzz/           on top

A rule's entry is a folder or a single header. A quoted include names a
header of the tree by its file name (the names are unique); angle-bracket
includes are the system's and the libraries'. A rule lists the folders a
layer may include from, its own among them, so a layer above another may be
held to that layer's public headers: above the platform only
platform/include, and above the handset only handset/include (handset.h,
and handset_running.h for the endpoint linked into libhandset). handset/src
is the handset's own, and the tests', benchmarks' and fuzz targets' that
reach into it. Run from the repository's root, or with the root as the one
argument; exits 1 naming each file and include that reaches up or sideways.
"""
import os
import re
import sys

# Folder (the longest prefix wins) -> folders whose headers it may include.
# Above the platform, only its public headers: its own sources share
# platform/src/ (internal.h) among themselves alone.
PLATFORM = ["platform/include"]
# The servers see the one platform header (and its desktop shim), nothing
# else of the stand-in.
DELIVERABLE = ["platform/include/ceplatform.h", "platform/include/ceplatform_desktop.h", "common"]
HANDSET = PLATFORM + ["common/include", "handset/src", "handset/include"]
CALLS = PLATFORM + ["calls", "quillonlink/include", "hivegate/include"]
# Above the handset, only its public headers: the endpoint (which libhandset
# links) reaches the running handset through handset_running.h, the hosts
# through handset.h.
CONTROL = PLATFORM + ["handset/include"] + CALLS + ["control"]
HOSTS = CONTROL + ["host"]
# What tests, benchmarks and fuzz targets may include besides every layer's
# public headers: the internals they test.
INTERNALS = ["common", "quillonlink", "hivegate", "handset/src"]
RULES = {
    "platform": ["platform"],
    "common": DELIVERABLE,
    "quillonlink": DELIVERABLE + ["quillonlink"],
    "hivegate": DELIVERABLE + ["hivegate"],
    "handset/src": HANDSET,
    "handset/include": HANDSET,
    "calls": CALLS,
    "control": CONTROL,
    "host": HOSTS,
    "windows": PLATFORM + ["handset/include", "quillonlink/include", "hivegate/include", "windows"],
    "tests": HOSTS + INTERNALS + ["tests", "fuzz"],
    "bench": HOSTS + INTERNALS + ["bench"],
    "fuzz": HOSTS + INTERNALS + ["fuzz"],
}
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP = ("build", ".git", "node_modules")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path, folders):
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


# The Python package's modules, each above those before it: a module imports
# only those below it (imports for the type checker alone aside).
# _interfaces is the servers' typed methods, a stub the build writes.
PYTHON_LAYERS = ["_version", "_codes", "_native", "_errors", "_calls", "_interfaces", "_values", "_debug", "_snapshot",
                 "_servers", "_handset", "_endpoint", "_stream", "_process", "_remote", "_replay", "_spares", "pytest_recordings",
                 "pytest_plugin", "__init__"]
PY_IMPORT = re.compile(r"^(\s*)(?:from \.(\w*) import ([\w, ]+)|from \.(\w+)\.\w+ import)", re.M)


def python_problems(root):
    problems = []
    folder = os.path.join(root, "python", "handset")
    if not os.path.isdir(folder):
        return problems
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py"):
            continue
        module = name[:-3]
        if module not in PYTHON_LAYERS:
            problems.append(f"python/handset/{name}: a module of no layer (add it to PYTHON_LAYERS)")
            continue
        level = PYTHON_LAYERS.index(module)
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            lines = f.read().split("\n")
        typing_only = None  # the indent of an "if TYPE_CHECKING:" block being read
        for line in lines:
            stripped = line.lstrip()
            indent = len(line) - len(stripped)
            if typing_only is not None and stripped and indent <= typing_only:
                typing_only = None
            if stripped.startswith("if TYPE_CHECKING"):
                typing_only = indent
                continue
            if typing_only is not None:
                continue
            m = PY_IMPORT.match(line)
            if not m:
                continue
            targets = [m.group(2)] if m.group(2) else [t.strip() for t in m.group(3).split(",")]
            for target in targets:
                if target in PYTHON_LAYERS and PYTHON_LAYERS.index(target) >= level and target != module:
                    problems.append(f"python/handset/{name}: imports {target}, above or beside its layer")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    files = []
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP]
        for name in names:
            if name.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(top, name), root).replace(os.sep, "/"))
    owner = {}
    for path in files:
        if path.endswith((".h", ".hpp")):
            owner.setdefault(os.path.basename(path), path)
    problems = []
    for path in sorted(files):
        layer = folder_of(path, RULES)
        if layer is None:
            continue
        allowed = RULES[layer]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            header = owner.get(os.path.basename(name))
            if header is None:
                continue  # generated, or a library's
            if folder_of(header, allowed) is None:
                problems.append(f"{path}: includes {header}, above or beside its layer ({layer})")
    problems += python_problems(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) reach outside their layer; the rules are in {sys.argv[0]}")
        return 1
    print(f"{len(files)} files, every include within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
