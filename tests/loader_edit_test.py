#!/usr/bin/env python3
"""Proves the dynamic-section edit, the loader audit and, for the 64-bit
ABIs, the 16 KB audit (harness/loader.py, the edit's entry point
cmake/quiet_dynamic_section.py) without an NDK, for every NDK ABI
(armeabi-v7a, arm64-v8a, x86, x86_64), on files that this machine builds
with clang and lld: programs with the shape of ours as the NDK links them
(GNU hash beside DT_HASH, symbol versions, DF_1_PIE, /system/bin/linker or
linker64, libc, libm and libdl, 16 KB pages on the 64-bit ABIs with the
build's own option), libraries that stand for the shipped C++ runtime, with
what today's lld writes into it (the AArch64 PLT entries), and one more for
each rule of each audit, with that one fault planted.

  loader_edit_test.py --build DIR         builds the programs into DIR/ABI,
                                          and beside each the edit's
                                          NAME.edited
  loader_edit_test.py DIR [unittest args] checks them (Edit, Audit,
                                          Pages, BadInput, Twins,
                                          SystemStage)

BUH_LOADER_EDIT_SUBJECTS names further link outputs for the Edit checks
(the guest runs' glibc programs). Needs clang, lld and llvm-readelf (Debian:
clang, lld, llvm) and cmake; the Edit checks also run an x86-64 glibc
program on this machine.
"""

import collections
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The rules live in the harness package; a broken copy of them is a tree
# of its own (Twins), so each check takes the tree it runs.
EDITOR_PATH = os.path.join("cmake", "quiet_dynamic_section.py")
RULES = os.path.join("harness", "loader.py")
EDITOR = os.path.join(SOURCE, EDITOR_PATH)
# A twin of the release rules runs these tests on its own copy of them.
sys.path.insert(0, os.environ.get("BUH_RULES_ROOT", SOURCE))
import harness  # noqa: E402
from harness import checks, elf, releases, systems  # noqa: E402
BUILD_RULES = os.path.join(SOURCE, "cmake", "android_executables.cmake")
SOURCES = os.path.join(SOURCE, "tests", "loader_edit")

DT_FLAGS_1 = 0x6FFFFFFB
DF_1_NOW_GLOBAL = 0x3
# What the edit must take out, by tag: what 5.1 to 7.1 warn about and what
# goes with it.
DROPPED = {
    0x6FFFFEF5: "DT_GNU_HASH",
    0x6FFFFFF0: "DT_VERSYM",
    0x6FFFFFFC: "DT_VERDEF",
    0x6FFFFFFD: "DT_VERDEFNUM",
    0x6FFFFFFE: "DT_VERNEED",
    0x6FFFFFFF: "DT_VERNEEDNUM",
}
# And by machine: what only a lazy binder reads.
DROPPED_BY_MACHINE = {
    183: {0x70000001: "DT_AARCH64_BTI_PLT", 0x70000003: "DT_AARCH64_PAC_PLT",
          0x70000005: "DT_AARCH64_VARIANT_PCS"},
    62: {0x70000000: "DT_X86_64_PLT", 0x70000001: "DT_X86_64_PLTSZ",
         0x70000003: "DT_X86_64_PLTENT"},
}
# What every link output checked here must carry, or the edit proves nothing.
CARRIED = [0x6FFFFEF5, 0x6FFFFFF0, 0x6FFFFFFE, 0x6FFFFFFF, DT_FLAGS_1]

# Per ABI: clang's target, the dynamic linker, the relocation type that its
# linkers read (they refuse the other), the ELF class and machine as
# llvm-readelf names them, and the ABI whose class and machine both differ.
Abi = collections.namedtuple("Abi", "target linker relocation elf_class machine foreign")
ABIS = {
    "armeabi-v7a": Abi("arm-linux-gnueabihf", "/system/bin/linker", "REL", "ELF32", "ARM",
                       "x86_64"),
    "arm64-v8a": Abi("aarch64-linux-gnu", "/system/bin/linker64", "RELA", "ELF64", "AArch64",
                     "x86"),
    "x86": Abi("i686-linux-gnu", "/system/bin/linker", "REL", "ELF32", "Intel 80386",
               "arm64-v8a"),
    "x86_64": Abi("x86_64-linux-gnu", "/system/bin/linker64", "RELA", "ELF64",
                  "Advanced Micro Devices X86-64", "armeabi-v7a"),
}
ELF64 = {name for name, abi in ABIS.items() if abi.elf_class == "ELF64"}


def page_link_options():
    """The option with which the Android build links its 64-bit files for
    16 KB pages, read from the build itself, so that the programs here are
    linked as the build links."""
    with open(BUILD_RULES) as rules:
        found = re.search(r"^set\(buh_16k_link_options ([^)]*)\)", rules.read(), re.MULTILINE)
    expect(found, f"{BUILD_RULES}: no set(buh_16k_link_options ...)")
    return found.group(1).split()


def android_link(abi, library=False):
    """How the NDK's clang links an executable of ours (or, as a library,
    the C++ runtime), for its own libraries, with the build's options."""
    common = ["-fuse-ld=lld", "-nostdlib", "-Wl,-z,now", "-Wl,-z,relro", "-Wl,--hash-style=both"]
    if abi in ELF64:
        # NDKs before r27 link 4 KB pages; the build's option comes later
        # and wins.
        common += ["-Wl,-z,max-page-size=4096"] + page_link_options()
    if library:
        return common + ["-fPIC", "-shared"]
    return common + ["-fPIE", "-pie", "-Wl,-e,main", f"-Wl,--dynamic-linker={ABIS[abi].linker}"]


# A file of the table: the arguments beyond android_link; what the audit
# must name in it once edited (None: nothing); whether it is a library; what
# the audit must name in the link output (None: it is not read); and on the
# 64-bit ABIs what the 16 KB audit must name in it (None: nothing); and
# the change to its program headers after the link (None: none), for what
# no link option writes but a post-link tool may.
Program = collections.namedtuple("Program",
                                 "arguments faults library link_faults page_faults patch",
                                 defaults=(False, None, None, None))


def move_segment(image, chosen, change):
    """Changes `image` (a bytearray): the last program header for which
    `chosen`, a function of its Segment, is true becomes `change` of it."""
    file = elf.Elf(bytes(image))
    layout = file.layout
    phoff, = struct.unpack_from(layout.phoff[0], image, layout.phoff[1])
    phentsize, = struct.unpack_from("<H", image, layout.phentsize_at)
    index = max(i for i, segment in enumerate(file.segments) if chosen(segment))
    at = phoff + index * phentsize
    fields = list(struct.unpack_from(layout.program_header, image, at))
    for position, value in zip(layout.fields, change(file.segments[index])):
        fields[position] = value
    struct.pack_into(layout.program_header, image, at, *fields)


