"""Scripting the simulated handset and its two COM servers from Python.

Pure Python over ctypes: the handset through libhandset's C API, the servers
loaded through their four exports and class factory, exactly as an
application loads them.

    import handset
    with handset.Handset() as phone, handset.QuillonLink() as ql:
        print(ql.GetSensor(1))
"""

from ._errors import ComError, HandsetError, hresult_name
from ._handset import Handset, LogLine, ROOTS
from ._servers import NOT_WRITTEN, CallResult, Hivegate, OutParam, QuillonLink, PRESET_DWORD, PRESET_UNIT

__all__ = [
    "CallResult", "ComError", "Handset", "HandsetError", "Hivegate", "LogLine", "NOT_WRITTEN", "OutParam",
    "PRESET_DWORD", "PRESET_UNIT", "QuillonLink", "ROOTS", "hresult_name",
]
