"""Debug lines: the one sink of this process, and the log a script opens to
collect them (in process, or from a handset's control endpoint).

The platform has one debug sink per process. The package installs its own
the first time a handset starts or a server object is made, and keeps it
until the interpreter exits: a line written while a log is open goes to
every open log; any other line goes to standard error with its control
characters escaped as the handset command escapes them. A line written by a
server call also goes to that call's result (CallResult.debug).
"""

from __future__ import annotations

import atexit
import codecs
import sys
import threading
import time
from types import TracebackType
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Type, Union

from . import _calls, _native


class LogLine(NamedTuple):
    """One debug line: its text (without its line end), the thread that wrote
    it (name and ident; a remote handset's threads are named by their id)
    and the server whose call wrote it ("QuillonLink", "Hivegate"; None
    outside calls)."""

    text: str
    thread: str
    thread_id: int
    server: Optional[str]


Match = Union[str, Callable[[LogLine], bool]]


class Log(List[LogLine]):
    """The debug lines written while it is open, from every thread; a list of
    LogLine. A context manager: Handset.log()."""

    def __init__(self, opened: Callable[["Log"], None], closed: Callable[["Log"], None],
                 synced: Optional[Callable[["Log"], None]] = None) -> None:
        super().__init__()
        self._opened = opened
        self._closed = closed
        self._synced = synced
        self._changed = threading.Condition()
        self._waiting = 0
        self.dropped = 0  # lines a remote handset's stream lost; 0 in process

    def __enter__(self) -> "Log":
        self._opened(self)
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        self._closed(self)

    def _add(self, line: LogLine) -> None:
        self.append(line)
        if self._waiting:
            with self._changed:
                self._changed.notify_all()

    def sync(self) -> None:
        """Waits until every line written before the call is in the log: a
        remote handset's lines come over a stream that may lag behind; in
        this process they are there at once."""
        if self._synced is not None:
            self._synced(self)

    def texts(self) -> List[str]:
        return [line.text for line in self]

    def wait_for(self, match: Match, timeout: float = 10.0) -> LogLine:
        """The first line (come already or coming within `timeout` seconds)
        that holds `match`, or for which `match(line)` is true; TimeoutError
        otherwise."""
        timeout = _calls.seconds("wait_for", "timeout", timeout)
        if isinstance(match, str):
            needle = match
            test: Callable[[LogLine], bool] = lambda line: needle in line.text
        elif callable(match):
            test = match
        else:
            raise TypeError("wait_for: match must be a str or a function of a LogLine, not %s %r" % (
                type(match).__name__, match))
        deadline = time.monotonic() + timeout
        seen = 0
        with self._changed:
            self._waiting += 1
            try:
                while True:
                    for line in self[seen:]:
                        if test(line):
                            return line
                    seen = len(self)
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError("no debug line matched %r within %g s" % (match, timeout))
                    self._changed.wait(left)
            finally:
                self._waiting -= 1


_new_line = tuple.__new__
_decode = codecs.utf_16_le_decode  # bytes.decode would look the codec up by name each line
_calling = _calls.calling
_current_thread = threading.current_thread


class _Hub:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.logs: Tuple[Log, ...] = ()  # replaced whole, so that the sink reads it without the lock
        self._installed = False
        self._sink = _native.DEBUG_SINK(self._receive)
        # Woken by every line, for waits on what lines come with (a key
        # registration, a launch): they test the truth each time.
        self.changed = threading.Condition()
        self.waiters = 0
        self.generation = 0

    def install(self) -> None:
        if self._installed:
            return
        with self._lock:
            if not self._installed:
                _native.platform().ceplat_set_debug_sink(self._sink, None)
                atexit.register(self._uninstall)
                self._installed = True

    def _uninstall(self) -> None:
        # Before the interpreter goes: a line written after would call into it.
        with self._lock:
            if self._installed:
                _native.platform().ceplat_set_debug_sink(_native.DEBUG_SINK(0), None)  # null: the default sink
                self._installed = False

    def open(self, log: Log) -> None:
        with self._lock:
            self.logs = self.logs + (log,)

    def close(self, log: Log) -> None:
        with self._lock:
            self.logs = tuple(open_log for open_log in self.logs if open_log is not log)

    def _receive(self, _user: Optional[int], units: Any, length: int) -> None:
        # Trace lines end with CR LF of their own; a collected line has none.
        line = _decode(units[:length * 2], "replace")[0].rstrip("\r\n")
        call = _calling.call
        server = None
        if call is not None:
            server = call[0]
            call[1].append(line)
        logs = self.logs
        if logs:
            thread = _current_thread()
            entry = _new_line(LogLine, (line, thread.name, thread.ident, server))
            for log in logs:
                log._add(entry)
        else:
            try:
                sys.stderr.write(_native.escape_controls(line) + "\n")
            except Exception:
                pass
        if self.waiters:
            with self.changed:
                self.generation += 1
                self.changed.notify_all()

    def wait(self, done: Callable[[], bool], timeout: float, what: str) -> None:
        """Until `done()`, testing it at each debug line and, for changes no
        line follows, every 50 ms; TimeoutError after `timeout` seconds.
        `done` runs outside the lock the sink takes: it may call into the
        handset, whose own locks a writing thread may hold."""
        with self.changed:
            self.waiters += 1
        try:
            wait_for_change(self.changed, lambda: self.generation, done, timeout, what)
        finally:
            with self.changed:
                self.waiters -= 1


hub = _Hub()


def wait_for_change(changed: threading.Condition, generation: Callable[[], int], done: Callable[[], bool],
                    timeout: float, what: str) -> None:
    """Until `done()`, testing it whenever `generation()` moves (under
    `changed`, which is notified when it does) and every 50 ms besides;
    TimeoutError after `timeout` seconds. `done` runs outside the lock."""
    deadline = time.monotonic() + timeout
    while True:
        with changed:
            seen = generation()
        if done():
            return
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("%s did not come within %g s" % (what, timeout))
        with changed:
            if generation() == seen:
                changed.wait(min(left, 0.05))
