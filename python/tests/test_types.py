"""The package's types check something: a user's test file, with the
mistakes users make, type-checked as they would (mypy --strict), has each
mistake reported on its line, and the same file without them passes."""

import os
import subprocess
import sys
import textwrap

import pytest

from support import CHECKOUT

pytestmark = pytest.mark.skipif(
    subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode != 0,
    reason="mypy is not installed")

# A user's test file; each line marked "# mistake: WORDS" must be reported
# with WORDS in the message, and no other line.
USER_TEST = textwrap.dedent('''
    import threading
    from typing import List

    import handset as hs
    from handset import Nonexistent  # mistake: Nonexistent


    def test_a_session(phone: hs.HandsetBase, make_handset: hs.MakeHandset) -> None:
        with phone.quillonlink() as ql, phone.hivegate() as hg:
            ql.GetSensr(1)  # mistake: GetSensr
            ql.SetSensor("1", 1)  # mistake: "SetSensor"
            ql.SetSensor(1)  # mistake: "dwEnable"
            r = ql.GetSensor(1)
            assert r.pEnable == 1 and r.ok and r.written("pEnable")
            r.pEnabled  # mistake: pEnabled
            count: int = r.pResult  # mistake: NotWritten
            assert ql.IOCTL_RegRead_DeviceInfo().pInfo.dwDeviceType == 3
            ql.IOCTL_RegRead_DeviceInfo().pInfo.dwDevice  # mistake: dwDevice
            text: str = hg.GetVersionInfo("Radio").pszData  # mistake: NotWritten
            hg.RegistryGetDword("HKLM", "Software", 7)  # mistake: "RegistryGetDword"
            hg.RegistryGetDword(hs.Device.VERSION, "Software", "V")
            assert isinstance(hg.GetVersionInfo("Radio").pszData, str)
            slides: List[object] = []
            threading.Thread(target=lambda: slides.append(ql.WaitEvent_QWERTY().pSlideOut)).start()
        hs.HandsetErorr  # mistake: HandsetErorr
        phone.set_fault(hs.Device.REGISTRY, error=31, code=hs.ControlCode.IOCTL_ZVR_GET_VALUE)
        phone.set_fault(hs.Device.REGISTRY, error="31")  # mistake: "set_fault"
        phone.set_value("HKCU", "Software", "V", hs.ValueType.REG_SZ, 3.5)  # mistake: "set_value"
        value: hs.PyValue = phone.get_value("HKCU", "Software", "V").value
        other = make_handset(spawn=True)
        assert other.hivegate().RegistryGetString("HKCU", "Software", "V").pszValue != hs.NOT_WRITTEN
        make_handset(spawn="yes")  # mistake: "spawn"
        assert hs.__version__ and hs.build_info()["version"]
        with hs.Handset() as direct:
            hs.QuillonLink().GetSensor(1).pEnable
            direct.quillonlink().Nothing()  # mistake: Nothing
''')


def mistakes(text):
    return {number: line.split("# mistake: ", 1)[1] for number, line in enumerate(text.splitlines(), 1)
            if "# mistake: " in line}


def mypy(tmp_path, text):
    path = tmp_path / "test_user.py"
    path.write_text(text)
    env = dict(os.environ, MYPYPATH=str(CHECKOUT / "python"))
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                          "--cache-dir", str(tmp_path / "cache"), str(path)],
                         capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=240)
    reported = {}
    for line in out.stdout.splitlines():
        parts = line.split(":", 3)
        if len(parts) == 4 and parts[2].strip() == "error":
            reported.setdefault(int(parts[1]), []).append(parts[3])
    return out, reported


@pytest.mark.skipif(not (CHECKOUT / "python" / "handset" / "_interfaces.pyi").is_file(),
                    reason="the build writes the servers' interfaces (build first)")
def test_every_mistake_of_a_users_test_is_reported_and_nothing_else(tmp_path):
    out, reported = mypy(tmp_path, USER_TEST)
    expected = mistakes(USER_TEST)
    assert sorted(reported) == sorted(expected), out.stdout + out.stderr
    for number, words in expected.items():
        assert any(words in message for message in reported[number]), (number, words, reported[number])
