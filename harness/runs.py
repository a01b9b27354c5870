"""The guest runs. A run is one boot of one stage on one guest (a pulled
system on 4 or 16 KB pages, or one of CI's own guests); each check that its
/init runs is judged from the parsed console, and is one test for pytest
(plugin.py)."""

import dataclasses
import os
import shutil

from . import console, guests, releases, systems


@dataclasses.dataclass
class Run:
    name: str  # unique among the runs, and its test class's name
    kind: str  # "system" or one of CI_RUNS
    guest: str  # a guests.GUESTS name, or "native"
    pages: int
    checks: list
    stage: str
    log: str
    build: str = None
    system: dict = None  # a systems.System's fields
    guest_cpu: str = None
    guest_arguments: tuple = ()
    skip: str = None  # every check skipped, for this reason
    error: str = None  # every check failed, for this reason
    row: str = None  # the table's row: the system's name
    order: int = 0  # the row's place: where the system was named
    our_16k_faults: list = None  # what the 16 KB audit names in our files
    cost: int = 1  # how long it takes, roughly, for the order of the runs

    def the_guest(self):
        guest = guests.NATIVE if self.guest == "native" else guests.GUESTS[self.guest]
        if self.guest_cpu:
            guest = dataclasses.replace(guest, cpu=self.guest_cpu)
        if self.guest_arguments:
            guest = dataclasses.replace(guest, arguments=tuple(self.guest_arguments))
        return guest


class Skipped(Exception):
    """A check that says nothing here, with the reason."""


class Failed(Exception):
    """A check that ended otherwise than it must: the reason and the lines
    of the guest's output that show it."""

    def __init__(self, reason, lines=()):
        super().__init__(reason)
        self.reason, self.lines = reason, list(lines)


# The process test's deadline per case: its default on this machine's
# kernel; where qemu emulates the CPU, a newer release takes up to a
# quarter of a second to start a program.
TIMEOUT_MS = {False: 200, True: 1000}
PASS_LINES = 9
SHOWN = 12  # lines of the guest's output a failure shows


# ---------------------------------------------------------------- systems

SYSTEM_PROGRAMS = ["business_uid_holder_process_test", "business_uid_holder_process_test.unedited",
                   "package_manager_test", "process_test_twin_dup2_onto_itself",
                   "sixteen_k_control"]

SYSTEM_CHECKS = ["start", "process-test", "unit-tests", "signal-test-expecting-glibc",
                 "dup2-twin", "unedited-process-test", "relative-work-root"]
SIXTEEN_K_CHECKS = ["16k-audit", "16k-control"]

# An empty system property area (the prop_area header of bionic's
# system_properties.cpp): 4.4's C library will not start without one.
PROPERTY_AREA = b"\x14\0\0\0\0\0\0\0PROP\xab\xd0\x6e\xfc".ljust(131072, b"\0")