def skew_data(image):
    """The last writable PT_LOAD a page off its address in the file, still
    16 KB-aligned: what a tool that moves segments in the file may leave."""
    move_segment(image, lambda s: s.type == elf.PT_LOAD and s.flags & elf.PF_W,
                 lambda s: s._replace(offset=s.offset + 0x1000))


def relro_after_data(image):
    """PT_GNU_RELRO begun 16 bytes into its writable PT_LOAD, so that data
    outside it shares its first page."""
    move_segment(image, lambda s: s.type == elf.PT_GNU_RELRO,
                 lambda s: s._replace(offset=s.offset + 16, vaddr=s.vaddr + 16,
                                      filesz=s.filesz - 16, memsz=s.memsz - 16))


def programs(abi):
    """Name: the Program. A later option of the same kind wins. "foreign" is
    not built: it is the ABI's foreign ABI's program."""
    other = "RELA" if ABIS[abi].relocation == "REL" else "REL"
    table = {
        "android": Program([], None, link_faults=["DT_FLAGS_1 NOW PIE"] + LLD_FAULTS),
        # lld leaves DT_FLAGS_1 with DF_1_PIE alone; the edit empties it.
        "android_lazy": (["-Wl,-z,lazy"], None),
        "text_relocation": (["-DWITH_TEXT_RELOCATION", "-Wl,-z,notext"], ["text relocations"]),
        "thread_local": (["-DWITH_THREAD_LOCAL"], ["a PT_TLS segment"]),
        "other_relocation": ([f"-Wl,-z,{other.lower()}"],
                             [f"dynamic entry {other}", f"DT_PLTREL {other}"]),
        "relr": (["-Wl,--pack-dyn-relocs=relr"], ["dynamic entry RELR"]),
        "extra_library": (["-DWITH_EXTRA_LIBRARY", "-lextra"], ["needs libextra.so"]),
        "gnu_hash_only": (["-Wl,--hash-style=gnu"], ["no DT_HASH"]),
        "other_interpreter": (["-Wl,--dynamic-linker=/lib/ld-linux.so.2"],
                              ["no line matching 'Requesting program interpreter: "
                               f"{ABIS[abi].linker}'"]),
        "foreign": (None, [f"no line matching 'Class: +{ABIS[abi].elf_class}'",
                           f"no line matching 'Machine: +{ABIS[abi].machine}'"]),
    }
    table = {name: Program(*row) for name, row in table.items()}
    if abi in ELF64:
        table.update({
            # The C++ runtime as the build ships it.
            "runtime": Program([], None, library=True),
            "pages_4k": Program(["-Wl,-z,max-page-size=4096"], None,
                                page_faults=["would not start on a 16 KB-page device: its PT_LOAD "
                                             "at 0x0 is aligned to 0x1000; link it with "
                                             f"{' '.join(page_link_options())}"]),
            "relro_in_data": Program(
                ["-Wl,-T," + os.path.join(SOURCES, "relro_in_data.lds")], None, library=True,
                page_faults=["would crash every program at load on a 16 KB-page "
                             "device: its RELRO ends at 0x", "inside the page of its writable "
                             "data; use the static C++ runtime, or an NDK from r27"]),
            "skewed": Program([], None, library=True, patch=skew_data,
                              page_faults=["would keep every program that loads it from starting "
                                           "on a 16 KB-page device: its PT_LOAD at 0x",
                                           "which differs modulo 16 KB; use the static C++ "
                                           "runtime, or an NDK from r27"]),
            "relro_after_data": Program(
                [], None, library=True, patch=relro_after_data,
                page_faults=["would crash every program at load on a 16 KB-page device: its "
                             "RELRO begins at 0x", "inside the page of its writable data"]),
        })
    if abi == "arm64-v8a":
        # What today's NDK runtime carries, and what else lld writes there.
        table.update({
            "force_bti": Program(["-Wl,-z,force-bti"], None, library=True,
                                 link_faults=LLD_FAULTS + ["dynamic entry AARCH64_BTI_PLT"]),
            "pac_plt": Program(["-Wl,-z,force-bti", "-Wl,-z,pac-plt"], None, library=True,
                               link_faults=["dynamic entry AARCH64_BTI_PLT",
                                            "dynamic entry AARCH64_PAC_PLT"]),
            "variant_pcs": Program(["-DWITH_VARIANT_PCS"], None,
                                   link_faults=["dynamic entry AARCH64_VARIANT_PCS"]),
        })
    return table


# The edit refuses these, so the audit reads the link output.
UNEDITABLE = {"gnu_hash_only"}
# What lld writes for Android, which the audit must name in the link output
# (and DF_1_PIE in a program's).
LLD_FAULTS = ["dynamic entry GNU_HASH", "dynamic entry VERSYM", "dynamic entry VERNEED",
              "dynamic entry VERNEEDNUM"]
# The stand-in libraries: file, soname, what it needs, its macros, for ARM
# its CPU, and further link options. The first four are what the programs
# link against (libextra.so: one that a 4.4 device lacks); the others stand
# in for newer releases' C library and for the linkers in the system test's
# stages. lld aligns AArch64 files to 64 KB unless told otherwise, as the
# C library of a system built for 16 KB pages is; libc_4k.so is one built
# for 4 KB pages only.
LIBRARIES = [
    ("libc.so", "libc.so", [], ["STAND_IN_LIBC"], "armv7-a", []),
    ("libm.so", "libm.so", [], ["STAND_IN_LIBM"], "armv7-a", []),
    ("libdl.so", "libdl.so", [], ["STAND_IN_LIBDL"], "armv7-a", []),
    ("libextra.so", "libextra.so", [], ["STAND_IN_EXTRA"], "armv7-a", []),
    ("ld-android.so", "ld-android.so", [], ["STAND_IN_EXTRA"], "armv7-a", []),
    ("libdl_8.so", "libdl.so", ["ld-android.so"], ["STAND_IN_LIBDL"], "armv7-a", []),
    ("libc_v8.so", "libc.so", ["ld-android.so"], ["STAND_IN_LIBC"], "armv8-a", []),
    ("libc_4k.so", "libc.so", ["ld-android.so"], ["STAND_IN_LIBC"], "armv8-a",
     ["-Wl,-z,max-page-size=4096"]),
    ("linker", "linker", [], ["STAND_IN_LINKER"], "armv7-a", []),
    ("linker_12", "linker", [], ["STAND_IN_LINKER", "WITH_CONFIGURATION_WARNING"], "armv8-a",
     []),
]


