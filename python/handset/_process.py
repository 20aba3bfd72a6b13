"""The process of a spawned handset: its output read to the end so that it
never waits on a full pipe, and its end (SIGTERM, then SIGKILL past ten
seconds)."""

from __future__ import annotations

import queue
import signal
import subprocess
import threading
from typing import IO, Deque, Optional


def _drain(pipe: IO[bytes], first: "Optional[queue.Queue[Optional[str]]]", tail: Deque[str]) -> None:
    """Reads a child's output to its end, so that it never waits on a full
    pipe: the first line goes to `first`, the last lines stay in `tail`."""
    try:
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            if first is not None:
                first.put(line)
                first = None
            else:
                tail.append(line)
    finally:
        if first is not None:
            first.put(None)
        pipe.close()


def _end(process: "subprocess.Popen[bytes]") -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        # The wait blocks until the end (a wait with a timeout looks at the
        # child in ever longer sleeps, some 15 ms past a quick end); the
        # timer kills a child that takes longer than ten seconds.
        killer = threading.Timer(10.0, process.kill)
        killer.daemon = True
        killer.start()
        try:
            process.wait()
        finally:
            killer.cancel()