SYSTEM_INIT = r"""# On this machine's own kernel the devtmpfs would be the machine's own /dev:
# a private one instead, with the devices the programs use.
if [ -n "${GUEST_NATIVE:-}" ]; then
  mount -t tmpfs dev /dev
  mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5
  mknod -m 444 /dev/random c 1 8 && mknod -m 444 /dev/urandom c 1 9
else
  mount -t devtmpfs dev /dev
fi
mount -t tmpfs tmp /tmp && chmod 1777 /tmp
mount -t tmpfs data /data
mkdir -p /data/local/tmp
cp /android/* /data/local/tmp/
chown -R 2000:2000 /data/local/tmp && chmod 771 /data/local/tmp
cp /properties /dev/__properties__ && chmod 444 /dev/__properties__
# The C library's log: a FIFO that is always open for reading, so that no
# writer blocks and every message, one write each, is kept.
mkdir -p /dev/log && mkfifo -m 666 /dev/log/main
exec 3<>/dev/log/main
cat <&3 >>/tmp/log &
# Each check as the shell user in its directory, with what the C library
# logged since the last.
check() {
  name=$1; shift
  echo "=== $name"
  su shell -c "cd /data/local/tmp && GTEST_COLOR=no TMPDIR=/data/local/tmp \
    LD_LIBRARY_PATH=/data/local/tmp TALVERN_PROCESS_TEST_TIMEOUT_MS=@TIMEOUT@ $*"
  status=$?
  sleep 1
  strings /tmp/log | sed 's/^/LOG /'
  : >/tmp/log
  echo "RESULT $name $status"
}
@CONTROL@
# First a start alone: whether programs start at all on this kernel.
check start ./package_manager_test --gtest_list_tests
# Both suites write into a file, then show it. The guest's console is a slow
# serial line: a write to it blocks, a storm signal interrupts it, and the
# C library's stdout stream then stays in error and drops every later line.
check process-test sh -c "'./business_uid_holder_process_test >process-test.out 2>&1; status=\$?; cat process-test.out; exit \$status'"
check unit-tests sh -c "'./package_manager_test >unit-tests.out 2>&1; status=\$?; cat unit-tests.out; exit \$status'"
check signal-test-expecting-glibc ./package_manager_test \
  --gtest_filter=RunnerTest.Child_startsWithNoSignalBlockedOrIgnored --expect-glibc
check dup2-twin ./process_test_twin_dup2_onto_itself
check unedited-process-test ./business_uid_holder_process_test.unedited
check relative-work-root TALVERN_PROCESS_TEST_WORK_ROOT=relative ./business_uid_holder_process_test
"""


def stage_system(run):
    guest = run.the_guest()
    if guest is guests.NATIVE and os.geteuid() != 0:
        raise guests.GuestError(f"{run.system['abi']} runs on this machine's kernel in a "
                                "namespace with a chroot: run as root")
    system = systems.System(**run.system)
    guests.stage_root(guest, run.stage)
    systems.stage(system, run.stage)
    os.makedirs(f"{run.stage}/android")
    for program in SYSTEM_PROGRAMS:
        shutil.copy(f"{run.build}/{program}", f"{run.stage}/android/")
    if os.path.isfile(f"{run.build}/libc++_shared.so"):
        shutil.copy(f"{run.build}/libc++_shared.so", f"{run.stage}/android/")
    with open(f"{run.stage}/properties", "wb") as file:
        file.write(PROPERTY_AREA)
    control = "check 16k-control ./sixteen_k_control" if "16k-control" in run.checks else ""
    guests.write_init(run.stage, SYSTEM_INIT.replace("@TIMEOUT@", str(
        TIMEOUT_MS[guest.emulated])).replace("@CONTROL@", control))


def section(result, name):
    """The check `name` of the parsed console; fails when it never
    reported."""
    check = result.checks.get(name)
    if check is None or check.status is None:
        shown = check.lines if check else result.tail
        raise Failed(f"{name} did not report" + ("" if result.done else
                                                 f" (the guest ended: {result.ended})"), shown)
    return check


def expect_status(check, wanted, text=None):
    """`wanted` is "pass" or "fail"; a failure must show `text`."""
    if wanted == "pass" and check.status != 0:
        raise Failed(f"{check.name} failed with status {check.status}", check.lines)
    if wanted == "fail" and check.status == 0:
        raise Failed(f"{check.name} passed, but it must fail", check.lines)
    if text and text not in check.text():
        raise Failed(f"{check.name} did not fail at {text}", check.lines)


def expect_silent(check):
    warned = [line for line in check.lines if "WARNING: linker:" in line]
    if warned:
        raise Failed(f"{check.name} loaded with linker warnings", warned)


