"""The simulated handset: started and stopped as a context manager, its
hardware driven, its registry read and written, its debug output captured."""

import ctypes
import sys
import threading
from collections import namedtuple
from collections.abc import Mapping

from . import _native
from ._errors import HandsetError

_BAD_ROOT = 6  # HANDSET_ERR_BAD_ROOT


class _Roots(Mapping):
    """Root keys as the handset command takes them (short and full names, in
    lower case) and their indexes, as the library's one table has them; read
    from the library on first use."""

    def _table(self):
        if not hasattr(self, "_names"):
            lib = _native.handset()
            names = {}
            index = 0
            while lib.handset_root_name(index, 0) is not None:
                for short_form in (0, 1):
                    names[lib.handset_root_name(index, short_form).decode().lower()] = index
                index += 1
            self._names = names
        return self._names

    def __getitem__(self, name):
        return self._table()[name]

    def __iter__(self):
        return iter(self._table())

    def __len__(self):
        return len(self._table())


ROOTS = _Roots()


def root_index(root):
    """HKLM, HKCU, HKCR, HKU (any case), their full names, or an index."""
    if isinstance(root, int):
        return root
    index = _native.handset().handset_root_index(_b(str(root)))
    if index == _BAD_ROOT:
        raise ValueError("bad root key %r (HKLM, HKCU, HKCR, HKU or an index)" % (root,))
    return index


def _b(text):
    # The C API takes texts that end at a NUL; one inside would cut them.
    if "\0" in text:
        raise ValueError("a text holds a NUL character: %r" % (text,))
    return text.encode("utf-8")


def check(function, code):
    """Raises HandsetError for a non-zero code of `function`."""
    if code != 0:
        lib = _native.handset()
        name = lib.handset_error_name(code).decode()
        text = (lib.handset_last_error_text() or b"").decode("utf-8", "replace")
        raise HandsetError(function, code, name, text)


# One debug line: its text, the thread that wrote it (name and ident) and the
# server whose call wrote it ("QuillonLink", "Hivegate" or None outside calls).
LogLine = namedtuple("LogLine", "text thread thread_id server")


class _Debug:
    """The one debug sink of the process, feeding every open log."""

    def __init__(self):
        self.lock = threading.Lock()
        self.logs = []
        self.current = threading.local()
        self.sink = _native.DEBUG_SINK(self._receive)
        self.installed = 0

    def install(self):
        with self.lock:
            if self.installed == 0:
                _native.platform().ceplat_set_debug_sink(self.sink, None)
            self.installed += 1

    def uninstall(self):
        with self.lock:
            self.installed -= 1
            if self.installed == 0:
                _native.platform().ceplat_set_debug_sink(ctypes.cast(None, _native.DEBUG_SINK), None)

    def _receive(self, _user, text, length):
        units = ctypes.string_at(text, length * 2)
        line = units.decode("utf-16-le", "replace").rstrip("\r\n")
        thread = threading.current_thread()
        entry = LogLine(line, thread.name, threading.get_ident(), getattr(self.current, "server", None))
        with self.lock:
            logs = list(self.logs)
        if not logs:
            sys.stderr.write(line + "\n")
        for log in logs:
            log.append(entry)


debug = _Debug()


class Log(list):
    """The debug lines written while it is open, from every thread; a list of
    LogLine. Use as a context manager: Handset.log()."""

    def __enter__(self):
        with debug.lock:
            debug.logs.append(self)
        return self

    def __exit__(self, *exc):
        with debug.lock:
            debug.logs.remove(self)
        return False

    def texts(self):
        return [entry.text for entry in self]


class Handset:
    """The simulated handset on a registry export, or the default profile."""

    def __init__(self, profile=None):
        self.profile = profile
        self._started = False

    def start(self):
        lib = _native.handset()
        error = ctypes.create_string_buffer(512)
        debug.install()
        try:
            check("handset_start", lib.handset_start(_b(self.profile) if self.profile else None, error, len(error)))
        except BaseException:
            debug.uninstall()
            raise
        self._started = True
        return self

    def stop(self):
        if self._started:
            _native.handset().handset_stop()
            self._started = False
            debug.uninstall()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @property
    def running(self):
        return bool(_native.handset().handset_running())

    # The hardware.
    def slide(self, out=True):
        """Slides the keyboard out (True) or in."""
        check("handset_slide_keyboard", _native.handset().handset_slide_keyboard(1 if out else 0))

    def key_registrations(self):
        return _native.handset().handset_key_registrations()

    def remove(self, device):
        """Takes a device away ("\\\\ZVV0:", "ZVU0:", ...): opens of it fail."""
        check("handset_remove_device", _native.handset().handset_remove_device(_b(device)))

    def restore(self, device):
        check("handset_restore_device", _native.handset().handset_restore_device(_b(device)))

    def set_fault(self, device, error=0, code=0, delay_ms=0):
        """Makes a device answer its requests with control code `code` (0:
        every one) by waiting `delay_ms`, then failing with last error
        `error` (0: only waiting), until clear_fault."""
        for name, value in (("error", error), ("code", code), ("delay_ms", delay_ms)):
            if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 0xFFFFFFFF:
                raise ValueError("%s must be a whole number from 0 to 4294967295, not %r" % (name, value))
        check("handset_set_fault", _native.handset().handset_set_fault(_b(device), code, error, delay_ms))

    def clear_fault(self, device):
        check("handset_clear_fault", _native.handset().handset_clear_fault(_b(device)))

    # The registry.
    def get_dword(self, root, key, name):
        value = ctypes.c_uint32()
        check("handset_get_dword", _native.handset().handset_get_dword(root_index(root), _b(key), _b(name), ctypes.byref(value)))
        return value.value

    def set_dword(self, root, key, name, value):
        check("handset_set_dword", _native.handset().handset_set_dword(root_index(root), _b(key), _b(name), value))

    def get_string(self, root, key, name):
        lib = _native.handset()
        needed = ctypes.c_size_t()
        size = 256
        while True:
            buf = ctypes.create_string_buffer(size)
            code = lib.handset_get_string(root_index(root), _b(key), _b(name), buf, size, ctypes.byref(needed))
            if code == 122 and needed.value > size:  # HANDSET_ERR_INSUFFICIENT_BUFFER
                size = needed.value
                continue
            check("handset_get_string", code)
            return buf.value.decode("utf-8")

    def set_string(self, root, key, name, value):
        check("handset_set_string", _native.handset().handset_set_string(root_index(root), _b(key), _b(name), _b(value)))

    def save(self, path=None):
        """Saves this session's changes to `path` (default: the profile)."""
        path = path or self.profile
        if not path:
            raise ValueError("no path to save to: the handset runs on the default profile")
        error = ctypes.create_string_buffer(512)
        check("handset_save", _native.handset().handset_save(_b(path), error, len(error)))

    def unsaved_changes(self):
        return _native.handset().handset_unsaved_changes()

    def launch_count(self, app):
        return _native.handset().handset_launch_count(_b(app))

    @staticmethod
    def default_profile():
        return _native.handset().handset_default_profile().decode("utf-8")

    @staticmethod
    def log():
        """A context manager collecting every debug line written inside it."""
        return Log()

    @staticmethod
    def verifier_counts():
        """The platform verifier's open handles and misuses, by kind."""
        lib = _native.platform()
        kinds = ["open_devices", "open_events", "open_critical_sections", "double_closes", "closed_handle_uses",
                 "invalid_handle_uses", "critical_section_misuses"]
        return {kind: lib.ceplat_count(i) for i, kind in enumerate(kinds)}
