"""The native side: where the build's libraries and the handset command are
found, and the libraries loaded once with their C functions declared.

Both are looked for in the same places, in this order:

1. the environment: $HANDSET_LIB_DIR (the folder of libceplatform.so,
   libhandset.so and the two servers) and $HANDSET_COMMAND (the command);
2. next to the package: handset/lib/ and handset/bin/, where an installation
   from a built checkout copies them;
3. the build tree of the checkout the package lies in: build/default/lib/
   and build/default/bin/.

A variable that is set is the only place looked at, so that a wrong one is
never made up for by another build. Nothing is loaded on import: the first
use loads, and a failure names every place tried.
"""

from __future__ import annotations

import ctypes
import json
import os
import threading
from typing import Any, Dict, List, Optional, Tuple

from ._version import __version__

_HERE = os.path.dirname(os.path.abspath(__file__))
_CHECKOUT_BUILD = os.path.normpath(os.path.join(_HERE, "..", "..", "build", "default"))

LIBRARIES = ("ceplatform", "handset", "quillonlink", "hivegate")


class NotFound(OSError):
    """The libraries or the command are in none of the places looked at."""


def _places(variable: str, package_sub: str, build_sub: str) -> List[Tuple[str, str]]:
    configured = os.environ.get(variable)
    if configured:
        return [("$" + variable, configured)]
    return [("next to the package", os.path.join(_HERE, package_sub)),
            ("the checkout's build tree", os.path.join(_CHECKOUT_BUILD, build_sub))]


def _tried(places: List[Tuple[str, str]]) -> str:
    return "; ".join("%s: %s" % (what, path) for what, path in places)


def _lib_place() -> Tuple[str, str]:
    places = _places("HANDSET_LIB_DIR", "lib", "lib")
    for where, folder in places:
        if os.path.isfile(os.path.join(folder, "libhandset.so")):
            return where, folder
    raise NotFound("the handset's libraries (libhandset.so and the others) were not found; tried %s. Build "
                   "them (./dev demo) or set HANDSET_LIB_DIR to the build's lib folder" % _tried(places))


def lib_dir() -> str:
    """The folder holding the libraries, by the order above."""
    return _lib_place()[1]


# What an installation from a built checkout records of the build it copied
# (the build backend writes it beside the libraries it copies in).
BUILD_RECORD = "build.json"


