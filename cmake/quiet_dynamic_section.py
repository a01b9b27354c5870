#!/usr/bin/env python3
"""Edits an Android executable or shared library of any NDK ABI (32-bit ARM,
AArch64, x86, x86-64) so that every dynamic linker of that ABI, from Android
4.4 on for the 32-bit ABIs and 5.0 on for the 64-bit ones, loads it without
a word.

lld writes entries that the linkers of 5.1 to 7.1 warn about on standard
error at every start ("unused DT entry", "Unsupported flags DT_FLAGS_1"):
the GNU hash table, the symbol-version entries and DF_1_PIE. No link option
leaves out the versions or the PIE bit, so this step removes those entries
from PT_DYNAMIC, moves the later ones up and fills the freed slots with
DT_NULL; every release stops reading at the first DT_NULL. DF_1_PIE goes
from DT_FLAGS_1, which keeps only the bits 5.1 accepts.

The symbol-version entries go together: with DT_VERSYM left and DT_VERNEED
gone, 6.0 and later refuse the program. Without any of them, 6.0 and later
bind each import to the library's default version, which for the symbols of
a platform-19 or 21 build is the one it was linked against.

The 64-bit linkers of 5.1 to 7.1 read the same entries as the 32-bit ones
and warn alike, so these rules do not depend on the ABI: only the sizes of
the headers and of a dynamic entry do.

Today's lld also writes processor-specific entries that describe the PLT
for a lazy binder: on AArch64 DT_AARCH64_BTI_PLT (the NDK's own C++ runtime
carries it from r27), DT_AARCH64_PAC_PLT and DT_AARCH64_VARIANT_PCS, on
x86-64 the IBT PLT's DT_X86_64_PLT, PLTSZ and PLTENT. The 64-bit linkers of
5.0 to 7.1 know none of them and warn; every later one ignores them, since
bionic binds every symbol at load. They go too. The entries that a linker
does act on stay: the memory-tagging ones (Android 14 on), and the GNU
property note, from which 12 and later map BTI pages, is outside PT_DYNAMIC.
The same tag means another thing on another machine, so these go by machine.

Usage: quiet_dynamic_section.py FILE... (each edited as a whole: a new
file renamed over it; running it again changes nothing). Exits non-zero with
the file's name and the reason, leaving the file byte for byte as it was, on
anything that is not such a file, that lacks DT_HASH or that cannot be
written.
"""

import os
import struct
import sys
import tempfile

PT_DYNAMIC = 2
DT_NULL = 0
DT_HASH = 4
DT_FLAGS_1 = 0x6FFFFFFB
DF_1_NOW = 0x1
DF_1_GLOBAL = 0x2

# The entries that 5.1 to 7.1 warn about, or that go with one of them.
DROPPED = {
    0x6FFFFEF5,  # DT_GNU_HASH
    0x6FFFFFF0,  # DT_VERSYM
    0x6FFFFFFC,  # DT_VERDEF
    0x6FFFFFFD,  # DT_VERDEFNUM
    0x6FFFFFFE,  # DT_VERNEED
    0x6FFFFFFF,  # DT_VERNEEDNUM
}

# By machine: the processor-specific entries that only a lazy binder reads.
DROPPED_BY_MACHINE = {
    183: {
        0x70000001,  # DT_AARCH64_BTI_PLT
        0x70000003,  # DT_AARCH64_PAC_PLT
        0x70000005,  # DT_AARCH64_VARIANT_PCS
    },
    62: {
        0x70000000,  # DT_X86_64_PLT
        0x70000001,  # DT_X86_64_PLTSZ
        0x70000003,  # DT_X86_64_PLTENT
    },
}

# The ABIs, by ELF class and machine.
ABIS = {
    (1, 40): "armeabi-v7a",
    (2, 183): "arm64-v8a",
    (1, 3): "x86",
    (2, 62): "x86_64",
}


class Layout:
    """Where ELF32 and ELF64 keep what the edit reads."""

    def __init__(self, elf_class):
        wide = elf_class == 2
        self.header_size = 64 if wide else 52
        self.phoff = ("<Q", 32) if wide else ("<I", 28)
        self.phentsize_at = 54 if wide else 42
        # p_type and p_offset, then p_filesz: ELF64 puts p_flags second.
        self.program_header = ("<IIQQQQ", (0, 2, 5)) if wide else ("<IIIII", (0, 1, 4))
        self.program_header_size = 56 if wide else 32
        self.entry = "<QQ" if wide else "<II"
        self.entry_size = 16 if wide else 8