def tool(*names, package):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    sys.exit(f"loader_edit_test.py: {names[0]} not found on PATH (Debian: {package})")


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def build_abi(directory, abi):
    """The stand-in libraries and the programs of one ABI, in
    directory/abi; returns what went wrong, or None."""
    clang = tool("clang", "clang-14", package="clang")
    target = [clang, f"--target={ABIS[abi].target}", "-Werror", "-O1"]
    source = os.path.join(SOURCES, "android_program.c")
    directory = os.path.join(directory, abi)

    def step(what, command):
        done = run(command)
        if done.returncode != 0:
            raise RuntimeError(f"{abi}: could not {what}:\n{done.stderr}")

    os.makedirs(directory, exist_ok=True)
    for file, soname, needed, macros, cpu, options in LIBRARIES:
        cpu = [f"-march={cpu}"] if abi == "armeabi-v7a" else []
        step(f"link {file}", target + cpu + options + [
            "-fuse-ld=lld", "-nostdlib", "-fPIC", "-shared", *[f"-D{m}" for m in macros],
            f"-Wl,-soname,{soname}",
            "-Wl,--version-script=" + os.path.join(SOURCES, "android_libraries.map"),
            os.path.join(SOURCES, "android_libraries.c"), "-o", os.path.join(directory, file)] +
             [os.path.join(directory, library) for library in needed])
    objects, edited = {}, []
    for name, row in programs(abi).items():
        if row.arguments is None:
            continue
        code = ("-fPIC" if row.library else "-fPIE",) + tuple(
            a for a in row.arguments if a.startswith("-D"))
        if code not in objects:
            objects[code] = os.path.join(directory, f"program{len(objects)}.o")
            step(f"compile {name}", target + ["-c", *code, source, "-o", objects[code]])
        # The libraries last: -lextra must come after them on the line.
        options = [a for a in row.arguments if not a.startswith(("-D", "-l"))]
        libraries = [a for a in row.arguments if a.startswith("-l")]
        program = os.path.join(directory, name)
        step(f"link {name}", target + android_link(abi, row.library) + options +
             [objects[code], "-L", directory, "-lc", "-lm", "-ldl", *libraries, "-o", program])
        if row.patch:
            image = bytearray(read(program))
            row.patch(image)
            with open(program, "wb") as file:
                file.write(image)
        if name not in UNEDITABLE:
            shutil.copyfile(program, program + ".edited")
            edited.append(program + ".edited")
    step("edit the programs", [sys.executable, EDITOR, *edited])


def build(directory):
    tool("ld.lld", "ld.lld-14", package="lld")
    with concurrent.futures.ThreadPoolExecutor(len(ABIS)) as pool:
        for done in [pool.submit(build_abi, directory, abi) for abi in ABIS]:
            try:
                done.result()
            except RuntimeError as error:
                sys.exit(f"loader_edit_test.py: {error}")


def read(path):
    with open(path, "rb") as file:
        return file.read()


def dynamic_segment(path):
    """Offset and size of PT_DYNAMIC, as llvm-readelf reads them."""
    headers = run([READELF, "--program-headers", "--wide", path]).stdout
    found = re.search(r"^\s*DYNAMIC\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x([0-9a-f]+)",
                      headers, re.MULTILINE)
    expect(found, f"{path}: no PT_DYNAMIC in\n{headers}")
    return int(found.group(1), 16), int(found.group(2), 16)


def slots(image, offset, size):
    form, width = ("<QQ", 16) if image[4] == 2 else ("<II", 8)
    return [struct.unpack_from(form, image, at)
            for at in range(offset, offset + size - width + 1, width)]


def live(entries):
    """The entries a loader reads: up to the first DT_NULL."""
    for index, (tag, _) in enumerate(entries):
        if tag == 0:
            return entries[:index]
    return entries


def reader_tags(path):
    """The tags llvm-readelf lists, which stops at the first DT_NULL."""
    listed = run([READELF, "--dynamic", path]).stdout
    return [int(tag, 16) for tag in re.findall(r"^\s+0x([0-9a-f]+) \(", listed, re.MULTILINE)
            if int(tag, 16) != 0]


def edit(editor, *paths):
    return run([sys.executable, editor, *paths])


def check_edit(editor, subjects, work):
    """Edits copies of the link outputs `subjects` with `editor`, in one run
    as the build does, and checks each result; returns the copies."""
    copies, before = [], {}
    for index, unedited in enumerate(subjects):
        path = os.path.join(work, f"{index}.{os.path.basename(unedited)}.edited")
        shutil.copyfile(unedited, path)
        copies.append(path)
        before[path] = read(unedited), dynamic_segment(unedited)
        image, (offset, size) = before[path]
        old = live(slots(image, offset, size))
        for tag in CARRIED:
            expect(any(t == tag for t, _ in old), f"{unedited}: the link output lacks 0x{tag:x}")

    edited = edit(editor, *copies)
    expect(edited.returncode == 0, f"{copies}: the edit failed: {edited.stderr}")
    after = {path: read(path) for path in copies}
    for path in copies:
        check_edited(path, *before[path], after[path])
    again = edit(editor, *copies)
    expect(again.returncode == 0 and all(read(path) == after[path] for path in copies),
           f"{copies}: a second edit changed bytes")
    return copies


def check_edited(path, before, segment, after):
    """`after`, the edit of the link output `before` whose PT_DYNAMIC is
    `segment`, is right."""
    offset, size = segment
    old = live(slots(before, offset, size))
    expect(len(after) == len(before) and after[:offset] == before[:offset] and
           after[offset + size:] == before[offset + size:],
           f"{path}: bytes outside PT_DYNAMIC changed")
    new = slots(after, offset, size)
    kept = live(new)
    dropped = {**DROPPED, **DROPPED_BY_MACHINE.get(struct.unpack_from("<H", before, 18)[0], {})}
    for tag, name in dropped.items():
        expect(all(t != tag for t, _ in kept), f"{path}: {name} is left")
    for tag, value in kept:
        expect(tag != DT_FLAGS_1 or value & ~DF_1_NOW_GLOBAL == 0,
               f"{path}: DT_FLAGS_1 keeps 0x{value:x}, more than NOW and GLOBAL")
    wanted = [(tag, value & DF_1_NOW_GLOBAL if tag == DT_FLAGS_1 else value)
              for tag, value in old if tag not in dropped]
    expect(kept == wanted, f"{path}: the entries kept are not the others, moved up in order:\n"
           f"  {kept}\nwanted\n  {wanted}")
    expect(all(slot == (0, 0) for slot in new[len(kept):]),
           f"{path}: a slot after the first DT_NULL is not DT_NULL")
    expect(reader_tags(path) == [tag for tag, _ in kept],
           f"{path}: llvm-readelf reads other entries than those kept")


