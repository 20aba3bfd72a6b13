#!/usr/bin/env python3
"""The post-link step of the handset's ARM DLLs (platform/ce7/CMakeLists.txt):
writes into a DLL that lld-link made the PE header fields a Windows CE 7
image carries and lld-link cannot write, then the checksum over the result.

    postlink.py DLL

Why each field:

- Machine: lld-link's /machine:arm is Windows NT's ARM, IMAGE_FILE_MACHINE_ARMNT
  (0x01C4), the only ARM machine type it knows, and not one the CE loader
  takes. CE's ARM images (ARMV4I and later, whose code may be Thumb) carry
  IMAGE_FILE_MACHINE_THUMB (0x01C2). The code is the same Thumb-2 either
  way; the type says which loader the image is for.
- Subsystem: lld-link has no Windows CE subsystem (/subsystem:windowsce);
  /subsystem:windows,7.00 gives the CE 7 version fields and the Windows GUI
  subsystem (2), which is replaced here by IMAGE_SUBSYSTEM_WINDOWS_CE_GUI (9).
- CheckSum: lld-link leaves it 0; it is computed, as the image tools compute
  it, over the file with these fields written.

Nothing else is touched. Run on a file that already carries the fields, it
writes the same bytes again.
"""
import struct
import sys

IMAGE_FILE_MACHINE_ARMNT = 0x01C4
IMAGE_FILE_MACHINE_THUMB = 0x01C2
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_SUBSYSTEM_WINDOWS_CE_GUI = 9
PE32_MAGIC = 0x10B


def header_offsets(image):
    """The offsets of the Machine, Subsystem and CheckSum fields of a PE32
    image; ValueError when the bytes are no PE32 image."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe : pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    optional = pe + 24
    if struct.unpack_from("<H", image, optional)[0] != PE32_MAGIC:
        raise ValueError("not a 32-bit (PE32) image")
    return {"machine": pe + 4, "checksum": optional + 64, "subsystem": optional + 68}


def pe_checksum(image, checksum_offset):
    """The PE image checksum: the 16-bit one's-complement sum of the file's
    little-endian words, its own four bytes counted as zero, plus the
    file's length."""
    data = bytes(image[:checksum_offset]) + b"\0\0\0\0" + bytes(image[checksum_offset + 4 :])
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def write_checksum(image):
    offsets = header_offsets(image)
    struct.pack_into("<I", image, offsets["checksum"], pe_checksum(image, offsets["checksum"]))


def post_link(image):
    """Writes the CE fields and the checksum into image (a bytearray)."""
    offsets = header_offsets(image)
    machine = struct.unpack_from("<H", image, offsets["machine"])[0]
    if machine not in (IMAGE_FILE_MACHINE_ARMNT, IMAGE_FILE_MACHINE_THUMB):
        raise ValueError(f"machine 0x{machine:04X} is not lld-link's ARM (0x{IMAGE_FILE_MACHINE_ARMNT:04X})")
    subsystem = struct.unpack_from("<H", image, offsets["subsystem"])[0]
    if subsystem not in (IMAGE_SUBSYSTEM_WINDOWS_GUI, IMAGE_SUBSYSTEM_WINDOWS_CE_GUI):
        raise ValueError(f"subsystem {subsystem} is not /subsystem:windows's ({IMAGE_SUBSYSTEM_WINDOWS_GUI})")
    struct.pack_into("<H", image, offsets["machine"], IMAGE_FILE_MACHINE_THUMB)
    struct.pack_into("<H", image, offsets["subsystem"], IMAGE_SUBSYSTEM_WINDOWS_CE_GUI)
    write_checksum(image)


def main(argv):
    if len(argv) != 2:
        print("usage: postlink.py DLL", file=sys.stderr)
        return 2
    path = argv[1]
    with open(path, "rb") as f:
        image = bytearray(f.read())
    try:
        post_link(image)
    except ValueError as error:
        print(f"postlink.py: {path}: {error}", file=sys.stderr)
        return 1
    with open(path, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
