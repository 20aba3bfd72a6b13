"""The servers' methods as the call library's one table describes them, the
checking of their arguments, and the result of a call.

The table (handset_methods_json in process, GET /api/methods of a running
handset's endpoint) gives each method's arguments and out-parameters by
their interface names; the classes of _servers.py and _remote.py define one
Python method per row from it. Out-parameters are named as they read in C
("*pResult", "pInfo->dwDeviceType", "pszValue") and, as attributes, without
the pointer marks (r.pResult, r.pInfo.dwDeviceType, r.pszValue).
"""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native
from ._errors import ComError

DWORD_MAX = 0xFFFFFFFF


class NotWritten:
    """The type of NOT_WRITTEN, the value of an out-parameter the call left
    holding its preset: its one object, false, printed as NOT_WRITTEN."""

    _instance: Optional["NotWritten"] = None

    def __new__(cls) -> "NotWritten":
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "NOT_WRITTEN"

    def __bool__(self) -> bool:
        return False

    def __reduce__(self) -> str:
        return "NOT_WRITTEN"


NOT_WRITTEN = NotWritten()

Value = Union[int, str, NotWritten]


class ArgSpec(NamedTuple):
    name: str  # "dwSensorType"
    kind: str  # "DWORD", "root" or "text"


class OutSpec(NamedTuple):
    name: str  # as it reads in C: "*pResult", "pInfo->dwDeviceType", "pszValue"
    kind: str  # "DWORD", "LONG" or "text"
    attr: str  # "pResult", "pInfo", "pszValue"
    field: Optional[str]  # "dwDeviceType" for a field of an out-record
    units: int  # a text's buffer, in UTF-16 units


class OutParam(NamedTuple):
    name: str
    type: str
    value: Value
    written: bool


class MethodEntry:
    """One row of the table: a method of one interface."""

    def __init__(self, server: str, interface: str, slot: int, row: Dict[str, Any]) -> None:
        self.server = server
        self.interface = interface
        self.slot = slot
        self.name: str = row["name"]
        self.help: str = row.get("help", "")
        self.args = tuple(ArgSpec(a["name"], a["type"]) for a in row["args"])
        outs = []
        for o in row["out"]:
            name: str = o["name"]
            record, _, field = name.partition("->")
            attr = record.lstrip("*") if field else name.lstrip("*")
            outs.append(OutSpec(name, o["type"], attr, field or None, int(o.get("units", 0))))
        self.outs = tuple(outs)
        # Every name an out-parameter answers to, as in C and as an attribute.
        self.index: Dict[str, int] = {}
        self.records: Dict[str, Tuple[int, ...]] = {}
        for i, out in enumerate(self.outs):
            self.index[out.name] = i
            if out.field is None:
                self.index[out.attr] = i
            else:
                self.index["%s.%s" % (out.attr, out.field)] = i
                self.records[out.attr] = self.records.get(out.attr, ()) + (i,)

    def signature(self) -> str:
        return "%s::%s(%s)" % (self.interface, self.name, ", ".join(a.name for a in self.args))

    def doc(self) -> str:
        outs = ", ".join(o.name for o in self.outs) or "no out-parameters"
        return "%s -> %s\n\n%s: %s." % (self.signature(), outs, self.name, self.help)


class ServerEntry:
    """One interface of the table."""

    def __init__(self, server: str, entry: Dict[str, Any], roots: Dict[str, int]) -> None:
        self.server = server
        self.interface: str = entry["interface"]
        self.clsid: Optional[str] = entry.get("clsid")
        self.iid: Optional[str] = entry.get("iid")
        self.methods = tuple(MethodEntry(server, self.interface, slot, row)
                             for slot, row in enumerate(entry["methods"], start=3))
        self.roots = roots


# Each server's class name by its library's name, as the table names it.
SERVER_NAMES = {"quillonlink": "QuillonLink", "hivegate": "Hivegate"}


def roots_of(table: Dict[str, Any]) -> Dict[str, int]:
    """The registry's roots of a table: each name (short and full, lower
    case) with its index."""
    roots: Dict[str, int] = {}
    for root in table.get("roots", []):
        roots[str(root["name"]).lower()] = int(root["index"])
        roots[str(root["short"]).lower()] = int(root["index"])
    return roots


def value_fields(table: Dict[str, Any]) -> Dict[int, str]:
    """The value types that have a JSON field of their own, each with it
    (REG_BINARY's "hex", which every other type shares, left out): the
    handset's one table, as its methods give it."""
    return {int(f["type"]): str(f["field"]) for f in table.get("valueFields", []) if f["field"] != "hex"}