class NotEditable(Exception):
    pass


def layout_of(image):
    """Returns the Layout of an ELF file of one of the ABIS."""
    if image[:4] != b"\x7fELF":
        raise NotEditable("not an ELF file")
    if len(image) < 20:
        raise NotEditable("truncated: the ELF header is incomplete")
    if image[4] not in (1, 2):
        raise NotEditable(f"not a 32-bit or 64-bit ELF file (class {image[4]})")
    if image[5] != 1:
        raise NotEditable("not a little-endian ELF file")
    layout = Layout(image[4])
    if len(image) < layout.header_size:
        raise NotEditable("truncated: the ELF header is incomplete")
    e_type, e_machine = struct.unpack_from("<HH", image, 16)
    if e_type != 3:
        raise NotEditable("not position-independent (not ET_DYN)")
    if (image[4], e_machine) not in ABIS:
        raise NotEditable(f"not for an Android ABI: ELF{32 * image[4]} for machine {e_machine}")
    return layout


def dynamic_section(image, layout):
    """Returns the file offset and size of PT_DYNAMIC."""
    e_phoff, = struct.unpack_from(layout.phoff[0], image, layout.phoff[1])
    e_phentsize, e_phnum = struct.unpack_from("<HH", image, layout.phentsize_at)
    if e_phentsize < layout.program_header_size:
        raise NotEditable(f"malformed: program headers of {e_phentsize} bytes")
    if e_phoff + e_phnum * e_phentsize > len(image):
        raise NotEditable("truncated: the program headers end past the file")
    form, (type_at, offset_at, size_at) = layout.program_header
    for index in range(e_phnum):
        fields = struct.unpack_from(form, image, e_phoff + index * e_phentsize)
        if fields[type_at] != PT_DYNAMIC:
            continue
        p_offset, p_filesz = fields[offset_at], fields[size_at]
        if p_offset + p_filesz > len(image):
            raise NotEditable("truncated: PT_DYNAMIC ends past the file")
        return p_offset, p_filesz
    raise NotEditable("no PT_DYNAMIC: not dynamically linked")


def quiet(image):
    """Edits the dynamic section of `image` (a bytearray) in place."""
    layout = layout_of(image)
    offset, size = dynamic_section(image, layout)
    dropped = DROPPED | DROPPED_BY_MACHINE.get(struct.unpack_from("<H", image, 18)[0], set())
    width = layout.entry_size
    entries = []
    for position in range(offset, offset + size - width + 1, width):
        tag, value = struct.unpack_from(layout.entry, image, position)
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    if not any(tag == DT_HASH for tag, _ in entries):
        raise NotEditable("no DT_HASH: link with -Wl,--hash-style=sysv or both")

    kept = []
    for tag, value in entries:
        if tag in dropped:
            continue
        if tag == DT_FLAGS_1:
            value &= DF_1_NOW | DF_1_GLOBAL
        kept.append((tag, value))
    slots = size // width
    kept += [(DT_NULL, 0)] * (slots - len(kept))
    for index, (tag, value) in enumerate(kept):
        struct.pack_into(layout.entry, image, offset + index * width, tag, value)


def replace(path, image):
    """Writes `image` to a new file beside `path` and renames it over, so
    that a failure at any point leaves `path` as it was."""
    mode = os.stat(path).st_mode & 0o7777
    descriptor, temporary = tempfile.mkstemp(
        dir=os.path.dirname(path) or ".", prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(image)
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def edit(path):
    with open(path, "rb") as file:
        original = file.read()
    # Asked before anything is written: the rename below would otherwise
    # replace a file that its owner made read-only.
    if not os.access(path, os.W_OK):
        raise NotEditable("cannot write: permission denied")
    image = bytearray(original)
    quiet(image)
    if image != original:
        replace(path, image)


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for path in paths:
        try:
            edit(path)
        except NotEditable as error:
            print(f"quiet_dynamic_section.py: {path}: {error}", file=sys.stderr)
            return 1
        except OSError as error:
            print(f"quiet_dynamic_section.py: {path}: {error.strerror or error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
