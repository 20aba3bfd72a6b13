"""The package's pytest plugin, registered through its pytest11 entry point
(or with -p handset.pytest_plugin): fixtures that give tests handsets.

- `handset` (and `phone`, the same handset under a name that leaves the
  package's name free: `import handset as hs` then reads `hs.ValueType`
  inside a test that takes `phone`): a fresh handset for each test, started
  on the default profile and stopped after it; in this process
  (handset.Handset) unless the test is marked
  @pytest.mark.handset(spawn=True) or pytest runs with --handset-spawn,
  then one spawned in a process of its own (handset.RemoteHandset); on a
  profile with @pytest.mark.handset(profile="path.reg"): a template, found
  relative to the test's file, that each test gets a copy of in its own
  tmp_path, so that the file and its folder stay as they were (a missing
  one fails the test).
- `make_handset(profile=None, spawn=None)`: a factory for tests that need
  several handsets, or decide in the test how to make one; every handset it
  made is stopped after the test (only one of them may run in this process
  at a time; spawn the others).
- `module_handset`, `session_handset`: one handset for every test of a
  module, or of the whole run, on the default profile, spawned as
  --handset-spawn says: for many tests that only read, where a fresh
  handset per test costs more than it tells. What one test changes, the
  next sees.

A fresh spawned handset on the default profile is started ahead, while the
test before it runs (one at a time for each pytest process): a new process
nobody has called, made exactly as Handset.spawn() makes one then (one made
under other conditions, such as another environment, is ended unused).

At the end of a fresh handset, a monitoring period the test left running is
ended as an application ends it (EndEvent, then the wait that sees the
stop), and the handset is stopped, which ends every wait and closes every
server object it made; a handset of this process that leaves a handle open
fails the test, naming the kind of handle and the counts.

When a test fails, its report gets, for each handset it used: the debug
lines written during the test (the last --handset-log-tail of them), the
registry's changes since the test began by key, the devices taken away and
the faults set, and where the test's copy of its profile is. The report's
header names the package's version and the libraries and command in use.
"""

from __future__ import annotations

import difflib
import os
import shutil
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple

import pytest

from ._debug import Log
from ._handset import Handset, HandsetBase, MakeHandset, PathLike
from ._native import build_info, escape_controls
from ._spares import SpawnAhead

# Recordings (*.handset) collected as tests that replay them.
pytest_plugins = ["handset.pytest_recordings"]

_MARKER_KEYS = {"spawn", "profile"}
_DEFAULT_LOG_TAIL = 200


class _Session:
    """What a failing test's report tells of one handset it used."""

    def __init__(self, phone: HandsetBase, label: str, log_tail: int) -> None:
        self.phone = phone
        self.label = label
        self.log_tail = log_tail
        self.before = phone.registry_text()
        self.log: Optional[Log] = None
        self.after: Optional[str] = None  # the registry when the test ended
        self.devices: Optional[List[Dict[str, Any]]] = None  # the devices when the test ended
        self.profile: Optional[str] = None  # the test's copy of its profile

    def finish(self) -> None:
        """Takes what the report tells while the handset still runs."""
        try:
            self.after = self.phone.registry_text()
            self.devices = list(self.phone.state().get("devices", []))
        except Exception:  # the handset the test broke: read again at the report
            pass

    def lines(self) -> str:
        if self.log is not None and self.after is None:
            try:
                self.log.sync()  # still open: what a remote stream has yet to bring
            except Exception:
                pass
        if self.log is None or not self.log:
            return "(no debug lines)"
        lines = list(self.log)
        out = []
        if self.log_tail and len(lines) > self.log_tail:
            out.append("(%d earlier lines left out: --handset-log-tail %d shows the last %d; 0 shows all)" % (
                len(lines) - self.log_tail, self.log_tail, self.log_tail))
            lines = lines[-self.log_tail:]
        for line in lines:
            who = " ".join(part for part in (line.thread, line.server or "") if part)
            out.append("[%s] %s" % (who, escape_controls(line.text)))
        if self.log.dropped:
            out.append("(%d lines were dropped by the handset's stream)" % self.log.dropped)
        return "\n".join(out)

    def changes(self) -> str:
        after = self.after
        if after is None:
            try:
                after = self.phone.registry_text()
            except Exception as e:  # the handset the test broke
                return "(the registry cannot be read now: %s)" % e
        return registry_changes(self.before, after) or "(no changes)"

    def device_report(self) -> str:
        devices = self.devices
        if devices is None:
            try:
                devices = list(self.phone.state().get("devices", []))
            except Exception as e:
                return "(the devices cannot be read now: %s)" % e
        out = []
        for device in devices:
            notes = [] if device.get("present", True) else ["taken away (remove)"]
            fault = device.get("fault")
            if fault:
                code = int(fault.get("code", 0))
                notes.append("fault: %s, %s, delay %d ms" % (
                    "last error %d" % fault["error"] if fault.get("error") else "not failing",
                    "control code 0x%08X" % code if code else "every request", int(fault.get("delayMs", 0))))
            if notes:
                out.append("%s %s" % (device.get("name"), "; ".join(notes)))
        return "\n".join(out) or "(every device present, no fault)"


