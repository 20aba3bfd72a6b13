"""QuillonLink and Hivegate in this process, made as an application on the
handset makes them (the platform's CoCreateInstance, through each server's
class key in the handset's registry), each method called through the
object's method table.

The methods are defined from the call library's table the first time a
class is used (handset.QuillonLink, an object, help()); each object looks up
its functions once, when it is made. Out-parameters are preset before each
call with the table's preset values and compared afterwards (see _calls).
Calls may come from several threads at once; close() while a call is still
running (a monitor blocked in WaitEvent_QWERTY) releases the object when
that call returns, never under it.
"""

from __future__ import annotations

import abc
import ctypes
import threading
import uuid
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, TypeVar

from . import _calls, _debug, _native
from ._calls import Decoded, MethodEntry, ServerEntry
from ._codes import Code
from ._errors import ComError, HandsetError

if TYPE_CHECKING:
    # Every method with its parameters and its result's out-parameters
    # typed, written from the method table at build time.
    from ._interfaces import HivegateMethods, QuillonLinkMethods
else:
    class QuillonLinkMethods:
        pass

    class HivegateMethods:
        pass

_S = TypeVar("_S", bound="Server")


class GUID(ctypes.Structure):
    _fields_ = [("Data1", ctypes.c_uint32), ("Data2", ctypes.c_uint16), ("Data3", ctypes.c_uint16),
                ("Data4", ctypes.c_uint8 * 8)]

    @classmethod
    def parse(cls, text: str) -> "GUID":
        return cls.from_buffer_copy(uuid.UUID(text).bytes_le)


# The class context of a server loaded into this process.
CLSCTX_INPROC_SERVER = 0x1

_U32 = ctypes.c_uint32
_VP = ctypes.c_void_p
_ARG_TYPES = {"DWORD": ctypes.c_uint32, "root": ctypes.c_uint32, "text": ctypes.c_char_p}


def _slot(itf: int, index: int, proto: Any) -> Any:
    """The function in slot `index` of the object's method table."""
    table = ctypes.cast(itf, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
    return proto(table[index])


_defining = threading.Lock()
_ADDREF_RELEASE = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)


def _groups(method: MethodEntry) -> List[Tuple[str, Tuple[int, ...]]]:
    """The out-parameters as the C method takes them: one pointer each, and
    one to a record for the consecutive fields of an out-record."""
    groups: List[Tuple[str, Tuple[int, ...]]] = []
    for i, out in enumerate(method.outs):
        if out.field is not None and groups and groups[-1][0] == "record:" + out.attr:
            groups[-1] = (groups[-1][0], groups[-1][1] + (i,))
        elif out.field is not None:
            groups.append(("record:" + out.attr, (i,)))
        else:
            groups.append((out.kind, (i,)))
    return groups


def _decoder(presets: Dict[str, int]) -> Callable[[MethodEntry, Tuple[Any, ...]], List[Decoded]]:
    preset = presets["dword"]
    unit = chr(presets["unit"])
    untouched: Dict[int, bytes] = {}

    def decode(entry: MethodEntry, raw: Tuple[Any, ...]) -> List[Decoded]:
        values: List[Decoded] = []
        for out, cell in zip(entry.outs, raw):
            if out.kind == "text":
                blank = untouched.get(out.units)
                if blank is None:
                    blank = untouched[out.units] = unit.encode("utf-16-le") * out.units
                values.append(_calls.decode_text(bytes(cell), blank, unit))
            else:
                values.append(_calls.decode_number(out.kind, cell, preset))
        return values

    return decode


def _body(method: MethodEntry, params: List[str]) -> List[str]:
    lines, given = _calls.check_lines(method, params, text_bytes=True)
    native = [("_n%d" % i if a.kind == "text" else p) for i, (a, p) in enumerate(zip(method.args, params))]
    cells, raw = [], []
    for n, (kind, indexes) in enumerate(_groups(method)):
        if kind == "text":
            cells.append("o%d = _Text%d.from_buffer_copy(_blank%d)" % (n, indexes[0], indexes[0]))
            native.append("o%d" % n)
            raw.append("o%d" % n)
        elif kind.startswith("record:"):
            cells.append("o%d = _Record%d(%s)" % (n, len(indexes), ", ".join(["_PD"] * len(indexes))))
            native.append("o%d" % n)
            raw.extend("o%d[%d]" % (n, k) for k in range(len(indexes)))
        else:
            cells.append("o%d = _U32(_PD)" % n)
            native.append("_byref(o%d)" % n)
            raw.append("o%d.value" % n)
    return lines + [
        "busy = self._busy",
        "busy.append(None)",
        "try:",
        "    this = self._this",
        "    if this is None:",
        "        raise self._closed()",
    ] + ["    " + c for c in cells] + [
        "    outer = _calling.call",
        "    lines = []",
        "    _calling.call = (_NAME, lines)",
        "    try:",
        "        hr = self._f%d(this%s)" % (method.slot, "".join(", " + n for n in native)),
        "    finally:",
        "        _calling.call = outer",
        "finally:",
        "    busy.pop()",
        "    if self._closing:",
        "        self._finish_close()",
        "return CallResult(_entry, hr, (%s), (%s), lines, _decode)" % (
            "".join(g + ", " for g in given), "".join(r + ", " for r in raw)),
    ]


