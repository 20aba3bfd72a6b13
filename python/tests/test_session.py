"""A whole session from Python: the handset, both servers, the keyboard
monitor on a thread of its own, a device taken away, the debug log."""

import json
import threading
import warnings

import pytest

import handset as hs
from support import needs_command, run_command


@pytest.fixture
def phone():
    with hs.Handset() as h:
        yield h
    counts = hs.Handset.verifier_counts()
    assert counts["open_devices"] == 0 and counts["open_events"] == 0, counts
    assert hs.QuillonLink.can_unload_now() and hs.Hivegate.can_unload_now()


def test_a_whole_session(phone):
    with phone.quillonlink() as ql, phone.hivegate() as hg:
        with phone.log() as log:
            r = ql.SetSensor(1, 1)
            assert r.hresult == 0 and r.hresult_name == "S_OK" and r.pResult == 1 and r["*pResult"] == 1
            assert ql.GetSensor(1).pEnable == 1
            info = ql.IOCTL_RegRead_DeviceInfo()
            assert info.written("pInfo->dwHasKeyboard") and info.pInfo.dwHasKeyboard == 1
            assert info.pInfo.dwDeviceType == info["pInfo->dwDeviceType"] == 3

            # The monitor waits on a Python thread; a slide wakes it.
            assert ql.StartEvent().pError == 0
            seen = []
            woken = threading.Event()
            stopping = threading.Event()

            def monitor_loop():
                while True:
                    seen.append(ql.WaitEvent_QWERTY())
                    woken.set()
                    if stopping.is_set() or not seen[-1].ok:
                        return

            monitor = threading.Thread(target=monitor_loop, name="monitor")
            monitor.start()
            assert phone.wait_for_key_registration(timeout=10) == 1
            phone.slide(True)
            assert woken.wait(10)
            assert seen[0].pSlideOut == 1 and seen[0].ok
            assert ql.IOCTL_RegRead_QWERTYSlide().pValue == 1
            # EndEvent once the monitor waits again: that wait sees the stop.
            phone.wait_for_key_registration(timeout=10, count=2)
            stopping.set()
            assert ql.EndEvent().pError == 0
            monitor.join(10)
            assert not monitor.is_alive() and len(seen) == 2

            # Hivegate's registry, seen from the handset's side too.
            assert not hg.RegistryGetDword("HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType").ok
            assert hg.Initialize().pCount == 1
            assert hg.RegistrySetString("HKCU", "Software\\Py", "Name", "Ada \u00e9").pResult == 1
            assert phone.get_string("hkcu", "Software\\Py", "Name") == "Ada \u00e9"
            phone.set_dword("HKCU", "Software\\Py", "Count", 7)
            assert hg.RegistryGetDword(1, "Software\\Py", "Count").pValue == 7
            missing = hg.RegistryGetString("HKCU", "Software\\Py", "Missing")
            assert missing.pszValue is hs.NOT_WRITTEN and not missing.written("pszValue")

            # A device taken away, then back.
            assert hg.GetVersionInfo("Radio").pResult == 1
            phone.remove("\\ZVV0:")
            with phone.log() as away:
                hg.GetVersionInfo("Radio")
            assert any("CreateFile Fail" in text for text in away.texts()), away.texts()
            phone.restore("\\ZVV0:")
            # A fault on demand: the version driver fails, then answers again.
            phone.set_fault("\\ZVV0:", error=5)
            with phone.log() as failing:
                assert not hg.GetVersionInfo("Radio").written("*pResult")
            assert any("IO control Fail" in text for text in failing.texts()), failing.texts()
            phone.clear_fault("\\ZVV0:")
            assert hg.GetVersionInfo("Radio").pResult == 1
            for bad, error in (({"error": -1}, ValueError), ({"error": 2**32}, ValueError),
                               ({"delay_ms": "5"}, TypeError), ({"code": True}, TypeError)):
                with pytest.raises(error):
                    phone.set_fault("\\ZVV0:", **bad)
            assert hg.LaunchAP("Maps").pResult == 1
            assert phone.wait_for_launch("Maps", timeout=10) == 1
            assert hg.Uninitialize().pCount == 0

        servers = {line.server for line in log}
        assert {"QuillonLink", "Hivegate"} <= servers
        assert any(line.thread == "monitor" and line.server == "QuillonLink" for line in log)
        assert any("GetVersionInfo" in line.text for line in log if line.server == "Hivegate")