def server_entries(table: Dict[str, Any]) -> Dict[str, ServerEntry]:
    """"quillonlink" and "hivegate" of a table, with the roots' names (short
    and full, lower case) and indexes."""
    roots = roots_of(table)
    return {name: ServerEntry(name, table[name], roots) for name in ("quillonlink", "hivegate")}


def registry_root(where: str, value: object, roots: Dict[str, int]) -> int:
    """A root of the handset's registry functions, by name (any case) or
    index: the same check and words for a handset of this process or
    another."""
    if isinstance(value, str):
        index = roots.get(text(where, "root", value).lower())
    else:
        index = dword(where, "root", value)
        if index not in roots.values():
            index = None
    if index is None:
        raise ValueError("%s: bad root key %r (HKLM, HKCU, HKCR, HKU, a full name or an index)" % (where, value))
    return index


# ---- arguments ----------------------------------------------------------------


def dword(method: str, name: str, value: object) -> int:
    """A DWORD argument as given, or TypeError / ValueError naming it; never
    wrapped."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s: %s must be an int from 0 to 4294967295, not %s %r" % (
            method, name, type(value).__name__, value))
    if not 0 <= value <= DWORD_MAX:
        raise ValueError("%s: %s must be from 0 to 4294967295, not %d" % (method, name, value))
    return int(value)


def seconds(method: str, name: str, value: object) -> float:
    """A time in seconds: an int or a float, not below 0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s: %s must be a number of seconds, not %s %r" % (method, name, type(value).__name__, value))
    if not 0 <= value < float("inf"):
        raise ValueError("%s: %s must be a number of seconds from 0, not %r" % (method, name, value))
    return float(value)


def text(method: str, name: str, value: object) -> str:
    """A text argument: a str holding no NUL, which would end it early."""
    if not isinstance(value, str):
        raise TypeError("%s: %s must be a str, not %s %r" % (method, name, type(value).__name__, value))
    if "\0" in value:
        raise ValueError("%s: %s holds a NUL character, which would cut it short: %r" % (method, name, value))
    return value


def utf16z(method: str, name: str, value: str) -> bytes:
    try:
        return value.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError:
        raise ValueError("%s: %s holds a lone surrogate, which UTF-16 cannot carry: %r" % (
            method, name, value)) from None


def root(method: str, name: str, value: object, roots: Dict[str, int]) -> int:
    """A root given by name (HKLM, HKEY_LOCAL_MACHINE, any case) or index."""
    if isinstance(value, str):
        index = roots.get(value.lower())
        if index is None:
            raise ValueError("%s: %s must be HKLM, HKCU, HKCR, HKU (or a full name, or an index), not %r" % (
                method, name, value))
        return index
    return dword(method, name, value)


# ---- results --------------------------------------------------------------------


class Record:
    """An out-record's fields (r.pInfo.dwDeviceType), each a value or
    NOT_WRITTEN."""

    __slots__ = ("_name", "_fields")

    def __init__(self, name: str, fields: Sequence[Tuple[str, Value]]) -> None:
        self._name = name
        self._fields = dict(fields)

    if not TYPE_CHECKING:
        # Typed per record in the generated interfaces, where a field the
        # record has not is reported.
        def __getattr__(self, field: str) -> Value:
            try:
                return self._fields[field]
            except KeyError:
                raise AttributeError("%s has no field %r" % (self._name, field)) from None

    def __iter__(self) -> Iterator[str]:
        return iter(self._fields)

    def __dir__(self) -> List[str]:
        return list(self._fields)

    def _asdict(self) -> Dict[str, Value]:
        return dict(self._fields)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Record) and other._fields == self._fields

    def __repr__(self) -> str:
        return "%s(%s)" % (self._name, ", ".join("%s=%r" % f for f in self._fields.items()))


# An out-parameter's raw form: a number (the 32 bits the call left) or a
# text buffer; decoded on first use.
Decoded = Tuple[Value, bool, bool]  # value, written, terminated


def decode_number(kind: str, raw: int, preset: int) -> Decoded:
    if raw == preset:
        return NOT_WRITTEN, False, True
    if kind == "LONG" and raw & 0x80000000:
        return raw - (1 << 32), True, True
    return raw, True, True


