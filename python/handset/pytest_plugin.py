"""The package's pytest plugin, registered through its pytest11 entry point
(or with -p handset.pytest_plugin): the `handset` fixture.

Each test that asks for `handset` gets a fresh handset, started on the
default profile and stopped after the test:

- in this process (handset.Handset) unless the test is marked
  @pytest.mark.handset(spawn=True) or pytest runs with --handset-spawn; then
  one spawned in a process of its own (handset.RemoteHandset);
- on a profile with @pytest.mark.handset(profile="path.reg"): a template,
  found relative to the test's file, that each test gets a copy of in its
  own tmp_path, so that the file and its folder stay as they were (a
  missing one fails the test).

At the end a monitoring period the test left running is ended as an
application ends it (EndEvent, then the wait that sees the stop), and the
handset is stopped, which ends every wait and closes every server object it
made; a handset of this process that leaves a handle open fails the test,
naming the kind of handle and the counts.

When a test fails, its report gets the debug lines the handset wrote during
the test, the changes to its registry since the test began (a diff of the
registry's export text), and where the test's copy of its profile is.
"""

from __future__ import annotations

import difflib
import os
import shutil
import time
from typing import Dict, Iterator, List, Optional

import pytest

from ._debug import Log
from ._handset import Handset, HandsetBase

# Recordings (*.handset) collected as tests that replay them.
pytest_plugins = ["handset.pytest_recordings"]

_MARKER_KEYS = {"spawn", "profile"}


class _Session:
    """What a failing test's report tells of its handset."""

    def __init__(self, phone: HandsetBase) -> None:
        self.phone = phone
        self.before = phone.registry_text()
        self.log: Optional[Log] = None
        self.after: Optional[str] = None  # the registry when the handset stopped
        self.profile: Optional[str] = None  # the test's copy of its profile

    def lines(self) -> str:
        if self.log is None or not self.log:
            return "(no debug lines)"
        from ._native import escape_controls

        out = []
        for line in list(self.log):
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
        diff = list(difflib.unified_diff(self.before.splitlines(), after.splitlines(), "registry before the test",
                                         "registry after it", n=1, lineterm=""))
        return "\n".join(diff) if diff else "(no changes)"


_SESSION = pytest.StashKey[_Session]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("handset")
    group.addoption("--handset-spawn", action="store_true", default=False,
                    help="give each test's `handset` fixture a handset spawned in a process of its own")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "handset(spawn=False, profile=None): how the `handset` fixture makes this test's handset: "
        "spawned in a process of its own, and on which profile")


def _profile_copy(request: pytest.FixtureRequest, template: object) -> str:
    """The test's own copy of a marker's profile, in its tmp_path: the
    template is found relative to the test's file."""
    if not isinstance(template, (str, os.PathLike)):
        raise pytest.UsageError("@pytest.mark.handset(profile=...) takes a path, not %r" % (template,))
    source = os.path.join(os.path.dirname(str(request.node.path)), os.fspath(template))
    if not os.path.isfile(source):
        pytest.fail("@pytest.mark.handset(profile=%r): no such profile %s (a profile is found relative to the "
                    "test's file)" % (os.fspath(template), source), pytrace=False)
    folder = request.getfixturevalue("tmp_path")
    copy = os.path.join(str(folder), os.path.basename(source))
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
    spawn = bool(options.get("spawn", request.config.getoption("handset_spawn")))
    template = options.get("profile")
    profile = _profile_copy(request, template) if template is not None else None
    before = Handset.verifier_counts() if not spawn else {}
    phone: HandsetBase = Handset.spawn(profile) if spawn else Handset(profile)
    with phone:
        session = _Session(phone)
        session.profile = profile
        request.node.stash[_SESSION] = session
        with phone.log() as log:
            session.log = log
            yield phone
        try:
            session.after = phone.registry_text()
        except Exception:
            session.after = None
        if not spawn and _left_open(before, Handset.verifier_counts()):
            _end_monitoring(phone, before)
    if not spawn:
        left = _left_open(before, Handset.verifier_counts())
        if left:
            pytest.fail("the test left handles open or misused them: %s" % ", ".join(left), pytrace=False)


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()  # type: ignore[attr-defined]
    session = item.stash.get(_SESSION, None)
    if session is None or not report.failed:
        return
    sections: List[str] = [session.lines(), session.changes()]
    report.sections.append(("handset debug lines (%s)" % report.when, sections[0]))
    report.sections.append(("handset registry changes (%s)" % report.when, sections[1]))
    if session.profile is not None:
        report.sections.append(("handset profile (%s)" % report.when, "the test's copy: %s" % session.profile))