def judge_system(run, result, name):
    system = systems.System(**run.system)
    if name == "16k-audit":
        return  # judge() has failed it where it names our files
    check = section(result, name)
    if name == "16k-control":
        return expect_status(check, "pass")
    if name in ("start", "unit-tests", "process-test"):
        expect_status(check, "pass")
        expect_silent(check)
        if name == "process-test" and check.passes() != PASS_LINES:
            raise Failed(f"the process test printed {check.passes()} of {PASS_LINES} PASS lines",
                         check.lines)
        return
    if name == "relative-work-root":
        # A failed check must say which, on standard error or (4.4) in the
        # log.
        return expect_status(check, "fail", "workRoot[0] == '/'")
    claim = next(claim for claim in releases.CLAIMS if claim.check == name)
    if name != "unedited-process-test":
        expect_silent(check)
    if system.sdk is None:
        raise Skipped(f"{system.sdk_said}: what the models claim is not judged")
    if releases.must_fail(claim, system.sdk):
        return expect_status(check, "fail", claim.text)
    expect_status(check, "pass")
    expect_silent(check)


def sixteen_k_skip(run, result):
    """Why a run on 16 KB pages says nothing of our programs: the system's
    own loader does not start the control, or its C library aborts before
    main of any program. None where it does start them."""
    control = result.checks.get("16k-control")
    if control is not None and control.status != 0:
        return ("4 KB pages only: its loader does not start programs on 16 KB pages (the control "
                f"ended with status {control.status}): " +
                " | ".join(control.lines[:3]))
    start = result.checks.get("start")
    if start is not None and start.status == 134 and not any(
            "RunnerTest." in line for line in start.lines):
        return ("4 KB pages only: its own C library aborts at start on 16 KB pages, before "
                "main of any program: " + " | ".join(
                    line for line in start.lines if not line.startswith("LOG "))[:200])
    return None


# -------------------------------------------------------------- CI's own

GLIBC_PRINTED = "glibc program: dynamic edited linker section 49"
CI_INIT = r"""mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs tmp /tmp && chmod 1777 /tmp
mount -t tmpfs data /data && mkdir -p /data/local/tmp && chmod 1777 /data/local/tmp
export GTEST_COLOR=no
"""
MODELS = ["android44", "android5-dup2", "android10-sigprocmask", "android11-start"]

# The programs each of CI's guests gets in /bin, built by its preset (None:
# the glibc programs alone).
CI_BUILDS = {
    "armhf": ("armhf-clang",
              ["business_uid_holder_process_test", "package_manager_test",
               "business_uid_holder_process_test_late_clock",
               "business_uid_holder_process_test_broken_clock",
               "package_manager_test_android5-dup2"] +
              [f"business_uid_holder_process_test_{model}" for model in MODELS]),
    "arm64": ("aarch64-clang",
              ["business_uid_holder_process_test", "package_manager_test",
               "business_uid_holder_process_test_4k_pages"]),
    "i386": (None, []),
}

# What each of CI's guests runs: its checks in order, with the command of
# each. The glibc programs run on every one.
GLIBC_CHECKS = {"glibc-program-unedited": "/bin/glibc_program.unedited",
                "glibc-program-edited": "/bin/glibc_program"}
ARM_CHECKS = {
    "root": "/bin/business_uid_holder_process_test",
    "shell-user": "su shell -c 'echo \"uid $(id -u)\"; exec /bin/business_uid_holder_process_test'",
    "unit-tests": "/bin/package_manager_test",
    "unit-tests-slices": "/bin/package_manager_test --slices-only",
}
CI_RUNS = {
    "armhf": {**ARM_CHECKS,
              "late-clock": "/bin/business_uid_holder_process_test_late_clock",
              "broken-clock": "/bin/business_uid_holder_process_test_broken_clock",
              **{f"model-{model}": f"/bin/business_uid_holder_process_test_{model}"
                 for model in MODELS},
              "model-android5-dup2-unit-tests":
                  "/bin/package_manager_test_android5-dup2 --slices-only",
              **GLIBC_CHECKS},
    "arm64": {**ARM_CHECKS, "pages-4k-twin": "/bin/business_uid_holder_process_test_4k_pages",
              **GLIBC_CHECKS},
    "i386": GLIBC_CHECKS,
}


