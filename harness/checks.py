"""The checks, one record each: the command that a guest's /init runs for
it, the programs it needs, and what it must show there. The guests' /init
lines, the programs each run gets and every judgement come from these
records. A new check is one record here, and its section in each console
of tests/consoles/ that its run kind has, recorded from a real run
(tests/harness_test.py --trim).

A check passes unless it names where it must fail: by sdk ranges (first,
last; None open), ALWAYS, or on guests with `fails_on_pages` KB pages. A
run on a system whose sdk is unknown skips the checks whose verdict depends
on the release."""

import dataclasses
import os
import re

from . import SOURCE, guests, loader

ALWAYS = ((None, None),)


@dataclasses.dataclass(frozen=True)
class Check:
    name: str
    command: str  # None: judged from the run itself, not its console
    programs: tuple = ()  # files of the build that the command runs
    silent: bool = False  # the linker must not warn while it runs
    fails: tuple = ()  # the sdk ranges where it must fail, or ALWAYS
    fails_on_pages: int = None  # it must fail on guests with these pages
    text: str = None  # what its failure must show
    pass_lines: int = 0  # the PASS lines that passing prints (0: not counted)
    shows: str = None  # a line that passing prints
    prints: str = None  # all that passing prints
    unstarted: bool = False  # failing, it must fail before its first PASS line
    pages: int = None  # it runs only on guests with these pages

    def wanted(self, sdk, pages):
        """"pass" or "fail" for a run with `pages` on a release of `sdk`;
        None where that depends on the release and the sdk is unknown."""
        if self.fails_on_pages is not None:
            return "fail" if pages == self.fails_on_pages else "pass"
        if not self.fails:
            return "pass"
        if self.fails == ALWAYS:
            return "fail"
        if sdk is None:
            return None
        inside = any((first is None or sdk >= first) and (last is None or sdk <= last)
                     for first, last in self.fails)
        return "fail" if inside else "pass"


# The process test prints one PASS line per case and scenario.
PASS_LINES = 9

# ------------------------------------------------- pulled systems' checks
# Each runs as the shell user in /data/local/tmp, where its programs are.

# Judged from the 16 KB audit of our own files, which the plan runs before
# any boot: a 16 KB device refuses what it names.
AUDIT = Check("16k-audit", None, pages=loader.SIXTEEN_K)
# A minimal C program of the same build, without the C++ runtime: where it
# does not start, the system's own loader does not run on 16 KB pages, and
# the run says nothing of ours.
CONTROL = Check("16k-control", "./sixteen_k_control", ("sixteen_k_control",),
                pages=loader.SIXTEEN_K)
# A start alone: whether programs start at all on this kernel.
START = Check("start", "./package_manager_test --gtest_list_tests", ("package_manager_test",),
              silent=True)

# The one check of a directory that is no system that can be run: it fails
# with what the directory lacks.
STAGE = Check("stage", None)

SYSTEM_CHECKS = [
    AUDIT, CONTROL, START,
    # Both suites write into a file, then show it. The guest's console is a
    # slow serial line: a write to it blocks, a storm signal interrupts it,
    # and the C library's stdout stream then stays in error and drops every
    # later line.
    Check("process-test",
          "sh -c \"'./business_uid_holder_process_test >process-test.out 2>&1; status=\\$?; "
          "cat process-test.out; exit \\$status'\"",
          ("business_uid_holder_process_test",), silent=True, pass_lines=PASS_LINES),
    Check("unit-tests",
          "sh -c \"'./package_manager_test >unit-tests.out 2>&1; status=\\$?; "
          "cat unit-tests.out; exit \\$status'\"",
          ("package_manager_test",), silent=True),
    # The platform models' claims. The C library changes the child's
    # signals before 5.0 and from 10.
    Check("signal-test-expecting-glibc",
          "./package_manager_test --gtest_filter="
          "RunnerTest.Child_startsWithNoSignalBlockedOrIgnored --expect-glibc",
          ("package_manager_test",), silent=True, fails=((None, 20), (29, None)),
          text="[  FAILED  ] RunnerTest.Child_startsWithNoSignalBlockedOrIgnored"),
    # dup2 of a descriptor onto itself fails on 5.0 and 5.1.
    Check("dup2-twin", "./process_test_twin_dup2_onto_itself",
          ("process_test_twin_dup2_onto_itself",), silent=True, fails=((21, 22),),
          text="WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0"),
    # The linkers of 5.1 to 7.1 warn about what the edit removes.
    Check("unedited-process-test", "./business_uid_holder_process_test.unedited",
          ("business_uid_holder_process_test.unedited",), fails=((22, 25),),
          text="WARNING: linker:"),
    # A failed check must say which, on standard error or (4.4) in the log.
    Check("relative-work-root",
          "TALVERN_PROCESS_TEST_WORK_ROOT=relative ./business_uid_holder_process_test",
          ("business_uid_holder_process_test",), fails=ALWAYS, text="workRoot[0] == '/'"),
]


# ------------------------------------------- a device from a pulled system
# Each is a step of scripts/device-test against the device that
# harness/device.py brings up; the device's run writes its console.
DEVICE_CHECKS = [
    Check("up", None),  # adb sees the device, and it takes the user's key
    Check("abi", None),  # it offers the system's ABI, which device-test chose
    Check("pages", None),  # it has the page size of its guest
    Check("push", None),
    Check("process-test", None, pass_lines=PASS_LINES),
    Check("unit-tests", None),
]


def system_checks(pages):
    return [check for check in SYSTEM_CHECKS if check.pages in (None, pages)]


# ------------------------------------------------------------ CI's own
# Each runs as root from /bin, unless it says otherwise.

