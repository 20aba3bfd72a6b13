#!/usr/bin/env python3
"""Tests of check_dll.py, run by ./dev ce7 after the builds it checks:

    QH_CE7_ARM_BUILD=build/ce7-arm QH_CE7_X64_BUILD=build/ce7-x64 \\
    QH_CE7_MINGW_BUILDS="build/windows build/ce7-sdk" check_dll_test.py

The handset's DLLs pass; the mingw-w64 DLLs of the other Windows builds fail
it, on every count that makes them no handset DLL; and each check, shown a
copy of a handset DLL changed in the one thing it looks at, fails alone.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import check_dll
import postlink

HERE = os.path.dirname(os.path.abspath(__file__))
COREDLL_DEF = os.path.join(HERE, "coredll.def")
DLLS = ("QuillonLink.dll", "Hivegate.dll")
# Thumb-2 encodings of a VFP and a NEON instruction.
VADD_F32 = bytes([0x30, 0xEE, 0x00, 0x0A])  # vadd.f32 s0, s0, s0
VADD_I32 = bytes([0x20, 0xEF, 0x40, 0x08])  # vadd.i32 q0, q0, q0


def build_folder(variable):
    folder = os.environ.get(variable)
    if not folder:
        raise unittest.SkipTest(f"{variable} names no build")
    return folder


def failed_checks(results):
    return {name for name, passed, _ in results if not passed}


def messages(results):
    return " | ".join(f"{name}: {message}" for name, _, message in results)


class HandsetDlls(unittest.TestCase):
    def setUp(self):
        self.build = build_folder("QH_CE7_ARM_BUILD")
        self.commands = os.path.join(self.build, "compile_commands.json")
        self.checker = check_dll.Checker(
            "handset", check_dll.read_def_names(COREDLL_DEF), self.commands, os.environ.get("QH_OBJDUMP", "llvm-objdump")
        )
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def dll(self, name):
        return os.path.join(self.build, "bin", name)

    def test_the_handset_dlls_pass(self):
        for name in DLLS:
            results = self.checker.check(self.dll(name))
            self.assertEqual(failed_checks(results), set(), messages(results))
            self.assertEqual(len(results), 10)

    def test_the_script_exits_0_for_them(self):
        run = run_script(["--compile-commands", self.commands] + [self.dll(name) for name in DLLS])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    # A copy of QuillonLink.dll changed by change(image, pe), its checksum
    # made right again unless the change is to the checksum; the checks that
    # fail on it.
    def changed(self, change, fix_checksum=True, commands=None):
        with open(self.dll("QuillonLink.dll"), "rb") as f:
            image = bytearray(f.read())
        change(image, check_dll.PeImage(bytes(image)))
        if fix_checksum:
            postlink.write_checksum(image)
        path = os.path.join(self.folder, "QuillonLink.dll")
        with open(path, "wb") as f:
            f.write(image)
        checker = self.checker
        if commands is not None:
            checker = check_dll.Checker("handset", checker.coredll_names, commands, checker.objdump)
        results = checker.check(path)
        return failed_checks(results), messages(results)

    def assertFailsAlone(self, check, change, fix_checksum=True, commands=None, says=None):
        failed, text = self.changed(change, fix_checksum, commands)
        self.assertEqual(failed, {check}, text)
        if says is not None:
            self.assertIn(says, text)

    def test_machine(self):
        def armnt(image, pe):
            struct.pack_into("<H", image, pe.machine_offset, postlink.IMAGE_FILE_MACHINE_ARMNT)

        self.assertFailsAlone("machine", armnt, says="0x01C4 (ARMNT)")

    def test_subsystem(self):
        def windows_gui(image, pe):
            struct.pack_into("<H", image, pe.subsystem_offset, postlink.IMAGE_SUBSYSTEM_WINDOWS_GUI)

        def version_6(image, pe):
            struct.pack_into("<HH", image, pe.optional_offset + 48, 6, 0)

        self.assertFailsAlone("subsystem", windows_gui, says="subsystem 2, not 9")
        self.assertFailsAlone("subsystem", version_6, says="version 6.00")

    def test_checksum(self):
        def off_by_one(image, pe):
            struct.pack_into("<I", image, pe.checksum_offset, pe.checksum + 1)

        self.assertFailsAlone("checksum", off_by_one, fix_checksum=False)

    def test_exports(self):
        def renamed(image, pe):
            replace_once(image, b"DllRegisterServer\0", b"DllRegisterServeR\0")

        def without_thumb_bit(image, pe):
            # The first function's slot; lld-link leaves ordinal 0's empty.
            table = pe.offset(pe.u32(pe.directories[check_dll.EXPORT][0] + 28))
            while struct.unpack_from("<I", image, table)[0] == 0:
                table += 4
            struct.pack_into("<I", image, table, struct.unpack_from("<I", image, table)[0] & ~1)

        self.assertFailsAlone("exports", renamed, says="DllRegisterServeR")
        self.assertFailsAlone("exports", without_thumb_bit, says="lacks the Thumb bit")

    def test_entry(self):
        def arm_state(image, pe):
            struct.pack_into("<I", image, pe.optional_offset + 16, pe.entry & ~1)

        self.assertFailsAlone("entry", arm_state, says="lacks the Thumb bit")

    def test_imports(self):
        def unlisted_name(image, pe):
            replace_once(image, b"memset\0", b"memsex\0")

        def other_dll(image, pe):
            replace_once(image, b"coredll.dll\0", b"corexll.dll\0")

        def by_ordinal(image, pe):
            descriptor = pe.offset(pe.directories[check_dll.IMPORT][0])
            lookup = pe.offset(struct.unpack_from("<I", image, descriptor)[0])
            struct.pack_into("<I", image, lookup, 0x80000000 | 7)

        self.assertFailsAlone("imports", unlisted_name, says="memsex: not in coredll.def")
        self.assertFailsAlone("imports", other_dll, says="corexll.dll")
        self.assertFailsAlone("imports", by_ordinal, says="by ordinal")

    def test_sections(self):
        def tls_section(image, pe):
            data = next(section for section in pe.sections if section.name == ".data")
            struct.pack_into("<8s", image, data.header_offset, b".tls")

        def crt_section(image, pe):
            data = next(section for section in pe.sections if section.name == ".data")
            struct.pack_into("<8s", image, data.header_offset, b".CRT")

        def tls_directory(image, pe):
            struct.pack_into("<II", image, pe.directory_offset + 8 * check_dll.TLS, pe.sections[1].rva, 24)

        self.assertFailsAlone("sections", tls_section, says="section .tls")
        self.assertFailsAlone("sections", crt_section, says="section .CRT")
        self.assertFailsAlone("sections", tls_directory, says="a TLS directory")

    def test_relocations(self):
        def arm_mov32(image, pe):
            # The first relocation of the first block becomes an ARM-state
            # movw/movt pair's, which Thumb-2 code has none of.
            entry = pe.offset(pe.directories[check_dll.BASE_RELOCATION][0] + 8)
            value = struct.unpack_from("<H", image, entry)[0]
            struct.pack_into("<H", image, entry, (5 << 12) | (value & 0xFFF))

        self.assertFailsAlone("relocations", arm_mov32, says="types [5]")

    def test_instructions(self):
        for encoding, mnemonic in ((VADD_F32, "vadd.f32"), (VADD_I32, "vadd.i32")):

            def floating_point(image, pe, encoding=encoding):
                # DllRegisterServer's first four bytes: movs r0, #0; bx lr.
                address = next(a for n, a, _ in pe.exports() if n == "DllRegisterServer") & ~1
                image[pe.offset(address) : pe.offset(address) + 4] = encoding

            self.assertFailsAlone("instructions", floating_point, says=mnemonic)

    def test_preprocessor(self):
        with open(self.commands, encoding="utf-8") as f:
            entries = json.load(f)
        for old, new, says in (
            ("-fms-compatibility-version=15.00", "-fms-compatibility-version=19.00", "_MSC_VER is 1900"),
            ("-DUNDER_CE ", "", "UNDER_CE undefined"),
            ("-fno-exceptions", "-fexceptions", "_CPPUNWIND defined"),
            ("-fno-rtti", "-frtti", "_CPPRTTI defined"),
            # A GNU-mode compile: the stand-in SDK's windows.h stops it.
            (
                "--target=thumbv7-windows-msvc -fms-compatibility -fms-compatibility-version=15.00",
                "--target=thumbv7-linux-gnueabihf",
                "does not preprocess",
            ),
        ):
            changed = []
            for entry in entries:
                entry = dict(entry)
                self.assertIn(old, entry["command"])
                entry["command"] = entry["command"].replace(old, new)
                changed.append(entry)
            path = os.path.join(self.folder, "compile_commands.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(changed, f)
            self.assertFailsAlone("preprocessor", lambda image, pe: None, commands=path, says=says)


class MingwDlls(unittest.TestCase):
    """Today's Windows DLLs, by mingw-w64: x86-64, GNU-mode, on the C runtime."""

    def test_they_fail(self):
        builds = os.environ.get("QH_CE7_MINGW_BUILDS", "").split()
        if not builds:
            raise unittest.SkipTest("QH_CE7_MINGW_BUILDS names no build")
        for build in builds:
            commands = os.path.join(build, "compile_commands.json")
            checker = check_dll.Checker("handset", check_dll.read_def_names(COREDLL_DEF), commands, "llvm-objdump")
            for name in DLLS:
                path = os.path.join(build, "bin", name)
                results = checker.check(path)
                failed = failed_checks(results)
                for check in ("machine", "subsystem", "imports", "sections", "instructions", "preprocessor"):
                    self.assertIn(check, failed, f"{path}: {messages(results)}")
                self.assertIn("__GNUC__ is", messages(results))
                run = run_script(["--compile-commands", commands, path])
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)


class WineCoredll(unittest.TestCase):
    def test_it_exports_every_name_of_coredll_def(self):
        names = check_dll.read_def_names(COREDLL_DEF)
        self.assertEqual(check_dll.read_def_names(os.path.join(HERE, "wine", "coredll.def")), names)
        build = os.environ.get("QH_CE7_X64_BUILD")
        if build:
            with open(os.path.join(build, "bin", "coredll.dll"), "rb") as f:
                exported = {name for name, _, _ in check_dll.PeImage(f.read()).exports()}
            self.assertEqual(exported, names)


def replace_once(image, old, new):
    at = bytes(image).find(old)
    if at < 0 or bytes(image).find(old, at + 1) >= 0:
        raise AssertionError(f"{old!r} is not in the image exactly once")
    image[at : at + len(new)] = new


def run_script(arguments):
    return subprocess.run(
        [sys.executable, "-B", os.path.join(HERE, "check_dll.py"), "--coredll-def", COREDLL_DEF] + arguments,
        capture_output=True,
        text=True,
    )


if __name__ == "__main__":
    unittest.main()
