"""The package's pytest plugin, registered through its pytest11 entry point
(or with -p handset.pytest_plugin): the `handset` fixture.

Each test that asks for `handset` gets a fresh handset, started on the
default profile and stopped after the test:

- in this process (handset.Handset) unless the test is marked
  @pytest.mark.handset(spawn=True) or pytest runs with --handset-spawn; then
  one spawned in a process of its own (handset.RemoteHandset);
- on a profile with @pytest.mark.handset(profile="path.reg").

When a test fails, its report gets the debug lines the handset wrote during
the test and the changes to its registry since the test began (a diff of
the registry's export text).
"""

from __future__ import annotations

import difflib
from typing import Iterator, List, Optional

import pytest

from ._debug import Log
from ._handset import Handset, HandsetBase

_MARKER_KEYS = {"spawn", "profile"}


class _Session:
    """What a failing test's report tells of its handset."""

    def __init__(self, phone: HandsetBase) -> None:
        self.phone = phone
        self.before = phone.registry_text()
        self.log: Optional[Log] = None
        self.after: Optional[str] = None  # the registry when the handset stopped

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


@pytest.fixture
def handset(request: pytest.FixtureRequest) -> Iterator[HandsetBase]:
    """A fresh handset for the test, started and stopped around it: in this
    process, or spawned (@pytest.mark.handset(spawn=True), --handset-spawn);
    on the default profile or @pytest.mark.handset(profile=...)."""
    marker = request.node.get_closest_marker("handset")
    options = dict(marker.kwargs) if marker is not None else {}
    unknown = set(options) - _MARKER_KEYS
    if unknown or (marker is not None and marker.args):
        raise pytest.UsageError("@pytest.mark.handset takes spawn= and profile= only, not %s" % (
            ", ".join(sorted(unknown)) or repr(marker.args if marker is not None else ())))
    spawn = bool(options.get("spawn", request.config.getoption("handset_spawn")))
    profile = options.get("profile")
    phone: HandsetBase = Handset.spawn(profile) if spawn else Handset(profile)
    with phone:
        session = _Session(phone)
        request.node.stash[_SESSION] = session
        with phone.log() as log:
            session.log = log
            yield phone
        try:
            session.after = phone.registry_text()
        except Exception:
            session.after = None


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