def registry_changes(before: str, after: str) -> str:
    """The changed lines of two export texts, each under the [key] it
    belongs to, so that every changed value is named with its key."""
    old, new = before.splitlines(), after.splitlines()

    def key_of(lines: List[str], index: int) -> str:
        for i in range(index, -1, -1):
            if lines[i].startswith("["):
                return lines[i]
        return "(before the first key)"

    out: List[str] = []
    shown_key = None
    matcher = difflib.SequenceMatcher(None, old, new, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "equal":
            continue
        changed = [("-", old, i) for i in range(i1, i2)] + [("+", new, j) for j in range(j1, j2)]
        for sign, lines, i in changed:
            line = lines[i]
            if not line.strip():
                continue
            if line.startswith("["):
                out.append(sign + line)
                shown_key = (sign, line)
                continue
            key = key_of(lines, i)
            if shown_key is None or shown_key[1] != key:
                out.append(" " + key)
                shown_key = (" ", key)
            out.append(sign + line)
    return "\n".join(out)


_SESSIONS = pytest.StashKey[List[_Session]]()
# The spawned handsets of this run, each started while the test before its
# own ran.
_SPARES = pytest.StashKey[SpawnAhead]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("handset")
    group.addoption("--handset-spawn", action="store_true", default=False,
                    help="give each test's handset fixtures a handset spawned in a process of its own")
    group.addoption("--handset-log-tail", type=int, default=_DEFAULT_LOG_TAIL, metavar="N",
                    help="a failing test's report shows the last N debug lines of each handset (default %d; 0: "
                    "all)" % _DEFAULT_LOG_TAIL)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "handset(spawn=False, profile=None): how the `handset` fixture makes this test's handset: "
        "spawned in a process of its own, and on which profile")
    tail = config.getoption("handset_log_tail")
    if tail is not None and tail < 0:
        raise pytest.UsageError("--handset-log-tail takes a number of lines from 0 (0: all), not %d" % tail)
    config.stash[_SPARES] = SpawnAhead()


def pytest_unconfigure(config: pytest.Config) -> None:
    if _SPARES in config.stash:
        config.stash[_SPARES].close()


def pytest_report_header(config: pytest.Config) -> List[str]:
    info = build_info()
    lines = ["handset %s: libraries %s (%s, %s build)" % (
        info["version"], info["lib_dir"] or "not found", info["found"] or "-", info["build_type"] or "unknown"),
        "handset command: %s" % (info["command"] or "not found")]
    return lines + ["handset: %s" % problem for problem in info["problems"]]


def _profile_copy(request: pytest.FixtureRequest, template: object, where: str) -> str:
    """The test's own copy of a profile template, in its tmp_path: the
    template is found relative to the test's file."""
    if not isinstance(template, (str, os.PathLike)):
        raise TypeError("%s: profile takes a path, not %s %r" % (where, type(template).__name__, template))
    source = os.path.join(os.path.dirname(str(request.node.path)), os.fspath(template))
    if not os.path.isfile(source):
        pytest.fail("%s: no such profile %s (a profile is found relative to the test's file)" % (where, source),
                    pytrace=False)
    folder = request.getfixturevalue("tmp_path")
    copy = os.path.join(str(folder), os.path.basename(source))
    if os.path.exists(copy):
        raise ValueError("%s: the test has a copy of %s already (each profile once per test)" % (
            where, os.path.basename(source)))
    shutil.copyfile(source, copy)
    return copy


