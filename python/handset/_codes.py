"""Named numbers of the C side: the codes the handset's C API returns
(handset.h), the kinds of the platform verifier's counts (ceplatform_c.h),
and the drivers' device names and control codes (zvdriver.h). The
package's tests read the headers and hold these to them."""

from __future__ import annotations

import enum


class Code(enum.IntEnum):
    """A code of the handset's C API; each is the platform's own error value,
    and its name is the one handset_error_name gives."""

    HANDSET_OK = 0
    HANDSET_ERR_NOT_FOUND = 2
    HANDSET_ERR_ACCESS_DENIED = 5
    HANDSET_ERR_NOT_ENOUGH_MEMORY = 8
    HANDSET_ERR_BAD_ROOT = 6
    HANDSET_ERR_NOT_READY = 21
    HANDSET_ERR_FAILURE = 31
    HANDSET_ERR_INVALID_PARAMETER = 87
    HANDSET_ERR_INSUFFICIENT_BUFFER = 122
    HANDSET_ERR_BUSY = 170
    HANDSET_ERR_ALREADY_EXISTS = 183
    HANDSET_ERR_TYPE_MISMATCH = 1629


class VerifierCount(enum.IntEnum):
    """A kind of the platform verifier's counts (ceplat_count); Handset.
    verifier_counts() names each by its lower-case name."""

    OPEN_DEVICES = 0
    OPEN_EVENTS = 1
    OPEN_CRITICAL_SECTIONS = 2
    DOUBLE_CLOSES = 3
    CLOSED_HANDLE_USES = 4
    INVALID_HANDLE_USES = 5
    CRITICAL_SECTION_MISUSES = 6
    BLOCKED_WAITS = 7


class Device(str, enum.Enum):
    """The maker's four drivers by the names the servers open them with, for
    remove(), restore(), set_fault() and clear_fault(); each is its name
    (a str), so that "\\\\ZVV0:" and Device.VERSION are the same device."""

    UTILITY = "ZVU0:"  # the utility driver: sensors, the slide's event data, registry reads
    KEYPAD = "KBD1:"  # the keypad driver: key-notification registrations
    REGISTRY = "\\ZVR0:"  # the registry driver: values and the drivers' versions
    VERSION = "\\ZVV0:"  # the version driver: version texts and applications

    def __str__(self) -> str:
        return str(self.value)

    def __format__(self, format_text: str) -> str:
        return format(str(self.value), format_text)


class ControlCode(enum.IntEnum):
    """The drivers' control codes, as the servers send them, for
    set_fault(device, code=...): only requests with that code then fail or
    wait (code 0: every request)."""

    IOCTL_ZVU_READ_REGISTRY = 0x90200040
    IOCTL_ZVU_SENSOR_SET = 0x90200708
    IOCTL_ZVU_SENSOR_GET = 0x9020070C
    IOCTL_ZVU_GETEVENTDATA = 0x90200964
    IOCTL_KEYPAD_NOTIFY_ENABLE = 0x000B2028
    IOCTL_ZVR_GET_VALUE = 0xC0200004
    IOCTL_ZVR_SET_VALUE = 0xC0200008
    IOCTL_ZVR_QUERY_DWORD = 0xC020000C
    IOCTL_ZVR_GETALL_DRIVER_VERSION = 0xC0200014
    IOCTL_ZVV_LAUNCHAP = 0xF0200004
    IOCTL_ZVV_ISAPEXIST = 0xF0200008
    IOCTL_ZVV_GETVERSIONINFO = 0xF020000C