def decode_text(units: bytes, untouched: bytes, preset_unit: str) -> Decoded:
    """The call library's reading of a text buffer: written when any unit
    differs from the preset; the text ends at its zero or, without one, where
    the preset begins."""
    if units == untouched:
        return NOT_WRITTEN, False, True
    whole = units.decode("utf-16-le", "replace")
    end = whole.find("\0")
    if end >= 0:
        return whole[:end], True, True
    end = whole.find(preset_unit)
    return (whole if end < 0 else whole[:end]), True, False


class CallResult:
    """One call: its arguments as given, its HRESULT (value and name), each
    out-parameter and the debug lines the call wrote on its thread.

    r.pResult, r.pszData, r.pInfo.dwDeviceType or r["*pResult"] is an
    out-parameter's value, NOT_WRITTEN when the call left it alone;
    r.written("pResult") says which. str() gives the call as the handset
    command prints it; repr() one line: the call, its HRESULT's name and its
    out-parameters."""

    __slots__ = ("_entry", "hresult", "_given", "_raw", "_decode", "_decoded", "debug", "_name", "_text")

    def __init__(self, entry: MethodEntry, hresult: int, given: Tuple[Any, ...], raw: Tuple[Any, ...],
                 debug: List[str], decode: Optional[Callable[[MethodEntry, Tuple[Any, ...]], List[Decoded]]] = None,
                 hresult_name: Optional[str] = None, text: Optional[str] = None) -> None:
        self._entry = entry
        self.hresult = hresult & 0xFFFFFFFF
        self._given = given
        self._raw = raw
        self._decode = decode
        self._decoded: Optional[List[Decoded]] = None if decode is not None else list(raw)
        self.debug = debug
        self._name = hresult_name
        self._text = text

    @property
    def interface(self) -> str:
        return self._entry.interface

    @property
    def method(self) -> str:
        return self._entry.name

    @property
    def arguments(self) -> List[Tuple[str, Any]]:
        """[(name, value as given)]"""
        return [(a.name, v) for a, v in zip(self._entry.args, self._given)]

    @property
    def hresult_name(self) -> str:
        if self._name is None:
            self._name = _native.hresult_name(self.hresult)
        return self._name

    @property
    def ok(self) -> bool:
        return self.hresult & 0x80000000 == 0

    def _values(self) -> List[Decoded]:
        decoded = self._decoded
        if decoded is None:
            assert self._decode is not None
            decoded = self._decoded = self._decode(self._entry, self._raw)
        return decoded

    @property
    def outputs(self) -> List[OutParam]:
        return [OutParam(o.name, o.kind, d[0], d[1]) for o, d in zip(self._entry.outs, self._values())]

    def _lookup(self, name: str) -> int:
        index = self._entry.index.get(name)
        if index is None:
            raise KeyError("%s::%s has no out-parameter %r (it has %s)" % (
                self.interface, self.method, name, ", ".join(o.name for o in self._entry.outs) or "none"))
        return index

    def __getitem__(self, name: str) -> Any:
        if name in self._entry.records:
            return self._record(name)
        return self._values()[self._lookup(name)][0]

    if not TYPE_CHECKING:
        # Each method's result is typed in the generated interfaces, with its
        # own out-parameters: one it has not is reported there.
        def __getattr__(self, name: str) -> Any:
            if name.startswith("_"):
                raise AttributeError(name)
            try:
                return self[name]
            except KeyError as e:
                raise AttributeError(e.args[0]) from None

    def __dir__(self) -> List[str]:
        names = {o.attr for o in self._entry.outs}
        return sorted(set(super().__dir__()) | names)

    def _record(self, name: str) -> Record:
        values = self._values()
        return Record(name, [(self._entry.outs[i].field or "", values[i][0]) for i in self._entry.records[name]])

    def written(self, name: str) -> bool:
        """Whether the call wrote this out-parameter (by its C name or its
        attribute name); for an out-record, whether it wrote any field."""
        values = self._values()
        if name in self._entry.records:
            return any(values[i][1] for i in self._entry.records[name])
        return values[self._lookup(name)][1]

    def check(self) -> "CallResult":
        """This result, or ComError for a failed HRESULT."""
        if not self.ok:
            raise ComError("%s::%s" % (self.interface, self.method), self.hresult, self._name)
        return self

    def to_json(self) -> Dict[str, Any]:
        """The call as the call library's JSON has it (the command's --json)."""
        entry, roots = self._entry, None
        args = []
        for a, v in zip(entry.args, self._given):
            if a.kind == "text":
                args.append({"name": a.name, "type": a.kind, "given": v, "value": v})
                continue
            value = v
            if isinstance(v, str):
                if roots is None:
                    roots = server_entries(_native.method_table())[entry.server].roots
                value = roots[v.lower()]
            args.append({"name": a.name, "type": a.kind, "given": str(v), "value": value})
        outs = []
        for o, (value, was_written, terminated) in zip(entry.outs, self._values()):
            out: Dict[str, Any] = {"name": o.name, "type": o.kind, "written": was_written}
            if was_written:
                out["value"] = value
                if not terminated:
                    out["terminated"] = False
            outs.append(out)
        return {"interface": entry.interface, "method": entry.name, "arguments": args, "debug": list(self.debug),
                "out": outs, "hresult": {"value": self.hresult, "hex": "0x%08X" % self.hresult,
                                         "name": self.hresult_name}}

    def __str__(self) -> str:
        if self._text is None:
            self._text = _native.render_call(self.to_json())
        return self._text.rstrip("\n")

    def __repr__(self) -> str:
        outs = ", ".join("%s=%r" % (o.name.lstrip("*").replace("->", "."), d[0])
                         for o, d in zip(self._entry.outs, self._values()))
        return "<CallResult %s::%s(%s) -> %s%s%s>" % (
            self.interface, self.method, ", ".join("%s=%r" % a for a in self.arguments), self.hresult_name,
            ", " + outs if outs else "", ", %d debug line%s" % (len(self.debug), "" if len(self.debug) == 1 else "s")
            if self.debug else "")