# blocked_waits is left out: a wait is no handle.
_HANDLE_KINDS = ("open_devices", "open_events", "open_critical_sections", "double_closes", "closed_handle_uses",
                 "invalid_handle_uses", "critical_section_misuses")


def _end_monitoring(phone: HandsetBase, before: Dict[str, int]) -> None:
    """Ends a monitoring period the test left running, as an application
    does: EndEvent, which a waiting monitor sees, closing the server's
    events; with none waiting, the wait that sees the stop (at once: the
    stop is signalled, or there is none)."""
    with phone.quillonlink() as ql:
        ql.EndEvent()
        deadline = time.monotonic() + 2.0
        while Handset.verifier_counts()["blocked_waits"] and time.monotonic() < deadline:
            time.sleep(0.005)
        if _left_open(before, Handset.verifier_counts()):
            ql.WaitEvent_QWERTY()


def _left_open(before: Dict[str, int], after: Dict[str, int]) -> List[str]:
    return ["%s %d -> %d" % (kind, before[kind], after[kind]) for kind in _HANDLE_KINDS
            if after.get(kind, 0) > before.get(kind, 0)]


# The fixture whose handset runs in this process, if one does: the platform
# holds one handset per process.
_in_process: List[str] = []


def _spawn_option(request: pytest.FixtureRequest) -> bool:
    return bool(request.config.getoption("handset_spawn"))


def _spares(request: pytest.FixtureRequest) -> Optional[SpawnAhead]:
    return request.config.stash[_SPARES] if _SPARES in request.config.stash else None


def _log_tail(request: pytest.FixtureRequest) -> int:
    tail: int = request.config.getoption("handset_log_tail")
    return tail


class _Fresh:
    """A handset for one fixture: started, watched, then ended and checked."""

    def __init__(self, label: str, spawn: bool, profile: Optional[str], spares: Optional[SpawnAhead] = None) -> None:
        self.label = label
        self.spawn = spawn
        self.profile = profile
        if not spawn and _in_process:
            pytest.fail("%s: the handset of this process is %s's (one handset per process): spawn this one "
                        "(spawn=True, @pytest.mark.handset(spawn=True) or --handset-spawn)" % (label, _in_process[0]),
                        pytrace=False)
        self.before = Handset.verifier_counts() if not spawn else {}
        if spawn:
            self.phone: HandsetBase = (spares.take() if spares is not None and profile is None
                                       else Handset.spawn(profile))
            return
        self.phone = Handset(profile).start()
        _in_process.append(label)

    def _release(self) -> None:
        if not self.spawn and self.label in _in_process:
            _in_process.remove(self.label)

    def end(self) -> None:
        try:
            if not self.spawn and _left_open(self.before, Handset.verifier_counts()):
                _end_monitoring(self.phone, self.before)
        finally:
            try:
                self.phone.stop()
            finally:
                self._release()
        if not self.spawn:
            left = _left_open(self.before, Handset.verifier_counts())
            if left:
                pytest.fail("%s: the test left handles open or misused them: %s" % (self.label, ", ".join(left)),
                            pytrace=False)


def _watch(request: pytest.FixtureRequest, phone: HandsetBase, label: str,
           profile: Optional[str] = None) -> Tuple[_Session, Log]:
    """Opens what a failing test's report tells of `phone`."""
    session = _Session(phone, label, _log_tail(request))
    session.profile = profile
    sessions = request.node.stash.setdefault(_SESSIONS, [])
    sessions.append(session)
    log = phone.log()
    session.log = log.__enter__()
    return session, log


def _unwatch(session: _Session, log: Log) -> None:
    try:
        log.__exit__(None, None, None)
    finally:
        session.finish()