# The glibc programs' triplet, whose dynamic linker and C library the
# guest gets in /lib.
CI_TRIPLETS = {"armhf": "arm-linux-gnueabihf", "arm64": "aarch64-linux-gnu",
               "i386": "i686-linux-gnu"}


def stage_ci(run):
    guest = run.the_guest()
    guests.stage_root(guest, run.stage)
    triplet = CI_TRIPLETS[run.kind]
    os.makedirs(f"{run.stage}/lib")
    for name in os.listdir(f"/usr/{triplet}/lib"):
        if name.startswith("ld-linux") or name == "libc.so.6":
            shutil.copy(f"/usr/{triplet}/lib/{name}", f"{run.stage}/lib/")
    for program in CI_BUILDS[run.kind][1]:
        shutil.copy(f"{run.build}/{program}", f"{run.stage}/bin/")
    shutil.copy(f"{run.build}/glibc/glibc_program.unedited", f"{run.stage}/bin/")
    shutil.copy(f"{run.build}/glibc/glibc_program", f"{run.stage}/bin/")
    body = "".join(f"check {name} {command}\n" for name, command in CI_RUNS[run.kind].items())
    guests.write_init(run.stage, CI_INIT + body)


def judge_ci(run, result, name):
    if name == "guest-pages":
        if result.page_kb != run.pages:
            raise Failed(f"the kernel has {result.page_kb or 'unknown'} kB pages, not "
                         f"{run.pages}", result.tail)
        return
    check = section(result, name)
    if name == "broken-clock":
        return expect_status(check, "fail", "Assertion `ok == expectedSuccess' failed")
    if name == "pages-4k-twin" and run.pages == 16:
        expect_status(check, "fail")
        if check.passes():
            raise Failed("the 4 KB twin started on 16 KB pages", check.lines)
        return
    expect_status(check, "pass")
    if name == "shell-user":
        if check.passes() != PASS_LINES:
            raise Failed(f"as uid 2000 the process test printed {check.passes()} of "
                         f"{PASS_LINES} PASS lines", check.lines)
        if "uid 2000" not in check.lines:
            raise Failed("the shell user's run was not uid 2000", check.lines)
    if name.startswith("glibc-program") and check.text() != GLIBC_PRINTED:
        raise Failed(f"{name} printed something else than: {GLIBC_PRINTED}", check.lines)


def ci_checks(kind):
    """A CI run's checks: its own, and that the guest has its page size."""
    return list(CI_RUNS[kind]) + ["guest-pages"]


# ------------------------------------------------------------ one boot


@dataclasses.dataclass
class Result:
    checks: dict
    page_kb: int
    done: bool
    ended: str
    tail: list
    skip: str = None


def boot(run):
    """Stages and boots `run`; the parsed Result."""
    if run.kind == "system":
        if run.our_16k_faults:
            return Result({}, None, False, "not booted", [],
                          skip="not booted: our files would not load on 16 KB pages")
        stage_system(run)
    else:
        stage_ci(run)
    status = guests.boot(run.the_guest(), run.stage, run.log)
    with open(run.log, errors="replace") as file:
        text = file.read()
    parsed = console.parse(text)
    ended = "timed out" if status is None else f"status {status}"
    result = Result(parsed.checks, parsed.page_kb, parsed.done, ended,
                    text.splitlines()[-SHOWN:])
    if run.kind == "system" and run.pages == 16:
        result.skip = sixteen_k_skip(run, result)
    return result


def judge(run, result, name):
    """The check `name` of `run`, whose boot gave `result`: returns, or
    raises Failed or Skipped."""
    if run.error:
        raise Failed(run.error)
    if run.skip:
        raise Skipped(run.skip)
    if name == "16k-audit" and run.our_16k_faults:
        raise Failed("our files would not load on 16 KB pages", run.our_16k_faults)
    if result.skip:
        raise Skipped(result.skip)
    if run.kind == "system":
        return judge_system(run, result, name)
    return judge_ci(run, result, name)