def copy_rules(work, text=None, replacement=None, rules=RULES):
    """A copy of the rules' tree in `work` that anyone may read, with `text`
    replaced in `rules` (by default harness/loader.py); returns its root."""
    root = os.path.join(work, "rules")
    shutil.rmtree(root, True)
    shutil.copytree(os.path.join(SOURCE, "harness"), os.path.join(root, "harness"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    os.makedirs(os.path.join(root, "cmake"))
    shutil.copyfile(EDITOR, os.path.join(root, EDITOR_PATH))
    for name in harness.READS:
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, name), os.path.join(root, name))
    if text is not None:
        source = read(os.path.join(root, rules)).decode()
        expect(text in source, f"the text this twin breaks is gone from {rules}:\n{text}")
        with open(os.path.join(root, rules), "w") as file:
            file.write(source.replace(text, replacement))
    for folder, _, files in os.walk(root):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    return root


def audit(root, command, path, abi, library=False):
    """The audit (command "audit") or the 16 KB audit ("pages") of the tree
    `root` on one file."""
    files = f"--shipped={path}" if library else f"--files={path}"
    arguments = ["--abi", abi] if command == "audit" else []
    # From `root`: python -m looks in the working directory first.
    return run([sys.executable, "-m", "harness.loader", command, *arguments, files], cwd=root,
               env=dict(os.environ, PYTHONPATH=root))


def program_path(directory, abi, name):
    """The file the audit reads for `name`: the edited program where the
    edit takes it."""
    if name == "foreign":
        return program_path(directory, ABIS[abi].foreign, "android")
    return os.path.join(directory, abi, name if name in UNEDITABLE else name + ".edited")


def check_audit(root, directory, abi, names=None):
    """The audit passes the ABI's edited files and names each planted fault,
    and each fault of a link output that it reads; `names`: the files to
    read."""
    table = programs(abi)
    for name in names or table:
        row = table[name]
        verdict = audit(root, "audit", program_path(directory, abi, name), abi, row.library)
        said = verdict.stdout + verdict.stderr
        if row.faults is None:
            expect(verdict.returncode == 0,
                   f"{abi} {name}: the audit refused the edited file:\n{said}")
        else:
            expect(verdict.returncode != 0, f"{abi} {name}: the audit passed it, with {row.faults}")
            for fault in row.faults:
                expect(fault in said, f"{abi} {name}: the audit does not name '{fault}':\n{said}")
        if row.link_faults is None:
            continue
        verdict = audit(root, "audit", os.path.join(directory, abi, name), abi, row.library)
        said = verdict.stdout + verdict.stderr
        expect(verdict.returncode != 0, f"{abi} {name} as linked: the audit passed it")
        for fault in row.link_faults:
            expect(fault in said,
                   f"{abi} {name} as linked: the audit does not name '{fault}':\n{said}")


def check_pages(root, directory, abi, names=None):
    """The 16 KB audit passes the ABI's edited files and names each fault
    planted for it; `names`: the files to read."""
    table = programs(abi)
    for name in names or table:
        row = table[name]
        if row.arguments is None:
            continue
        verdict = audit(root, "pages", program_path(directory, abi, name), abi, row.library)
        said = verdict.stdout + verdict.stderr
        if row.page_faults is None:
            expect(verdict.returncode == 0,
                   f"{abi} {name}: the 16 KB audit refused it:\n{said}")
            continue
        expect(verdict.returncode != 0,
               f"{abi} {name}: the 16 KB audit passed it, with {row.page_faults}")
        for fault in row.page_faults:
            expect(fault in " ".join(said.split()),
                   f"{abi} {name}: the 16 KB audit does not name '{fault}':\n{said}")


def link_glibc_program(work):
    """An x86-64 glibc PIE linked as the NDK links (both hash tables, symbol
    versions, DF_1_PIE), in `work`; returns its path."""
    clang = tool("clang", "clang-14", package="clang")
    unedited = os.path.join(work, "glibc_program.unedited")
    linked = run([clang, "-fuse-ld=lld", "-fPIE", "-pie", "-O1", "-Wl,--hash-style=both",
                  os.path.join(SOURCES, "glibc_program.c"), "-o", unedited])
    expect(linked.returncode == 0, f"could not link the glibc program:\n{linked.stderr}")
    return unedited


class Case(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="loader-edit.")
        self.addCleanup(shutil.rmtree, self.work, True)


class Edit(Case):
    def test_dropsWhatTheLinkersWarnAbout_andMovesTheRestUp(self):
        subjects = [os.path.join(PROGRAMS_DIR, abi, name) for abi in ABIS
                    for name, row in programs(abi).items()
                    if row.arguments is not None and name not in UNEDITABLE]
        subjects += os.environ.get("BUH_LOADER_EDIT_SUBJECTS", "").split()
        check_edit(EDITOR, subjects, self.work)

    def test_dropsTheX8664IbtPltEntries(self):
        # GNU ld's -z ibtplt writes them and lld does not: the link output
        # with its DT_DEBUG retagged as each, a copy each.
        unedited = os.path.join(PROGRAMS_DIR, "x86_64", "android")
        image = read(unedited)
        offset, size = dynamic_segment(unedited)
        debug = [index for index, (tag, _) in enumerate(slots(image, offset, size)) if tag == 0x15]
        expect(debug, f"{unedited}: no DT_DEBUG to retag")
        copies = []
        for tag in DROPPED_BY_MACHINE[62]:
            retagged = bytearray(image)
            struct.pack_into("<Q", retagged, offset + debug[0] * 16, tag)
            copies.append(os.path.join(self.work, f"android.0x{tag:x}"))
            with open(copies[-1], "wb") as file:
                file.write(retagged)
        check_edit(EDITOR, copies, self.work)

    def test_anX8664GlibcProgramRunsTheSameOnceEdited(self):
        # This machine's own kernel and glibc's dynamic linker: the edited
        # copy must load and bind as the link output does.
        unedited = link_glibc_program(self.work)
        edited, = check_edit(EDITOR, [unedited], self.work)
        os.chmod(edited, 0o755)
        printed = "glibc program: dynamic edited linker section 49\n"
        for program in (unedited, edited):
            result = run([program])
            self.assertEqual((result.returncode, result.stdout), (0, printed), program)


class Audit(Case):
    def test_passesTheEditedProgram_andNamesEachPlantedFault(self):
        for abi in ABIS:
            with self.subTest(abi=abi):
                check_audit(SOURCE, PROGRAMS_DIR, abi)


class Pages(Case):
    def test_passesThe64BitFiles_andNamesEachPlantedFault(self):
        for abi in sorted(ELF64):
            with self.subTest(abi=abi):
                check_pages(SOURCE, PROGRAMS_DIR, abi)