def test_failures_raise_with_the_codes_name_and_explanation(phone):
    with pytest.raises(hs.HandsetError) as e:
        phone.get_dword("HKCU", "Software\\Nowhere", "Nothing")
    assert e.value.name == "HANDSET_ERR_NOT_FOUND" and e.value.code == hs.Code.HANDSET_ERR_NOT_FOUND
    assert "Nothing" in e.value.text
    with pytest.raises(hs.HandsetError) as e:
        phone.remove("NOPE9:")
    assert "no device" in str(e.value)
    # One handset per process; the message says where another can run.
    with pytest.raises(hs.HandsetError) as e:
        hs.Handset().start()
    assert e.value.name == "HANDSET_ERR_ALREADY_EXISTS" and "spawn()" in e.value.text
    with pytest.raises(ValueError):
        phone.get_dword("HKXX", "K", "V")
    with pytest.raises(ValueError):  # a NUL would cut the name short
        phone.set_dword("HKCU", "K", "Counter\0Evil", 7)
    phone.set_string("HKCU", "K", "Text", "t")
    with pytest.raises(hs.HandsetError) as e:
        phone.get_dword("HKCU", "K", "Text")
    assert e.value.code == hs.Code.HANDSET_ERR_TYPE_MISMATCH
    with phone.hivegate() as hg:
        with pytest.raises(hs.ComError) as e:
            hg.RegistryGetDword("HKLM", "K", "V").check()
        assert e.value.name == "E_FAIL"
        with pytest.raises(TypeError):
            hg.LaunchAP()
    with pytest.raises(ValueError):
        hg.Initialize()  # closed


def test_long_texts_and_saving(phone, tmp_path):
    long_text = "x" * 1000
    phone.set_string("HKCU", "Software\\Py", "Long", long_text)
    assert phone.get_string("HKCU", "Software\\Py", "Long") == long_text
    path = str(tmp_path / "saved.reg")
    phone.save(path)
    phone.stop()
    with hs.Handset(path) as again:
        assert again.get_string("HKCU", "Software\\Py", "Long") == long_text
    phone.start()


def test_a_missing_profile_starts_from_the_default_and_is_made_on_save(tmp_path):
    path = tmp_path / "new.reg"
    with pytest.warns(hs.ProfileWarning, match="does not exist yet"):
        phone = hs.Handset(path).start()
    try:
        assert phone.created
        assert phone.get_dword("HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType") == 3
        phone.set_dword("HKCU", "Software\\Py", "Made", 1)
        phone.save()
        assert not phone.created
    finally:
        phone.stop()
    assert '"Made"=dword:00000001' in path.read_text(encoding="utf-8")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with hs.Handset(path) as again:
            assert again.get_dword("HKCU", "Software\\Py", "Made") == 1
    # A profile that could not be kept is refused before the handset starts.
    with pytest.raises(hs.HandsetError) as e:
        hs.Handset(tmp_path / "no-such-folder" / "phone.reg").start()
    assert "no-such-folder" in e.value.text
    assert not hs.Handset().running


def test_objects_are_released_deterministically(phone):
    ql = hs.QuillonLink()
    assert not hs.QuillonLink.can_unload_now()
    ql.close()
    ql.close()
    assert hs.QuillonLink.can_unload_now()


@needs_command
def test_the_command_answers_json_that_python_reads():
    out = run_command(["--json", "hivegate", "IsAPNeedUpdate", "Maps"])
    assert out.returncode == 0, out.stderr
    doc = json.loads(out.stdout)
    assert doc["call"]["out"][0] == {"name": "*pExist", "type": "DWORD", "written": True, "value": 1}
