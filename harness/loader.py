"""What Android's dynamic linkers make of our files, of every NDK ABI: the
edit that lets every release load them without a word, the audit that
proves it, and the 16 KB audit for devices with 16 KB pages.

  python3 -m harness.loader edit FILE...
  python3 -m harness.loader audit --abi ABI [--expect-fault] [--files F;...] [--shipped F;...]
  python3 -m harness.loader pages [--files F;...] [--shipped F;...]

The edit. lld writes entries that the linkers of 5.1 to 7.1 warn about on
standard error at every start ("unused DT entry", "Unsupported flags
DT_FLAGS_1"): the GNU hash table, the symbol-version entries and DF_1_PIE.
No link option leaves out the versions or the PIE bit, so the edit removes
those entries from PT_DYNAMIC, moves the later ones up and fills the freed
slots with DT_NULL; every release stops reading at the first DT_NULL.
DF_1_PIE goes from DT_FLAGS_1, which keeps only the bits 5.1 accepts. The
symbol-version entries go together: with DT_VERSYM left and DT_VERNEED
gone, 6.0 and later refuse the program; without any of them they bind each
import to the library's default version, which for a platform-19 or 21
build is the one it was linked against. The 64-bit linkers of 5.1 to 7.1
read the same entries and warn alike, so only the sizes depend on the ABI.

Today's lld also writes processor-specific entries that describe the PLT
for a lazy binder: on AArch64 DT_AARCH64_BTI_PLT (the NDK's C++ runtime
carries it from r27), DT_AARCH64_PAC_PLT and DT_AARCH64_VARIANT_PCS, on
x86-64 the IBT PLT's three. The 64-bit linkers of 5.0 to 7.1 warn about
them; every later one ignores them, as bionic binds every symbol at load.
They go too, by machine, since the same tag means another thing on another
machine. What a linker acts on stays: the memory-tagging entries (14 on),
and the GNU property note (outside PT_DYNAMIC), from which 12 on map BTI.

Each file is edited as a whole (a new file renamed over it; a second edit
changes nothing). On anything that is not such a file, that lacks DT_HASH
or that cannot be written, the edit names the file and the reason and
leaves it byte for byte as it was.
"""

import os
import struct
import sys
import tempfile

from . import elf

DT_HASH, DT_FLAGS_1 = 4, 0x6FFFFFFB
DF_1_NOW, DF_1_GLOBAL, DF_TEXTREL = 0x1, 0x2, 0x4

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


class NotEditable(Exception):
    pass


def editable(image):
    """The Elf of `image` when the edit may take it."""
    try:
        file = elf.Elf(image)
    except elf.NotElf as error:
        raise NotEditable(str(error)) from None
    if file.type != 3:
        raise NotEditable("not position-independent (not ET_DYN)")
    if file.abi is None:
        raise NotEditable(f"not for an Android ABI: ELF{32 * file.elf_class} for machine "
                          f"{file.machine}")
    return file


