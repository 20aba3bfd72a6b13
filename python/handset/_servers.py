"""QuillonLink and Hivegate loaded through their exports and class factory,
each method called by its interface name through the object's method table.

Out-parameters are preset before each call, 0xCDCDCDCD for a DWORD or LONG
(and each field of DEVICE_INFO), 0xCDCD in every unit of a text buffer, and
compared afterwards: one still holding it is reported as not written
(value NOT_WRITTEN, written False)."""

import ctypes
from collections import namedtuple

from . import _native
from ._errors import ComError, hresult_name
from ._handset import debug, root_index

PRESET_DWORD = 0xCDCDCDCD
PRESET_UNIT = 0xCDCD
TEXT_CCH = 260  # the servers' text buffers, in UTF-16 units


class _NotWritten:
    def __repr__(self):
        return "NOT_WRITTEN"

    def __bool__(self):
        return False


NOT_WRITTEN = _NotWritten()


class GUID(ctypes.Structure):
    _fields_ = [("Data1", ctypes.c_uint32), ("Data2", ctypes.c_uint16), ("Data3", ctypes.c_uint16),
                ("Data4", ctypes.c_uint8 * 8)]

    @classmethod
    def make(cls, d1, d2, d3, d4):
        return cls(d1, d2, d3, (ctypes.c_uint8 * 8)(*d4))


class DEVICE_INFO(ctypes.Structure):
    _fields_ = [("dwDeviceType", ctypes.c_uint32), ("dwCustomerType", ctypes.c_uint32),
                ("dwHasKeyboard", ctypes.c_uint32), ("dwHasDualSpeaker", ctypes.c_uint32)]


IID_IClassFactory = GUID.make(0x00000001, 0, 0, [0xC0, 0, 0, 0, 0, 0, 0, 0x46])

OutParam = namedtuple("OutParam", "name type value written")


class CallResult:
    """One call: its arguments as given, its HRESULT (value and name) and each
    out-parameter. result["*pResult"] is an out-parameter's value, NOT_WRITTEN
    when the call left it alone."""

    def __init__(self, interface, method, arguments, hresult, outputs):
        self.interface = interface
        self.method = method
        self.arguments = arguments  # [(name, value as given)]
        self.hresult = hresult & 0xFFFFFFFF
        self.hresult_name = hresult_name(hresult)
        self.outputs = outputs  # [OutParam]

    @property
    def ok(self):
        return self.hresult & 0x80000000 == 0

    def __getitem__(self, name):
        for out in self.outputs:
            if out.name == name:
                return out.value
        raise KeyError("%s::%s has no out-parameter %r" % (self.interface, self.method, name))

    def written(self, name):
        return any(out.name == name and out.written for out in self.outputs)

    def check(self):
        """This result, or ComError for a failed HRESULT."""
        if not self.ok:
            raise ComError("%s::%s" % (self.interface, self.method), self.hresult)
        return self

    def __repr__(self):
        args = ", ".join("%s=%r" % a for a in self.arguments)
        outs = ", ".join("%s=%r" % (o.name, o.value) for o in self.outputs)
        return "<%s::%s(%s) -> %s%s>" % (self.interface, self.method, args, self.hresult_name,
                                         "; " + outs if outs else "")


D, L, T, ROOT, INFO = "DWORD", "LONG", "text", "root", "DEVICE_INFO"

_U32P = ctypes.POINTER(ctypes.c_uint32)
_ARG_TYPES = {D: ctypes.c_uint32, ROOT: ctypes.c_uint32, T: ctypes.c_void_p}
_OUT_TYPES = {D: _U32P, L: _U32P, T: ctypes.c_void_p, INFO: ctypes.POINTER(DEVICE_INFO)}


