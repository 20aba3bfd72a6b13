#!/usr/bin/env python3
"""The managed definitions (interop/src) held to the call library's one
method table: each interface's methods in slot order with the table's
names, each parameter where the table puts it with its name, direction and
type, the out-record's fields, and the class and interface identifiers.
The C++ headers are the interfaces; the table is checked against them by
the call library's own tests, and the C# definitions here against the table.

    check_interop.py LIBHANDSET CHECKOUT

exits 1 naming each difference.
"""
import ctypes
import json
import os
import re
import sys

PARAM = re.compile(r"^(?:\[MarshalAs\(UnmanagedType\.LPWStr\)\]\s*)?(ref |out )?(\w+)\s+(\w+)$")


def csharp_interface(text, name):
    """The methods of `interface name` in order: (method, [(direction, type, parameter)])."""
    body = re.search(r"public interface %s\s*\{(.*?)\n    \}" % name, text, re.S)
    if body is None:
        return None
    methods = []
    for m in re.finditer(r"\[PreserveSig\]\s*int\s+(\w+)\((.*?)\);", body.group(1), re.S):
        params = []
        for part in filter(None, (p.strip() for p in re.split(r",(?![^\[]*\])", " ".join(m.group(2).split())))):
            pm = PARAM.match(part)
            params.append((pm.group(1) or "", pm.group(2), pm.group(3)) if pm else ("?", "?", part))
        methods.append((m.group(1), params))
    return methods


def csharp_struct(text, name):
    body = re.search(r"public struct %s\s*\{(.*?)\}" % name, text, re.S)
    return re.findall(r"public uint (\w+);", body.group(1)) if body else None


def guid(text, name):
    m = re.search(r'%s = new Guid\("([0-9A-F-]+)"\)' % name, text)
    return m.group(1) if m else None


def expected_params(method):
    """The C# parameters the table's method takes: its arguments, then its
    out-parameters (consecutive fields of one record are one parameter)."""
    out = []
    for a in method["args"]:
        out.append(("", "string" if a["type"] == "text" else "uint", a["name"]))
    records = {}
    for o in method["out"]:
        if "->" in o["name"]:
            record, field = o["name"].split("->")
            if record not in records:
                records[record] = []
                out.append(("ref", "record", record))
            records[record].append(field)
        elif o["type"] == "text":
            out.append(("", "StringBuilder", o["name"]))
        else:
            out.append(("ref|out", "int" if o["type"] == "LONG" else "uint", o["name"].lstrip("*")))
    return out, records


def main():
    library, checkout = sys.argv[1], sys.argv[2]
    lib = ctypes.CDLL(library)
    lib.handset_methods_json.restype = ctypes.c_char_p
    table = json.loads(lib.handset_methods_json().decode("utf-8"))
    problems = []
    for server, file, clsid_name, iid_name in (("quillonlink", "IQuillonLink.cs", "CLSID_QuillonLink", "IID_IQuillonLink"),
                                               ("hivegate", "IHivegate.cs", "CLSID_Hivegate", "IID_IHivegate")):
        entry = table[server]
        with open(os.path.join(checkout, "interop", "src", file), encoding="utf-8") as f:
            text = f.read()
        where = "interop/src/" + file
        for name, want in ((clsid_name, entry["clsid"]), (iid_name, entry["iid"])):
            if guid(text, name) != want:
                problems.append("%s: %s is %s, the table's is %s" % (where, name, guid(text, name), want))
        methods = csharp_interface(text, entry["interface"])
        if methods is None:
            problems.append("%s: no interface %s" % (where, entry["interface"]))
            continue
        names = [m["name"] for m in entry["methods"]]
        if [m[0] for m in methods] != names:
            problems.append("%s: methods %s, the table's in slot order %s" % (where, [m[0] for m in methods], names))
            continue
        for (name, params), method in zip(methods, entry["methods"]):
            want, records = expected_params(method)
            if len(params) != len(want):
                problems.append("%s: %s has %d parameters, the table %d" % (where, name, len(params), len(want)))
                continue
            for got, exp in zip(params, want):
                direction, kind, pname = got
                wdir, wkind, wname = exp
                if pname != wname:
                    problems.append("%s: %s's parameter %s is named %s in the table" % (where, name, pname, wname))
                if wkind == "record":
                    fields = csharp_struct(text, kind)
                    if direction != "ref " or fields != records[wname]:
                        problems.append("%s: %s's %s is %s%s with fields %s; the table's %s" % (
                            where, name, pname, direction, kind, fields, records[wname]))
                elif kind != wkind or (wdir == "" and direction) or (wdir == "ref|out" and not direction):
                    problems.append("%s: %s's %s is %s%s; the table has %s %s" % (
                        where, name, pname, direction, kind, wdir or "in", wkind))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("the managed definitions match the method table (%d methods)" % sum(
        len(table[s]["methods"]) for s in ("quillonlink", "hivegate")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
