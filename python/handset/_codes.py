"""Named numbers of the C side: the codes the handset's C API returns
(handset.h) and the kinds of the platform verifier's counts (ceplatform_c.h).
The package's tests read both headers and hold these to them."""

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