class _Server:
    """A server object: created on construction, released by close() or the
    end of a with block."""

    LIBRARY = NAME = INTERFACE = None
    CLSID = IID = None
    METHODS = ()  # (name, [(argument, kind)], [(out-parameter, kind)]) in slot order from 3

    def __init__(self):
        self._lib = _native.load(self.LIBRARY)
        _declare_exports(self._lib)
        factory = ctypes.c_void_p()
        hr = self._lib.DllGetClassObject(ctypes.byref(self.CLSID), ctypes.byref(IID_IClassFactory),
                                         ctypes.byref(factory))
        if hr != 0:
            raise ComError("%s DllGetClassObject" % self.NAME, hr)
        try:
            create = _slot(factory, 3, ctypes.c_void_p, ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p))
            itf = ctypes.c_void_p()
            hr = create(factory, None, ctypes.byref(self.IID), ctypes.byref(itf))
        finally:
            _slot(factory, 2)(factory)
        if hr != 0:
            raise ComError("%s CreateInstance" % self.NAME, hr)
        self._itf = itf

    def close(self):
        """Releases the object; later calls raise ValueError."""
        if self._itf is not None and self._itf.value:
            _slot(self._itf, 2)(self._itf)
        self._itf = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @classmethod
    def DllCanUnloadNow(cls):
        """The library's answer: 0 (S_OK) when no object or lock is left."""
        lib = _native.load(cls.LIBRARY)
        _declare_exports(lib)
        return lib.DllCanUnloadNow() & 0xFFFFFFFF

    @classmethod
    def can_unload_now(cls):
        return cls.DllCanUnloadNow() == 0

    @classmethod
    def methods(cls):
        return [m[0] for m in cls.METHODS]

    def __getattr__(self, name):
        for slot, (method, args, outs) in enumerate(self.METHODS, start=3):
            if method == name:
                return lambda *values: self._call(slot, method, args, outs, values)
        raise AttributeError("%s has no method %r" % (self.INTERFACE, name))

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self.methods()))

    def _call(self, slot, method, args, outs, values):
        if self._itf is None:
            raise ValueError("%s was closed" % self.NAME)
        if len(values) != len(args):
            raise TypeError("%s::%s takes %d argument(s) (%s), got %d" % (
                self.INTERFACE, method, len(args), ", ".join(a for a, _ in args), len(values)))
        native, keep = [], []
        for (arg, kind), value in zip(args, values):
            if kind == T:
                buf = ctypes.create_string_buffer(str(value).encode("utf-16-le") + b"\0\0")
                keep.append(buf)
                native.append(ctypes.cast(buf, ctypes.c_void_p))
            elif kind == ROOT:
                native.append(root_index(value))
            else:
                if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
                    raise ValueError("%s needs a 32-bit unsigned number, got %r" % (arg, value))
                native.append(value)
        slots = []
        for out, kind in outs:
            if kind == T:
                cell = (ctypes.c_uint16 * TEXT_CCH)(*([PRESET_UNIT] * TEXT_CCH))
                native.append(ctypes.cast(cell, ctypes.c_void_p))
            elif kind == INFO:
                cell = DEVICE_INFO(PRESET_DWORD, PRESET_DWORD, PRESET_DWORD, PRESET_DWORD)
                native.append(ctypes.pointer(cell))
            else:
                cell = ctypes.c_uint32(PRESET_DWORD)
                native.append(ctypes.pointer(cell))
            slots.append(cell)
        fn = _slot(self._itf, slot, *([_ARG_TYPES[k] for _, k in args] + [_OUT_TYPES[k] for _, k in outs]))
        previous = getattr(debug.current, "server", None)
        debug.current.server = self.NAME
        try:
            hr = fn(self._itf, *native)
        finally:
            debug.current.server = previous
        outputs = []
        for (out, kind), cell in zip(outs, slots):
            outputs.extend(_read(out, kind, cell))
        return CallResult(self.INTERFACE, method, [(a, v) for (a, _), v in zip(args, values)], hr, outputs)


def _read(name, kind, cell):
    if kind == T:
        units = list(cell)
        written = any(u != PRESET_UNIT for u in units)
        end = units.index(0) if 0 in units else (units.index(PRESET_UNIT) if PRESET_UNIT in units else len(units))
        text = bytes(ctypes.string_at(ctypes.addressof(cell), end * 2)).decode("utf-16-le", "replace")
        return [OutParam(name, T, text if written else NOT_WRITTEN, written)]
    if kind == INFO:
        return [_number("pInfo->" + field, D, getattr(cell, field)) for field, _ in DEVICE_INFO._fields_]
    return [_number(name, kind, cell.value)]


