"""Failures as exceptions carrying the code's name and its explanation."""

from __future__ import annotations

from typing import Optional

from . import _native


def hresult_name(hr: int) -> str:
    """"S_OK", "E_INVALIDARG", ... or "0x%08X", as the call library names it."""
    return _native.hresult_name(hr)


class HandsetError(Exception):
    """A function of the handset's C API (or the route of a handset's control
    endpoint that does its work) failed: `code` (a handset.Code), its `name`
    (HANDSET_ERR_...) and the one-line `text` explaining it."""

    def __init__(self, function: str, code: int, name: str, text: Optional[str]) -> None:
        self.function = function
        self.code = code
        self.name = name
        self.text = text or ""
        super().__init__("%s: %s (%d): %s" % (function, name, code, text or "no explanation"))


class ComError(Exception):
    """A server call or the loading of a server failed with an HRESULT."""

    def __init__(self, what: str, hr: int, name: Optional[str] = None) -> None:
        self.what = what
        self.hresult = hr & 0xFFFFFFFF
        self.name = name if name is not None else hresult_name(hr)
        super().__init__("%s: %s (0x%08X)" % (what, self.name, self.hresult))


class EndpointError(Exception):
    """A handset's control endpoint refused a request for a reason the
    in-process handset has no code for: `status` (the HTTP status) and the
    endpoint's `message`."""

    def __init__(self, request: str, status: int, message: str) -> None:
        self.request = request
        self.status = status
        self.message = message
        super().__init__("%s: %d: %s" % (request, status, message))