def program_headers(image):
    """Offset, entry size and count of the program headers."""
    if image[4] == 2:
        return struct.unpack_from("<Q", image, 32)[0], *struct.unpack_from("<HH", image, 54)
    return struct.unpack_from("<I", image, 28)[0], *struct.unpack_from("<HH", image, 42)


def patch_elf(image, **changes):
    """A copy of `image` with header bytes or the PT_DYNAMIC type changed."""
    image = bytearray(image)
    for at, value in changes.get("bytes", {}).items():
        image[at] = value
    if changes.get("no_dynamic"):
        phoff, phentsize, phnum = program_headers(image)
        for index in range(phnum):
            if struct.unpack_from("<I", image, phoff + index * phentsize)[0] == 2:
                struct.pack_into("<I", image, phoff + index * phentsize, 1)  # PT_LOAD
    return bytes(image)


class BadInput(Case):
    def test_eachIsRefusedByName_andLeavesTheFileAsItWas(self):
        rows = [
            ("not ELF", b"#!/bin/sh\necho hello\n", "not an ELF file", False),
            ("no DT_HASH", read(os.path.join(PROGRAMS_DIR, "arm64-v8a", "gnu_hash_only")),
             "no DT_HASH", False),
            ("cannot write", read(os.path.join(PROGRAMS_DIR, "x86", "android")), "cannot write",
             True),
        ]
        # The header rows on one program of each class.
        for abi in ("armeabi-v7a", "x86_64"):
            program = read(os.path.join(PROGRAMS_DIR, abi, "android"))
            offset, _ = dynamic_segment(os.path.join(PROGRAMS_DIR, abi, "android"))
            phoff, phentsize, _ = program_headers(program)
            bits = 64 if abi in ELF64 else 32
            other = 32 if bits == 64 else 64
            machine = struct.unpack_from("<H", program, 18)[0]
            rows += [
                (f"{abi}: class {other}", patch_elf(program, bytes={4: other // 32}),
                 f"not for an Android ABI: ELF{other} for machine {machine}", False),
                (f"{abi}: class 3", patch_elf(program, bytes={4: 3}),
                 "not a 32-bit or 64-bit ELF file (class 3)", False),
                (f"{abi}: big-endian", patch_elf(program, bytes={5: 2}),
                 "not a little-endian ELF file", False),
                (f"{abi}: MIPS", patch_elf(program, bytes={18: 8, 19: 0}),
                 f"not for an Android ABI: ELF{bits} for machine 8", False),
                (f"{abi}: an executable", patch_elf(program, bytes={16: 2}),
                 "not position-independent", False),
                (f"{abi}: truncated header", program[:bits - 12], "truncated: the ELF header",
                 False),
                (f"{abi}: truncated program headers", program[:phoff + phentsize + 8],
                 "truncated: the program headers", False),
                (f"{abi}: truncated dynamic section", program[:offset + 16],
                 "truncated: PT_DYNAMIC", False),
                (f"{abi}: no PT_DYNAMIC", patch_elf(program, no_dynamic=True), "no PT_DYNAMIC",
                 False),
            ]
        for name, content, message, read_only in rows:
            with self.subTest(row=name):
                folder = tempfile.mkdtemp(dir=self.work)
                path = os.path.join(folder, "program")
                with open(path, "wb") as file:
                    file.write(content)
                command = [sys.executable, EDITOR, path]
                options = {}
                if read_only:
                    os.chmod(path, 0o444)
                    os.chmod(folder, 0o555)
                    os.chmod(self.work, 0o755)
                if read_only and os.geteuid() == 0:
                    # Root may write anything: the edit runs as nobody, with
                    # the system's interpreter and a copy of the edit that
                    # nobody may read wherever the checkout lies.
                    editor = os.path.join(copy_rules(self.work), EDITOR_PATH)
                    command = [shutil.which("python3", path="/usr/bin:/bin") or sys.executable,
                               editor, path]
                    options = {"user": 65534, "group": 65534, "extra_groups": []}
                result = run(command, **options)
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"quiet_dynamic_section.py: {path}: {message}", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(read(path), content, "the file changed")
                self.assertEqual(os.listdir(folder), ["program"], "a file was left beside it")
                os.chmod(folder, 0o755)


class SystemStage(Case):
    """What the system test gives each release's guest beside /system, on
    system directories laid out as each release's, of every ABI; which guest
    it picks, whether a 16 KB-page run follows, how it reads build.prop and
    what it claims by release (harness/systems.py and releases.py), and
    once through scripts/android-system-test --stage-only."""

    def system(self, name, abi, layout, build_prop):
        """A system directory: `layout` maps a path in it to a stand-in
        library of the ABI, to "->TARGET" for a link, or to text for a
        file."""
        root = os.path.join(self.work, name.replace(" ", "-"), "system")
        for path, what in dict(layout, **{"build.prop": build_prop}).items():
            path = os.path.join(root, path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what.startswith("->"):
                os.symlink(what[2:], path)
            elif what.endswith(".so") or what.startswith("linker"):
                shutil.copyfile(os.path.join(PROGRAMS_DIR, abi, what), path)
            else:
                with open(path, "w") as file:
                    file.write(what)
        return root

    def stage(self, path):
        system = systems.read(path)
        root = os.path.join(self.work, "stages", system.name)
        systems.stage(system, root)
        return system, root

    @staticmethod
    def layouts(lib, linker):
        """The layouts of 4.4 to 7.1, 8.0 and 9, and 10 on, for a library
        directory and a linker name."""
        old = {f"bin/{linker}": "linker", f"{lib}/libc.so": "libc.so",
               f"{lib}/libm.so": "libm.so", f"{lib}/libdl.so": "libdl.so"}
        eight = dict(old, **{f"{lib}/libdl.so": "libdl_8.so",
                             f"{lib}/ld-android.so": "ld-android.so"})
        runtime = "/apex/com.android.runtime"
        twelve = {f"bin/{linker}": f"->{runtime}/bin/{linker}",
                  f"bin/bootstrap/{linker}": "linker_12",
                  f"{lib}/libc.so": f"->{runtime}/{lib}/bionic/libc.so",
                  f"{lib}/libm.so": f"->{runtime}/{lib}/bionic/libm.so",
                  f"{lib}/libdl.so": f"->{runtime}/{lib}/bionic/libdl.so",
                  f"{lib}/bootstrap/libc.so": "libc_v8.so", f"{lib}/bootstrap/libm.so": "libm.so",
                  f"{lib}/bootstrap/libdl.so": "libdl_8.so",
                  f"{lib}/bootstrap/ld-android.so": "ld-android.so"}
        return old, eight, twelve

    def test_eachReleaseGetsWhatItNeeds_andALackIsNamed(self):
        old, eight, twelve = self.layouts("lib", "linker")
        old64, eight64, twelve64 = self.layouts("lib64", "linker64")
        no_bootstrap = {k: v for k, v in twelve.items() if "bootstrap" not in k}
        runtime = "apex/com.android.runtime"
        twelve64_4k = dict(twelve64, **{"lib64/bootstrap/libc.so": "libc_4k.so"})
        sdk = "ro.build.version.sdk={}\n".format
        before_15 = "predates Android 15"
        # Name, ABI, layout, build.prop; what the stage must hold (path: a
        # regular file there, or reached through the guest's links), the
        # guest (name, CPU, kernel arguments) where this kernel runs i386
        # and where it does not, and whether a 16 KB-page run follows (None:
        # the ABI has none) with what the reason against it says; or the
        # lack it must name.
        a15, armv8, arm64, amd64 = ("armhf", "cortex-a15", ()), ("armhf", "max", ()), (
            "arm64", "max,pauth-impdef=on", ()), ("amd64", "max", ())
        vdso = ("amd64", "max", ("vdso32=0",))
        native = ("native", None, ())
        rows = [
            ("4.4", "armeabi-v7a", old, sdk(19), [], a15, a15, None, None, None),
            ("8.0", "armeabi-v7a", eight, sdk(26), ["system/lib/ld-android.so"], a15, a15, None,
             None, None),
            ("8.0 without ld-android.so", "armeabi-v7a",
             dict(eight, **{"lib/ld-android.so": "->gone"}), sdk(26), [], None, None, None, None,
             "lib/libdl.so needs ld-android.so, which it lacks: pull it with /system/lib"),
            ("12", "armeabi-v7a", twelve, sdk(31),
             [f"{runtime}/bin/linker", f"{runtime}/lib/bionic/libc.so", "system/lib/ld-android.so",
              "linkerconfig/ld.config.txt"], armv8, armv8, None, None, None),
            ("10 without bootstrap copies", "armeabi-v7a", no_bootstrap, sdk(29), [], None, None,
             None, None, "lacks their bootstrap copies"),
            ("5.0 arm64", "arm64-v8a", old64, sdk(21), ["system/lib64/libc.so"], arm64, arm64,
             False, before_15, None),
            ("8.0 arm64", "arm64-v8a", eight64, sdk(26), ["system/lib64/ld-android.so"], arm64,
             arm64, False, before_15, None),
            # lld aligns the stand-ins to 64 KB, as some 14 builds are: they
            # pass every alignment rule, but 14 does not run on 16 KB pages.
            ("14 arm64 aligned to 64 KB", "arm64-v8a", twelve64, sdk(34),
             [f"{runtime}/bin/linker64", f"{runtime}/lib64/bionic/libc.so",
              "system/lib64/ld-android.so", "linkerconfig/ld.config.txt"], arm64, arm64, False,
             "its release (sdk 34) predates Android 15", None),
            ("15 arm64", "arm64-v8a", twelve64, sdk(35),
             [f"{runtime}/lib64/bionic/libc.so", "linkerconfig/ld.config.txt"], arm64, arm64, True,
             None, None),
            ("arm64 of no known release", "arm64-v8a", twelve64, "",
             ["linkerconfig/ld.config.txt"], arm64, arm64, True, None, None),
            ("15 arm64 with a 4 KB-aligned C library", "arm64-v8a", twelve64_4k, sdk(35),
             [f"{runtime}/lib64/bionic/libc.so", "linkerconfig/ld.config.txt"], arm64, arm64,
             False, "its linker or C library is not built for 16 KB pages: libc.so", None),
            ("12 arm64 without ld-android.so", "arm64-v8a",
             {k: v for k, v in twelve64.items() if "ld-android" not in k}, sdk(31), [], None,
             None, None, None, "lib64/libc.so needs ld-android.so, which it lacks"),
            ("11 x86_64", "x86_64", dict(twelve64, **{"bin/bootstrap/linker64": "linker"}),
             sdk(30), [f"{runtime}/lib64/bionic/libc.so"], native, native, None, None, None),
            ("5.1 x86", "x86", old, sdk(22), ["system/lib/libc.so"], vdso, vdso, None, None, None),
            ("x86 of no known release", "x86", old, "", [], vdso, vdso, None, None, None),
            ("8.0 x86", "x86", eight, sdk(26), ["system/lib/ld-android.so"], native, amd64, None,
             None, None),
            ("a cut-short libc.so", "armeabi-v7a", dict(old, **{"lib/libc.so": "\x7fELF\x01"}),
             sdk(19), [], None, None, None, None, "lib/libc.so cannot be read: truncated"),
        ]
        for name, abi, layout, build_prop, holds, i386, no_i386, sixteen, why, lack in rows:
            with self.subTest(system=name):
                path = self.system(name, abi, layout, build_prop)
                if lack:
                    with self.assertRaises(systems.UnusableSystem) as caught:
                        self.stage(path)
                    self.assertIn(lack, str(caught.exception))
                    continue
                system, root = self.stage(path)
                self.assertEqual((system.name, system.abi), (name.replace(" ", "-"), abi))
                for guest, kernel_runs_i386 in ((i386, True), (no_i386, False)):
                    got = systems.guest_of(system, root, 4, lambda: kernel_runs_i386)
                    self.assertEqual((got.name, got.cpu, got.arguments), guest)
                for held in holds:
                    self.assertTrue(os.path.isfile(systems.resolve(root, "/" + held)), held)
                self.assertEqual(os.path.exists(os.path.join(root, "linkerconfig")),
                                 "linkerconfig/ld.config.txt" in holds)
                ready, reason = systems.sixteen_k(system, root)
                self.assertEqual(ready, bool(sixteen), reason)
                if why:
                    self.assertIn(why, reason)

    def test_buildPropIsReadAsInitReadsIt(self):
        # The text; the sdk, or what is said of it.
        rows = [
            ("ro.build.version.sdk=34\n", 34),
            # A GSI's build.prop gives it twice; init takes the last.
            ("ro.build.version.sdk=34\nro.build.version.sdk=34\n", 34),
            ("ro.build.version.sdk=33\n# a comment\nro.build.version.sdk=34\n", 34),
            ("  ro.build.version.sdk = 35 \r\n", 35),
            ("ro.build.version.sdk=VanillaIceCream\n",
             "ro.build.version.sdk is 'VanillaIceCream', not a number"),
            ("ro.build.version.sdk=\n", "ro.build.version.sdk is '', not a number"),
            ("ro.build.version.release=15\n", "no ro.build.version.sdk in build.prop"),
        ]
        path = os.path.join(self.work, "build.prop")
        for text, wanted in rows:
            with self.subTest(text=text):
                with open(path, "w", newline="") as file:
                    file.write(text)
                sdk, said = releases.sdk_of(releases.build_properties(path))
                self.assertEqual(sdk if isinstance(wanted, int) else said, wanted)
                self.assertEqual(sdk is None, said is not None)

    def test_eachClaimFailsOnItsReleasesOnly(self):
        # sdk: the checks that must fail there.
        rows = {19: {"signal-test-expecting-glibc"}, 21: {"dup2-twin"},
                22: {"dup2-twin", "unedited-process-test"}, 23: {"unedited-process-test"},
                25: {"unedited-process-test"}, 26: set(), 28: set(),
                29: {"signal-test-expecting-glibc"}, 35: {"signal-test-expecting-glibc"}}
        for sdk, failing in rows.items():
            with self.subTest(sdk=sdk):
                self.assertEqual({check.name for check in checks.SYSTEM_CHECKS
                                  if check.wanted(sdk, 4) == "fail"},
                                 failing | {"relative-work-root"})

    def test_theScriptStagesEachSystemOnce_underItsOwnName_inEveryShard(self):
        old, _, twelve64 = self.layouts("lib", "linker")[0], None, self.layouts(
            "lib64", "linker64")[2]
        sdk = "ro.build.version.sdk={}\nro.build.version.release={}\n".format
        # Two pulled systems of one release, each as `adb pull /system`
        # leaves it in a folder per device, and others.
        paths = [self.system(name, abi, layout, sdk(*release)) for name, abi, layout, release in [
            ("phone-a", "arm64-v8a", twelve64, (35, 15)),
            ("phone-b", "arm64-v8a", twelve64, (35, 15)),
            ("tablet", "armeabi-v7a", old, (19, "4.4")), ("gsi", "arm64-v8a", twelve64, (34, 14)),
            ("old", "armeabi-v7a", old, (22, "5.1")), ("other", "armeabi-v7a", old, (25, "7.1"))]]
        stages = os.path.join(self.work, "stages")
        staged = []
        for part in (1, 2, 3):
            result = run([os.path.join(SOURCE, "scripts", "android-system-test"), "--stage-only",
                          "--shard", f"{part}/3", *paths],
                         env=dict(os.environ, BUH_STAGE_DIR=stages))
            self.assertEqual(result.returncode, 0, result.stderr)
            staged += re.findall(r"^android-system-test: (\S+) \(.*\) staged in", result.stdout,
                                 re.MULTILINE)
            self.assertNotIn("phone-a: 4 KB", result.stdout)
            if "gsi (" in result.stdout:
                self.assertIn("gsi: 4 KB pages only: its release (sdk 34)", result.stdout)
        self.assertEqual(sorted(staged), ["gsi", "old", "other", "phone-a", "phone-b", "tablet"])
        self.assertTrue(os.path.isdir(os.path.join(stages, "phone-a-android-15-arm64-v8a-4k")))
        self.assertTrue(os.path.isdir(os.path.join(stages, "phone-b-android-15-arm64-v8a-4k")))


    def test_theScriptJudgesRecordedConsoles_withPathsFromWhereItRuns(self):
        _, _, twelve64 = self.layouts("lib64", "linker64")
        old = self.layouts("lib", "linker")[0]
        sdk = "ro.build.version.sdk={}\nro.build.version.release={}\n".format
        self.system("phone", "arm64-v8a", twelve64, sdk(35, 15))
        self.system("tablet", "armeabi-v7a", old, sdk(19, "4.4"))
        here = os.path.join(self.work, "here")
        os.makedirs(os.path.join(here, "consoles"))
        consoles = os.path.join(SOURCE, "tests", "consoles")
        for run_name, console in [("phone-android-15-arm64-v8a-4k", "system-arm64-15"),
                                  ("phone-android-15-arm64-v8a-16k", "system-arm64-16k-15"),
                                  ("tablet-android-4.4-armeabi-v7a-4k", "system-armhf-4.4")]:
            with open(os.path.join(consoles, f"{console}.log")) as file:
                text = file.read()
            if run_name.startswith("tablet"):
                text = text.replace("RESULT process-test 0", "RESULT process-test 1")
            with open(os.path.join(here, "consoles", f"{run_name}.log"), "w") as file:
                file.write(text)
        result = run([os.path.join(SOURCE, "scripts", "android-system-test"), "--replay",
                      "consoles", "--junit", "r.xml", "--table", "r.md", "../phone/system",
                      "../tablet"], cwd=here, env=dict(os.environ, BUH_STAGE_DIR="stages"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("tablet-android-4.4-armeabi-v7a-4k: FAIL at process-test: process-test "
                      "failed with status 1", result.stdout)
        self.assertTrue(os.path.isdir(os.path.join(here, "stages",
                                                   "phone-android-15-arm64-v8a-16k")))
        with open(os.path.join(here, "r.md")) as file:
            table = file.read()
        self.assertIn("| phone | 15 | 35 | arm64-v8a | PASS | PASS |", table)
        self.assertIn("| tablet | 4.4 | 19 | armeabi-v7a | FAIL at process-test [1] |  |", table)
        self.assertIn("\n1. process-test: process-test failed with status 1\n", table)
        with open(os.path.join(here, "r.xml")) as file:
            junit = file.read()
        self.assertEqual(junit.count("<failure"), 1, junit)


# Faults planted in copies of the rules (harness/loader.py), by one text
# replacement each: the checks above must fail on every one, on each ABI
# named (None: all). A text that is gone fails the test, so that a rewrite
# cannot disarm a twin unseen.
# Each with the start of the failure it must meet, and the file it edits.
EDITOR_TWINS = [
    ("keeps DT_VERSYM", "    0x6FFFFFF0,  # DT_VERSYM\n", "", "DT_VERSYM is left", None,
     "android"),
    ("keeps DF_1_PIE", "value &= DF_1_NOW | DF_1_GLOBAL\n",
     "value &= DF_1_NOW | DF_1_GLOBAL | 0x08000000\n", "DT_FLAGS_1 keeps", None, "android"),
    ("leaves DT_GNU_HASH", "    0x6FFFFEF5,  # DT_GNU_HASH\n", "", "DT_GNU_HASH is left", None,
     "android"),
    ("leaves holes", "        if tag in dropped:\n            continue",
     "        if tag in dropped:\n            tag = value = 0", "the entries kept are not", None,
     "android"),
    ("leaves ELF64 files as they are", "    quiet(image)\n",
     "    if image[4] == 1:\n        quiet(image)\n", "DT_GNU_HASH is left", ELF64, "android"),
    ("keeps DF_1_PIE on ELF64 only", "value &= DF_1_NOW | DF_1_GLOBAL\n",
     "value &= DF_1_NOW | DF_1_GLOBAL | (0x08000000 if file.elf_class == 2 else 0)\n",
     "DT_FLAGS_1 keeps", ELF64, "android"),
    ("keeps DT_AARCH64_BTI_PLT", "        0x70000001,  # DT_AARCH64_BTI_PLT\n", "",
     "DT_AARCH64_BTI_PLT is left", {"arm64-v8a"}, "force_bti"),
    ("keeps DT_AARCH64_VARIANT_PCS", "        0x70000005,  # DT_AARCH64_VARIANT_PCS\n", "",
     "DT_AARCH64_VARIANT_PCS is left", {"arm64-v8a"}, "variant_pcs"),
]
# Each with the file that the rule exists for, which must then go unnamed
# (as linked, where it passes once edited).
AUDIT_TWINS = [
    ("no interpreter rule", 'if kind == "executable" and file.interpreter() != abi.linker:',
     "if False:", "other_interpreter", None),
    ("no machine rule", "if file.machine != abi.machine:", "if False:", "foreign", None),
    ("no PT_TLS rule", "if file.segment(elf.PT_TLS) is not None:", "if False:", "thread_local",
     None),
    ("no unknown-entry rule", "if name not in known:", "if False:", "relr", None),
    ("no DT_FLAGS_1 rule", 'elif name == "FLAGS_1" and', "elif False and", "android", None),
    ("no text-relocation rule", 'elif name == "FLAGS" and', "elif False and", "text_relocation",
     None),
    ("no DT_PLTREL rule", 'elif name == "PLTREL" and', "elif False and", "other_relocation",
     None),
    ("no library rule", "if library not in libraries:", "if False:", "extra_library", None),
    ("no DT_HASH rule", "if not hash_table:", "if False:", "gnu_hash_only", None),
    ("DT_AARCH64_BTI_PLT known", 'KNOWN = {"NEEDED", ', 'KNOWN = {"AARCH64_BTI_PLT", "NEEDED", ',
     "force_bti", {"arm64-v8a"}),
    ("no version-entry rule on ELF64", '"RELA": {"RELA", "RELASZ", "RELAENT", "RELACOUNT"}}',
     '"RELA": {"RELA", "RELASZ", "RELAENT", "RELACOUNT", "VERSYM", "VERNEED", "VERNEEDNUM"}}',
     "android", ELF64),
]

# The 16 KB audit's, each with the file that must then go unnamed.
PAGE_TWINS = [
    ("no alignment rule", "if load.align == 0 or load.align % PAGE:", "if False:", "pages_4k"),
    ("no offset rule", "if (load.vaddr - load.offset) % PAGE:", "if False:", "skewed"),
    ("no RELRO-end rule", "if overlaps(data, (end, last)):", "if False:", "relro_in_data"),
    ("no RELRO-start rule", "if overlaps(data, (first, start)):", "if False:",
     "relro_after_data"),
]

# The system test's release rules (harness/releases.py, and the claims in
# harness/checks.py), each with the SystemStage test that must then fail.
RELEASE_TWINS = [
    ("the first value of a key wins", "releases.py",
     "        properties[key.strip()] = value.strip()",
     "        properties.setdefault(key.strip(), value.strip())",
     "test_buildPropIsReadAsInitReadsIt"),
    ("a value kept with its spaces", "releases.py",
     "        properties[key.strip()] = value.strip()",
     "        properties[key.strip()] = value", "test_buildPropIsReadAsInitReadsIt"),
    ("16 KB pages for every release", "releases.py",
     "    if sdk is not None and sdk < SIXTEEN_K_SDK:",
     "    if False:", "test_eachReleaseGetsWhatItNeeds_andALackIsNamed"),
    ("the dup2 claim on 5.0 only", "checks.py", "fails=((21, 22),)", "fails=((21, 21),)",
     "test_eachClaimFailsOnItsReleasesOnly"),
    ("a range's last release left out", "checks.py", "sdk <= last", "sdk < last",
     "test_eachClaimFailsOnItsReleasesOnly"),
]


class Twins(Case):
    def test_brokenEditsAreCaught(self):
        for name, text, replacement, failure, abis, subject in EDITOR_TWINS:
            editor = os.path.join(copy_rules(self.work, text, replacement), EDITOR_PATH)
            for abi in abis or ABIS:
                with self.subTest(twin=name, abi=abi):
                    with self.assertRaisesRegex(AssertionError, re.escape(failure)):
                        check_edit(editor, [os.path.join(PROGRAMS_DIR, abi, subject)],
                                   self.work)

    def test_auditsWithARuleRemovedAreCaught(self):
        for name, text, replacement, program, abis in AUDIT_TWINS:
            root = copy_rules(self.work, text, replacement)
            for abi in abis or ABIS:
                with self.subTest(twin=name, abi=abi):
                    # Still an audit: it passes an edited program first.
                    # A file that passes once edited is read as linked.
                    unnamed = program
                    if programs(abi)[program].faults is None:
                        unnamed += " as linked"
                    with self.assertRaisesRegex(
                            AssertionError,
                            f"^{re.escape(abi)} {unnamed}: the audit (passed it|does not name)"):
                        check_audit(root, PROGRAMS_DIR, abi, ["android_lazy", program])

    def test_brokenReleaseRulesAreCaught(self):
        for name, file, text, replacement, test in RELEASE_TWINS:
            with self.subTest(twin=name):
                root = copy_rules(self.work, text, replacement, os.path.join("harness", file))
                result = run([sys.executable, os.path.abspath(__file__), PROGRAMS_DIR,
                              f"SystemStage.{test}"], env=dict(os.environ, BUH_RULES_ROOT=root))
                self.assertNotEqual(result.returncode, 0, f"{test} passed:\n{result.stderr}")
                self.assertIn("AssertionError", result.stderr)

    def test_16KBAuditsWithARuleRemovedAreCaught(self):
        for name, text, replacement, program in PAGE_TWINS:
            root = copy_rules(self.work, text, replacement)
            for abi in sorted(ELF64):
                with self.subTest(twin=name, abi=abi):
                    caught = (f"^{re.escape(abi)} {program}: the 16 KB audit "
                              "(passed it|does not name)")
                    with self.assertRaisesRegex(AssertionError, caught):
                        check_pages(root, PROGRAMS_DIR, abi, ["android", "runtime", program])


if __name__ == "__main__":
    READELF = tool("llvm-readelf", "llvm-readelf-14", package="llvm")
    if len(sys.argv) == 3 and sys.argv[1] == "--build":
        build(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) < 2 or not os.path.isfile(os.path.join(sys.argv[1], "x86_64", "android")):
        sys.exit("usage: loader_edit_test.py --build DIR | DIR [unittest arguments]"
                 " (DIR as --build left it)")
    PROGRAMS_DIR = sys.argv.pop(1)
    unittest.main()
