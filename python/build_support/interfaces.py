"""Typed classes of the servers for a type checker, written from the call
library's one method table: handset/_interfaces.pyi.

Each method of QuillonLink and Hivegate with its parameters' types, and its
own result type whose out-parameters (and an out-record's fields) are typed
properties, so that a misspelt method, an argument of the wrong type or an
out-parameter the method has not are reported. The build (CMake) and the
package's build backend run this with the libraries of the build:

    python3 interfaces.py LIB_DIR OUTPUT
"""

import ctypes
import json
import os
import sys
from typing import Any, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.dirname(HERE) not in sys.path:
    sys.path.insert(0, os.path.dirname(HERE))

from handset import _calls  # noqa: E402  (the table's one reader)

CLASSES = {"quillonlink": "QuillonLink", "hivegate": "Hivegate"}


def table_of(lib_dir: str) -> Dict[str, Any]:
    """The method table of the build whose libraries are in `lib_dir`."""
    mode = getattr(ctypes, "RTLD_GLOBAL", 0)
    ctypes.CDLL(os.path.join(lib_dir, "libceplatform.so"), mode=mode)
    lib = ctypes.CDLL(os.path.join(lib_dir, "libhandset.so"))
    lib.handset_methods_json.restype = ctypes.c_char_p
    lib.handset_methods_json.argtypes = []
    table: Dict[str, Any] = json.loads(lib.handset_methods_json().decode("utf-8"))
    return table


def _doc(text: str, indent: str) -> List[str]:
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    return [indent + '"""' + escaped.replace("\n", "\n" + indent) + '"""']


def stub(table: Dict[str, Any]) -> str:
    """The text of _interfaces.pyi for this table."""
    lines = [
        "# The servers' methods as the call library's table has them, for type",
        "# checkers: written by build_support/interfaces.py at build time; not",
        "# edited by hand.",
        "from typing import Union",
        "",
        "from ._calls import CallResult, NotWritten, Record",
        "",
    ]
    entries = _calls.server_entries(table)
    for server, cls in CLASSES.items():
        entry = entries[server]
        methods: List[str] = []
        for method in entry.methods:
            result = "%s_%s" % (cls, method.name)
            records: Dict[str, List[int]] = {}
            for i, out in enumerate(method.outs):
                if out.field is not None:
                    records.setdefault(out.attr, []).append(i)
            for attr, indexes in records.items():
                lines += ["", "class %s_%s(Record):" % (result, attr)]
                lines += _doc("%s of %s::%s." % (attr, entry.interface, method.name), "    ")
                for i in indexes:
                    out = method.outs[i]
                    lines += ["    @property",
                              "    def %s(self) -> Union[%s, NotWritten]: ..." % (
                                  out.field, _calls.OUT_ANNOTATIONS[out.kind])]
            lines += ["", "class %s(CallResult):" % result]
            lines += _doc("The result of %s." % method.signature(), "    ")
            seen = set()
            for out in method.outs:
                if out.attr in seen:
                    continue
                seen.add(out.attr)
                kind = ("%s_%s" % (result, out.attr) if out.field is not None
                        else "Union[%s, NotWritten]" % _calls.OUT_ANNOTATIONS[out.kind])
                lines += ["    @property", "    def %s(self) -> %s: ..." % (out.attr, kind)]
            params = "".join(", %s: %s" % (a.name, _calls.ANNOTATIONS[a.kind]) for a in method.args)
            methods += ["    def %s(self%s) -> %s:" % (method.name, params, result)]
            methods += _doc(method.doc(), "        ")
        lines += ["", "class %sMethods:" % cls]
        lines += _doc("The methods of %s, one per row of the table." % entry.interface, "    ")
        lines += methods
    return "\n".join(lines) + "\n"


def write(path: str, text: str) -> None:
    """Writes `text` to `path` unless it holds it already, through a file
    beside it renamed over it, so that builds at the same time never leave
    half of one."""
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, path)


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        sys.stderr.write("usage: interfaces.py LIB_DIR OUTPUT\n")
        return 2
    write(argv[2], stub(table_of(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
