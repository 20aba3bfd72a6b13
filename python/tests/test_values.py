"""Registry values of every type, in this process and spawned: set, read
back as their type reads them, and deleted; refused when the Python value
makes no value of the type."""

import pytest

from handset import HandsetError, RegistryValue, ValueType
from support import CHECKOUT, c_defines, needs_command

KEY = "Software\\Values"

ROWS = [
    (ValueType.REG_DWORD, 7, b"\x07\0\0\0"),
    (ValueType.REG_DWORD_BIG_ENDIAN, 0x01020304, b"\x01\x02\x03\x04"),
    (ValueType.REG_QWORD, 2**64 - 1, b"\xff" * 8),
    (ValueType.REG_SZ, "a\u2713", "a\u2713\0".encode("utf-16-le")),
    (ValueType.REG_EXPAND_SZ, "%TEMP%\\x", "%TEMP%\\x\0".encode("utf-16-le")),
    (ValueType.REG_MULTI_SZ, ["one", "two"], "one\0two\0\0".encode("utf-16-le")),
    (ValueType.REG_BINARY, b"\0\xff\x10", b"\0\xff\x10"),
    (42, b"\xab", b"\xab"),
]


def both(test):
    """The test on an in-process handset and on a spawned one."""
    return pytest.mark.parametrize("handset", [
        pytest.param(False, id="in-process"),
        pytest.param(True, id="spawned", marks=needs_command),
    ], indirect=True)(test)


@pytest.fixture
def handset(request):
    from handset import Handset
    if request.param:
        with Handset.spawn() as remote:
            yield remote
    else:
        with Handset() as phone:
            yield phone


@both
@pytest.mark.parametrize("kind,value,data", ROWS, ids=[str(r[0]) for r in ROWS])
def test_every_type_reads_back_as_set(handset, kind, value, data):
    handset.set_value("HKCU", KEY, "V", kind, value)
    got = handset.get_value("HKCU", KEY, "V")
    assert (got.type, got.data, got.value) == (int(kind), data, value)
    handset.delete_value("HKCU", KEY, "V")
    with pytest.raises(HandsetError):
        handset.get_value("HKCU", KEY, "V")


@both
def test_the_drivers_view_a_string_request_reads_an_expandable_string(handset):
    handset.set_value("HKCU", KEY, "E", ValueType.REG_EXPAND_SZ, "%PATH%")
    assert handset.get_string("HKCU", KEY, "E") == "%PATH%"
    handset.set_value("HKCU", KEY, "Q", ValueType.REG_QWORD, 5)
    with pytest.raises(HandsetError):
        handset.get_dword("HKCU", KEY, "Q")  # another type is a type mismatch
    handset.delete_key("HKCU", KEY)
    with pytest.raises(HandsetError):
        handset.get_string("HKCU", KEY, "E")


@pytest.mark.parametrize("kind,value,error", [
    (ValueType.REG_DWORD, 2**32, ValueError),
    (ValueType.REG_DWORD, -1, ValueError),
    (ValueType.REG_DWORD, "7", TypeError),
    (ValueType.REG_DWORD, True, TypeError),
    (ValueType.REG_QWORD, 2**64, ValueError),
    (ValueType.REG_SZ, b"x", TypeError),
    (ValueType.REG_SZ, "a\0b", ValueError),
    (ValueType.REG_MULTI_SZ, ["a", ""], ValueError),
    (ValueType.REG_MULTI_SZ, "a", TypeError),
    (ValueType.REG_BINARY, "00", TypeError),
    (-1, b"", TypeError),
])
def test_a_python_value_that_makes_no_value_of_its_type_is_refused(kind, value, error):
    with pytest.raises(error, match="set_value"):
        RegistryValue.of(kind, value, "set_value")


def test_the_types_are_the_headers():
    named = c_defines("handset/include/handset.h", "HANDSET_REG_")
    assert {t.name: int(t) for t in ValueType} == {k[len("HANDSET_"):]: v for k, v in named.items()}
