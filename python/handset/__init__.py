"""Scripting the simulated handset and its two COM servers from Python.

Pure Python over ctypes: the handset through libhandset's C API, the servers
made through the platform's CoCreateInstance from their class keys in the
handset's registry, exactly as an application makes them, their methods
defined from the call library's one table.

    import handset as hs
    with hs.Handset() as phone, phone.quillonlink() as ql:
        print(ql.GetSensor(1).pEnable)

One handset runs in a process; Handset.spawn() starts more, each in a
process of its own, with the same methods (RemoteHandset).

Nothing native is loaded on import: the first handset, server or table use
loads the libraries (see _native for where they are looked for, and
build_info() for what was found).
"""

from typing import TYPE_CHECKING, Any

from ._calls import NOT_WRITTEN, CallResult, NotWritten, OutParam, Record
from ._codes import Code, ControlCode, Device, VerifierCount
from ._debug import Log, LogLine
from ._errors import ComError, EndpointError, HandsetError, hresult_name
from ._handset import Handset, HandsetBase, MakeHandset, ProfileWarning
from ._native import NotFound, build_info
from ._remote import RemoteHandset, RemoteServer, connect
from ._replay import ReplayError, ReplayResult, replay
from ._snapshot import Recording, Snapshot
from ._values import PyValue, RegistryValue, ValueType
from ._version import __version__

if TYPE_CHECKING:
    from ._servers import Hivegate, QuillonLink

__all__ = [
    "CallResult", "Code", "ComError", "ControlCode", "Device", "EndpointError", "Handset", "HandsetBase",
    "HandsetError", "Hivegate", "Log", "LogLine", "MakeHandset", "NOT_WRITTEN", "NotFound", "NotWritten", "OutParam",
    "ProfileWarning", "PyValue", "QuillonLink", "Record", "Recording", "RegistryValue", "RemoteHandset", "RemoteServer",
    "ReplayError", "ReplayResult", "Snapshot", "ValueType", "VerifierCount", "__version__", "build_info", "connect",
    "hresult_name", "replay",
]

if not TYPE_CHECKING:
    # Loaded when first asked for: the server classes get their methods from
    # the library's table. Hidden from type checkers, which see the two
    # classes above and report any other name.
    def __getattr__(name: str) -> Any:
        if name in ("QuillonLink", "Hivegate"):
            from . import _servers
            cls = getattr(_servers, name)
            cls.define()
            globals()[name] = cls
            return cls
        raise AttributeError("module 'handset' has no attribute %r" % (name,))
