"""Tests as a user of the package writes them: the plugin's `handset`
fixture, in this process or spawned, several handsets at once, and what a
failing test's report tells."""

import importlib.util
import os
import textwrap
import threading

import pytest

import handset as hs
from handset import Handset, HandsetError, RemoteHandset, _native
from handset._spares import SpawnAhead
from support import CHECKOUT, COMMAND, LIB_DIR, needs_command

KEY = "Software\\Fixture"


def test_the_fixture_gives_a_fresh_running_handset(handset):
    assert isinstance(handset, Handset) and handset.running
    with pytest.raises(HandsetError):
        handset.get_dword("HKCU", KEY, "Left")  # nothing of another test's
    handset.set_dword("HKCU", KEY, "Left", 1)


def test_and_the_next_test_gets_another(handset):
    with pytest.raises(HandsetError):
        handset.get_dword("HKCU", KEY, "Left")


@needs_command
@pytest.mark.handset(spawn=True)
def test_a_spawned_handset_has_the_same_methods(handset):
    assert isinstance(handset, RemoteHandset)
    handset.set_dword("HKCU", KEY, "Count", 7)
    with handset.hivegate() as hg:
        r = hg.RegistryGetDword("HKCU", KEY, "Count")
        assert r.pValue == 7 and r.pResult == 1 and r.ok
        # The client's own count, as in a process of its own.
        assert hg.Initialize().pCount == 1 and hg.Uninitialize().pCount == 0
        assert hg.GetVersionInfo("Radio").pszData.startswith("RADIO")
        with pytest.raises(ValueError, match="dwRootIndex"):
            hg.RegistryGetDword("HKXX", KEY, "Count")
    with handset.quillonlink() as ql, handset.log() as log:
        # The test runs the monitor, as in this process.
        assert ql.StartEvent().pError == 0
        seen = []
        waiter = threading.Thread(target=lambda: seen.append(ql.WaitEvent_QWERTY()))
        waiter.start()
        handset.wait_for_key_registration(timeout=10)
        handset.slide(True)
        waiter.join(10)
        assert seen[0].pSlideOut == 1 and seen[0].ok
        assert ql.EndEvent().pError == 0
        assert ql.WaitEvent_QWERTY().ok  # sees the stop
        assert ql.IOCTL_RegRead_QWERTYSlide().pValue == 1
        assert ql.GetSensor(1).pResult == 1
    assert any("Event Notice" in text for text in log.texts()), log.texts()
    assert log.texts()[-2:] == ["[QL][COM_Sensor]Get type=1, bEnable=0",
                                "[COM_Sensor]Return to Managed code type=1 bIsEnable=0"]
    assert {line.server for line in log} >= {"QuillonLink"}
    with pytest.raises(HandsetError) as e:
        handset.get_dword("HKCU", KEY, "Missing")
    assert e.value.name == "HANDSET_ERR_NOT_FOUND"