@pytest.fixture
def handset(request: pytest.FixtureRequest) -> Iterator[HandsetBase]:
    """A fresh handset for the test, started and stopped around it: in this
    process, or spawned (@pytest.mark.handset(spawn=True), --handset-spawn);
    on the default profile or a copy of @pytest.mark.handset(profile=...)."""
    marker = request.node.get_closest_marker("handset")
    options = dict(marker.kwargs) if marker is not None else {}
    unknown = set(options) - _MARKER_KEYS
    if unknown or (marker is not None and marker.args):
        raise pytest.UsageError("@pytest.mark.handset takes spawn= and profile= only, not %s" % (
            ", ".join(sorted(unknown)) or repr(marker.args if marker is not None else ())))
    spawn = options.get("spawn", _spawn_option(request))
    if not isinstance(spawn, bool):
        raise pytest.UsageError("@pytest.mark.handset(spawn=...) takes True or False, not %r" % (spawn,))
    template = options.get("profile")
    try:
        profile = _profile_copy(request, template, "@pytest.mark.handset") if template is not None else None
    except TypeError as e:
        raise pytest.UsageError(str(e)) from None
    fresh = _Fresh("handset", spawn, profile, _spares(request))
    try:
        session, log = _watch(request, fresh.phone, "handset", profile)
        try:
            yield fresh.phone
        finally:
            _unwatch(session, log)
    finally:
        fresh.end()


@pytest.fixture
def phone(handset: HandsetBase) -> HandsetBase:
    """The `handset` fixture under another name, which leaves the package's
    name to `import handset` (or `import handset as hs`) in the test."""
    return handset


@pytest.fixture
def make_handset(request: pytest.FixtureRequest) -> Iterator[MakeHandset]:
    """make_handset(profile=None, spawn=None): a handset started for the
    test, on a copy of the profile template (found beside the test's file),
    in this process or spawned (None: as --handset-spawn says); each is
    stopped after the test, the last made first."""
    made: List[Tuple[_Fresh, _Session, Log]] = []

    def make(profile: Optional[PathLike] = None, spawn: Optional[bool] = None) -> HandsetBase:
        if spawn is not None and not isinstance(spawn, bool):
            raise TypeError("make_handset: spawn must be True, False or None, not %s %r" % (
                type(spawn).__name__, spawn))
        copy = _profile_copy(request, profile, "make_handset") if profile is not None else None
        label = "make_handset #%d" % (len(made) + 1)
        fresh = _Fresh(label, _spawn_option(request) if spawn is None else spawn, copy, _spares(request))
        try:
            session, log = _watch(request, fresh.phone, label, copy)
        except BaseException:
            fresh.end()
            raise
        made.append((fresh, session, log))
        return fresh.phone

    try:
        yield make
    finally:
        failures: List[BaseException] = []
        for fresh, session, log in reversed(made):
            try:
                try:
                    _unwatch(session, log)
                finally:
                    fresh.end()
            except BaseException as e:  # every handset ends, whatever the first said
                failures.append(e)
        if failures:
            raise failures[0]


def _scoped(request: pytest.FixtureRequest, label: str) -> Iterator[HandsetBase]:
    fresh = _Fresh(label, _spawn_option(request), None)
    try:
        yield fresh.phone
    finally:
        fresh.end()


@pytest.fixture(scope="module")
def module_handset(request: pytest.FixtureRequest) -> Iterator[HandsetBase]:
    """One handset for every test of the module that asks for it, on the
    default profile (spawned with --handset-spawn): what a test changes, the
    next sees."""
    yield from _scoped(request, "module_handset")


@pytest.fixture(scope="session")
def session_handset(request: pytest.FixtureRequest) -> Iterator[HandsetBase]:
    """One handset for the whole run (for each xdist worker), on the default
    profile (spawned with --handset-spawn): what a test changes, the next
    sees."""
    yield from _scoped(request, "session_handset")


@pytest.fixture(autouse=True)
def _handset_scoped_report(request: pytest.FixtureRequest) -> Iterator[None]:
    # A test of a scoped handset gets its own report of it: the lines and
    # changes of that test.
    watched = []
    for name in ("module_handset", "session_handset"):
        if name in request.fixturenames:
            phone: HandsetBase = request.getfixturevalue(name)
            watched.append(_watch(request, phone, name))
    try:
        yield
    finally:
        for session, log in watched:
            _unwatch(session, log)


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()  # type: ignore[attr-defined]
    sessions = item.stash.get(_SESSIONS, None)
    if not sessions or not report.failed:
        return
    for session in sessions:
        title = "handset" if session.label == "handset" else "handset (%s)" % session.label
        report.sections.append(("%s debug lines (%s)" % (title, report.when), session.lines()))
        report.sections.append(("%s registry changes (%s)" % (title, report.when), session.changes()))
        report.sections.append(("%s devices (%s)" % (title, report.when), session.device_report()))
        if session.profile is not None:
            report.sections.append(("%s profile (%s)" % (title, report.when), "the test's copy: %s" % session.profile))
