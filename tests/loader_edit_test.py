#!/usr/bin/env python3
"""Proves the dynamic-section edit (cmake/quiet_dynamic_section.py) and the
audit (tests/android_loads_silently.cmake) without an NDK, on 32-bit ARM
executables that this machine builds with clang and lld: programs with the
shape of ours as the NDK links them (GNU hash beside DT_HASH, symbol
versions, DF_1_PIE, /system/bin/linker, libc, libm and libdl), and one more
for each rule of the audit, with that one fault planted.

  loader_edit_test.py --build DIR         builds the programs into DIR, and
                                          beside each the edit's NAME.edited
  loader_edit_test.py DIR [unittest args] checks them (Edit, Audit,
                                          BadInput, Twins, SystemStage)

BUH_LOADER_EDIT_SUBJECTS names further link outputs for the Edit checks
(the ARM run's glibc program). Needs clang, lld and llvm-readelf (Debian:
clang, lld, llvm) and cmake.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EDITOR = os.path.join(SOURCE, "cmake", "quiet_dynamic_section.py")
AUDIT = os.path.join(SOURCE, "tests", "android_loads_silently.cmake")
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
# What every link output checked here must carry, or the edit proves nothing.
CARRIED = [0x6FFFFEF5, 0x6FFFFFF0, 0x6FFFFFFE, 0x6FFFFFFF, DT_FLAGS_1]

# How the NDK's clang links an executable of ours, for its own libraries.
ANDROID_LINK = ["-fuse-ld=lld", "-nostdlib", "-fPIE", "-pie", "-Wl,-e,main", "-Wl,-z,now",
                "-Wl,-z,relro", "-Wl,--hash-style=both", "-Wl,--dynamic-linker=/system/bin/linker"]
# Name: the arguments beyond ANDROID_LINK, and what the audit must name in
# it (None: nothing, once edited). A later option of the same kind wins.
PROGRAMS = {
    "android": ([], None),
    # lld leaves DT_FLAGS_1 with DF_1_PIE alone; the edit empties it.
    "android_lazy": (["-Wl,-z,lazy"], None),
    "text_relocation": (["-DWITH_TEXT_RELOCATION", "-Wl,-z,notext"], ["text relocations"]),
    "thread_local": (["-DWITH_THREAD_LOCAL"], ["a PT_TLS segment"]),
    "rela": (["-Wl,-z,rela"], ["dynamic entry RELA", "DT_PLTREL RELA"]),
    "relr": (["-Wl,--pack-dyn-relocs=relr"], ["dynamic entry RELR"]),
    "extra_library": (["-DWITH_EXTRA_LIBRARY", "-lextra"], ["needs libextra.so"]),
    "gnu_hash_only": (["-Wl,--hash-style=gnu"], ["no DT_HASH"]),
    "other_interpreter": (["-Wl,--dynamic-linker=/lib/ld-linux-armhf.so.3"],
                          ["no line matching 'Requesting program interpreter: /system/bin/linker"]),
}
# The edit refuses these, so the audit reads the link output.
UNEDITABLE = {"gnu_hash_only"}
# What lld writes for Android, which the audit must name in the link output.
LLD_FAULTS = ["DT_FLAGS_1 NOW PIE", "dynamic entry GNU_HASH", "dynamic entry VERSYM",
              "dynamic entry VERNEED", "dynamic entry VERNEEDNUM"]
# The stand-in libraries: file, soname, what it needs, the macro of its one
# export, and its CPU. The first four are what the programs link against
# (libextra.so: one that a 4.4 device lacks); the others stand in for newer
# releases' C library in the system test's guests.
LIBRARIES = [
    ("libc.so", "libc.so", [], "STAND_IN_LIBC", "armv7-a"),
    ("libm.so", "libm.so", [], "STAND_IN_LIBM", "armv7-a"),
    ("libdl.so", "libdl.so", [], "STAND_IN_LIBDL", "armv7-a"),
    ("libextra.so", "libextra.so", [], "STAND_IN_EXTRA", "armv7-a"),
    ("ld-android.so", "ld-android.so", [], "STAND_IN_EXTRA", "armv7-a"),
    ("libdl_8.so", "libdl.so", ["ld-android.so"], "STAND_IN_LIBDL", "armv7-a"),
    ("libc_v8.so", "libc.so", ["ld-android.so"], "STAND_IN_LIBC", "armv8-a"),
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


def build(directory):
    clang = tool("clang", "clang-14", package="clang")
    tool("ld.lld", "ld.lld-14", package="lld")
    target = [clang, "--target=arm-linux-gnueabihf", "-Werror", "-O1"]
    source = os.path.join(SOURCES, "android_program.c")

    def step(what, command):
        done = run(command)
        if done.returncode != 0:
            sys.exit(f"loader_edit_test.py: could not {what}:\n{done.stderr}")

    os.makedirs(directory, exist_ok=True)
    for file, soname, needed, macro, cpu in LIBRARIES:
        step(f"link {file}", target + [
            "-fuse-ld=lld", "-nostdlib", "-fPIC", "-shared", f"-D{macro}", f"-march={cpu}",
            f"-Wl,-soname,{soname}",
            "-Wl,--version-script=" + os.path.join(SOURCES, "android_libraries.map"),
            os.path.join(SOURCES, "android_libraries.c"), "-o", os.path.join(directory, file)] +
             [os.path.join(directory, library) for library in needed])
    objects = {}
    for name, (arguments, _) in PROGRAMS.items():
        defines = tuple(a for a in arguments if a.startswith("-D"))
        if defines not in objects:
            objects[defines] = os.path.join(directory, f"program{len(objects)}.o")
            step(f"compile {name}",
                 target + ["-fPIE", "-c", *defines, source, "-o", objects[defines]])
        # The libraries last: -lextra must come after them on the line.
        options = [a for a in arguments if not a.startswith(("-D", "-l"))]
        libraries = [a for a in arguments if a.startswith("-l")]
        program = os.path.join(directory, name)
        step(f"link {name}", target + ANDROID_LINK + options +
             [objects[defines], "-L", directory, "-lc", "-lm", "-ldl", *libraries, "-o", program])
        if name not in UNEDITABLE:
            shutil.copyfile(program, program + ".edited")
            step(f"edit {name}", [sys.executable, EDITOR, program + ".edited"])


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
    return [struct.unpack_from("<II", image, at) for at in range(offset, offset + size - 7, 8)]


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


def edit(editor, path):
    return run([sys.executable, editor, path])


def check_edit(editor, unedited, work):
    """Edits a copy of `unedited` with `editor` and checks the result."""
    path = os.path.join(work, os.path.basename(unedited) + ".edited")
    shutil.copyfile(unedited, path)
    before = read(unedited)
    offset, size = dynamic_segment(unedited)
    old = live(slots(before, offset, size))
    for tag in CARRIED:
        expect(any(t == tag for t, _ in old), f"{unedited}: the link output lacks 0x{tag:x}")

    edited = edit(editor, path)
    expect(edited.returncode == 0, f"{path}: the edit failed: {edited.stderr}")
    after = read(path)
    expect(len(after) == len(before) and after[:offset] == before[:offset] and
           after[offset + size:] == before[offset + size:],
           f"{path}: bytes outside PT_DYNAMIC changed")
    new = slots(after, offset, size)
    kept = live(new)
    for tag, name in DROPPED.items():
        expect(all(t != tag for t, _ in kept), f"{path}: {name} is left")
    for tag, value in kept:
        expect(tag != DT_FLAGS_1 or value & ~DF_1_NOW_GLOBAL == 0,
               f"{path}: DT_FLAGS_1 keeps 0x{value:x}, more than NOW and GLOBAL")
    wanted = [(tag, value & DF_1_NOW_GLOBAL if tag == DT_FLAGS_1 else value)
              for tag, value in old if tag not in DROPPED]
    expect(kept == wanted, f"{path}: the entries kept are not the others, moved up in order:\n"
           f"  {kept}\nwanted\n  {wanted}")
    expect(all(slot == (0, 0) for slot in new[len(kept):]),
           f"{path}: a slot after the first DT_NULL is not DT_NULL")
    expect(reader_tags(path) == [tag for tag, _ in kept],
           f"{path}: llvm-readelf reads other entries than those kept")

    again = edit(editor, path)
    expect(again.returncode == 0 and read(path) == after, f"{path}: a second edit changed bytes")
    return path


def audit(script, path):
    return run([CMAKE, f"-DREADELF={READELF}", f"-DFILES={path}", "-P", script])


def check_audit(script, directory, names=PROGRAMS):
    """The audit passes the edited programs and names each planted fault;
    `names`: the programs to read, with the link output of "android"."""
    for name in names:
        faults = PROGRAMS[name][1]
        path = os.path.join(directory, name if name in UNEDITABLE else name + ".edited")
        verdict = audit(script, path)
        said = verdict.stdout + verdict.stderr
        if faults is None:
            expect(verdict.returncode == 0,
                   f"{name}: the audit refused the edited program:\n{said}")
            continue
        expect(verdict.returncode != 0, f"{name}: the audit passed it, with {faults}")
        for fault in faults:
            expect(fault in said, f"{name}: the audit does not name '{fault}':\n{said}")
    if "android" not in names:
        return
    verdict = audit(script, os.path.join(directory, "android"))
    said = verdict.stdout + verdict.stderr
    expect(verdict.returncode != 0, "the unedited link output: the audit passed it")
    for fault in LLD_FAULTS:
        expect(fault in said,
               f"the unedited link output: the audit does not name '{fault}':\n{said}")


class Case(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="loader-edit.")
        self.addCleanup(shutil.rmtree, self.work, True)


class Edit(Case):
    def test_dropsWhatTheLinkersWarnAbout_andMovesTheRestUp(self):
        subjects = [os.path.join(PROGRAMS_DIR, name) for name in PROGRAMS if name not in UNEDITABLE]
        subjects += os.environ.get("BUH_LOADER_EDIT_SUBJECTS", "").split()
        for subject in subjects:
            with self.subTest(subject=os.path.basename(subject)):
                check_edit(EDITOR, subject, self.work)


class Audit(Case):
    def test_passesTheEditedProgram_andNamesEachPlantedFault(self):
        check_audit(AUDIT, PROGRAMS_DIR)


def patch_elf(image, **changes):
    """A copy of `image` with header bytes or the PT_DYNAMIC type changed."""
    image = bytearray(image)
    for at, value in changes.get("bytes", {}).items():
        image[at] = value
    if changes.get("no_dynamic"):
        phoff, = struct.unpack_from("<I", image, 28)
        phentsize, phnum = struct.unpack_from("<HH", image, 42)
        for index in range(phnum):
            if struct.unpack_from("<I", image, phoff + index * phentsize)[0] == 2:
                struct.pack_into("<I", image, phoff + index * phentsize, 1)  # PT_LOAD
    return bytes(image)


class BadInput(Case):
    def test_eachIsRefusedByName_andLeavesTheFileAsItWas(self):
        program = read(os.path.join(PROGRAMS_DIR, "android"))
        offset, _ = dynamic_segment(os.path.join(PROGRAMS_DIR, "android"))
        phoff, = struct.unpack_from("<I", program, 28)
        rows = [
            ("not ELF", b"#!/bin/sh\necho hello\n", "not an ELF file", False),
            ("64-bit", patch_elf(program, bytes={4: 2}), "not a 32-bit ELF file", False),
            ("big-endian", patch_elf(program, bytes={5: 2}), "not a little-endian ELF file", False),
            ("truncated header", program[:40], "truncated: the ELF header", False),
            ("truncated program headers", program[:phoff + 40], "truncated: the program headers",
             False),
            ("truncated dynamic section", program[:offset + 16], "truncated: PT_DYNAMIC", False),
            ("no PT_DYNAMIC", patch_elf(program, no_dynamic=True), "no PT_DYNAMIC", False),
            ("no DT_HASH", read(os.path.join(PROGRAMS_DIR, "gnu_hash_only")), "no DT_HASH", False),
            ("cannot write", program, "cannot write", True),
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
                    editor = os.path.join(self.work, os.path.basename(EDITOR))
                    shutil.copyfile(EDITOR, editor)
                    os.chmod(editor, 0o644)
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


def guest_file(root, path):
    """Where `path` leads in the guest's root `root`, its links followed as
    the guest follows them."""
    for _ in range(8):
        if not os.path.islink(root + path):
            break
        link = os.readlink(root + path)
        path = link if link.startswith("/") else os.path.join(os.path.dirname(path), link)
    return root + path


class SystemStage(Case):
    """What scripts/android-system-test gives each release's guest beside
    /system, on system directories laid out as each release's."""

    def system(self, release, sdk, layout):
        """A system directory: `layout` maps a path in it to a stand-in
        library, to "->TARGET" for a link, or to text for a file."""
        root = os.path.join(self.work, "system-" + release)
        for path, what in dict(layout, **{"build.prop": f"ro.build.version.sdk={sdk}\n"}).items():
            path = os.path.join(root, path)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what.startswith("->"):
                os.symlink(what[2:], path)
            elif what.endswith(".so"):
                shutil.copyfile(os.path.join(PROGRAMS_DIR, what), path)
            else:
                with open(path, "w") as file:
                    file.write(what)
        return root

    def stage(self, system):
        stages = os.path.join(self.work, "stages")
        result = run([os.path.join(SOURCE, "scripts", "android-system-test"), "--stage-only",
                      system], env=dict(os.environ, BUH_STAGE_DIR=stages))
        staged = [os.path.join(stages, name) for name in os.listdir(stages)] if os.path.isdir(
            stages) else []
        return result, staged[0] if staged else None

    def test_eachReleaseGetsWhatItNeeds_andALackIsNamed(self):
        old = {"bin/linker": "linker", "lib/libc.so": "libc.so", "lib/libm.so": "libm.so",
               "lib/libdl.so": "libdl.so"}
        eight = dict(old, **{"lib/libdl.so": "libdl_8.so", "lib/ld-android.so": "ld-android.so"})
        runtime = "/apex/com.android.runtime"
        twelve = {"bin/linker": f"->{runtime}/bin/linker",
                  "bin/bootstrap/linker": "failed to find generated linker configuration",
                  "lib/libc.so": f"->{runtime}/lib/bionic/libc.so",
                  "lib/libm.so": f"->{runtime}/lib/bionic/libm.so",
                  "lib/libdl.so": f"->{runtime}/lib/bionic/libdl.so",
                  "lib/bootstrap/libc.so": "libc_v8.so", "lib/bootstrap/libm.so": "libm.so",
                  "lib/bootstrap/libdl.so": "libdl_8.so",
                  "lib/bootstrap/ld-android.so": "ld-android.so"}
        no_bootstrap = {k: v for k, v in twelve.items() if "bootstrap" not in k}
        # Release, sdk, layout; what the stage must hold (path: a regular
        # file there, or reached through the guest's links), the CPU, or
        # the lack it must name.
        rows = [
            ("4.4", 19, old, [], "cortex-a15", None),
            ("8.0", 26, eight, ["system/lib/ld-android.so"], "cortex-a15", None),
            ("8.0 without ld-android.so", 26, dict(eight, **{"lib/ld-android.so": "->gone"}), [],
             None, "lib/libdl.so needs ld-android.so, which it lacks"),
            ("12", 31, twelve, ["apex/com.android.runtime/bin/linker",
                                "apex/com.android.runtime/lib/bionic/libc.so",
                                "system/lib/ld-android.so", "linkerconfig/ld.config.txt"],
             "max", None),
            ("10 without bootstrap copies", 29, no_bootstrap, [], None,
             "lacks their bootstrap copies"),
        ]
        for release, sdk, layout, holds, cpu, lack in rows:
            with self.subTest(release=release):
                result, stage = self.stage(self.system(release.replace(" ", "-"), sdk, layout))
                self.addCleanup(shutil.rmtree, os.path.join(self.work, "stages"), True)
                if lack:
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn(lack, result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"CPU {cpu}:", result.stdout)
                for path in holds:
                    self.assertTrue(os.path.isfile(guest_file(stage, "/" + path)), path)
                self.assertEqual(os.path.exists(os.path.join(stage, "linkerconfig")),
                                 "linkerconfig/ld.config.txt" in holds)
                shutil.rmtree(os.path.join(self.work, "stages"))


