"""The simulated handset: started and stopped as a context manager, its
hardware driven, its registry read and written, its debug output collected.

The platform holds one handset per process: a second Handset of the same
process fails to start (HANDSET_ERR_ALREADY_EXISTS). Handset.spawn() starts
another in a process of its own ("handset serve") and answers a
RemoteHandset with the same methods, driven over that process's control
endpoint; a test can run several at once.
"""

from __future__ import annotations

import abc
import contextlib
import ctypes
import json
import os
import warnings
import weakref
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, Optional, Protocol, Type, TypeVar, Union

from . import _calls, _debug, _native, _snapshot
from ._codes import Code, VerifierCount
from ._debug import Log
from ._errors import HandsetError
from ._snapshot import Recording, Snapshot
from ._values import PyValue, RegistryValue

if TYPE_CHECKING:
    from ._remote import RemoteHandset
    from ._servers import Hivegate, QuillonLink

Root = Union[str, int]
PathLike = Union[str, "os.PathLike[str]"]
Self = TypeVar("Self", bound="HandsetBase")


# Handset.spawn's maker, which the layer above (the remote handset) installs
# when it loads: this module imports nothing of it.
_spawner: "Optional[Callable[[Optional[PathLike], float], RemoteHandset]]" = None


class ProfileWarning(UserWarning):
    """A profile that does not exist yet: the handset starts from the default
    profile, and a save creates the file, as the handset command does."""


def warn_profile_missing(path: str, stacklevel: int) -> None:
    """The one warning of a profile that does not exist yet, in process or
    spawned."""
    warnings.warn("%s does not exist yet; starting from the default profile (a save creates it)" % path,
                  ProfileWarning, stacklevel=stacklevel + 1)


def _text(where: str, name: str, value: object) -> str:
    return _calls.text(where, name, value)


def _b(where: str, name: str, value: object) -> bytes:
    return _text(where, name, value).encode("utf-8")


def _dword(where: str, name: str, value: object) -> int:
    return _calls.dword(where, name, value)


def profile_path(where: str, profile: object, name: str = "profile") -> Optional[str]:
    """A file's path as given (a str or an os.PathLike), or None."""
    if profile is None:
        return None
    if not isinstance(profile, (str, os.PathLike)):
        raise TypeError("%s: %s must be a path (a str or an os.PathLike), not %s %r" % (
            where, name, type(profile).__name__, profile))
    path = os.fspath(profile)
    if not isinstance(path, str):
        raise TypeError("%s: %s must be a path of text, not %r" % (where, name, path))
    if path == "" or "\0" in path:
        raise ValueError("%s: %s must be a file's path, not %r" % (where, name, path))
    return path


def root_index(root: object, where: str = "root") -> int:
    """HKLM, HKCU, HKCR, HKU (any case), their full names, or an index 0-3."""
    return _calls.registry_root(where, root, _calls.roots_of(_native.method_table()))


def check(function: str, code: int) -> None:
    """Raises HandsetError for a non-zero code of `function`."""
    if code != 0:
        lib = _native.handset()
        name = lib.handset_error_name(code).decode()
        text = (lib.handset_last_error_text() or b"").decode("utf-8", "replace")
        if code == Code.HANDSET_ERR_ALREADY_EXISTS and function == "handset_start":
            text += " (one handset per process: Handset.spawn() starts another in a process of its own)"
        raise HandsetError(function, code, name, text)


