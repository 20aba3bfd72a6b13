"""Scripting the simulated handset and its two COM servers from Python.

Pure Python over ctypes: the handset through libhandset's C API, the servers
made through the platform's CoCreateInstance from their class keys in the
handset's registry, exactly as an application makes them, their methods
defined from the call library's one table.

    import handset
    with handset.Handset() as phone, phone.quillonlink() as ql:
        print(ql.GetSensor(1))

One handset runs in a process; Handset.spawn() starts more, each in a
process of its own, with the same methods (RemoteHandset).

Nothing native is loaded on import: the first handset, server or table use
loads the libraries (see _native for where they are looked for).
"""

from typing import TYPE_CHECKING, Any

from ._calls import NOT_WRITTEN, CallResult, OutParam, Record
from ._codes import Code, VerifierCount
from ._debug import Log, LogLine
from ._errors import ComError, EndpointError, HandsetError, hresult_name
from ._handset import Handset, HandsetBase, ProfileWarning
from ._native import NotFound
from ._remote import RemoteHandset, RemoteServer, connect
from ._replay import ReplayError, ReplayResult, replay
from ._snapshot import Recording, Snapshot
from ._values import RegistryValue, ValueType

if TYPE_CHECKING:
    from ._servers import Hivegate, QuillonLink

__all__ = [
    "CallResult", "Code", "ComError", "EndpointError", "Handset", "HandsetBase", "HandsetError", "Hivegate", "Log",
    "LogLine", "NOT_WRITTEN", "NotFound", "OutParam", "ProfileWarning", "QuillonLink", "Record", "Recording",
    "RemoteHandset", "RegistryValue", "RemoteServer", "ReplayError", "ReplayResult", "Snapshot", "ValueType",
    "VerifierCount", "connect", "hresult_name", "replay",
]


def __getattr__(name: str) -> Any:
    # The server classes get their methods from the library's table, so they
    # load it: only when asked for.
    if name in ("QuillonLink", "Hivegate"):
        from . import _servers
        cls = getattr(_servers, name)
        cls.define()
        globals()[name] = cls
        return cls
    raise AttributeError("module 'handset' has no attribute %r" % (name,))