class Server(metaclass=abc.ABCMeta):
    """A server object in this process: made on construction, released by
    close() or the end of a with block (or when no longer referenced)."""

    SERVER = ""  # "quillonlink" or "hivegate": the table's and the library's name
    NAME = ""  # "QuillonLink"
    _entry: Optional[ServerEntry] = None
    _protos: Tuple[Tuple[int, Any], ...] = ()

    @classmethod
    def define(cls) -> None:
        """Defines the methods from the call library's table, once."""
        if cls._entry is not None:
            return
        with _defining:
            if cls._entry is None:
                cls._define()

    @classmethod
    def _define(cls) -> None:
        table = _native.method_table()
        entry = _calls.server_entries(table)[cls.SERVER]
        presets = table["presets"]
        namespace: Dict[str, Any] = dict(_calls.CHECKS)
        namespace.update({"_U32": _U32, "_PD": presets["dword"], "_byref": ctypes.byref, "_calling": _calls.calling,
                          "_NAME": cls.NAME, "_roots": entry.roots, "_decode": _decoder(presets)})
        protos = []
        for method in entry.methods:
            argtypes: List[Any] = [_VP] + [_ARG_TYPES[a.kind] for a in method.args]
            for kind, indexes in _groups(method):
                argtypes.append(_VP)
                if kind == "text":
                    i = indexes[0]
                    units = method.outs[i].units
                    namespace["_Text%d" % i] = ctypes.c_uint16 * units
                    namespace["_blank%d" % i] = chr(presets["unit"]).encode("utf-16-le") * units
                elif kind.startswith("record:"):
                    namespace["_Record%d" % len(indexes)] = ctypes.c_uint32 * len(indexes)
            protos.append((method.slot, ctypes.CFUNCTYPE(ctypes.c_int32, *argtypes)))
        _calls.define(cls, entry, _body, namespace)
        cls._protos, cls._entry = tuple(protos), entry

    def __init__(self) -> None:
        self._this: Optional[int] = None
        self._ptr = 0
        self._busy: List[None] = []
        self._closing = False
        self._released = False
        self._lock = threading.Lock()
        type(self).define()
        if not _native.handset().handset_running():
            # The servers find their class keys in the handset's registry.
            raise HandsetError("%s()" % self.NAME, int(Code.HANDSET_ERR_NOT_READY), Code.HANDSET_ERR_NOT_READY.name,
                               "no handset is running: start a Handset first (with handset.Handset() as phone: "
                               "phone.%s())" % self.SERVER)
        _debug.hub.install()
        entry = self._entry
        assert entry is not None and entry.clsid and entry.iid
        clsid, iid = GUID.parse(entry.clsid), GUID.parse(entry.iid)
        itf = ctypes.c_void_p()
        hr = _native.platform().CoCreateInstance(ctypes.byref(clsid), None, CLSCTX_INPROC_SERVER, ctypes.byref(iid),
                                                 ctypes.byref(itf))
        if hr != 0:
            raise ComError("%s CoCreateInstance (%s)" % (self.NAME, _native.activation_error()), hr)
        this = itf.value or 0
        # Each method's function, looked up once for the object.
        for slot, proto in self._protos:
            setattr(self, "_f%d" % slot, _slot(this, slot, proto))
        self._release = _slot(this, 2, _ADDREF_RELEASE)
        self._ptr = this
        self._this = this

    def _closed(self) -> ValueError:
        return ValueError("%s was closed" % self.NAME)

    def close(self) -> None:
        """Releases the object; later calls raise ValueError. A call still
        running on another thread keeps it until that call returns."""
        with self._lock:
            if self._this is None and self._closing:
                return
            self._closing = True
            self._this = None
            if not self._busy:
                self._release_once()

    def _finish_close(self) -> None:
        with self._lock:
            if not self._busy:
                self._release_once()

    def _release_once(self) -> None:
        if not self._released and self._ptr:
            self._released = True
            self._release(self._ptr)

    @property
    def closed(self) -> bool:
        return self._this is None

    def __enter__(self: _S) -> _S:
        return self

    def __repr__(self) -> str:
        return "<%s %s>" % (self.NAME, "closed" if self._this is None else "object 0x%x in this process" % self._ptr)

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @classmethod
    def DllCanUnloadNow(cls) -> int:
        """The library's answer: 0 (S_OK) when no object or lock is left (or
        the platform has not loaded it). Asked through the platform, which
        alone holds the module, so that a handset's stop can close it."""
        cls.define()
        assert cls._entry is not None and cls._entry.clsid
        clsid = GUID.parse(cls._entry.clsid)
        result: int = _native.platform().ceplat_class_can_unload_now(ctypes.byref(clsid))
        return result & 0xFFFFFFFF

    @classmethod
    def can_unload_now(cls) -> bool:
        return cls.DllCanUnloadNow() == 0

    @classmethod
    def methods(cls) -> List[str]:
        """The interface's methods, in slot order."""
        cls.define()
        assert cls._entry is not None
        return [m.name for m in cls._entry.methods]


class QuillonLink(Server, QuillonLinkMethods):
    """IQuillonLink: sensors, the keyboard monitor, device information."""

    SERVER, NAME = "quillonlink", "QuillonLink"


class Hivegate(Server, HivegateMethods):
    """IHivegate: registry values, versions, applications."""

    SERVER, NAME = "hivegate", "Hivegate"
