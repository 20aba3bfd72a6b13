"""Recordings as test items, registered by the package's pytest plugin:
every file named *.handset in the folders pytest collects from (and in each
folder given with --handset-recordings DIR) is a test that replays it
(handset.replay) and fails with its first divergence as its report."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Iterator, Optional, Tuple, Union

import pytest

from ._replay import ReplayError, ReplayResult, replay


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--handset-recordings", action="append", default=[], metavar="DIR",
                     help="also collect the *.handset recordings in DIR as tests that replay them")


def pytest_configure(config: pytest.Config) -> None:
    for folder in config.getoption("--handset-recordings"):
        if not Path(folder).is_dir():
            raise pytest.UsageError("--handset-recordings %s: no such folder" % folder)
        config.args.append(str(folder))


def pytest_collect_file(file_path: Path, parent: pytest.Collector) -> Optional[pytest.Collector]:
    if file_path.suffix == ".handset":
        recording: RecordingFile = RecordingFile.from_parent(parent, path=file_path)
        return recording
    return None


class RecordingFile(pytest.File):
    def collect(self) -> Iterator[pytest.Item]:
        yield RecordingItem.from_parent(self, name="replay")


class Diverged(Exception):
    def __init__(self, result: ReplayResult) -> None:
        super().__init__(result.report())
        self.result = result


class RecordingItem(pytest.Item):
    def runtest(self) -> None:
        try:
            result = replay(self.path)
        except ReplayError as e:
            raise Diverged(ReplayResult(str(self.path), {"ok": False, "divergences": [
                {"line": None, "kind": "unreadable", "expected": str(e), "seen": None, "after": None}]})) from None
        if not result.ok:
            raise Diverged(result)

    def repr_failure(self, excinfo: pytest.ExceptionInfo[BaseException], style: Any = None) -> Union[str, Any]:
        if isinstance(excinfo.value, Diverged):
            return excinfo.value.result.report()
        return super().repr_failure(excinfo)

    def reportinfo(self) -> Tuple[Union[Path, str], Optional[int], str]:
        return self.path, None, "replay of %s" % self.path.name
