"""Spawned handsets started ahead: while one test runs, the handset the next
test will take starts in a process of its own, so that taking it costs
nothing. A spare is a process nobody has called yet, spawned exactly as
Handset.spawn() would spawn it at the moment it is taken (the same command
line, environment and folder); one spawned under other conditions is ended
unused and the handset is spawned anew. Only handsets on the default
profile are started ahead: a test's copy of a profile exists only once the
test begins.
"""

from __future__ import annotations

import os
import threading
from typing import Dict, List, Optional, Tuple

from . import _calls
from ._remote import RemoteHandset, spawn_as, spawn_command

_Key = Tuple[Tuple[str, ...], Tuple[Tuple[str, str], ...], str]


def _key(command: Tuple[List[str], Dict[str, str]]) -> _Key:
    args, env = command
    return tuple(args), tuple(sorted(env.items())), os.getcwd()


class _Spare:
    """One handset being spawned on a thread of its own."""

    def __init__(self, key: _Key, command: Tuple[List[str], Dict[str, str]], timeout: float) -> None:
        self.key = key
        self.phone: Optional[RemoteHandset] = None
        self._thread = threading.Thread(target=self._spawn, args=(command, timeout), name="handset spare",
                                        daemon=True)
        self._thread.start()

    def _spawn(self, command: Tuple[List[str], Dict[str, str]], timeout: float) -> None:
        try:
            self.phone = spawn_as(command, None, timeout)
        except Exception:  # the taker spawns its own, which says why
            self.phone = None

    def take(self) -> Optional[RemoteHandset]:
        self._thread.join()
        phone, self.phone = self.phone, None
        return phone


def _discard(phone: Optional[RemoteHandset]) -> None:
    if phone is None:
        return
    try:
        phone.stop()
    except Exception:  # a spare nobody used: what its end says concerns no test
        pass


class SpawnAhead:
    """Hands out handsets spawned on the default profile, each started while
    the one before it was in use; close() ends the one not taken."""

    def __init__(self, timeout: float = 30.0) -> None:
        self._timeout = _calls.seconds("SpawnAhead", "timeout", timeout)
        self._lock = threading.Lock()
        self._spare: Optional[_Spare] = None
        self._closed = False

    def take(self) -> RemoteHandset:
        """A handset as Handset.spawn() makes one, started already; the next
        one starts meanwhile."""
        command = spawn_command(None)
        key = _key(command)
        with self._lock:
            if self._closed:
                raise ValueError("SpawnAhead was closed")
            spare, self._spare = self._spare, None
        phone = spare.take() if spare is not None else None
        # Only a spare made under the same conditions, still up, is the
        # handset this spawn would make.
        if phone is not None and (spare is None or spare.key != key or phone.process is None or
                                  phone.process.poll() is not None):
            _discard(phone)
            phone = None
        if phone is None:
            phone = spawn_as(command, None, self._timeout)
        with self._lock:
            if not self._closed and self._spare is None:
                self._spare = _Spare(key, command, self._timeout)
        return phone

    def close(self) -> None:
        with self._lock:
            self._closed = True
            spare, self._spare = self._spare, None
        if spare is not None:
            _discard(spare.take())