@needs_command
@pytest.mark.handset(spawn=True)
def test_two_spawned_handsets_at_once_keep_their_own_registries(handset, tmp_path):
    profile = tmp_path / "second.reg"
    handset.set_string("HKCU", KEY, "Who", "first")
    with pytest.warns(UserWarning, match="does not exist yet"):
        second = Handset.spawn(profile)
    with second:
        second.set_string("HKCU", KEY, "Who", "second")
        done = []

        def count(phone, name, n):
            for i in range(n):
                phone.set_dword("HKCU", KEY, name, i)
            done.append(name)

        threads = [threading.Thread(target=count, args=(p, "N", 20)) for p in (handset, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert done == ["N", "N"]
        assert handset.get_string("HKCU", KEY, "Who") == "first"
        assert second.get_string("HKCU", KEY, "Who") == "second"
        with handset.log() as first_log, second.log() as second_log:
            handset.quillonlink().DebugOutput("to the first")
            second.quillonlink().DebugOutput("to the second")
        assert first_log.texts() == ["to the first"] and second_log.texts() == ["to the second"]
    # handset serve saved the second's profile as it ended.
    assert '"Who"="second"' in profile.read_text(encoding="utf-8")
    assert handset.get_string("HKCU", KEY, "Who") == "first"


PLUGIN_TEST = textwrap.dedent('''
    import pytest

    @pytest.mark.handset(spawn={spawn})
    def test_fails(handset):
        handset.set_dword("HKCU", "Software\\\\Report", "Seen", 5)
        handset.set_dword("HKLM", "Software\\\\Zorvane\\\\APP_CUST", "DeviceType", 4)
        handset.remove("\\\\ZVV0:")
        handset.set_fault("\\\\ZVR0:", error=31, code=0xC0200004)
        with handset.quillonlink() as ql:
            ql.DebugOutput("written by the test \\x1b[31m")
            for i in range(30):
                ql.DebugOutput("line %d" % i)
        assert False, "fails on purpose"

    def test_passes(handset):
        handset.set_dword("HKCU", "Software\\\\Report", "Quiet", 1)
''')


@pytest.mark.parametrize("spawn", [False, pytest.param(True, marks=needs_command)])
def test_a_failing_tests_report_has_its_debug_lines_registry_changes_and_devices(pytester, monkeypatch, spawn):
    pytester.makepyfile(test_report=PLUGIN_TEST.format(spawn=spawn))
    result = _inner_run(pytester, monkeypatch, "--handset-log-tail", "10")
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    assert "handset debug lines (call)" in out and "handset registry changes (call)" in out
    # The last lines only, saying how many were left out.
    assert "line 29" in out and "line 20" in out and "line 19" not in out
    assert "(21 earlier lines left out: --handset-log-tail 10" in out
    # Every changed value under its key, a new key and a changed one alike.
    lines = out.splitlines()
    seen = lines.index('+"Seen"=dword:00000005')
    assert lines[seen - 1] == "+[HKEY_CURRENT_USER\\Software\\Report]"
    changed = lines.index('+"DeviceType"=dword:00000004')
    assert lines[changed - 2:changed] == [" [HKEY_LOCAL_MACHINE\\Software\\Zorvane\\APP_CUST]",
                                          '-"DeviceType"=dword:00000003']
    assert "\\ZVV0: taken away (remove)" in out
    assert "\\ZVR0: fault: last error 31, control code 0xC0200004, delay 0 ms" in out
    assert "Quiet" not in out  # the passing test's changes are in no report
    # The header names what runs.
    assert "handset %s: libraries %s ($HANDSET_LIB_DIR, " % (hs.__version__, LIB_DIR) in out
    assert "handset command: %s" % COMMAND in out


def test_a_tests_reports_lines_are_all_there_with_a_tail_of_0_and_a_bad_tail_is_refused(pytester, monkeypatch):
    pytester.makepyfile(test_report=PLUGIN_TEST.format(spawn=False))
    out = _inner_run(pytester, monkeypatch, "--handset-log-tail", "0").stdout.str()
    assert "line 0" in out and "left out" not in out
    refused = _inner_run(pytester, monkeypatch, "--handset-log-tail", "-1")
    assert refused.ret == pytest.ExitCode.USAGE_ERROR
    assert "--handset-log-tail takes a number of lines from 0" in refused.stderr.str()


def _inner_run(pytester, monkeypatch, *args):
    monkeypatch.setenv("PYTHONPATH", str(CHECKOUT / "python"))
    for name, value in (("HANDSET_LIB_DIR", LIB_DIR), ("HANDSET_COMMAND", COMMAND)):
        if value:
            monkeypatch.setenv(name, value)
    return pytester.runpytest_subprocess("-p", "handset.pytest_plugin", "-p", "no:cacheprovider", *args)


TEMPLATE_TEST = textwrap.dedent('''
    import pytest

    @pytest.mark.handset(spawn={spawn}, profile="profiles/phone.reg")
    def test_changes_its_copy(handset):
        assert handset.get_string("HKCU", "Software\\\\Template", "Who") == "template"
        handset.set_string("HKCU", "Software\\\\Template", "Who", "changed")
        handset.save()

    @pytest.mark.handset(spawn={spawn}, profile="profiles/phone.reg")
    def test_sees_the_template_as_it_was(handset):
        assert handset.get_string("HKCU", "Software\\\\Template", "Who") == "template"

    @pytest.mark.handset(spawn={spawn}, profile="profiles/missing.reg")
    def test_on_a_missing_profile(handset):
        pass
''')


@pytest.mark.parametrize("spawn", [False, pytest.param(True, marks=needs_command)])
def test_a_markers_profile_is_a_template_found_beside_the_test(pytester, monkeypatch, spawn):
    folder = pytester.mkdir("profiles")
    source = folder / "phone.reg"
    # The default profile (a spawned handset makes its servers from its class
    # keys) with a value of the test's own.
    original = (_native.handset().handset_default_profile().decode("utf-8").rstrip("\r\n") +
                '\r\n\r\n[HKEY_CURRENT_USER\\Software\\Template]\r\n"Who"="template"\r\n').encode("utf-8")
    source.write_bytes(original)
    pytester.makepyfile(test_template=TEMPLATE_TEST.format(spawn=spawn))
    # Run from another folder: the profile is found from the test's file.
    elsewhere = pytester.mkdir("elsewhere")
    monkeypatch.chdir(elsewhere)
    result = _inner_run(pytester, monkeypatch, str(pytester.path / "test_template.py"))
    result.assert_outcomes(passed=2, errors=1)
    out = result.stdout.str()
    assert "no such profile" in out and "missing.reg" in out
    assert source.read_bytes() == original
    assert sorted(p.name for p in folder.iterdir()) == ["phone.reg"]


LEFT_RUNNING_TEST = textwrap.dedent('''
    import threading

    def test_leaves_a_wait_running(handset):
        ql = handset.quillonlink()
        ql.StartEvent()
        threading.Thread(target=ql.WaitEvent_QWERTY, daemon=True).start()
        handset.wait_for_key_registration(timeout=10)
        assert False, "fails with its monitor waiting"

    def test_leaves_a_stop_event_behind(handset):
        with handset.quillonlink() as ql:
            ql.StartEvent()

    def test_the_next_monitor_starts_afresh(handset):
        with handset.quillonlink() as ql:
            ql.StartEvent()
            seen = []
            waiter = threading.Thread(target=lambda: seen.append(ql.WaitEvent_QWERTY()))
            waiter.start()
            handset.wait_for_key_registration(timeout=10)
            handset.slide(True)
            waiter.join(10)
            assert seen[0].pSlideOut == 1
            ql.EndEvent()
''')


def test_a_test_that_leaves_its_monitor_running_ends_and_the_next_is_fresh(pytester, monkeypatch):
    pytester.makepyfile(test_left=LEFT_RUNNING_TEST)
    result = _inner_run(pytester, monkeypatch)
    # Nothing hangs; the failing test fails, the one that leaves its
    # period running is ended by the fixture, and the next sees its slide.
    result.assert_outcomes(passed=2, failed=1)


LEAK_TEST = textwrap.dedent('''
    import ctypes
    from handset import _native

    def test_leaks_an_event(handset):
        lib = _native.platform()
        lib.CreateEventW.restype = ctypes.c_void_p
        lib.CreateEventW.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        assert lib.CreateEventW(None, 1, 0, None)
''')


def test_a_handle_left_open_fails_the_test_naming_its_kind(pytester, monkeypatch):
    pytester.makepyfile(test_leak=LEAK_TEST)
    result = _inner_run(pytester, monkeypatch)
    result.assert_outcomes(passed=1, errors=1)
    assert "left handles open" in result.stdout.str() and "open_events" in result.stdout.str()


KILLED_PARENT = textwrap.dedent('''
    import sys, time
    import handset as hs
    phones = [hs.Handset.spawn(sys.argv[1]) for _ in range(3)]
    print(" ".join(str(p.process.pid) for p in phones), flush=True)
    time.sleep(60)
''')


@needs_command
def test_spawned_handsets_end_within_a_second_of_a_killed_parent(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time

    script = tmp_path / "parent.py"
    script.write_text(KILLED_PARENT)
    profile = tmp_path / "phone.reg"
    parent = subprocess.Popen([sys.executable, str(script), str(profile)], stdout=subprocess.PIPE, text=True)
    assert parent.stdout is not None
    pids = [int(p) for p in parent.stdout.readline().split()]
    assert len(pids) == 3
    parent.send_signal(signal.SIGKILL)
    parent.wait()
    killed = time.monotonic()
    def ended(pid):
        # An orphan that has exited stays a zombie until init reaps it,
        # which is no concern of the handset's.
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except FileNotFoundError:
            return True

    alive = set(pids)
    while alive and time.monotonic() - killed < 5:
        alive = {pid for pid in alive if not ended(pid)}
        time.sleep(0.01)
    took = time.monotonic() - killed
    assert not alive, "handset serve %s still running %.1f s after its parent was killed" % (sorted(alive), took)
    assert took < 1.0, "the handsets took %.2f s to end" % took
    # Each ended as at SIGTERM: its profile saved, no temporary file of a
    # save left beside it, and the lock (a file the profile keeps) not held.
    assert profile.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == [".phone.reg.lock"]
    import fcntl
    with open(tmp_path / ".phone.reg.lock", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)


FIXTURES_TEST = textwrap.dedent('''
    import pytest
    import handset

    def test_phone_leaves_the_package_its_name(phone):
        assert isinstance(phone, handset.HandsetBase)
        phone.set_value("HKCU", "Software\\\\Phone", "V", handset.ValueType.REG_QWORD, 5)

    def test_phone_and_handset_are_one(phone, handset):
        assert phone is handset

    def test_make_handset_makes_several_and_ends_them(make_handset, tmp_path):
        here = make_handset()
        there = make_handset(spawn=True)
        assert isinstance(here, handset.Handset) and isinstance(there, handset.RemoteHandset)
        here.set_dword("HKCU", "Software\\\\Make", "Who", 1)
        there.set_dword("HKCU", "Software\\\\Make", "Who", 2)
        assert here.get_dword("HKCU", "Software\\\\Make", "Who") == 1
        ql = here.quillonlink()
        ql.StartEvent()  # left running: ended with the handset
        with pytest.raises(TypeError, match="spawn"):
            make_handset(spawn="yes")
        with pytest.raises(TypeError, match="profile"):
            make_handset(profile=3)

    def test_one_handset_per_process(make_handset):
        make_handset()
        make_handset(spawn=False)

    def test_and_after_the_test_none_runs(make_handset):
        assert not handset.Handset().running
        make_handset().set_dword("HKCU", "Software\\\\Make", "Who", 1)
''')


@needs_command
def test_phone_make_handset_and_the_end_of_what_they_made(pytester, monkeypatch):
    pytester.makepyfile(test_fixtures=FIXTURES_TEST)
    result = _inner_run(pytester, monkeypatch, "-p", "no:randomly")
    result.assert_outcomes(passed=4, failed=1)
    out = result.stdout.str()
    assert "make_handset #2: the handset of this process is make_handset #1's (one handset per process)" in out


SCOPED_TEST = textwrap.dedent('''
    def test_first_sets(module_handset, session_handset):
        module_handset.set_dword("HKCU", "Software\\\\Scoped", "N", 1)
        session_handset.set_dword("HKCU", "Software\\\\Scoped", "N", 10)

    def test_the_next_sees_it(module_handset, session_handset):
        assert module_handset.get_dword("HKCU", "Software\\\\Scoped", "N") == 1
        module_handset.set_dword("HKCU", "Software\\\\Scoped", "N", 2)
        assert False, "fails on purpose"
''')


@needs_command
def test_module_and_session_handsets_last_and_each_test_gets_its_own_report(pytester, monkeypatch):
    pytester.makepyfile(test_scoped_a=SCOPED_TEST,
                        test_scoped_b="def test_a_new_module(module_handset, session_handset):\n"
                                      "    assert session_handset.get_dword('HKCU', 'Software\\\\Scoped', 'N') == 10\n"
                                      "    assert module_handset is not session_handset\n")
    result = _inner_run(pytester, monkeypatch, "--handset-spawn")
    result.assert_outcomes(passed=2, failed=1)
    out = result.stdout.str()
    assert "handset (module_handset) registry changes (call)" in out
    # The failing test's changes alone: 1 became 2.
    assert '-"N"=dword:00000001' in out and '+"N"=dword:00000002' in out
    assert '"N"=dword:0000000a' not in out


XDIST_TEST = textwrap.dedent('''
    import pytest
    import handset as hs

    @pytest.mark.parametrize("n", range(12))
    def test_each_worker_has_its_own(phone, n):
        assert phone.get_dword("HKLM", "Software\\\\Zorvane\\\\APP_CUST", "DeviceType") == 3
        phone.set_dword("HKCU", "Software\\\\Parallel", "N", n)
        with phone.quillonlink() as ql:
            assert ql.SetSensor(1, 1).pResult == 1
        assert phone.get_dword("HKCU", "Software\\\\Parallel", "N") == n
''')


@pytest.mark.skipif(importlib.util.find_spec("xdist") is None, reason="python3-pytest-xdist is not installed")
@pytest.mark.parametrize("spawn", [False, pytest.param(True, marks=needs_command)], ids=["in-process", "spawned"])
def test_a_suite_runs_in_parallel_with_xdist(pytester, monkeypatch, spawn):
    pytester.makepyfile(test_parallel=XDIST_TEST)
    result = _inner_run(pytester, monkeypatch, "-n", "4", *(["--handset-spawn"] if spawn else []))
    result.assert_outcomes(passed=12)


def _children() -> set:
    """The processes whose parent is this one."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                        found.add(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


@needs_command
def test_a_handset_started_ahead_is_the_one_spawn_would_start_now_and_fresh(monkeypatch):
    before = _children()
    spares = SpawnAhead()
    try:
        taken = []
        for variable in (None, None, "5000", "5000", None):
            if variable is None:
                monkeypatch.delenv("HANDSET_REQUEST_DEADLINE_MS", raising=False)
            else:
                monkeypatch.setenv("HANDSET_REQUEST_DEADLINE_MS", variable)
            phone = spares.take()
            assert phone.process is not None and phone.process.pid not in taken
            taken.append(phone.process.pid)
            with open("/proc/%d/environ" % phone.process.pid, "rb") as f:
                environment = f.read().split(b"\0")
            # A spare started under another environment is not handed out.
            assert (b"HANDSET_REQUEST_DEADLINE_MS=5000" in environment) == (variable is not None)
            with phone, phone.hivegate() as hg:
                assert hg.Initialize().pCount == 1
                assert hg.RegistrySetDword(1, "Software\\Spare", "Seen", 1).hresult == 0
                assert hg.Uninitialize().pCount == 0
            with pytest.raises(HandsetError):
                phone.get_dword("HKCU", "Software\\Spare", "Seen")  # stopped
    finally:
        spares.close()
    # The spare not taken ends with close().
    assert _children() - before == set()
