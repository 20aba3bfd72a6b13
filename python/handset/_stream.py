"""A handset's debug output from its endpoint (GET /api/log), on a thread
of its own: the logs open on it fed between their marks, and waits woken at
each line."""

from __future__ import annotations

import json
import secrets
import socket
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _calls
from ._debug import Log, LogLine
from ._endpoint import _Endpoint
from ._errors import EndpointError


class _Stream:
    """The handset's debug output (GET /api/log) on a thread of its own,
    feeding the logs open on it between their marks, and waking waits."""

    def __init__(self, endpoint: _Endpoint, mark: Callable[[str], None]) -> None:
        self._endpoint = endpoint
        self._mark = mark
        self._prefix = "python log mark %s " % secrets.token_hex(8)
        self._lock = threading.Lock()
        self._logs: List[List[Any]] = []  # [log, start mark, end mark or None, started]
        self._marks: Dict[str, threading.Event] = {}
        self.changed = threading.Condition()
        self.generation = 0
        self._failed: Optional[str] = None
        connection = endpoint.connect(None)
        connection.request("GET", "/api/log", headers=endpoint.headers())
        response = connection.getresponse()
        if response.status != 200:
            message = response.read().decode("utf-8", "replace")
            endpoint._forget(connection)
            raise EndpointError("GET /api/log", response.status, message)
        # Subscribed: every line from here on reaches this stream.
        self._connection = connection
        self._response = response
        self._thread = threading.Thread(target=self._run, name="handset log stream", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        event, data = "message", []  # type: Tuple[str, List[str]]
        try:
            while True:
                raw = self._response.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if line == "":
                    if data:
                        self._event(event, "\n".join(data))
                    event, data = "message", []
                elif line.startswith(":"):
                    continue
                elif line.startswith("event:"):
                    event = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].lstrip(" "))
        except Exception as e:  # the stream closed under the read (stop()), or broke
            self._failed = str(e) or type(e).__name__
        finally:
            self._failed = self._failed or "the endpoint ended the stream"
            with self._lock:
                marks = list(self._marks.values())
            for done in marks:
                done.set()
            self._wake()

    def _wake(self) -> None:
        with self.changed:
            self.generation += 1
            self.changed.notify_all()

    def _event(self, event: str, data: str) -> None:
        try:
            fields = json.loads(data)
        except ValueError:
            return
        with self._lock:
            if event == "dropped":
                for entry in self._logs:
                    if entry[3]:
                        entry[0].dropped += int(fields.get("dropped", 0))
                return
            text = str(fields.get("text", ""))
            if text.startswith(self._prefix):
                for entry in self._logs:
                    if entry[1] == text:
                        entry[3] = True
                self._logs = [entry for entry in self._logs if entry[2] != text]
                done = self._marks.pop(text, None)
                if done is not None:
                    done.set()
                return
            thread = int(fields.get("thread", 0))
            server = _calls.SERVER_NAMES.get(str(fields.get("server", "")))
            line = LogLine(text, str(thread), thread, server)
            for entry in self._logs:
                if entry[3]:
                    entry[0]._add(line)
        self._wake()

    def _place_mark(self, setup: Callable[[str], None], wait: bool = True) -> None:
        mark = self._prefix + secrets.token_hex(8)
        done = threading.Event()
        with self._lock:
            setup(mark)
            if wait:
                self._marks[mark] = done
        self._mark(mark)
        if wait and (not done.wait(30.0) or self._failed):
            raise EndpointError("GET /api/log", 0, "the debug output's stream ended or fell behind: %s" % (
                self._failed or "the log's mark did not come back within 30 s"))

    def open(self, log: Log) -> None:
        # The mark is in the handset's output once its call is answered,
        # before any line written after: the log begins where it comes
        # back, which its end waits for.
        if self._failed:
            raise EndpointError("GET /api/log", 0, "the debug output's stream ended: %s" % self._failed)
        self._place_mark(lambda mark: self._logs.append([log, mark, None, False]), wait=False)

    def close(self, log: Log) -> None:
        closing: List[Any] = []

        def setup(mark: str) -> None:
            for entry in self._logs:
                if entry[0] is log:
                    entry[2] = mark
                    closing.append(entry)

        self._place_mark(setup)
        if closing and not closing[0][3]:
            raise EndpointError("GET /api/log", 0, "the debug output's stream fell behind: the log's first mark "
                                "never came back (%d lines dropped)" % log.dropped)

    def sync(self) -> None:
        # A mark comes back after every line written before it.
        self._place_mark(lambda mark: None)

    def stop(self) -> None:
        # The thread ends at the end of the stream.
        self._endpoint._forget(self._connection)
        sock = self._connection.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