# Faults planted in copies of the edit and of the audit, by one text
# replacement each: the checks above must fail on every one. A text that is
# gone fails the test, so that a rewrite cannot disarm a twin unseen.
# Each with the start of the failure it must meet.
EDITOR_TWINS = [
    ("keeps DT_VERSYM", "    0x6FFFFFF0,  # DT_VERSYM\n", "", "DT_VERSYM is left"),
    ("keeps DF_1_PIE", "value &= DF_1_NOW | DF_1_GLOBAL",
     "value &= DF_1_NOW | DF_1_GLOBAL | 0x08000000", "DT_FLAGS_1 keeps"),
    ("leaves DT_GNU_HASH", "    0x6FFFFEF5,  # DT_GNU_HASH\n", "", "DT_GNU_HASH is left"),
    ("leaves holes", "        if tag in DROPPED:\n            continue",
     "        if tag in DROPPED:\n            tag = value = 0", "the entries kept are not"),
]
# Each with the program that the rule exists for, which must then go
# unnamed ("android": the link output).
AUDIT_TWINS = [
    ("no interpreter rule", '\n      "Requesting program interpreter: /system/bin/linker\\\\]"', "",
     "other_interpreter"),
    ("no PT_TLS rule", 'if(report MATCHES "\\n +TLS ")', "if(FALSE)", "thread_local"),
    ("no unknown-entry rule", "if(NOT name IN_LIST known)", "if(FALSE)", "relr"),
    ("no DT_FLAGS_1 rule", 'elseif(name STREQUAL "FLAGS_1" AND', "elseif(FALSE AND", "android"),
    ("no text-relocation rule", 'elseif(name STREQUAL "FLAGS" AND', "elseif(FALSE AND",
     "text_relocation"),
    ("no DT_PLTREL rule", 'elseif(name STREQUAL "PLTREL" AND', "elseif(FALSE AND", "rela"),
    ("no library rule", "if(NOT library IN_LIST libraries)", "if(FALSE)", "extra_library"),
    ("no DT_HASH rule", "if(NOT hash)", "if(FALSE)", "gnu_hash_only"),
]