# That the guest's kernel has the page size of its record.
PAGES = Check("guest-pages", None)

ARM_CHECKS = [
    Check("root", "/bin/business_uid_holder_process_test", ("business_uid_holder_process_test",),
          pass_lines=PASS_LINES),
    Check("shell-user",
          "su shell -c 'echo \"uid $(id -u)\"; exec /bin/business_uid_holder_process_test'",
          ("business_uid_holder_process_test",), pass_lines=PASS_LINES, shows="uid 2000"),
    Check("unit-tests-descriptors", "/bin/package_manager_test", ("package_manager_test",)),
    Check("unit-tests-slices", "/bin/package_manager_test --slices-only",
          ("package_manager_test",)),
]


def platform_models():
    """The platform models, as tests/platform_models.cmake builds them, a
    row each."""
    with open(os.path.join(SOURCE, "tests", "platform_models.cmake")) as file:
        return re.findall(r"^buh_platform_model\((\S+)", file.read(), re.MULTILINE)


MODELS = platform_models()
ARMHF_CHECKS = ARM_CHECKS + [
    Check("late-clock", "/bin/business_uid_holder_process_test_late_clock",
          ("business_uid_holder_process_test_late_clock",)),
    Check("broken-clock", "/bin/business_uid_holder_process_test_broken_clock",
          ("business_uid_holder_process_test_broken_clock",), fails=ALWAYS,
          text="Assertion `ok == expectedSuccess' failed"),
] + [Check(f"model-{model}", f"/bin/business_uid_holder_process_test_{model}",
           (f"business_uid_holder_process_test_{model}",)) for model in MODELS] + [
    Check("model-android5-dup2-unit-tests", "/bin/package_manager_test_android5-dup2 --slices-only",
          ("package_manager_test_android5-dup2",)),
]
ARM64_CHECKS = ARM_CHECKS + [
    # Linked for 4 KB pages: on 16 KB pages it must not start at all.
    Check("pages-4k-twin", "/bin/business_uid_holder_process_test_4k_pages",
          ("business_uid_holder_process_test_4k_pages",), fails_on_pages=loader.SIXTEEN_K,
          unstarted=True),
]

# A glibc PIE that lld linked as the NDK links, as linked and edited: each
# guest runs both on its own glibc linker.
GLIBC_PRINTED = "glibc program: dynamic edited linker section 49"
GLIBC_CHECKS = [
    Check("glibc-program-unedited", "/bin/glibc_program.unedited",
          ("glibc/glibc_program.unedited",), prints=GLIBC_PRINTED),
    Check("glibc-program-edited", "/bin/glibc_program", ("glibc/glibc_program",),
          prints=GLIBC_PRINTED),
]


@dataclasses.dataclass(frozen=True)
class Target:
    """One of CI's guest runs: the preset that builds its programs (None:
    the glibc programs alone), in its build directory, the triplet whose
    glibc linker it gets, its runs as (name, guest), and its checks."""
    name: str
    preset: str
    build: str
    triplet: str
    runs: tuple
    checks: list

    def targets(self):
        """What the preset builds for the checks."""
        return sorted({program for check in self.checks for program in check.programs
                       if "/" not in program})


TARGETS = {target.name: target for target in [
    Target("armhf", "armhf-clang", "armhf-clang", "arm-linux-gnueabihf", (("armhf", "armhf"),),
           ARMHF_CHECKS + GLIBC_CHECKS + [PAGES]),
    Target("arm64", "aarch64-clang", "aarch64-clang", "aarch64-linux-gnu",
           (("arm64-4k", "arm64"), ("arm64-16k", "arm64-16k")),
           ARM64_CHECKS + GLIBC_CHECKS + [PAGES]),
    # Where this machine's kernel runs no 32-bit x86 program, as i386-amd64.
    Target("i386", None, "i386", "i686-linux-gnu", (("i386-native", "native"),),
           GLIBC_CHECKS + [PAGES]),
    Target("i386-amd64", None, "i386", "i686-linux-gnu", (("i386-amd64", "amd64"),),
           GLIBC_CHECKS + [PAGES]),
]}


def check_records():
    """Names and fields checked against each other, so that a slip is an
    error here rather than a check never run or a verdict never reached."""
    lists = {"SYSTEM_CHECKS": SYSTEM_CHECKS, "DEVICE_CHECKS": DEVICE_CHECKS,
             **{f"TARGETS[{name!r}]": target.checks for name, target in TARGETS.items()}}
    for where, listed in lists.items():
        names = [check.name for check in listed]
        twice = sorted({name for name in names if names.count(name) > 1})
        if twice:
            raise ValueError(f"{where} names {', '.join(twice)} twice")
        for check in listed:
            if check.command is None and check not in (AUDIT, PAGES, STAGE, *DEVICE_CHECKS):
                raise ValueError(f"check {check.name} in {where}: no command")
            if check.command is not None and not check.programs:
                raise ValueError(f"check {check.name} in {where}: no programs")
            if check.text and not (check.fails or check.fails_on_pages):
                raise ValueError(f"check {check.name} in {where}: a text, but it never fails")
            for first, last in check.fails:
                if first is not None and last is not None and first > last:
                    raise ValueError(f"check {check.name} in {where}: sdk range {first}-{last}")
            for pages in (check.pages, check.fails_on_pages):
                if pages is not None and pages not in {g.page_kb for g in guests.GUESTS.values()}:
                    raise ValueError(f"check {check.name} in {where}: no guest has {pages} KB "
                                     "pages")
    for target in TARGETS.values():
        for run, guest in target.runs:
            if guest not in guests.GUESTS:
                raise ValueError(f"target {target.name}: run {run} on guest {guest}, which "
                                 "guests.GUESTS lacks")


check_records()
