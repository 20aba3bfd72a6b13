"""The native libraries of a build, loaded once: libceplatform, libhandset and
the two servers. Their folder is $HANDSET_LIB_DIR, or else the default build's
lib/ folder of the checkout this package lies in."""

import ctypes
import os

_here = os.path.dirname(os.path.abspath(__file__))


def lib_dir():
    configured = os.environ.get("HANDSET_LIB_DIR")
    if configured:
        return configured
    return os.path.normpath(os.path.join(_here, "..", "..", "build", "default", "lib"))


_loaded = {}


def load(name):
    """The library lib<name>.so of the build, loaded once for the process."""
    if name not in _loaded:
        path = os.path.join(lib_dir(), "lib%s.so" % name)
        if not os.path.exists(path):
            raise OSError("%s not found (build first, or set HANDSET_LIB_DIR to the build's lib folder)" % path)
        _loaded[name] = ctypes.CDLL(path)
    return _loaded[name]


def platform():
    lib = load("ceplatform")
    if not hasattr(lib, "_declared"):
        lib.ceplat_set_debug_sink.argtypes = [DEBUG_SINK, ctypes.c_void_p]
        lib.ceplat_set_debug_sink.restype = None
        lib.ceplat_count.argtypes = [ctypes.c_int]
        lib.ceplat_count.restype = ctypes.c_uint64
        lib._declared = True
    return lib


DEBUG_SINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint16), ctypes.c_size_t)


def handset():
    lib = load("handset")
    if hasattr(lib, "_declared"):
        return lib
    u32, sz, cp, cvp = ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p
    signatures = {
        "handset_start": (u32, [cp, cvp, sz]),
        "handset_stop": (None, []),
        "handset_running": (ctypes.c_int, []),
        "handset_save": (u32, [cp, cvp, sz]),
        "handset_check_profile": (u32, [cp, cvp, sz]),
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
        "handset_get_string": (u32, [u32, cp, cp, ctypes.c_char_p, sz, ctypes.POINTER(sz)]),
        "handset_set_string": (u32, [u32, cp, cp, cp]),
        "handset_launch_count": (u32, [cp]),
        "handset_last_error_text": (cp, []),
        "handset_error_name": (cp, [u32]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    lib._declared = True
    return lib
