#!/usr/bin/env python3
"""Edits a 32-bit ARM Android executable so that every dynamic linker from
Android 4.4 on loads it without a word.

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
a platform-19 build is the one it was linked against.

Usage: quiet_dynamic_section.py EXECUTABLE... (each edited as a whole: a new
file renamed over it; running it again changes nothing). Exits non-zero with
the file's name and the reason, leaving the file byte for byte as it was, on
anything that is not such an executable, that lacks DT_HASH or that cannot be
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

ELF_HEADER_SIZE = 52
PROGRAM_HEADER_SIZE = 32


class NotEditable(Exception):
    pass


def dynamic_section(image):
    """Returns the file offset and size of PT_DYNAMIC."""
    if image[:4] != b"\x7fELF":
        raise NotEditable("not an ELF file")
    if len(image) < ELF_HEADER_SIZE:
        raise NotEditable("truncated: the ELF header is incomplete")
    if image[4] != 1:
        raise NotEditable("not a 32-bit ELF file")
    if image[5] != 1:
        raise NotEditable("not a little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", image, 16)
    if e_type != 3 or e_machine != 40:
        raise NotEditable("not a position-independent ARM executable")
    e_phoff, = struct.unpack_from("<I", image, 28)
    e_phentsize, e_phnum = struct.unpack_from("<HH", image, 42)
    if e_phentsize < PROGRAM_HEADER_SIZE:
        raise NotEditable(f"malformed: program headers of {e_phentsize} bytes")
    if e_phoff + e_phnum * e_phentsize > len(image):
        raise NotEditable("truncated: the program headers end past the file")
    for index in range(e_phnum):
        p_type, p_offset, _, _, p_filesz = struct.unpack_from(
            "<IIIII", image, e_phoff + index * e_phentsize)
        if p_type != PT_DYNAMIC:
            continue
        if p_offset + p_filesz > len(image):
            raise NotEditable("truncated: PT_DYNAMIC ends past the file")
        return p_offset, p_filesz
    raise NotEditable("no PT_DYNAMIC: not a dynamically linked executable")


def quiet(image):
    """Edits the dynamic section of `image` (a bytearray) in place."""
    offset, size = dynamic_section(image)
    entries = []
    for position in range(offset, offset + size - 7, 8):
        tag, value = struct.unpack_from("<II", image, position)
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    if not any(tag == DT_HASH for tag, _ in entries):
        raise NotEditable("no DT_HASH: link with -Wl,--hash-style=sysv or both")

    kept = []
    for tag, value in entries:
        if tag in DROPPED:
            continue
        if tag == DT_FLAGS_1:
            value &= DF_1_NOW | DF_1_GLOBAL
        kept.append((tag, value))
    slots = size // 8
    kept += [(DT_NULL, 0)] * (slots - len(kept))
    for index, (tag, value) in enumerate(kept):
        struct.pack_into("<II", image, offset + index * 8, tag, value)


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