# ---- the methods --------------------------------------------------------------

# The Python types of an argument and of an out-parameter of each kind of the
# table: the methods' signatures and the generated interfaces use them.
ANNOTATIONS = {"DWORD": "int", "root": "Union[str, int]", "text": "str"}
OUT_ANNOTATIONS = {"DWORD": "int", "LONG": "int", "text": "str"}


def define(cls: type, entry: ServerEntry, body: Callable[[MethodEntry, List[str]], List[str]],
           namespace: Dict[str, Any]) -> None:
    """Defines on `cls` one method per row of `entry`, with the interface's
    parameter names; `body` writes the lines that check the arguments
    (given as the names in the list) and make the call."""
    for method in entry.methods:
        params = [a.name for a in method.args]
        if len(set(params)) != len(params) or not all(p.isidentifier() for p in params):
            raise ValueError("the table's %s has parameter names Python cannot take: %r" % (method.name, params))
        head = "def %s(self%s) -> CallResult:" % (
            method.name, "".join(", %s: %s" % (a.name, ANNOTATIONS[a.kind]) for a in method.args))
        source = "\n    ".join([head] + body(method, params)) + "\n"
        scope: Dict[str, Any] = {"CallResult": CallResult, "Union": Union}
        scope.update(namespace)
        scope["_entry"] = method
        exec(compile(source, "<%s.%s>" % (entry.interface, method.name), "exec", dont_inherit=True), scope)
        fn = scope[method.name]
        fn.__doc__ = method.doc()
        fn.__qualname__ = "%s.%s" % (cls.__name__, method.name)
        fn.__module__ = cls.__module__
        setattr(cls, method.name, fn)


def check_lines(method: MethodEntry, params: List[str], text_bytes: bool) -> Tuple[List[str], List[str]]:
    """The lines that check each argument, leaving it validated in place (a
    text as UTF-16 bytes with its zero when `text_bytes`), and the names
    holding each argument as given."""
    lines, given = [], []
    where = "%s::%s" % (method.interface, method.name)
    for i, (a, p) in enumerate(zip(method.args, params)):
        if a.kind == "DWORD":
            # The common case costs one test; anything else gets the full check.
            lines.append("if %s.__class__ is not int or not 0 <= %s <= 4294967295: %s = _dword(%r, %r, %s)" % (
                p, p, p, where, a.name, p))
            given.append(p)
        elif a.kind == "root":
            lines.append("_g%d = %s" % (i, p))
            lines.append("%s = _root(%r, %r, %s, _roots)" % (p, where, a.name, p))
            given.append("_g%d" % i)
        else:
            lines.append("%s = _text(%r, %r, %s)" % (p, where, a.name, p))
            given.append(p)
            if text_bytes:
                lines.append("_n%d = _utf16z(%r, %r, %s)" % (i, where, a.name, p))
    return lines, given


CHECKS = {"_dword": dword, "_root": root, "_text": text, "_utf16z": utf16z}


class _CallState(threading.local):
    # The server (its class name) and the debug lines of the call this
    # thread is in, or None.
    call: Optional[Tuple[str, List[str]]] = None


calling = _CallState()
