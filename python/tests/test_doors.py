"""One handset whatever the door: each behaviour of the table gives the same
outcome (the value, or the exception with its code and words) through the
C API of this process and through a spawned handset's endpoint; the
console, which speaks to the endpoint, says the same words."""

import os
import subprocess
import threading

import pytest

import handset as hs
from support import COMMAND, needs_command

KEY = "Software\\Doors"
VERSIONS = "Software\\Zorvane\\Versions"


def outcome(do, phone):
    """What a behaviour gives: its value, or its exception's kind and words."""
    try:
        return ("value", do(phone))
    except hs.HandsetError as e:
        return ("HandsetError", e.function, e.name, e.text)
    except (ValueError, TypeError) as e:
        return (type(e).__name__, str(e))


def call(server, method, *args, fields=()):
    """A method of a server, as the HRESULT's name and the out-parameters
    named."""
    def do(phone):
        with getattr(phone, server)() as obj:
            r = getattr(obj, method)(*args)
            return (r.hresult_name,) + tuple(getattr(r, f) for f in fields)
    return do


def then(*steps):
    def do(phone):
        result = None
        for step in steps:
            result = step(phone)
        return result
    return do


def monitor_period(phone):
    """StartEvent, a wait on its own thread, a slide, EndEvent, and the wait
    that sees the stop: each wait's result."""
    with phone.quillonlink() as ql:
        ql.StartEvent()
        seen = []

        def loop():
            while len(seen) < 2:
                seen.append(ql.WaitEvent_QWERTY())

        waiter = threading.Thread(target=loop)
        waiter.start()
        phone.wait_for_key_registration(timeout=10)
        phone.slide(True)
        phone.wait_for_key_registration(timeout=10, count=2)
        ql.EndEvent()
        waiter.join(10)
        return [(r.hresult_name, r.pError, r.pSlideOut) for r in seen], ql.IOCTL_RegRead_QWERTYSlide().pValue


ROWS = [
    # Sensors.
    ("a sensor switched and read", then(call("quillonlink", "SetSensor", 1, 1), call(
        "quillonlink", "GetSensor", 1, fields=("pEnable", "pResult")))),
    # The slide and the monitor.
    ("a monitoring period sees the slide", monitor_period),
    # Every registry type, set and read back.
    ("a dword", then(lambda p: p.set_dword("HKCU", KEY, "D", 7), lambda p: p.get_dword("HKCU", KEY, "D"))),
    ("a string", then(lambda p: p.set_string("HKCU", KEY, "S", "\u00e9t\u00e9"),
                      lambda p: p.get_string("HKCU", KEY, "S"))),
] + [
    ("a value of type %d" % t, then(lambda p, t=t, v=v: p.set_value("HKCU", KEY, "V", t, v),
                                    lambda p: (p.get_value("HKCU", KEY, "V").type, p.get_value("HKCU", KEY, "V").value)))
    for t, v in [(hs.ValueType.REG_SZ, "text"), (hs.ValueType.REG_EXPAND_SZ, "%TEMP%\\x"),
                 (hs.ValueType.REG_MULTI_SZ, ["a", "b"]), (hs.ValueType.REG_BINARY, b"\x00\xff"),
                 (hs.ValueType.REG_DWORD, 0xFFFFFFFF), (hs.ValueType.REG_DWORD_BIG_ENDIAN, 0x01020304),
                 (hs.ValueType.REG_QWORD, 2 ** 40), (42, b"\x01")]
] + [
    # Registry errors, each with the C API's code and words.
    ("a dword read of a text", lambda p: p.get_dword("HKLM", VERSIONS, "Radio")),
    ("a string read of a dword", then(lambda p: p.set_dword("HKCU", KEY, "D", 1),
                                      lambda p: p.get_string("HKCU", KEY, "D"))),
    ("a value that is not there", lambda p: p.get_dword("HKCU", KEY, "Missing")),
    ("a value deleted that is not there", lambda p: p.delete_value("HKCU", KEY, "Missing")),
    ("a root key deleted", lambda p: p.delete_key("HKCU", "")),
    ("a root by no name", lambda p: p.get_dword("HKXX", KEY, "D")),
    ("a root past the last", lambda p: p.get_dword(7, KEY, "D")),
    ("a value with a NUL in its name", lambda p: p.set_dword("HKCU", KEY, "a\0b", 1)),
    ("a dword past 32 bits", lambda p: p.set_dword("HKCU", KEY, "D", 2 ** 32)),
    # Faults and devices.
    ("a fault's delay past its cap", lambda p: p.set_fault("\\ZVR0:", delay_ms=60001)),
    ("a fault of neither an error nor a delay", lambda p: p.set_fault("\\ZVR0:")),
    ("a fault of a device that is not there", lambda p: p.set_fault("NOPE:", error=5)),
    ("a device taken away that is not there", lambda p: p.remove("NOPE:")),
    ("the devices' state after a removal and a fault", then(
        lambda p: p.remove(hs.Device.VERSION), lambda p: p.set_fault(hs.Device.REGISTRY, error=31, delay_ms=5),
        lambda p: p.state()["devices"])),
    ("a failing registry driver", then(lambda p: p.set_fault("\\ZVR0:", error=31, code=0),
                                       call("hivegate", "Initialize"),
                                       call("hivegate", "RegistryGetDword", "HKLM", VERSIONS, "Radio",
                                            fields=("pResult",)))),
    ("the version driver taken away", then(lambda p: p.remove("\\ZVV0:"), call(
        "hivegate", "GetVersionInfo", "Radio", fields=("pszData",)))),
    ("the keypad taken away", then(lambda p: p.remove("KBD1:"), call("quillonlink", "StartEvent"), call(
        "quillonlink", "WaitEvent_QWERTY", fields=("pError", "pSlideOut")), call("quillonlink", "EndEvent"))),
    # Hivegate's lifecycle, as a client of its own sees it.
    ("Initialize and Uninitialize count", lambda p: [
        r.pCount for r in (lambda hg: [hg.Initialize(), hg.Initialize(), hg.Uninitialize(), hg.Uninitialize()])(
            p.hivegate())]),
    # Bad arguments of a call.
    ("a call's argument of the wrong type", call("quillonlink", "GetSensor", "1")),
]


