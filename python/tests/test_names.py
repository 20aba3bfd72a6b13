"""The names users reach for: the drivers' devices and control codes held
to the header the servers and drivers share, what the package says of its
build, a clear word when an object is made with no handset, and bad input
refused naming the parameter."""

import re

import pytest

import handset as hs
from support import CHECKOUT

ZVDRIVER = (CHECKOUT / "common" / "include" / "zvdriver.h").read_text()


def test_the_devices_are_the_headers_names():
    names = dict(re.findall(r'#define (\w+)_DEVICE_NAME TEXT\("((?:[^"\\]|\\.)*)"\)', ZVDRIVER))
    names = {prefix: text.replace("\\\\", "\\") for prefix, text in names.items()}
    assert {d.value for d in hs.Device} == set(names.values())
    assert {"ZVU": hs.Device.UTILITY, "KBD": hs.Device.KEYPAD, "ZVR": hs.Device.REGISTRY,
            "ZVV": hs.Device.VERSION} == {k: hs.Device(v) for k, v in names.items()}
    assert hs.Device.VERSION == "\\ZVV0:" and "%s" % hs.Device.VERSION == "\\ZVV0:" and f"{hs.Device.KEYPAD}" == "KBD1:"


def test_the_control_codes_are_the_headers():
    codes = {name: int(value, 16) for name, value in re.findall(r"QH_STATIC_ASSERT\((IOCTL_\w+) == 0x([0-9A-F]+)u",
                                                                  ZVDRIVER)}
    assert {c.name: c.value for c in hs.ControlCode} == codes


def test_a_fault_on_one_control_code_fails_only_that_request(handset):
    with handset.hivegate() as hg:
        hg.Initialize()
        handset.set_fault(hs.Device.VERSION, error=31, code=hs.ControlCode.IOCTL_ZVV_GETVERSIONINFO)
        assert not hg.GetVersionInfo("Radio").written("pszData")
        assert hg.IsAPNeedUpdate("Maps").written("pExist")  # another code of the same driver
        handset.clear_fault(hs.Device.VERSION)
        assert hg.GetVersionInfo("Radio").pszData
        hg.Uninitialize()
    devices = {d["name"]: d for d in handset.state()["devices"]}
    assert set(devices) == {d.value for d in hs.Device} and all(d["present"] for d in devices.values())


def test_an_object_made_with_no_handset_says_to_start_one():
    for cls in (hs.QuillonLink, hs.Hivegate):
        with pytest.raises(hs.HandsetError) as e:
            cls()
        assert e.value.name == "HANDSET_ERR_NOT_READY" and "start a Handset first" in str(e.value)
        assert "REGDB" not in str(e.value)


def test_the_version_and_the_build_in_use():
    info = hs.build_info()
    assert info["version"] == hs.__version__ and re.fullmatch(r"\d+\.\d+\.\d+", hs.__version__)
    assert info["found"] and info["libraries"]["libhandset.so"].endswith("libhandset.so")
    cache = (CHECKOUT / "build").glob("*/CMakeCache.txt")
    assert info["build_type"] in {line.split("=", 1)[1] for c in cache for line in c.read_text().splitlines()
                                  if line.startswith("CMAKE_BUILD_TYPE:")}


# (what is called, the error, the parameter its message names)
BAD_INPUT = [
    (lambda: hs.Handset(3), TypeError, "profile"),
    (lambda: hs.Handset(""), ValueError, "profile"),
    (lambda: hs.Handset.spawn(b"x.reg"), TypeError, "profile"),
    (lambda: hs.Handset.spawn(timeout="5"), TypeError, "timeout"),
    (lambda: hs.Handset.spawn(timeout=-1), ValueError, "timeout"),
]


@pytest.mark.parametrize("call, error, names", BAD_INPUT)
def test_bad_input_is_refused_naming_the_parameter(call, error, names):
    with pytest.raises(error, match=names):
        call()


@pytest.mark.parametrize("call, error, names", [
    (lambda p: p.wait_for_key_registration(timeout="1"), TypeError, "timeout"),
    (lambda p: p.wait_for_launch("Maps", timeout=-1), ValueError, "timeout"),
    (lambda p: p.wait_for_launch("Maps", count=-1), ValueError, "count"),
    (lambda p: p.log().wait_for(3), TypeError, "match"),
    (lambda p: p.log().wait_for("x", timeout=None), TypeError, "timeout"),
    (lambda p: p.set_fault(hs.Device.VERSION, code=-1), ValueError, "code"),
    (lambda p: p.remove(3), TypeError, "device"),
    (lambda p: p.save(3), TypeError, "path"),
])
def test_bad_input_to_a_running_handset_is_refused_naming_the_parameter(handset, call, error, names):
    with pytest.raises(error, match=names):
        call(handset)
