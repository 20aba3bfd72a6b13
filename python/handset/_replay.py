"""A recording replayed as a regression, by the handset command's `replay`
verb: handset.replay(path) answers a ReplayResult with `ok`, the first
`divergence` (None when everything matched) and the whole `comparison` as
the command's --json gives it. A recording that does not read raises
ReplayError naming its FILE:LINE; nothing is run."""

from __future__ import annotations

import json
import os
import subprocess
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

from . import _native

PathLike = Union[str, "os.PathLike[str]"]


class ReplayError(ValueError):
    """The recording could not be replayed at all: it does not read (the
    message names FILE:LINE), or the command could not run it."""


class ReplayResult:
    """What a replay found: `ok`, `divergence` (the first, a dict with
    "line", "kind", "expected", "seen" and "after", the change it followed)
    and `comparison` (the whole document)."""

    def __init__(self, path: str, comparison: Dict[str, Any]) -> None:
        self.path = path
        self.comparison = comparison
        self.ok = bool(comparison.get("ok"))
        divergences: List[Dict[str, Any]] = list(comparison.get("divergences", []))
        self.divergences = divergences
        self.divergence: Optional[Dict[str, Any]] = divergences[0] if divergences else None

    def report(self) -> str:
        """The first divergence in words, as the command prints it."""
        if self.divergence is None:
            return "%s: every observation matched" % self.path
        d = self.divergence
        where = "%s:%s" % (self.path, d["line"]) if d.get("line") is not None else self.path
        after = d.get("after")
        context = ("after the change at line %s: %s" % (after["line"], after["event"])) if after else "before any change"
        return "%s: divergence (%s, %s)\n  expected: %s\n  seen:     %s" % (
            where, d.get("kind"), context, d.get("expected") or "(nothing)", d.get("seen") or "(nothing)")

    def __bool__(self) -> bool:
        return self.ok

    def __repr__(self) -> str:
        return "ReplayResult(%r, ok=%r)" % (self.path, self.ok)


def replay(path: PathLike, ignore: Iterable[str] = (), real_time: bool = False, timeout_ms: Optional[int] = None,
           application: Sequence[str] = (), command: Optional[str] = None) -> ReplayResult:
    """Replays the recording at `path` on a fresh handset (`handset replay
    --json`), or against the application whose command line `application`
    is; `ignore` holds regular expressions of lines left out on both sides.
    `command` is the handset command (found as Handset.spawn finds it)."""
    file = os.fspath(path)
    argv = [command or _native.command(), "replay", "--json"]
    for pattern in ignore:
        argv += ["--ignore", pattern]
    if real_time:
        argv.append("--real-time")
    if timeout_ms is not None:
        argv += ["--timeout", str(int(timeout_ms))]
    argv.append(file)
    if application:
        argv += ["--"] + [str(a) for a in application]
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode not in (0, 1):
        raise ReplayError(done.stderr.decode("utf-8", "replace").strip().removeprefix("handset: "))
    try:
        comparison = json.loads(done.stdout.decode("utf-8"))
    except ValueError:
        raise ReplayError("the replay of %s gave no comparison: %s" % (
            file, done.stderr.decode("utf-8", "replace").strip())) from None
    return ReplayResult(file, comparison)