def _number(name, kind, raw):
    if raw == PRESET_DWORD:
        return OutParam(name, kind, NOT_WRITTEN, False)
    value = raw - (1 << 32) if kind == L and raw & 0x80000000 else raw
    return OutParam(name, kind, value, True)


def _slot(itf, index, *argtypes):
    """The function in slot `index` of the object's method table."""
    table = ctypes.cast(itf, ctypes.POINTER(ctypes.POINTER(ctypes.c_void_p)))[0]
    proto = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, *argtypes)
    return proto(table[index])


def _declare_exports(lib):
    if hasattr(lib, "_declared"):
        return
    lib.DllGetClassObject.argtypes = [ctypes.POINTER(GUID), ctypes.POINTER(GUID), ctypes.POINTER(ctypes.c_void_p)]
    lib.DllGetClassObject.restype = ctypes.c_int32
    for name in ("DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"):
        getattr(lib, name).argtypes = []
        getattr(lib, name).restype = ctypes.c_int32
    lib._declared = True


class QuillonLink(_Server):
    """IQuillonLink: sensors, the keyboard monitor, device information."""

    LIBRARY, NAME, INTERFACE = "quillonlink", "QuillonLink", "IQuillonLink"
    CLSID = GUID.make(0x786AF457, 0x1202, 0x47CF, [0xA1, 0x1E, 0xC5, 0x45, 0xA3, 0x3D, 0x11, 0xE0])
    IID = GUID.make(0xFBBC9FC0, 0xE586, 0x4926, [0xA1, 0xE0, 0x90, 0xE6, 0x5D, 0x07, 0x7C, 0x65])
    METHODS = (
        ("GetSensor", [("dwSensorType", D)], [("*pEnable", D), ("*pResult", D)]),
        ("SetSensor", [("dwSensorType", D), ("dwEnable", D)], [("*pResult", D)]),
        ("WaitEvent_QWERTY", [], [("*pError", D), ("*pSlideOut", D)]),
        ("StartEvent", [], [("*pError", D)]),
        ("EndEvent", [], [("*pError", D)]),
        ("IOCTL_RegRead_DeviceInfo", [], [("*pError", D), ("pInfo", INFO)]),
        ("IOCTL_RegRead_QWERTYSlide", [], [("*pError", D), ("*pValue", D)]),
        ("DebugOutput", [("pszText", T)], []),
    )


_KEY = [("dwRootIndex", ROOT), ("pszSubKey", T), ("pszValueName", T)]


class Hivegate(_Server):
    """IHivegate: registry values, versions, applications."""

    LIBRARY, NAME, INTERFACE = "hivegate", "Hivegate", "IHivegate"
    CLSID = GUID.make(0x020CF84D, 0x5946, 0x4C9B, [0xA0, 0x66, 0x8C, 0x9E, 0xC3, 0x48, 0xDE, 0xDD])
    IID = GUID.make(0xBB2013C7, 0xA917, 0x4D43, [0xB9, 0x18, 0x62, 0xCD, 0x65, 0x95, 0x21, 0xEE])
    METHODS = (
        ("RegistryGetDword", _KEY, [("*pValue", D), ("*pResult", D)]),
        ("RegistrySetDword", _KEY + [("dwValue", D)], [("*pResult", D)]),
        ("RegistryGetString", _KEY, [("pszValue", T), ("*pResult", D)]),
        ("RegistrySetString", _KEY + [("pszValue", T)], [("*pResult", D)]),
        ("Initialize", [], [("*pCount", L)]),
        ("Uninitialize", [], [("*pCount", L)]),
        ("QueryDriverDword", [], [("*pValue", D)]),
        ("GetVersionInfo", [("pszSearchKey", T)], [("pszData", T), ("*pResult", D)]),
        ("IsAPNeedUpdate", [("pszApp", T)], [("*pExist", D)]),
        ("LaunchAP", [("pszApp", T)], [("*pResult", D)]),
    )