class Twins(Case):
    def broken_copy(self, original, text, replacement):
        source = read(original).decode()
        if text not in source:
            self.fail(f"the text this twin breaks is gone from {original}:\n{text}")
        path = os.path.join(self.work, os.path.basename(original))
        with open(path, "w") as file:
            file.write(source.replace(text, replacement))
        return path

    def test_brokenEditsAreCaught(self):
        for name, text, replacement, failure in EDITOR_TWINS:
            with self.subTest(twin=name):
                editor = self.broken_copy(EDITOR, text, replacement)
                with self.assertRaisesRegex(AssertionError, re.escape(failure)):
                    check_edit(editor, os.path.join(PROGRAMS_DIR, "android"), self.work)

    def test_auditsWithARuleRemovedAreCaught(self):
        for name, text, replacement, program in AUDIT_TWINS:
            with self.subTest(twin=name):
                script = self.broken_copy(AUDIT, text, replacement)
                # Still an audit: it passes an edited program first.
                unnamed = "the unedited link output" if program == "android" else program
                with self.assertRaisesRegex(AssertionError,
                                            f"^{unnamed}: the audit (passed it|does not name)"):
                    check_audit(script, PROGRAMS_DIR, ["android_lazy", program])


if __name__ == "__main__":
    CMAKE = tool("cmake", package="cmake")
    READELF = tool("llvm-readelf", "llvm-readelf-14", package="llvm")
    if len(sys.argv) == 3 and sys.argv[1] == "--build":
        build(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) < 2 or not os.path.isfile(os.path.join(sys.argv[1], "android")):
        sys.exit("usage: loader_edit_test.py --build DIR | DIR [unittest arguments]"
                 " (DIR as --build left it)")
    PROGRAMS_DIR = sys.argv.pop(1)
    unittest.main()
