#!/usr/bin/env python3
"""The check of the servers' DLLs as the handset gets them (./dev ce7, CI):
each DLL's own tables and instructions, and the compile that made it.

    check_dll.py [--kind handset|twin] --coredll-def DEF --compile-commands JSON
                 [--objdump LLVM-OBJDUMP] DLL...

--kind handset (the default) is a Thumb-2 ARM DLL for Windows CE 7 from
platform/ce7's ce7-arm preset; --kind twin its x86-64 twin (ce7-x64), which
Wine loads. Checks, each named on a line of its own, "ok" or "FAIL":

  machine       handset: IMAGE_FILE_MACHINE_THUMB (0x01C2); twin: AMD64
  subsystem     handset: Windows CE GUI (9); twin: Windows GUI (2); both
                with subsystem version 7.00
  checksum      handset: the PE checksum in the header is the file's
  exports       exactly DllGetClassObject, DllCanUnloadNow, DllRegisterServer
                and DllUnregisterServer, by name, into code (handset: with
                the Thumb bit)
  entry         the entry point is in code (handset: with the Thumb bit)
  imports       only coredll.dll, every name listed in DEF, none by ordinal,
                no delayed or bound imports
  sections      no TLS directory, no .tls or .CRT section (no thread-local
                data, no C runtime initialisers, which nothing would run)
  relocations   handset: base relocations of 32-bit addresses (HIGHLOW) and
                of Thumb-2 movw/movt pairs (THUMB_MOV32) only; twin: DIR64
  instructions  handset: llvm-objdump's disassembly of all code holds no
                floating-point (VFP) or NEON instruction and nothing it
                cannot decode
  preprocessor  every source of the DLL, preprocessed by its own command
                from JSON: __GNUC__ undefined, _MSC_VER 1500, __cplusplus
                199711L (C++03), UNDER_CE defined, _CPPUNWIND and _CPPRTTI
                undefined (no exceptions, no RTTI)

Exits 0 when every check of every DLL passes, 1 otherwise, 2 on bad usage.
Python 3 standard library and llvm-objdump only.
"""
import argparse
import json
import os
import shlex
import struct
import subprocess
import sys
import tempfile

from postlink import pe_checksum  # the file beside this one

IMAGE_FILE_MACHINE_THUMB = 0x01C2
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_DLL = 0x2000
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_SUBSYSTEM_WINDOWS_CE_GUI = 9
IMAGE_SCN_MEM_EXECUTE = 0x20000000
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
EXPORT, IMPORT, BASE_RELOCATION, TLS, BOUND_IMPORT, DELAY_IMPORT = 0, 1, 5, 9, 11, 13
RELOCATION_NAMES = {0: "ABSOLUTE", 3: "HIGHLOW", 5: "ARM_MOV32", 7: "THUMB_MOV32", 10: "DIR64"}

SERVER_EXPORTS = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}
MACHINE_NAMES = {0x01C0: "ARM", 0x01C2: "THUMB", 0x01C4: "ARMNT", 0x014C: "I386", 0x8664: "AMD64", 0xAA64: "ARM64"}

# The kinds of DLL: machine, subsystem, whether the checksum, the Thumb bit
# and the instructions are checked, the base relocation types it may hold.
KINDS = {
    "handset": {
        "machine": IMAGE_FILE_MACHINE_THUMB,
        "subsystem": IMAGE_SUBSYSTEM_WINDOWS_CE_GUI,
        "thumb": True,
        # 32-bit addresses, and the movw/movt pairs of Thumb-2 code.
        "relocations": {0, 3, 7},
    },
    "twin": {"machine": IMAGE_FILE_MACHINE_AMD64, "subsystem": IMAGE_SUBSYSTEM_WINDOWS_GUI, "thumb": False, "relocations": {0, 10}},
}
SUBSYSTEM_VERSION = (7, 0)


class PeError(Exception):
    pass


class Section:
    def __init__(self, image, offset):
        raw_name, self.virtual_size, self.rva, self.raw_size, self.raw_offset = struct.unpack_from(
            "<8sIIII", image, offset
        )
        self.header_offset = offset
        self.characteristics = struct.unpack_from("<I", image, offset + 36)[0]
        self.name = raw_name.rstrip(b"\0").decode("latin-1")

    @property
    def executable(self):
        return bool(self.characteristics & IMAGE_SCN_MEM_EXECUTE)

    def holds(self, rva):
        return self.rva <= rva < self.rva + max(self.virtual_size, self.raw_size)