def _build_type(folder: str) -> Optional[str]:
    """The CMake build type of the libraries in `folder`: the record an
    installation wrote, or the CMake cache of the build tree they lie in."""
    try:
        with open(os.path.join(folder, BUILD_RECORD), encoding="utf-8") as f:
            kind = json.load(f).get("build_type")
            return str(kind) if kind else None
    except (OSError, ValueError):
        pass
    try:
        with open(os.path.join(folder, "..", "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or None
    except OSError:
        pass
    return None


def build_info() -> Dict[str, Any]:
    """What this package runs: its version, the libraries (each one's path)
    and the command it found and where it found them, and their build type
    ("Release", "Debug", ...; None when unknown). Loads nothing; a part not
    found is None, with the reason under "problems"."""
    info: Dict[str, Any] = {"version": __version__, "build_type": None, "lib_dir": None, "found": None,
                            "libraries": {}, "command": None, "problems": []}
    try:
        where, folder = _lib_place()
        info.update(lib_dir=folder, found=where, build_type=_build_type(folder),
                    libraries={"lib%s.so" % name: os.path.join(folder, "lib%s.so" % name) for name in LIBRARIES})
    except NotFound as e:
        info["problems"].append(str(e))
    try:
        info["command"] = command()
    except NotFound as e:
        info["problems"].append(str(e))
    return info


def command() -> str:
    """The handset command, by the order above."""
    places = _places("HANDSET_COMMAND", os.path.join("bin", "handset"), os.path.join("bin", "handset"))
    for _, path in places:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise NotFound("the handset command was not found; tried %s. Build it (./dev demo) or set HANDSET_COMMAND "
                   "to its path" % _tried(places))


_lock = threading.Lock()
_loaded: Dict[str, ctypes.CDLL] = {}


def load(name: str) -> ctypes.CDLL:
    """lib<name>.so of the folder above, loaded once for the process.
    libceplatform comes first: the others need it, by its file name."""
    lib = _loaded.get(name)
    if lib is not None:
        return lib
    with _lock:
        if name not in _loaded:
            folder = lib_dir()
            if name != "ceplatform" and "ceplatform" not in _loaded:
                _loaded["ceplatform"] = _declare_platform(ctypes.CDLL(os.path.join(folder, "libceplatform.so")))
            path = os.path.join(folder, "lib%s.so" % name)
            if not os.path.isfile(path):
                raise NotFound("%s is missing beside libhandset.so" % path)
            lib = ctypes.CDLL(path)
            if name == "ceplatform":
                lib = _declare_platform(lib)
            elif name == "handset":
                lib = _declare_handset(lib)
            _loaded[name] = lib
        return _loaded[name]


# Called once per debug message on the writer's thread: the user pointer,
# the UTF-16 units (not terminated) and their count. The units come as
# bytes, which a slice copies out at once (string_at would be a second
# foreign call per line).
DEBUG_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)


def _declare_platform(lib: ctypes.CDLL) -> ctypes.CDLL:
    lib.ceplat_set_debug_sink.argtypes = [DEBUG_SINK, ctypes.c_void_p]
    lib.ceplat_set_debug_sink.restype = None
    lib.ceplat_count.argtypes = [ctypes.c_int]
    lib.ceplat_count.restype = ctypes.c_uint64
    # The platform's own CoCreateInstance (class identifier, outer object,
    # class context, interface identifier, address of the interface), which
    # finds a server by its class key; the explanation of a failure.
    vp = ctypes.c_void_p
    lib.CoCreateInstance.argtypes = [vp, vp, ctypes.c_uint32, vp, ctypes.POINTER(vp)]
    lib.CoCreateInstance.restype = ctypes.c_int32
    lib.ceplat_activation_error_text.argtypes = []
    lib.ceplat_activation_error_text.restype = ctypes.c_char_p
    lib.ceplat_class_can_unload_now.argtypes = [vp]
    lib.ceplat_class_can_unload_now.restype = ctypes.c_int32
    return lib


def _declare_handset(lib: ctypes.CDLL) -> ctypes.CDLL:
    u32, sz, cp, vp = ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p
    signatures: Dict[str, Tuple[Any, List[Any]]] = {
        "handset_start": (u32, [cp, vp, sz]),
        "handset_stop": (None, []),
        "handset_stop_checked": (u32, [cp, sz]),
        "handset_parse_url": (u32, [cp, cp, sz, ctypes.POINTER(u32), cp, sz, cp, sz]),
        "handset_running": (ctypes.c_int, []),
        "handset_save": (u32, [cp, vp, sz]),
        "handset_check_profile": (u32, [cp, vp, sz]),
        "handset_registry_changed": (ctypes.c_int, []),
        "handset_unsaved_changes": (u32, []),
        "handset_default_profile": (cp, []),
        "handset_root_index": (u32, [cp]),
        "handset_root_name": (cp, [u32, ctypes.c_int]),
        "handset_slide_keyboard": (u32, [ctypes.c_int]),
        "handset_key_registrations": (u32, []),
        "handset_remove_device": (u32, [cp]),
        "handset_restore_device": (u32, [cp]),
        "handset_set_fault": (u32, [cp, u32, u32, u32]),
        "handset_clear_fault": (u32, [cp]),
        "handset_get_dword": (u32, [u32, cp, cp, ctypes.POINTER(u32)]),
        "handset_set_dword": (u32, [u32, cp, cp, u32]),
        "handset_get_string": (u32, [u32, cp, cp, vp, sz, ctypes.POINTER(sz)]),
        "handset_set_string": (u32, [u32, cp, cp, cp]),
        "handset_get_value": (u32, [u32, cp, cp, ctypes.POINTER(u32), vp, sz, ctypes.POINTER(sz)]),
        "handset_set_value": (u32, [u32, cp, cp, u32, cp, sz]),
        "handset_delete_value": (u32, [u32, cp, cp]),
        "handset_delete_key": (u32, [u32, cp]),
        "handset_launch_count": (u32, [cp]),
        "handset_last_error_text": (cp, []),
        "handset_error_name": (cp, [u32]),
        "handset_methods_json": (cp, []),
        "handset_render_call": (cp, [cp, cp]),
        "handset_escape_controls": (cp, [cp]),
        "handset_hresult_name": (cp, [u32]),
        "handset_registry_text": (cp, []),
        "handset_state_json": (cp, []),
    }
    for name, (restype, argtypes) in signatures.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise NotFound("%s has no %s: the package needs a libhandset built with the control endpoint, of "
                           "the same checkout" % (lib._name, name)) from None
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def platform() -> ctypes.CDLL:
    return load("ceplatform")


def activation_error() -> str:
    """Why this thread's last CoCreateInstance failed: the class key and
    how a profile gets it."""
    text: bytes = platform().ceplat_activation_error_text()
    return text.decode("utf-8", "replace")


def handset() -> ctypes.CDLL:
    return load("handset")


_table: Optional[Dict[str, Any]] = None


def method_table() -> Dict[str, Any]:
    """Both interfaces' methods as the call library has them (the JSON of
    GET /api/methods, with text buffer sizes and the preset values)."""
    global _table
    if _table is None:
        _table = json.loads(handset().handset_methods_json().decode("utf-8"))
    return _table


def escape_controls(text: str) -> str:
    """A debug line's control characters escaped as the command escapes them."""
    escaped: bytes = handset().handset_escape_controls(text.encode("utf-8", "replace"))
    return escaped.decode("utf-8", "replace")


def hresult_name(hr: int) -> str:
    """"S_OK", "E_INVALIDARG", ... or "0x%08X", as the call library names it."""
    name: bytes = handset().handset_hresult_name(hr & 0xFFFFFFFF)
    return name.decode("ascii")


def render_call(call: Dict[str, Any], thread: Optional[str] = None) -> str:
    """A call's JSON as the command prints the call."""
    text = handset().handset_render_call(json.dumps(call).encode("utf-8"),
                                         None if thread is None else thread.encode("utf-8"))
    if text is None:
        raise ValueError("not a call's JSON: %r" % (call,))
    rendered: bytes = text
    return rendered.decode("utf-8", "replace")
