#!/usr/bin/env python3
"""The layers of the tree, checked: every C and C++ file includes only headers
of its own layer or of the layers below it.

    platform/                     the stand-in for the core library
    common/ quillonlink/ hivegate/    the deliverables       handset/src, include    the simulated handset
    calls/                        the call library (above the deliverables)
    control/                      the control endpoint and its panel (above the handset and the call library)
    host/ windows/                the hosts
    tests/ bench/ fuzz/           on top

A rule's entry is a folder or a single header. A quoted include names a header of the tree by its file name (the names are
unique); angle-bracket includes are the system's and the libraries'. A rule
lists the folders a layer may include from, its own among them. Run from the
repository's root, or with the root as the one argument; exits 1 naming each
file and include that reaches up or sideways.
"""
import os
import re
import sys

# Folder (the longest prefix wins) -> folders whose headers it may include.
PLATFORM = ["platform"]
# The servers see the one platform header (and its desktop shim), nothing
# else of the stand-in.
DELIVERABLE = ["platform/include/ceplatform.h", "platform/include/ceplatform_desktop.h", "common"]
HANDSET = PLATFORM + ["common/include", "handset/src", "handset/include"]
CALLS = PLATFORM + ["calls", "quillonlink/include", "hivegate/include"]
CONTROL = HANDSET + CALLS + ["control"]
HOSTS = CONTROL + ["host"]
RULES = {
    "platform": PLATFORM,
    "common": DELIVERABLE,
    "quillonlink": DELIVERABLE + ["quillonlink"],
    "hivegate": DELIVERABLE + ["hivegate"],
    "handset/src": HANDSET,
    "handset/include": HANDSET,
    "calls": CALLS,
    "control": CONTROL,
    "host": HOSTS,
    "windows": HANDSET + ["quillonlink/include", "hivegate/include", "windows"],
    "tests": HOSTS + ["common", "quillonlink", "hivegate", "tests", "fuzz"],
    "bench": HOSTS + ["common", "quillonlink", "hivegate", "bench"],
    "fuzz": HOSTS + ["common", "quillonlink", "hivegate", "fuzz"],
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
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) reach outside their layer; the rules are in {sys.argv[0]}")
        return 1
    print(f"{len(files)} files, every include within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
