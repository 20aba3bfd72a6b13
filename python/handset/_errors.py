"""Failures as exceptions carrying the code's name and its explanation."""

_HRESULTS = {
    0x00000000: "S_OK",
    0x00000001: "S_FALSE",
    0x80004005: "E_FAIL",
    0x80070057: "E_INVALIDARG",
    0x80004002: "E_NOINTERFACE",
    0x80004001: "E_NOTIMPL",
    0x8007000E: "E_OUTOFMEMORY",
    0x80004003: "E_POINTER",
    0x80040110: "CLASS_E_NOAGGREGATION",
    0x80040111: "CLASS_E_CLASSNOTAVAILABLE",
}


def hresult_name(hr):
    """"S_OK", "E_INVALIDARG", ... or "0x%08X"."""
    hr &= 0xFFFFFFFF
    return _HRESULTS.get(hr, "0x%08X" % hr)


class HandsetError(Exception):
    """A function of the handset's C API failed: `code`, its `name`
    (HANDSET_ERR_...) and the library's one-line `text`."""

    def __init__(self, function, code, name, text):
        self.function = function
        self.code = code
        self.name = name
        self.text = text
        super().__init__("%s: %s (%d): %s" % (function, name, code, text or "no explanation"))


class ComError(Exception):
    """A server call or the loading of a server failed with an HRESULT."""

    def __init__(self, what, hr):
        self.what = what
        self.hresult = hr & 0xFFFFFFFF
        self.name = hresult_name(hr)
        super().__init__("%s: %s (0x%08X)" % (what, self.name, self.hresult))
