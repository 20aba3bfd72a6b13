"""The servers' methods from Python: defined from the call library's table,
strict about their arguments, answering results read by attribute and
printed as the command prints them."""

import inspect
import threading

import pytest

import handset as hs
from support import needs_command, run_command


def test_every_method_of_the_table_is_defined_with_the_interfaces_parameter_names():
    table = hs._native.method_table()
    for cls, server in ((hs.QuillonLink, "quillonlink"), (hs.Hivegate, "hivegate")):
        rows = table[server]["methods"]
        assert cls.methods() == [row["name"] for row in rows]
        for row in rows:
            method = cls.__dict__[row["name"]]
            assert list(inspect.signature(method).parameters)[1:] == [a["name"] for a in row["args"]]
            assert row["help"] in method.__doc__
    assert "GetSensor(self, dwSensorType: int)" in pydoc_text(hs.QuillonLink)


def pydoc_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


# (method, arguments, the error, what its message names)
BAD_ARGUMENTS = [
    ("SetSensor", (1, -1), ValueError, "dwEnable"),  # would wrap to 0xFFFFFFFF
    ("SetSensor", (1, 2**32 + 5), ValueError, "dwEnable"),  # would wrap to 5
    ("SetSensor", (2**40, 1), ValueError, "dwSensorType"),  # would wrap to 0
    ("SetSensor", (1, "7"), TypeError, "dwEnable"),
    ("SetSensor", (1, 1.0), TypeError, "dwEnable"),
    ("SetSensor", (True, 1), TypeError, "dwSensorType"),  # a bool is no number here
    ("SetSensor", (1,), TypeError, "dwEnable"),  # missing
    ("DebugOutput", (b"bytes",), TypeError, "pszText"),
    ("DebugOutput", ("cut\0short",), ValueError, "pszText"),
    ("DebugOutput", ("\ud800",), ValueError, "pszText"),  # no UTF-16 for a lone surrogate
]


@pytest.mark.parametrize("method, args, error, names", BAD_ARGUMENTS)
def test_a_bad_argument_raises_naming_the_parameter_and_nothing_is_called(handset, method, args, error, names):
    with handset.quillonlink() as ql, handset.log() as log:
        with pytest.raises(error, match=names):
            getattr(ql, method)(*args)
    assert log.texts() == []


def test_roots_and_numbers_at_their_edges(handset):
    with handset.hivegate() as hg:
        hg.Initialize()
        assert hg.RegistrySetDword("hklm", "Software\\Py", "Top", 0xFFFFFFFF).pResult == 1
        assert hg.RegistryGetDword("HKEY_LOCAL_MACHINE", "Software\\Py", "Top").pValue == 0xFFFFFFFF
        for bad, error in (("HKXX", ValueError), (-1, ValueError), (None, TypeError)):
            with pytest.raises(error, match="dwRootIndex"):
                hg.RegistryGetDword(bad, "Software\\Py", "Top")
        # An index the server refuses is its to refuse, not Python's.
        assert not hg.RegistryGetDword(9, "Software\\Py", "Top").written("pValue")
        hg.Uninitialize()
    for call, error in ((lambda: handset.set_dword("HKCU", "K", "V", -1), ValueError),
                        (lambda: handset.set_dword("HKCU", "K", "V", 2**32), ValueError),
                        (lambda: handset.set_dword("HKCU", "K", "V", "7"), TypeError),
                        (lambda: handset.slide("yes"), TypeError),
                        (lambda: handset.slide(1), TypeError)):
        with pytest.raises(error):
            call()
    with pytest.raises(hs.HandsetError):
        handset.get_dword("HKCU", "K", "V")  # nothing was saved by the refused sets


def test_results_read_by_attribute_by_c_name_and_by_written(handset):
    with handset.quillonlink() as ql, handset.hivegate() as hg:
        info = ql.IOCTL_RegRead_DeviceInfo()
        assert info.pError == info["*pError"] == 0
        assert info.pInfo.dwDeviceType == info["pInfo->dwDeviceType"] == 3
        assert info.written("pInfo") and info.written("pInfo->dwHasKeyboard") and info.written("pError")
        assert [o.name for o in info.outputs][:2] == ["*pError", "pInfo->dwDeviceType"]
        version = hg.GetVersionInfo("Radio")
        assert version.pszData == version["pszData"] and version.pszData.startswith("RADIO")
        assert version.debug and all("GetVersionInfo" in line for line in version.debug[:1])
        count = hg.Uninitialize()
        assert count.pCount == -1  # a LONG out-parameter reads signed
        hg.Initialize()
        for name in ("pNothing", "*pNothing"):
            with pytest.raises(KeyError, match="pszData"):
                version[name]
        with pytest.raises(AttributeError):
            version.pNothing
        assert "pszData" in dir(version)


@needs_command
@pytest.mark.parametrize("server, method, args", [
    ("quillonlink", "GetSensor", ["1"]),
    ("quillonlink", "IOCTL_RegRead_DeviceInfo", []),
    ("quillonlink", "DebugOutput", ["tab\there\x1b[31m"]),
    ("hivegate", "GetVersionInfo", ["Radio"]),
    ("hivegate", "IsAPNeedUpdate", ["Nothing \"quoted\""]),
    ("hivegate", "QueryDriverDword", []),
])
def test_a_result_prints_as_the_command_prints_the_same_call(handset, server, method, args):
    command = run_command([server, method] + args)
    assert command.returncode == 0, command.stderr
    with getattr(handset, server)() as obj:
        values = [int(a) if a.isdigit() else a for a in args]
        result = getattr(obj, method)(*values)
    assert str(result) + "\n" == command.stdout
    # repr() is one line, as pytest shows it in an assertion.
    assert "\n" not in repr(result) and repr(result).startswith("<CallResult %s::%s(" % (result.interface, method))


def test_reprs_are_one_line_naming_what_each_is(handset):
    with handset.quillonlink() as ql:
        assert repr(ql.GetSensor(1)) == ("<CallResult IQuillonLink::GetSensor(dwSensorType=1) -> S_OK, pEnable=0, "
                                         "pResult=1, 2 debug lines>")
        info = repr(ql.IOCTL_RegRead_DeviceInfo())
        assert "pInfo.dwDeviceType=3" in info and "\n" not in info
        assert repr(ql).startswith("<QuillonLink object 0x") and repr(ql).endswith(" in this process>")
    assert repr(ql) == "<QuillonLink closed>"
    with handset.hivegate() as hg:
        missing = repr(hg.RegistryGetString("HKCU", "Software\\Nowhere", "Missing"))
        assert "pszValue=NOT_WRITTEN" in missing and "dwRootIndex='HKCU'" in missing
    assert repr(handset) == "<Handset running in this process on the default profile>"


def test_closing_an_object_while_its_call_waits_releases_it_after_the_call(handset):
    ql = handset.quillonlink()
    assert ql.StartEvent().pError == 0
    waits = []
    monitor = threading.Thread(target=lambda: waits.append(ql.WaitEvent_QWERTY()), name="monitor")
    monitor.start()
    handset.wait_for_key_registration(timeout=10)
    ql.close()  # the wait still runs on the object
    assert not hs.QuillonLink.can_unload_now()
    with pytest.raises(ValueError, match="closed"):
        ql.GetSensor(1)
    with handset.quillonlink() as other:
        assert other.EndEvent().pError == 0
    monitor.join(10)
    assert not monitor.is_alive() and waits[0].ok and waits[0].pError == 0
    assert hs.QuillonLink.can_unload_now()