class HandsetBase(abc.ABC):
    """What a script does with a handset, in this process or another."""

    profile: Optional[str]

    @abc.abstractmethod
    def start(self: Self) -> Self: ...

    @abc.abstractmethod
    def stop(self) -> None: ...

    def __enter__(self: Self) -> Self:
        return self.start()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        try:
            self.stop()
        except HandsetError:
            # What the stop reports never hides the failure that ended the
            # block.
            if kind is None:
                raise

    @property
    @abc.abstractmethod
    def running(self) -> bool: ...

    # The servers.
    @abc.abstractmethod
    def quillonlink(self) -> "QuillonLink":
        """A QuillonLink object on this handset."""

    @abc.abstractmethod
    def hivegate(self) -> "Hivegate":
        """A Hivegate object on this handset."""

    @abc.abstractmethod
    def state(self) -> Dict[str, Any]:
        """The handset's state as its control endpoint's GET /api/state
        answers it: "keyboard", "sensors", "devices" (each with "name",
        "present" and, while one is set, its "fault"), "versions",
        "applications", "launches" and more."""

    # The hardware.
    def slide(self, out: bool = True) -> None:
        """Slides the keyboard out (True) or in (False)."""
        if not isinstance(out, bool):
            raise TypeError("slide: out must be True (out) or False (in), not %s %r" % (type(out).__name__, out))
        self._slide(out)

    @abc.abstractmethod
    def _slide(self, out: bool) -> None: ...

    @abc.abstractmethod
    def key_registrations(self) -> int:
        """How many key-notification registrations the keypad has received."""

    def wait_for_key_registration(self, timeout: float = 10.0, count: int = 1) -> int:
        """Waits until the keypad has received `count` registrations since
        the handset started (a monitor calls WaitEvent_QWERTY once per wait)
        and answers how many it has; TimeoutError after `timeout` seconds."""
        return self._wait(self.key_registrations, count, timeout, "key registration %d" % count)

    @abc.abstractmethod
    def remove(self, device: str) -> None:
        """Takes a device away ("\\\\ZVV0:", "ZVU0:", ...): opens of it fail."""

    @abc.abstractmethod
    def restore(self, device: Union[str, Snapshot]) -> None:
        """Brings a device back; or, given a Snapshot, makes the whole handset
        that snapshot's in one step (a client sees it before or after)."""

    @abc.abstractmethod
    def snapshot(self) -> Snapshot:
        """The handset's whole state (handset.Snapshot), for restore()."""

    @contextlib.contextmanager
    def record(self, path: PathLike) -> Iterator[Recording]:
        """Records what is done to the handset and what its servers say, to a
        new file at `path`, until the block ends; `handset replay` and
        handset.replay() replay it."""
        recording = Recording(os.path.abspath(os.fspath(path)))
        self._record_start(recording.path)
        try:
            yield recording
        finally:
            recording.events = self._record_stop()

    @abc.abstractmethod
    def _record_start(self, path: str) -> None: ...

    @abc.abstractmethod
    def _record_stop(self) -> int: ...

    @abc.abstractmethod
    def set_fault(self, device: str, error: int = 0, code: int = 0, delay_ms: int = 0) -> None:
        """Makes a device answer its requests with control code `code` (0:
        every one) by waiting `delay_ms`, then failing with last error
        `error` (0: only waiting), until clear_fault."""

    @abc.abstractmethod
    def clear_fault(self, device: str) -> None: ...

    # The registry.
    @abc.abstractmethod
    def get_dword(self, root: Root, key: str, name: str) -> int: ...

    @abc.abstractmethod
    def set_dword(self, root: Root, key: str, name: str, value: int) -> None:
        """Sets a DWORD value: an int from 0 to 0xFFFFFFFF (ValueError
        otherwise; never wrapped)."""

    @abc.abstractmethod
    def get_string(self, root: Root, key: str, name: str) -> str: ...

    @abc.abstractmethod
    def set_string(self, root: Root, key: str, name: str, value: str) -> None: ...

    @abc.abstractmethod
    def get_value(self, root: Root, key: str, name: str) -> RegistryValue:
        """A value of any type, with its type and bytes ("" names the key's
        default value)."""

    @abc.abstractmethod
    def set_value(self, root: Root, key: str, name: str, type: int, value: PyValue) -> None:
        """Sets a value of any type: an int for REG_DWORD, REG_DWORD_BIG_ENDIAN
        and REG_QWORD, a str for REG_SZ and REG_EXPAND_SZ, a list of str for
        REG_MULTI_SZ, bytes for any other type (TypeError or ValueError
        otherwise; nothing is wrapped)."""

    @abc.abstractmethod
    def delete_value(self, root: Root, key: str, name: str) -> None: ...

    @abc.abstractmethod
    def delete_key(self, root: Root, key: str) -> None:
        """Deletes a key with every key and value below it."""

    @abc.abstractmethod
    def registry_text(self) -> str:
        """The whole registry as export text, as the command writes it."""

    @abc.abstractmethod
    def save(self, path: Optional[PathLike] = None) -> None:
        """Saves this session's changes to `path` (default: the profile)."""

    @abc.abstractmethod
    def unsaved_changes(self) -> int: ...

    @abc.abstractmethod
    def launch_count(self, app: str) -> int:
        """How often the version driver has launched this application."""

    @abc.abstractmethod
    def log(self) -> Log:
        """A context manager collecting every debug line written inside it."""

    def wait_for_launch(self, app: str, count: int = 1, timeout: float = 10.0) -> int:
        """Waits until `app` has been launched `count` times."""
        return self._wait(lambda: self.launch_count(app), count, timeout, "launch %d of %r" % (count, app))

    def _wait(self, read: Callable[[], int], count: int, timeout: float, what: str) -> int:
        # What a script waits for comes with debug lines (the monitor's
        # registration, a launch), which wake the wait; the count is the
        # handset's own.
        _dword("wait", "count", count)
        timeout = _calls.seconds("wait", "timeout", timeout)
        seen = [0]

        def done() -> bool:
            seen[0] = read()
            return seen[0] >= count

        self._wait_for_lines(done, timeout, what)
        return seen[0]

    @abc.abstractmethod
    def _wait_for_lines(self, done: Callable[[], bool], timeout: float, what: str) -> None:
        """Tests `done` at each debug line of the handset until it holds;
        TimeoutError after `timeout` seconds."""


