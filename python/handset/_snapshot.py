"""Snapshots and recordings of a handset, as the handset writes and reads
them (the README's "Snapshots" and "Recordings"): a Snapshot is the whole
state as one text; a Recording is what a `with phone.record(path):` block
made."""

from __future__ import annotations

import ctypes
import os
from typing import Optional, Union

from . import _native
from ._codes import Code
from ._errors import HandsetError

PathLike = Union[str, "os.PathLike[str]"]


class Snapshot:
    """A handset's whole state: the keyboard, a slide no wait has seen yet,
    the devices taken away, the faults and the registry, as the handset's
    own versioned text. `str()` is the text; `save(path)` writes it and
    `Snapshot.load(path)` reads one (`handset ctl snapshot save` writes the
    same files). Give one to `phone.restore(snapshot)`."""

    def __init__(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError("Snapshot: the text must be a str, not %s" % type(text).__name__)
        self.text = text
        self.source = "snapshot"

    @classmethod
    def load(cls, path: PathLike) -> "Snapshot":
        with open(os.fspath(path), encoding="utf-8", newline="") as f:
            snapshot = cls(f.read())
        snapshot.source = os.fspath(path)
        return snapshot

    def save(self, path: PathLike) -> None:
        with open(os.fspath(path), "w", encoding="utf-8", newline="") as f:
            f.write(self.text)

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return "Snapshot(%d lines)" % self.text.count("\n")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Snapshot) and other.text == self.text

    def __hash__(self) -> int:
        return hash(self.text)


class Recording:
    """What `phone.record(path)` records to: the file, and once the block
    has ended the number of events it holds."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.events: Optional[int] = None

    def __repr__(self) -> str:
        return "Recording(%r, events=%r)" % (self.path, self.events)


def _lib() -> ctypes.CDLL:
    lib = _native.handset()
    u32, sz, cp, vp = ctypes.c_uint32, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p
    for name, restype, argtypes in (
            ("handset_snapshot_text", cp, []),
            ("handset_load_snapshot", u32, [cp, cp, vp, sz]),
            ("handset_record_start", u32, [cp, cp, vp, sz]),
            ("handset_record_stop", u32, [ctypes.POINTER(ctypes.c_uint64), vp, sz])):
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def _fail(function: str, code: int, text: str) -> HandsetError:
    name: bytes = _native.handset().handset_error_name(code)
    return HandsetError(function, code, name.decode(), text)


def snapshot_text() -> str:
    text = _lib().handset_snapshot_text()
    if text is None:
        raise _fail("handset_snapshot_text", Code.HANDSET_ERR_NOT_READY,
                    _native.handset().handset_last_error_text().decode("utf-8"))
    snapshot: bytes = text
    return snapshot.decode("utf-8")


def load_snapshot(snapshot: Snapshot) -> None:
    error = ctypes.create_string_buffer(2048)
    code = _lib().handset_load_snapshot(snapshot.text.encode("utf-8"), snapshot.source.encode("utf-8"), error,
                                        len(error))
    if code != 0:
        raise _fail("handset_load_snapshot", code, error.value.decode("utf-8", "replace"))


def record_start(path: str) -> None:
    error = ctypes.create_string_buffer(2048)
    code = _lib().handset_record_start(path.encode("utf-8"), None, error, len(error))
    if code != 0:
        raise _fail("handset_record_start", code, error.value.decode("utf-8", "replace"))


def record_stop() -> int:
    error = ctypes.create_string_buffer(2048)
    events = ctypes.c_uint64()
    code = _lib().handset_record_stop(ctypes.byref(events), error, len(error))
    if code != 0:
        raise _fail("handset_record_stop", code, error.value.decode("utf-8", "replace"))
    return int(events.value)