def quiet(image):
    """Edits the dynamic section of `image` (a bytearray) in place."""
    file = editable(bytes(image))
    try:
        offset, size = file.dynamic_section()
    except elf.NotElf as error:
        raise NotEditable(str(error)) from None
    entries = file.dynamic()
    if not any(tag == DT_HASH for tag, _ in entries):
        raise NotEditable("no DT_HASH: link with -Wl,--hash-style=sysv or both")
    dropped = DROPPED | DROPPED_BY_MACHINE.get(file.machine, set())
    kept = []
    for tag, value in entries:
        if tag in dropped:
            continue
        if tag == DT_FLAGS_1:
            value &= DF_1_NOW | DF_1_GLOBAL
        kept.append((tag, value))
    width = struct.calcsize(file.layout.entry)
    kept += [(elf.DT_NULL, 0)] * (size // width - len(kept))
    for index, (tag, value) in enumerate(kept):
        struct.pack_into(file.layout.entry, image, offset + index * width, tag, value)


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


# The dynamic entries by the names llvm-readelf gives them, which the
# audit's messages use.
TAG_NAMES = {
    0: "NULL", 1: "NEEDED", 2: "PLTRELSZ", 3: "PLTGOT", 4: "HASH", 5: "STRTAB", 6: "SYMTAB",
    7: "RELA", 8: "RELASZ", 9: "RELAENT", 10: "STRSZ", 11: "SYMENT", 12: "INIT", 13: "FINI",
    14: "SONAME", 15: "RPATH", 16: "SYMBOLIC", 17: "REL", 18: "RELSZ", 19: "RELENT",
    20: "PLTREL", 21: "DEBUG", 22: "TEXTREL", 23: "JMPREL", 24: "BIND_NOW", 25: "INIT_ARRAY",
    26: "FINI_ARRAY", 27: "INIT_ARRAYSZ", 28: "FINI_ARRAYSZ", 29: "RUNPATH", 30: "FLAGS",
    32: "PREINIT_ARRAY", 33: "PREINIT_ARRAYSZ", 35: "RELRSZ", 36: "RELR", 37: "RELRENT",
    0x6000000F: "ANDROID_REL", 0x60000010: "ANDROID_RELSZ", 0x60000011: "ANDROID_RELA",
    0x60000012: "ANDROID_RELASZ", 0x6FFFE000: "ANDROID_RELR", 0x6FFFE001: "ANDROID_RELRSZ",
    0x6FFFE003: "ANDROID_RELRENT", 0x6FFFFEF5: "GNU_HASH", 0x6FFFFFF0: "VERSYM",
    0x6FFFFFF9: "RELACOUNT", 0x6FFFFFFA: "RELCOUNT", 0x6FFFFFFB: "FLAGS_1",
    0x6FFFFFFC: "VERDEF", 0x6FFFFFFD: "VERDEFNUM", 0x6FFFFFFE: "VERNEED",
    0x6FFFFFFF: "VERNEEDNUM",
}
TAG_NAMES_BY_MACHINE = {
    183: {0x70000001: "AARCH64_BTI_PLT", 0x70000003: "AARCH64_PAC_PLT",
          0x70000005: "AARCH64_VARIANT_PCS", 0x70000009: "AARCH64_MEMTAG_MODE",
          0x7000000B: "AARCH64_MEMTAG_HEAP", 0x7000000C: "AARCH64_MEMTAG_STACK"},
    62: {0x70000000: "X86_64_PLT", 0x70000001: "X86_64_PLTSZ", 0x70000003: "X86_64_PLTENT"},
}
FLAGS_1_NAMES = ["NOW", "GLOBAL", "GROUP", "NODELETE", "LOADFLTR", "INITFIRST", "NOOPEN",
                 "ORIGIN", "DIRECT", "TRANS", "INTERPOSE", "NODEFLIB", "NODUMP", "CONFALT",
                 "ENDFILTEE", "DISPRELDNE", "DISPRELPND", "NODIRECT", "IGNMULDEF", "NOKSYMS",
                 "NOHDR", "EDITED", "NORELOC", "SYMINTPOSE", "GLOBAUDIT", "SINGLETON", "STUB",
                 "PIE"]

# The entries every release reads, beside those of the ABI's relocation
# type. A release that meets another one warns, refuses the file, or binds
# it differently (5.1 is the strictest: it names every entry outside its own
# list). Packed and RELR relocations are unknown here: the oldest release
# of every ABI predates them.
KNOWN = {"NEEDED", "SONAME", "FLAGS", "FLAGS_1", "BIND_NOW", "DEBUG", "JMPREL", "PLTRELSZ",
         "PLTGOT", "PLTREL", "SYMTAB", "SYMENT", "STRTAB", "STRSZ", "HASH", "INIT", "FINI",
         "INIT_ARRAY", "INIT_ARRAYSZ", "FINI_ARRAY", "FINI_ARRAYSZ", "PREINIT_ARRAY",
         "PREINIT_ARRAYSZ", "NULL"}
RELOCATIONS = {"REL": {"REL", "RELSZ", "RELENT", "RELCOUNT"},
               "RELA": {"RELA", "RELASZ", "RELAENT", "RELACOUNT"}}
# What the oldest release of every ABI has, and what the system test reads
# of a pulled system beside its linker; the build adds what it ships.
LIBRARIES = ("libc.so", "libm.so", "libdl.so")


def tag_name(tag, machine):
    return TAG_NAMES_BY_MACHINE.get(machine, {}).get(tag) or TAG_NAMES.get(tag) or f"0x{tag:x}"


def flag_names(value, names):
    return " ".join(name for bit, name in enumerate(names) if value >> bit & 1)


def audit(file, abi, kind, libraries):
    """The rules that `file` (an Elf) breaks for each dynamic linker of the
    ABI `abi` (an elf.Abi), from the ABI's oldest release: a list of
    faults. `kind` is executable or library; `libraries`, what a NEEDED
    entry may name."""
    faults = []
    # Named as a line of llvm-readelf's that is missing, as ever.
    if file.elf_class != abi.elf_class:
        faults.append(f"no line matching 'Class: +ELF{32 * abi.elf_class}'")
    if file.type != 3:
        faults.append("no line matching 'Type: +DYN'")
    if file.machine != abi.machine:
        faults.append(f"no line matching 'Machine: +{abi.machine_name}'")
    if file.segment(elf.PT_DYNAMIC) is None:
        faults.append("no line matching 'Dynamic section at offset'")
    if kind == "executable" and file.interpreter() != abi.linker:
        faults.append(f"no line matching 'Requesting program interpreter: {abi.linker}'")
    if file.segment(elf.PT_TLS) is not None:
        faults.append("a PT_TLS segment")

    known = KNOWN | RELOCATIONS[abi.relocation]
    entries = file.dynamic() if file.segment(elf.PT_DYNAMIC) else []
    hash_table = False
    strtab = next((value for tag, value in entries if tag == elf.DT_STRTAB), 0)
    for tag, value in entries:
        name = tag_name(tag, file.machine)
        if name not in known:
            faults.append(f"dynamic entry {name}")
        elif name == "HASH":
            hash_table = True
        elif name == "FLAGS_1" and value & ~(DF_1_NOW | DF_1_GLOBAL):
            faults.append(f"DT_FLAGS_1 {flag_names(value, FLAGS_1_NAMES)}")
        elif name == "FLAGS" and value & DF_TEXTREL:
            faults.append("text relocations")
        elif name == "PLTREL" and tag_name(value, file.machine) != abi.relocation:
            faults.append(f"DT_PLTREL {tag_name(value, file.machine)}")
        elif name == "NEEDED":
            library = file.string(strtab + value)
            if library not in libraries:
                faults.append(f"needs {library}")
    if not hash_table:
        faults.append("no DT_HASH")
    return faults


PAGE = 0x4000
SIXTEEN_K = PAGE // 1024  # in KB, as the guests and runs count pages


def page_faults(file, name, kind):
    """What stops `file` (an Elf, called `name`) on a device whose kernel has
    16 KB pages, a line each, with what to do instead. Three things that a
    4 KB device never meets:
      - a PT_LOAD aligned to less than 16 KB: the kernel and the linker map
        each segment in whole pages;
      - a PT_LOAD whose address and file offset differ modulo 16 KB: it
        cannot be mapped at all;
      - writable data in a 16 KB page that PT_GNU_RELRO reaches: after
        relocation the linker makes the RELRO range read-only rounded out to
        whole pages, and the first write to that data faults."""
    if kind == "executable":
        stops = "would not start on a 16 KB-page device"
        crashes = "would crash at load on a 16 KB-page device"
        instead = "link it with -Wl,-z,max-page-size=16384"
    else:
        stops = "would keep every program that loads it from starting on a 16 KB-page device"
        crashes = "would crash every program at load on a 16 KB-page device"
        instead = "use the static C++ runtime, or an NDK from r27"
    faults = []
    loads = [segment for segment in file.segments if segment.type == elf.PT_LOAD]
    for load in loads:
        if load.align == 0 or load.align % PAGE:
            faults.append(f"{name}: {stops}: its PT_LOAD at 0x{load.vaddr:x} is aligned to "
                          f"0x{load.align:x}; {instead}")
        if (load.vaddr - load.offset) % PAGE:
            faults.append(f"{name}: {stops}: its PT_LOAD at 0x{load.vaddr:x} lies at file offset "
                          f"0x{load.offset:x}, which differs modulo 16 KB; {instead}")
    relro = file.segment(elf.PT_GNU_RELRO)
    if relro is not None:
        start, end = relro.vaddr, relro.vaddr + relro.memsz
        first, last = start // PAGE * PAGE, (end + PAGE - 1) // PAGE * PAGE
        for load in loads:
            if not load.flags & elf.PF_W:
                continue
            data = load.vaddr, load.vaddr + load.memsz
            if overlaps(data, (first, start)):
                faults.append(f"{name}: {crashes}: its RELRO begins at 0x{start:x} inside the page "
                              f"of its writable data; {instead}")
            if overlaps(data, (end, last)):
                faults.append(f"{name}: {crashes}: its RELRO ends at 0x{end:x} inside the page "
                              f"of its writable data; {instead}")
    return faults


def overlaps(a, b):
    return a[0] < b[1] and b[0] < a[1] and a[0] < a[1] and b[0] < b[1]


def files_of(value):
    """A CMake list (F;F;...) of files, without the empty ones."""
    return [path for path in (value or "").split(";") if path]


def read_for_audit(path):
    try:
        return elf.Elf.read(path)
    except (OSError, elf.NotElf) as error:
        sys.exit(f"{path}: cannot be read: {error}")


def main_edit(paths):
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


def main_audit(abi_name, executables, shipped, expect_fault):
    """Fails unless every file loads without a word on each release of the
    ABI; with `expect_fault`, unless every file breaks a rule (the link
    outputs must, or the audit has stopped looking)."""
    abi = elf.ABI_NAMES.get(abi_name)
    if abi is None:
        sys.exit(f"ABI '{abi_name}' is none of {', '.join(elf.ABI_NAMES)}")
    libraries = set(LIBRARIES) | {os.path.basename(path).removesuffix(".unedited")
                                  for path in shipped}
    failed = False
    for path in executables + shipped:
        kind = "library" if path in shipped else "executable"
        faults = audit(read_for_audit(path), abi, kind, libraries)
        if expect_fault and not faults:
            print(f"{path}: breaks no rule, but it was expected to", file=sys.stderr)
            failed = True
        elif expect_fault:
            print(f"-- {path}: faulted as expected: {'; '.join(faults)}")
        elif faults:
            print(f"{path}: an Android dynamic linker would warn or refuse:\n  " +
                  "\n  ".join(faults), file=sys.stderr)
            failed = True
        else:
            print(f"-- {path}: loads silently on every {abi.name} release")
    if failed:
        print("audit failed", file=sys.stderr)
    return int(failed)


def main_pages(executables, shipped):
    failed = False
    for path in executables + shipped:
        kind = "library" if path in shipped else "executable"
        faults = page_faults(read_for_audit(path), os.path.basename(path), kind)
        if faults:
            # Unwrapped, a line each, for the scripts that show them.
            print("\n".join(faults), file=sys.stderr)
            failed = True
        else:
            print(f"-- {path}: loads on a 16 KB-page device")
    if failed:
        print("16 KB audit failed", file=sys.stderr)
    return int(failed)


def main(arguments):
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m harness.loader")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("edit").add_argument("paths", nargs="*")
    for name in ("audit", "pages"):
        command = commands.add_parser(name)
        command.add_argument("--files", default="")
        command.add_argument("--shipped", default="")
        if name == "audit":
            command.add_argument("--abi", required=True)
            command.add_argument("--expect-fault", action="store_true")
    options = parser.parse_args(arguments)
    if options.command == "edit":
        return main_edit(options.paths)
    executables, shipped = files_of(options.files), files_of(options.shipped)
    if options.command == "audit":
        return main_audit(options.abi, executables, shipped, options.expect_fault)
    return main_pages(executables, shipped)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