class PeImage:
    """The headers and tables of a PE32 or PE32+ image, read from its bytes."""

    def __init__(self, image):
        self.image = image
        if len(image) < 0x40 or image[:2] != b"MZ":
            raise PeError("no MZ header")
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[pe : pe + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        self.machine_offset = pe + 4
        self.machine, section_count = struct.unpack_from("<HH", image, pe + 4)
        optional_size, self.characteristics = struct.unpack_from("<HH", image, pe + 20)
        optional = pe + 24
        self.optional_offset = optional
        self.magic = struct.unpack_from("<H", image, optional)[0]
        if self.magic not in (PE32_MAGIC, PE32_PLUS_MAGIC):
            raise PeError(f"optional header magic 0x{self.magic:X}")
        self.plus = self.magic == PE32_PLUS_MAGIC
        self.entry = struct.unpack_from("<I", image, optional + 16)[0]
        self.os_version = struct.unpack_from("<HH", image, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", image, optional + 48)
        self.checksum_offset = optional + 64
        self.checksum = struct.unpack_from("<I", image, self.checksum_offset)[0]
        self.subsystem_offset = optional + 68
        self.subsystem = struct.unpack_from("<H", image, self.subsystem_offset)[0]
        directories = optional + (112 if self.plus else 96)
        count = struct.unpack_from("<I", image, directories - 4)[0]
        self.directory_offset = directories
        self.directories = [struct.unpack_from("<II", image, directories + 8 * i) for i in range(min(count, 16))]
        self.directories += [(0, 0)] * (16 - len(self.directories))
        first_section = optional + optional_size
        self.sections = [Section(image, first_section + 40 * i) for i in range(section_count)]

    def section_of(self, rva):
        for section in self.sections:
            if section.holds(rva):
                return section
        return None

    def offset(self, rva):
        section = self.section_of(rva)
        if section is None or rva - section.rva >= section.raw_size:
            raise PeError(f"RVA 0x{rva:X} is in no section's file data")
        return section.raw_offset + rva - section.rva

    def u16(self, rva):
        return struct.unpack_from("<H", self.image, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.image, self.offset(rva))[0]

    def u64(self, rva):
        return struct.unpack_from("<Q", self.image, self.offset(rva))[0]

    def text(self, rva):
        start = self.offset(rva)
        end = self.image.index(b"\0", start)
        return self.image[start:end].decode("latin-1")

    def exports(self):
        """(name or None, function RVA, whether a forwarder) of each exported
        function; an address without a name has None."""
        rva, size = self.directories[EXPORT]
        if rva == 0:
            return []
        functions, names = self.u32(rva + 20), self.u32(rva + 24)
        table, name_table, ordinal_table = self.u32(rva + 28), self.u32(rva + 32), self.u32(rva + 36)
        named = {}
        for i in range(names):
            named[self.u16(ordinal_table + 2 * i)] = self.text(self.u32(name_table + 4 * i))
        result = []
        for i in range(functions):
            address = self.u32(table + 4 * i)
            if address == 0:
                continue
            result.append((named.get(i), address, rva <= address < rva + size))
        return result

    def imports(self):
        """(DLL name, [(name or None, ordinal or None)]) of each imported DLL."""
        rva, _ = self.directories[IMPORT]
        result = []
        if rva == 0:
            return result
        entry_size = 8 if self.plus else 4
        ordinal_flag = 1 << (63 if self.plus else 31)
        while True:
            lookup, _, _, name, address = struct.unpack_from("<IIIII", self.image, self.offset(rva))
            if lookup == 0 and name == 0 and address == 0:
                return result
            thunk = lookup or address
            symbols = []
            while True:
                value = self.u64(thunk) if self.plus else self.u32(thunk)
                if value == 0:
                    break
                if value & ordinal_flag:
                    symbols.append((None, value & 0xFFFF))
                else:
                    symbols.append((self.text((value & 0x7FFFFFFF) + 2), None))
                thunk += entry_size
            result.append((self.text(name), symbols))
            rva += 20


def relocation_types(pe):
    """{type: count} of the image's base relocations."""
    rva, size = pe.directories[BASE_RELOCATION]
    counts = {}
    end = rva + size
    while rva < end:
        page, block = struct.unpack_from("<II", pe.image, pe.offset(rva))
        if block < 8:
            raise PeError(f"a base relocation block of {block} bytes")
        for i in range((block - 8) // 2):
            kind = pe.u16(rva + 8 + 2 * i) >> 12
            counts[kind] = counts.get(kind, 0) + 1
        rva += block
    return counts


def read_def_names(path):
    """The names under EXPORTS of a .def file."""
    names = set()
    in_exports = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            keyword = line.split()[0].upper()
            if keyword == "EXPORTS":
                in_exports = True
            elif keyword in ("LIBRARY", "NAME", "HEAPSIZE", "STACKSIZE", "SECTIONS", "VERSION"):
                in_exports = False
            elif in_exports:
                names.add(line.split()[0].split("=")[0])
    return names


def machine_text(machine):
    return f"0x{machine:04X} ({MACHINE_NAMES.get(machine, 'unknown')})"


class Checker:
    def __init__(self, kind, coredll_names, compile_commands, objdump):
        self.kind = kind
        self.expect = KINDS[kind]
        self.coredll_names = coredll_names
        self.compile_commands = compile_commands
        self.objdump = objdump

    def check(self, path):
        """[(check, passed, message)] for the DLL at path."""
        with open(path, "rb") as f:
            image = f.read()
        try:
            pe = PeImage(image)
        except (PeError, struct.error, ValueError) as error:
            return [("format", False, f"not a PE image: {error}")]
        results = []
        for name, method in (
            ("machine", self.check_machine),
            ("subsystem", self.check_subsystem),
            ("checksum", self.check_checksum),
            ("exports", self.check_exports),
            ("entry", self.check_entry),
            ("imports", self.check_imports),
            ("sections", self.check_sections),
            ("relocations", self.check_relocations),
            ("instructions", self.check_instructions),
            ("preprocessor", self.check_preprocessor),
        ):
            try:
                outcome = method(pe, path)
            except (PeError, struct.error, ValueError) as error:
                outcome = (False, f"unreadable table: {error}")
            if outcome is not None:
                results.append((name,) + outcome)
        return results

    def check_machine(self, pe, _):
        if not pe.characteristics & IMAGE_FILE_DLL:
            return False, "not a DLL (IMAGE_FILE_DLL unset)"
        if pe.machine != self.expect["machine"]:
            return False, f"machine {machine_text(pe.machine)}, not {machine_text(self.expect['machine'])}"
        return True, machine_text(pe.machine)

    def check_subsystem(self, pe, _):
        version = "%d.%02d" % pe.subsystem_version
        problems = []
        if pe.subsystem != self.expect["subsystem"]:
            problems.append(f"subsystem {pe.subsystem}, not {self.expect['subsystem']}")
        if tuple(pe.subsystem_version) != SUBSYSTEM_VERSION:
            problems.append(f"subsystem version {version}, not %d.%02d" % SUBSYSTEM_VERSION)
        if problems:
            return False, "; ".join(problems)
        return True, f"{pe.subsystem}, version {version} (operating system %d.%02d)" % pe.os_version

    def check_checksum(self, pe, _):
        if self.kind != "handset":
            return None
        computed = pe_checksum(pe.image, pe.checksum_offset)
        if pe.checksum != computed:
            return False, f"header 0x{pe.checksum:08X}, file 0x{computed:08X}"
        return True, f"0x{pe.checksum:08X}"

    def code_address_problem(self, pe, rva):
        section = pe.section_of(rva & ~1)
        if section is None or not section.executable:
            return f"0x{rva:X} is not in code"
        if self.expect["thumb"] and not rva & 1:
            return f"0x{rva:X} lacks the Thumb bit"
        return None

    def check_exports(self, pe, _):
        exports = pe.exports()
        problems = []
        names = [name for name, _, _ in exports if name is not None]
        if len(names) != len(exports):
            problems.append(f"{len(exports) - len(names)} exported by ordinal only")
        if set(names) != SERVER_EXPORTS or len(names) != len(SERVER_EXPORTS):
            extra = sorted(set(names) - SERVER_EXPORTS)
            missing = sorted(SERVER_EXPORTS - set(names))
            problems.append(f"names {sorted(names)} (extra {extra}, missing {missing})")
        for name, address, forwarder in exports:
            if forwarder:
                problems.append(f"{name} is forwarded")
                continue
            problem = self.code_address_problem(pe, address)
            if problem:
                problems.append(f"{name}: {problem}")
        if problems:
            return False, "; ".join(problems)
        return True, ", ".join(sorted(names))

    def check_entry(self, pe, _):
        problem = self.code_address_problem(pe, pe.entry)
        if problem:
            return False, f"entry point {problem}"
        return True, f"0x{pe.entry:X}"

    def check_imports(self, pe, _):
        problems = []
        count = 0
        for dll, symbols in pe.imports():
            if dll.lower() != "coredll.dll":
                problems.append(f"{dll} ({len(symbols)} names): only coredll.dll may be imported")
                continue
            for name, ordinal in symbols:
                count += 1
                if name is None:
                    problems.append(f"coredll.dll ordinal {ordinal}: imported by ordinal, not by name")
                elif name not in self.coredll_names:
                    problems.append(f"coredll.dll {name}: not in coredll.def")
        if pe.directories[DELAY_IMPORT][0]:
            problems.append("delayed imports")
        if pe.directories[BOUND_IMPORT][0]:
            problems.append("bound imports")
        if problems:
            return False, "; ".join(problems)
        if count == 0:
            return False, "no import of coredll.dll at all"
        return True, f"coredll.dll only, {count} names by name, each in coredll.def"

    def check_sections(self, pe, _):
        problems = []
        if pe.directories[TLS][0]:
            problems.append("a TLS directory")
        for section in pe.sections:
            if section.name.lower().startswith((".tls", ".crt")):
                problems.append(f"section {section.name}")
        if problems:
            return False, ", ".join(problems)
        return True, "no TLS, no CRT; sections " + " ".join(section.name for section in pe.sections)

    def check_relocations(self, pe, _):
        counts = relocation_types(pe)
        text = ", ".join(f"{counts[kind]} {RELOCATION_NAMES.get(kind, 'type %d' % kind)}" for kind in sorted(counts))
        others = sorted(set(counts) - self.expect["relocations"])
        if others:
            return False, f"types {others} among {text}"
        return True, text or "none"

    def check_instructions(self, pe, path):
        if not self.expect["thumb"]:
            return None
        if pe.machine not in (0x01C0, 0x01C2, 0x01C4):
            return False, f"a {machine_text(pe.machine)} image holds no ARM code to disassemble"
        listing = self.disassemble(pe)
        problems = []
        count = 0
        for section, address, mnemonic, operands in listing:
            count += 1
            if mnemonic.startswith("<unknown>"):
                problems.append(f"{section} {address}: bytes that decode to no instruction")
            elif mnemonic.startswith("v") or mnemonic.startswith("fldm") or mnemonic.startswith("fstm"):
                problems.append(f"{section} {address}: {mnemonic} {operands}".rstrip())
            elif mnemonic.split(".")[0] in COPROCESSOR_MNEMONICS and ("p10" in operands or "p11" in operands):
                problems.append(f"{section} {address}: {mnemonic} {operands} (the floating-point coprocessor)")
        code = [section.name for section in pe.sections if section.executable]
        seen = sorted({section for section, _, _, _ in listing})
        if seen != sorted(code):
            problems.append(f"disassembled sections {seen}, code sections {sorted(code)}")
        if problems:
            shown = problems[:8] + ([f"... {len(problems) - 8} more"] if len(problems) > 8 else [])
            return False, "; ".join(shown)
        return True, f"{count} instructions in {', '.join(code)}, none of VFP or NEON"

    def disassemble(self, pe):
        """[(section, address, mnemonic, operands)] of every executable
        section, from llvm-objdump. It disassembles a copy whose export table
        is hidden: it takes exported addresses for symbols, and the Thumb bit
        of theirs would start each function's listing one byte in. The copy's
        machine type (THUMB) is one llvm-objdump does not know, hence the
        triple; the features make it name every VFP and NEON instruction
        rather than leave one undecoded."""
        image = bytearray(pe.image)
        struct.pack_into("<II", image, pe.directory_offset + 8 * EXPORT, 0, 0)
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "code.dll")
            with open(copy, "wb") as f:
                f.write(image)
            output = subprocess.run(
                [self.objdump, "-d", "--no-show-raw-insn", "--triple=thumbv7-windows-msvc", "--mattr=+neon,+vfp4", copy],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
        listing = []
        section = None
        for line in output.splitlines():
            if line.startswith("Disassembly of section "):
                section = line[len("Disassembly of section ") :].rstrip(":")
                continue
            head, colon, rest = line.partition(":")
            if not colon or not head.strip() or any(c not in "0123456789abcdef" for c in head.strip()):
                continue
            fields = rest.strip().split(None, 1)
            if not fields:
                continue
            listing.append((section, head.strip(), fields[0], fields[1] if len(fields) > 1 else ""))
        return listing

    def check_preprocessor(self, pe, path):
        del pe
        target = os.path.splitext(os.path.basename(path))[0].lower()
        try:
            with open(self.compile_commands, encoding="utf-8") as f:
                entries = json.load(f)
        except (OSError, ValueError) as error:
            return False, f"no compile commands: {error}"
        # CMake's object files of a target lie in its <target>.dir folder.
        marker = f"/{target}.dir/"
        own = [e for e in entries if marker in "/" + object_of(e).replace("\\", "/") and e["file"].endswith(".cpp")]
        if not own:
            return False, f"no compile command of {target}'s sources in {self.compile_commands}"
        # Each problem once, with the number of sources that have it.
        problems = {}
        for entry in own:
            macros = preprocessor_macros(entry)
            found = ["its command does not preprocess"] if macros is None else macro_problems(macros)
            for problem in found:
                problems.setdefault(problem, []).append(os.path.basename(entry["file"]))
        if problems:
            return False, "; ".join(
                f"{problem} ({len(files)} of {len(own)} sources, {files[0]} first)" for problem, files in problems.items()
            )
        return True, (
            f"{len(own)} sources: __GNUC__ undefined, _MSC_VER 1500, __cplusplus 199711L, UNDER_CE,"
            " no _CPPUNWIND or _CPPRTTI"
        )


COPROCESSOR_MNEMONICS = {"mrc", "mrc2", "mcr", "mcr2", "mrrc", "mrrc2", "mcrr", "mcrr2", "cdp", "cdp2"} | {
    prefix + suffix for prefix in ("ldc", "stc") for suffix in ("", "l", "2", "2l")
}


def arguments_of(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def object_of(entry):
    """The object file that entry's command writes (its -o), or ""."""
    arguments = arguments_of(entry)
    for i, argument in enumerate(arguments[:-1]):
        if argument == "-o":
            return arguments[i + 1]
    return entry.get("output", "")


def preprocessor_macros(entry):
    """The macros defined at the end of preprocessing entry's source with its
    own compile command, or None when the command fails."""
    arguments = arguments_of(entry)
    command = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
        elif argument in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif argument in ("-c", "-MD", "-MMD"):
            pass
        else:
            command.append(argument)
    command[1:1] = ["-E", "-dM"]
    run = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    macros = {}
    for line in run.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == "#define":
            macros[parts[1]] = parts[2] if len(parts) > 2 else ""
    return macros


def macro_problems(macros):
    problems = []
    if "__GNUC__" in macros:
        problems.append(f"__GNUC__ is {macros['__GNUC__']} (a GNU-mode compile)")
    if macros.get("_MSC_VER") != "1500":
        problems.append(f"_MSC_VER is {macros.get('_MSC_VER', 'undefined')}, not 1500")
    if macros.get("__cplusplus") != "199711L":
        problems.append(f"__cplusplus is {macros.get('__cplusplus', 'undefined')}, not 199711L")
    if "UNDER_CE" not in macros:
        problems.append("UNDER_CE undefined (the stand-in branch)")
    for name, what in (("_CPPUNWIND", "exceptions"), ("_CPPRTTI", "RTTI")):
        if name in macros:
            problems.append(f"{name} defined ({what})")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kind", choices=sorted(KINDS), default="handset")
    parser.add_argument("--coredll-def", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("dlls", nargs="+")
    args = parser.parse_args(argv[1:])
    checker = Checker(args.kind, read_def_names(args.coredll_def), args.compile_commands, args.objdump)
    failed = 0
    for path in args.dlls:
        results = checker.check(path)
        bad = [name for name, passed, _ in results if not passed]
        print(f"== {path} ({args.kind})")
        for name, passed, message in results:
            print(f"  {'ok  ' if passed else 'FAIL'}  {name:<13}  {message}")
        print(f"  {len(results) - len(bad)} of {len(results)} checks passed" + (f"; failed: {' '.join(bad)}" if bad else ""))
        failed += bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
