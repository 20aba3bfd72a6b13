"""Server objects made as an application on the handset makes them: the
platform's CoCreateInstance finds each server by its class key in the
handset's registry, which a profile gets from the OS design's .reg file."""

import pytest

import handset as hs
from support import CHECKOUT

HEADER = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Py]\n\"A\"=dword:00000001\n"
KEYS = {
    "QuillonLink": "HKEY_CLASSES_ROOT\\CLSID\\{786AF457-1202-47CF-A11E-C545A33D11E0}\\InprocServer32",
    "Hivegate": "HKEY_CLASSES_ROOT\\CLSID\\{020CF84D-5946-4C9B-A066-8C9EC348DEDD}\\InprocServer32",
}


@pytest.mark.parametrize("server", sorted(KEYS))
def test_a_profile_without_the_class_keys_is_refused_naming_the_key(tmp_path, server):
    path = tmp_path / "bare.reg"
    path.write_text(HEADER, encoding="utf-8")
    with hs.Handset(path):
        with pytest.raises(hs.ComError) as e:
            getattr(hs, server)()
    assert e.value.name == "REGDB_E_CLASSNOTREG" and e.value.hresult == 0x80040154
    assert "no class key " + KEYS[server] in str(e.value) and "quillon_hivegate.reg" in str(e.value)


def test_the_fragment_appended_as_it_stands_gives_a_profile_the_servers(tmp_path):
    path = tmp_path / "keys.reg"
    fragment = (CHECKOUT / "quillon_hivegate.reg").read_text(encoding="ascii")
    path.write_text(HEADER + "\n" + fragment, encoding="utf-8")
    with hs.Handset(path), hs.QuillonLink() as ql, hs.Hivegate() as hg:
        assert ql.GetSensor(1).ok
        assert hg.QueryDriverDword().ok
    assert hs.QuillonLink.can_unload_now() and hs.Hivegate.can_unload_now()
