"""Snapshots and recordings from Python: a snapshot taken through one door
restores through the other to the same handset; a spawned handset's
session recorded with `with phone.record(path):` replays (handset.replay),
an edited one diverges and an unreadable one raises; and the plugin
collects recordings as tests that fail with their divergence, from the
folders pytest collects and from each folder --handset-recordings names."""

import os
import tempfile

import pytest

import handset as hs
from support import CHECKOUT, COMMAND, LIB_DIR, needs_command

KEY = "Software\\Recorded"


def make_state(phone):
    phone.set_dword("HKCU", KEY, "Counter", 7)
    phone.set_value("HKCU", KEY, "List", hs.ValueType.REG_MULTI_SZ, ["a", "b"])
    phone.remove("\\ZVV0:")
    phone.set_fault("\\ZVR0:", error=31)
    phone.slide(True)


@needs_command
def test_a_snapshot_restores_to_the_same_handset_through_either_door(tmp_path):
    with hs.Handset() as phone:
        make_state(phone)
        taken = phone.snapshot()
        registry = phone.registry_text()
    assert str(taken).startswith("handset-snapshot 1\n")
    assert "\nabsent \\ZVV0:\n" in str(taken) and "\nkeyboard out\n" in str(taken)
    path = tmp_path / "phone.snapshot"
    taken.save(path)
    assert hs.Snapshot.load(path) == taken
    with hs.Handset() as fresh:
        fresh.restore(hs.Snapshot.load(path))
        assert fresh.snapshot() == taken
        assert fresh.get_value("HKCU", KEY, "List").value == ["a", "b"]
        assert fresh.registry_text() == registry
    with hs.Handset.spawn() as remote:
        remote.restore(taken)
        assert remote.snapshot() == taken
        assert remote.registry_text() == registry
        assert remote.get_dword("HKCU", KEY, "Counter") == 7


@pytest.mark.parametrize("spawn", [False, pytest.param(True, marks=needs_command)])
def test_a_snapshot_that_does_not_read_is_refused_with_its_line(spawn):
    phone = hs.Handset.spawn() if spawn else hs.Handset()
    with phone:
        before = phone.snapshot()
        with pytest.raises(hs.HandsetError) as refused:
            phone.restore(hs.Snapshot("handset-snapshot 1\nabsent XYZ0:\n"))
        assert refused.value.name == "HANDSET_ERR_INVALID_PARAMETER"
        assert "snapshot:2: no device 'XYZ0:'" in refused.value.text
        assert phone.snapshot() == before


@needs_command
def test_a_recorded_session_replays_and_an_edited_one_diverges(tmp_path):
    path = tmp_path / "session.handset"
    with hs.Handset.spawn() as phone:
        with phone.record(path) as recording:
            phone.set_dword("HKCU", KEY, "Counter", 7)
            with phone.hivegate() as hg:
                assert hg.RegistryGetDword("HKCU", KEY, "Counter").pValue == 7
            phone.remove("\\ZVV0:")
            with phone.hivegate() as hg:
                hg.GetVersionInfo("Radio")
    assert recording.events and recording.events > 4
    text = path.read_text()
    result = hs.replay(path, command=COMMAND)
    assert result.ok, result.report()
    assert result.divergence is None and result.comparison["changes"] >= 3

    edited = tmp_path / "edited.handset"
    edited.write_text(text.replace('"Counter","root":"HKCU"}', '"Counter","root":"HKCU"}', 1).replace(
        '"dword":7', '"dword":8', 1))
    diverged = hs.replay(edited, command=COMMAND)
    assert not diverged.ok
    assert diverged.divergence["kind"] == "answer"
    assert "divergence" in diverged.report()

    broken = tmp_path / "broken.handset"
    broken.write_text(text + "0.1 remove {\"name\":\"XYZ0:\"}\n")
    with pytest.raises(hs.ReplayError) as refused:
        hs.replay(broken, command=COMMAND)
    assert "broken.handset:%d: remove: no device 'XYZ0:'" % (text.count("\n") + 1) in str(refused.value)
    assert path.read_text() == text


@pytest.fixture(scope="module")
def recorded():
    """A spawned handset's recording that replays, and its edit that
    diverges: the texts of good.handset and edited.handset."""
    return _recorded()


def _recorded():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "good.handset")
        with hs.Handset.spawn() as phone, phone.record(path):
            phone.set_dword("HKCU", KEY, "Counter", 7)
            with phone.hivegate() as hg:
                hg.RegistryGetDword("HKCU", KEY, "Counter")
        with open(path) as f:
            text = f.read()
    return {"good.handset": text, "edited.handset": text.replace('"dword":7', '"dword":8', 1)}


def _write(folder, recordings):
    folder.mkdir(exist_ok=True)
    for name, text in recordings.items():
        (folder / name).write_text(text)
    return folder


def _run_plugin(pytester, monkeypatch, *args):
    monkeypatch.setenv("PYTHONPATH", str(CHECKOUT / "python"))
    for name, value in (("HANDSET_LIB_DIR", LIB_DIR), ("HANDSET_COMMAND", COMMAND)):
        if value:
            monkeypatch.setenv(name, value)
    return pytester.runpytest_subprocess("-p", "handset.pytest_plugin", "-p", "no:cacheprovider", "-rA", *args)


@needs_command
def test_the_plugin_collects_recordings_as_tests_failing_with_their_divergence(pytester, monkeypatch, recorded):
    folder = _write(pytester.path / "recordings", recorded)
    result = _run_plugin(pytester, monkeypatch, str(folder))
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    assert "edited.handset" in out and "divergence (answer" in out and "expected:" in out


@needs_command
def test_each_recordings_folder_of_the_option_is_collected_besides_the_tests_and_a_missing_one_is_refused(
        pytester, monkeypatch, recorded, tmp_path):
    # The folders lie outside the one pytest collects from, which holds a
    # plain test and no recording.
    pytester.makepyfile(test_plain="def test_plain():\n    pass\n")
    first = _write(tmp_path / "first", recorded)
    second = _write(tmp_path / "second", {"again.handset": recorded["good.handset"]})
    assert not pytester.path.is_relative_to(tmp_path) and not tmp_path.is_relative_to(pytester.path)

    # Without the option, only what pytest collects of itself.
    alone = _run_plugin(pytester, monkeypatch)
    alone.assert_outcomes(passed=1)
    assert ".handset" not in alone.stdout.str()

    # With it, each folder's recordings too, each a test that replays it.
    one = _run_plugin(pytester, monkeypatch, "--handset-recordings", str(first))
    one.assert_outcomes(passed=2, failed=1)
    one.stdout.fnmatch_lines_random(["PASSED test_plain.py::test_plain", "PASSED */first/good.handset::replay",
                                     "FAILED */first/edited.handset::replay"])
    both = _run_plugin(pytester, monkeypatch, "--handset-recordings", str(first), "--handset-recordings", str(second))
    both.assert_outcomes(passed=3, failed=1)
    both.stdout.fnmatch_lines_random(["PASSED */second/again.handset::replay"])

    # A folder that is not there is a usage error naming it; nothing runs.
    missing = tmp_path / "absent"
    refused = _run_plugin(pytester, monkeypatch, "--handset-recordings", str(missing))
    assert refused.ret == pytest.ExitCode.USAGE_ERROR
    assert "--handset-recordings %s: no such folder" % missing in refused.stderr.str()
    assert "collected" not in refused.stdout.str()
