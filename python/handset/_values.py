"""Registry values of every type: a type number and the bytes the platform
holds, read as a Python value by the type, and made from one.

    REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD   int (32, 32 and 64 bits)
    REG_SZ, REG_EXPAND_SZ                        str (its %...% as written)
    REG_MULTI_SZ                                 list of str
    any other type, or bytes that make no value  bytes
    of their type

The same bytes travel through the C API (in-process handsets) and as the
control endpoint's JSON fields (spawned ones), so both read alike.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Union

PyValue = Union[int, str, List[str], bytes]


class ValueType(enum.IntEnum):
    """The platform's value types, as handset.h numbers them
    (HANDSET_REG_*); any other number is a type too."""

    REG_NONE = 0
    REG_SZ = 1
    REG_EXPAND_SZ = 2
    REG_BINARY = 3
    REG_DWORD = 4
    REG_DWORD_BIG_ENDIAN = 5
    REG_LINK = 6
    REG_MULTI_SZ = 7
    REG_RESOURCE_LIST = 8
    REG_FULL_RESOURCE_DESCRIPTOR = 9
    REG_RESOURCE_REQUIREMENTS_LIST = 10
    REG_QWORD = 11


def _texts(data: bytes) -> Optional[List[str]]:
    """The zero-ended UTF-16LE texts of `data`, or None when it holds none."""
    if len(data) % 2 or len(data) < 2:
        return None
    units = struct.unpack("<%dH" % (len(data) // 2), data)
    if units[-1] != 0:
        return None
    out: List[str] = []
    start = 0
    for i, unit in enumerate(units):
        if unit == 0:
            out.append(struct.pack("<%dH" % (i - start), *units[start:i]).decode("utf-16-le", "surrogatepass"))
            start = i + 1
    return out


def _text_bytes(texts: List[str], listing: bool) -> bytes:
    data = b"".join(t.encode("utf-16-le", "surrogatepass") + b"\0\0" for t in texts)
    return data + (b"\0\0" if listing else b"")


@dataclass(frozen=True)
class RegistryValue:
    """A value as the registry holds it: `type` and `data`; `value` reads it."""

    type: int
    data: bytes

    @property
    def type_name(self) -> Optional[str]:
        """"REG_SZ" and so on; None for a number the platform names no type by."""
        try:
            return ValueType(self.type).name
        except ValueError:
            return None

    @property
    def value(self) -> PyValue:
        """The value as its type reads it; the bytes for any other type, and
        for bytes that make no value of their type."""
        t, d = self.type, self.data
        if t in (ValueType.REG_DWORD, ValueType.REG_DWORD_BIG_ENDIAN) and len(d) == 4:
            return int(struct.unpack("<I" if t == ValueType.REG_DWORD else ">I", d)[0])
        if t == ValueType.REG_QWORD and len(d) == 8:
            return int(struct.unpack("<Q", d)[0])
        if t in (ValueType.REG_SZ, ValueType.REG_EXPAND_SZ):
            texts = _texts(d)
            if texts is not None and len(texts) == 1:
                return texts[0]
        if t == ValueType.REG_MULTI_SZ and d[-2:] == b"\0\0":
            if len(d) == 2:
                return []
            texts = _texts(d[:-2])
            if texts is not None:
                return texts
        return d

    @staticmethod
    def of(type: int, value: PyValue, where: str = "value") -> "RegistryValue":
        """The value of this type that `value` gives; TypeError for a Python
        type that makes none, ValueError for a number out of its range."""
        if isinstance(type, bool) or not isinstance(type, int) or not 0 <= type <= 0xFFFFFFFF:
            raise TypeError("%s: the type must be a number from 0 to 0xFFFFFFFF, not %r" % (where, type))
        if type in (ValueType.REG_DWORD, ValueType.REG_DWORD_BIG_ENDIAN, ValueType.REG_QWORD):
            bits = 64 if type == ValueType.REG_QWORD else 32
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError("%s: a %s is an int, not %s" % (where, ValueType(type).name, builtin_type(value)))
            if not 0 <= value < 1 << bits:
                raise ValueError("%s: a %s is from 0 to %d, not %d" % (where, ValueType(type).name, (1 << bits) - 1,
                                                                       value))
            fmt = {ValueType.REG_DWORD: "<I", ValueType.REG_DWORD_BIG_ENDIAN: ">I", ValueType.REG_QWORD: "<Q"}
            return RegistryValue(type, struct.pack(fmt[ValueType(type)], value))
        if type in (ValueType.REG_SZ, ValueType.REG_EXPAND_SZ):
            if not isinstance(value, str):
                raise TypeError("%s: a %s is a str, not %s" % (where, ValueType(type).name, builtin_type(value)))
            if "\0" in value:
                raise ValueError("%s: a text holds no NUL" % where)
            return RegistryValue(type, _text_bytes([value], False))
        if type == ValueType.REG_MULTI_SZ:
            if not isinstance(value, list) or not all(isinstance(t, str) for t in value):
                raise TypeError("%s: a REG_MULTI_SZ is a list of str, not %s" % (where, builtin_type(value)))
            if any(t == "" or "\0" in t for t in value):
                raise ValueError("%s: each text of a REG_MULTI_SZ is not empty and holds no NUL" % where)
            return RegistryValue(type, _text_bytes(value, True))
        if not isinstance(value, (bytes, bytearray)):
            raise TypeError("%s: a value of type %d is bytes, not %s" % (where, type, builtin_type(value)))
        return RegistryValue(type, bytes(value))

    # The control endpoint's form: {"type": ..., FIELD: ...}, by the
    # handset's one table of value fields (value_fields of its methods).
    def to_json(self, fields: Dict[int, str]) -> Dict[str, Any]:
        v = self.value
        if not isinstance(v, bytes) and self.type in fields:
            return {fields[self.type]: v}
        return {"type": self.type, "hex": self.data.hex()}

    @staticmethod
    def from_json(answer: Dict[str, Any], fields: Dict[int, str]) -> "RegistryValue":
        for t, field in fields.items():
            if field in answer:
                return RegistryValue.of(t, answer[field], "the endpoint's answer")
        kind = answer.get("type")
        number = ValueType[kind].value if isinstance(kind, str) and kind in ValueType.__members__ else kind
        if not isinstance(number, int) or not isinstance(answer.get("hex"), str):
            raise ValueError("the endpoint's answer carries no value: %r" % (answer,))
        return RegistryValue(number, bytes.fromhex(answer["hex"]))

    def __repr__(self) -> str:
        return "RegistryValue(%s, %r)" % (self.type_name or str(self.type), self.value)


def builtin_type(value: object) -> str:
    return type(value).__name__