class MakeHandset(Protocol):
    """The type of the pytest plugin's make_handset fixture: a handset,
    started, on a copy of `profile` (a template found beside the test's
    file), spawned in a process of its own when `spawn` is true (None: as
    --handset-spawn says); each is stopped after the test."""

    def __call__(self, profile: Optional[PathLike] = None, spawn: Optional[bool] = None) -> HandsetBase: ...


class Handset(HandsetBase):
    """The simulated handset of this process, on a registry export or the
    default profile.

    A profile that does not exist yet is taken as the command takes it: the
    handset starts from the default profile (with a ProfileWarning), and
    save() creates the file. A profile that could not be saved (a missing
    folder, a read-only file) is refused before the handset starts."""

    def __init__(self, profile: Optional[PathLike] = None) -> None:
        self.profile = profile_path("Handset", profile)
        self.created = False  # started from the default profile for a profile still to be made
        self._started = False
        self._objects: "weakref.WeakSet[Any]" = weakref.WeakSet()

    @staticmethod
    def spawn(profile: Optional[PathLike] = None, timeout: float = 30.0) -> "RemoteHandset":
        """A handset in a process of its own ("handset serve"), started; see
        RemoteHandset. The command is found as the libraries are
        ($HANDSET_COMMAND, beside the package, the build tree)."""
        if _spawner is None:
            raise NotImplementedError("this package has no spawned handsets (handset._remote is not loaded)")
        return _spawner(profile, timeout)

    def start(self) -> "Handset":
        lib = _native.handset()
        _debug.hub.install()
        error = ctypes.create_string_buffer(512)
        if self.profile is None:
            check("handset_start", lib.handset_start(None, error, len(error)))
        else:
            path = _b("Handset", "profile", self.profile)
            check("handset_check_profile", lib.handset_check_profile(path, error, len(error)))
            code = lib.handset_start(path, error, len(error))
            if code == Code.HANDSET_ERR_NOT_FOUND:
                warn_profile_missing(self.profile, stacklevel=2)
                code = lib.handset_start(None, error, len(error))
                self.created = code == 0
            check("handset_start", code)
        self._started = True
        return self

    def stop(self) -> None:
        """Stops the handset and ends what it started: the server objects it
        made are closed (one that a call on another thread still uses, when
        that call returns), a wait in WaitEvent_QWERTY fails as the server's
        lines then say, and the servers' modules are closed, so that the next
        handset starts from freshly loaded ones. HandsetError
        (HANDSET_ERR_BUSY) when objects of a server outlived it, made
        elsewhere than by this handset: their module keeps its state."""
        if not self._started:
            return
        for server in list(self._objects):
            server.close()
        self._objects = weakref.WeakSet()
        self._started = False
        error = ctypes.create_string_buffer(512)
        check("handset_stop", _native.handset().handset_stop_checked(error, len(error)))

    @property
    def running(self) -> bool:
        return bool(_native.handset().handset_running())

    def __repr__(self) -> str:
        return "<Handset %s in this process on %s>" % ("running" if self._started and self.running else "stopped",
                                                       self.profile or "the default profile")

    def state(self) -> Dict[str, Any]:
        text = _native.handset().handset_state_json()
        if text is None:
            check("handset_state_json", Code.HANDSET_ERR_NOT_READY)
        state: Dict[str, Any] = json.loads(text.decode("utf-8"))
        return state

    def quillonlink(self) -> "QuillonLink":
        from ._servers import QuillonLink
        server = QuillonLink()
        self._objects.add(server)
        return server

    def hivegate(self) -> "Hivegate":
        from ._servers import Hivegate
        server = Hivegate()
        self._objects.add(server)
        return server

    def _slide(self, out: bool) -> None:
        check("handset_slide_keyboard", _native.handset().handset_slide_keyboard(1 if out else 0))

    def key_registrations(self) -> int:
        count: int = _native.handset().handset_key_registrations()
        return count

    def _wait_for_lines(self, done: Callable[[], bool], timeout: float, what: str) -> None:
        _debug.hub.wait(done, timeout, what)

    def remove(self, device: str) -> None:
        check("handset_remove_device", _native.handset().handset_remove_device(_b("remove", "device", device)))

    def restore(self, device: Union[str, Snapshot]) -> None:
        if isinstance(device, Snapshot):
            return _snapshot.load_snapshot(device)
        check("handset_restore_device", _native.handset().handset_restore_device(_b("restore", "device", device)))

    def snapshot(self) -> Snapshot:
        return Snapshot(_snapshot.snapshot_text())

    def _record_start(self, path: str) -> None:
        _snapshot.record_start(path)

    def _record_stop(self) -> int:
        return _snapshot.record_stop()

    def set_fault(self, device: str, error: int = 0, code: int = 0, delay_ms: int = 0) -> None:
        values = [_dword("set_fault", n, v) for n, v in (("error", error), ("code", code), ("delay_ms", delay_ms))]
        check("handset_set_fault", _native.handset().handset_set_fault(_b("set_fault", "device", device),
                                                                         values[1], values[0], values[2]))

    def clear_fault(self, device: str) -> None:
        check("handset_clear_fault", _native.handset().handset_clear_fault(_b("clear_fault", "device", device)))

    def get_dword(self, root: Root, key: str, name: str) -> int:
        value = ctypes.c_uint32()
        check("handset_get_dword", _native.handset().handset_get_dword(
            root_index(root, "get_dword"), _b("get_dword", "key", key), _b("get_dword", "name", name),
            ctypes.byref(value)))
        return value.value

    def set_dword(self, root: Root, key: str, name: str, value: int) -> None:
        index = root_index(root, "set_dword")
        path, value_name = _b("set_dword", "key", key), _b("set_dword", "name", name)
        check("handset_set_dword", _native.handset().handset_set_dword(index, path, value_name,
                                                                         _dword("set_dword", "value", value)))

    def get_string(self, root: Root, key: str, name: str) -> str:
        lib = _native.handset()
        index = root_index(root, "get_string")
        path, value_name = _b("get_string", "key", key), _b("get_string", "name", name)
        needed = ctypes.c_size_t()
        size = 256
        while True:
            buf = ctypes.create_string_buffer(size)
            code = lib.handset_get_string(index, path, value_name, buf, size, ctypes.byref(needed))
            # The text grew past the size asked for: ask again with its size.
            if code == Code.HANDSET_ERR_INSUFFICIENT_BUFFER and needed.value > size:
                size = needed.value
                continue
            check("handset_get_string", code)
            return buf.value.decode("utf-8")

    def set_string(self, root: Root, key: str, name: str, value: str) -> None:
        index = root_index(root, "set_string")
        path, value_name = _b("set_string", "key", key), _b("set_string", "name", name)
        check("handset_set_string", _native.handset().handset_set_string(index, path, value_name,
                                                                           _b("set_string", "value", value)))

    def get_value(self, root: Root, key: str, name: str) -> RegistryValue:
        lib = _native.handset()
        index = root_index(root, "get_value")
        path, value_name = _b("get_value", "key", key), _b("get_value", "name", name)
        kind, needed = ctypes.c_uint32(), ctypes.c_size_t()
        # The size first, then the bytes; again if the value grew between.
        while True:
            code = lib.handset_get_value(index, path, value_name, ctypes.byref(kind), None, 0, ctypes.byref(needed))
            if code != Code.HANDSET_ERR_INSUFFICIENT_BUFFER:
                check("handset_get_value", code)
            buf = ctypes.create_string_buffer(max(needed.value, 1))
            code = lib.handset_get_value(index, path, value_name, ctypes.byref(kind), buf, needed.value,
                                         ctypes.byref(needed))
            if code == Code.HANDSET_ERR_INSUFFICIENT_BUFFER:
                continue
            check("handset_get_value", code)
            return RegistryValue(kind.value, buf.raw[:needed.value])

    def set_value(self, root: Root, key: str, name: str, type: int, value: PyValue) -> None:
        index = root_index(root, "set_value")
        path, value_name = _b("set_value", "key", key), _b("set_value", "name", name)
        made = RegistryValue.of(type, value, "set_value")
        check("handset_set_value", _native.handset().handset_set_value(index, path, value_name, made.type, made.data,
                                                                         len(made.data)))

    def delete_value(self, root: Root, key: str, name: str) -> None:
        index = root_index(root, "delete_value")
        check("handset_delete_value", _native.handset().handset_delete_value(
            index, _b("delete_value", "key", key), _b("delete_value", "name", name)))

    def delete_key(self, root: Root, key: str) -> None:
        index = root_index(root, "delete_key")
        check("handset_delete_key", _native.handset().handset_delete_key(index, _b("delete_key", "key", key)))

    def registry_text(self) -> str:
        text = _native.handset().handset_registry_text()
        if text is None:
            check("handset_registry_text", Code.HANDSET_ERR_NOT_READY)
        registry: bytes = text
        return registry.decode("utf-8")

    def save(self, path: Optional[PathLike] = None) -> None:
        target = profile_path("save", path, "path") if path is not None else self.profile
        if not target:
            raise ValueError("save: no path to save to: the handset runs on the default profile")
        error = ctypes.create_string_buffer(512)
        check("handset_save", _native.handset().handset_save(_b("save", "path", target), error, len(error)))
        if target == self.profile:
            self.created = False

    def unsaved_changes(self) -> int:
        count: int = _native.handset().handset_unsaved_changes()
        return count

    def launch_count(self, app: str) -> int:
        count: int = _native.handset().handset_launch_count(_b("launch_count", "app", app))
        return count

    def log(self) -> Log:
        _debug.hub.install()
        return Log(_debug.hub.open, _debug.hub.close)

    @staticmethod
    def default_profile() -> str:
        """The built-in default profile as export text."""
        text: bytes = _native.handset().handset_default_profile()
        return text.decode("utf-8")

    @staticmethod
    def verifier_counts() -> Dict[str, int]:
        """The platform verifier's open handles and misuses, by kind
        ("open_devices", ...: VerifierCount's names in lower case)."""
        lib = _native.platform()
        return {kind.name.lower(): int(lib.ceplat_count(kind.value)) for kind in VerifierCount}