@needs_command
@pytest.mark.parametrize("name,do", ROWS, ids=[r[0] for r in ROWS])
def test_the_same_outcome_through_every_door(name, do):
    with hs.Handset() as phone:
        here = outcome(do, phone)
    with hs.Handset.spawn() as remote:
        there = outcome(do, remote)
    assert there == here


# The console's words for a refusal are the handset's, with its exit 2.
CONSOLE_ROWS = [
    (["get", "HKCU", KEY, "Missing"], lambda p: p.get_value("HKCU", KEY, "Missing")),
    (["delete", "HKCU", KEY, "Missing"], lambda p: p.delete_value("HKCU", KEY, "Missing")),
    (["delete-key", "HKCU", "Software\\Nowhere"], lambda p: p.delete_key("HKCU", "Software\\Nowhere")),
    (["fault", "\\ZVR0:", "delay", "60001"], lambda p: p.set_fault("\\ZVR0:", delay_ms=60001)),
    (["remove", "NOPE:"], lambda p: p.remove("NOPE:")),
]


@needs_command
def test_the_console_says_the_handsets_words():
    with hs.Handset() as phone:
        expected = [outcome(do, phone) for _, do in CONSOLE_ROWS]
    with hs.Handset.spawn() as remote:
        env = dict(os.environ, HANDSET_URL=remote.url)
        for (args, _), want in zip(CONSOLE_ROWS, expected):
            assert want[0] == "HandsetError", want
            run = subprocess.run([COMMAND, "ctl"] + args, capture_output=True, text=True, timeout=30, env=env)
            # The console's exit status: 1 when the handset could not do it,
            # 2 for what it takes as a usage error (a device or delay of none).
            assert run.returncode in (1, 2), run.stderr
            assert want[3] in run.stderr, (args, run.stderr)


URLS = [
    "http://192.0.2.1:1/?token=00",
    "https://127.0.0.1:1/?token=00",
    "http://127.0.0.1/?token=00",
    "http://127.0.0.1:65536/?token=00",
    "http://127.0.0.1:1/",
    "http://127.0.0.1:1/?token=00&token=11",
    "http://127.0.0.1:1/?token=a%0d%0aX",
    "http://localhost.example:1/?token=00",
]


@needs_command
@pytest.mark.parametrize("url", URLS)
def test_a_url_is_refused_alike_by_python_and_the_console(url):
    with pytest.raises(ValueError) as refused:
        hs.connect(url)
    run = subprocess.run([COMMAND, "ctl", url, "state"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 2
    assert str(refused.value) in run.stderr
    assert "00" not in str(refused.value).replace("1/", "")  # never the token
