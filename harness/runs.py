"""The guest runs. A run is one boot of one stage on one guest (a pulled
system on 4 or 16 KB pages, or one of CI's own targets); each of its checks
(checks.py) is judged from the parsed console, and is one test for pytest
(plugin.py)."""

import dataclasses
import os
import shutil

from . import checks, console, guests, loader, properties, systems


@dataclasses.dataclass
class Run:
    name: str  # unique among the runs, and its test class's name
    kind: str  # "system", "device" or a checks.TARGETS name
    guest: str  # a guests.GUESTS name
    pages: int
    checks: list  # the names of its checks, in the order they run
    stage: str
    log: str
    build: str = None
    system: dict = None  # a systems.System's fields
    guest_cpu: str = None
    guest_arguments: tuple = ()
    skip: str = None  # every check skipped, for this reason
    skip_kind: str = None  # how the skip is shown: SKIPPED or FOUR_KB_ONLY
    error: str = None  # every check failed, for this reason
    row: str = None  # the table's row: the system's name
    order: int = 0  # the row's place: where the system was named
    our_16k_faults: list = None  # what the 16 KB audit names in our files
    cost: int = 1  # how long it takes, roughly, for the order of the runs
    replay: str = None  # a console recorded earlier, judged in place of a boot

    def the_guest(self):
        guest = guests.GUESTS[self.guest]
        if self.guest_cpu:
            guest = dataclasses.replace(guest, cpu=self.guest_cpu)
        if self.guest_arguments:
            guest = dataclasses.replace(guest, arguments=tuple(self.guest_arguments))
        return guest

    def skipped(self):
        """The skip that each of its checks raises."""
        return Skipped(self.skip, self.skip_kind)

    def records(self):
        """Its checks' records, in their order."""
        listed = (checks.SYSTEM_CHECKS + [checks.STAGE] if self.kind == "system" else
                  checks.DEVICE_CHECKS + [checks.STAGE] if self.kind == "device" else
                  checks.TARGETS[self.kind].checks)
        by_name = {check.name: check for check in listed}
        return [by_name[name] for name in self.checks]


# How a skipped run is shown. A run on 16 KB pages is skipped as "4 KB
# only" where the system itself does not run there: its release, its files,
# its loader or its C library.
SKIPPED, FOUR_KB_ONLY = "SKIPPED", "4 KB only"


class Skipped(Exception):
    """A check that says nothing here: the reason, and its kind."""

    def __init__(self, reason, kind=None):
        kind = kind or SKIPPED
        super().__init__(f"4 KB pages only: {reason}" if kind == FOUR_KB_ONLY else reason)
        self.reason, self.kind = reason, kind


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
SHOWN = 12  # lines of the guest's output a failure shows


def init_lines(run):
    """A `check NAME COMMAND` line for each check that has a command."""
    return "".join(f"check {check.name} {check.command}\n" for check in run.records()
                   if check.command)


def init_of(run):
    """The whole /init of `run`: its kind's set-up, then its checks."""
    if run.kind != "system":
        return guests.init_of(CI_INIT + init_lines(run))
    timeout = TIMEOUT_MS[run.the_guest().emulated]
    return guests.init_of(SYSTEM_INIT.replace("@TIMEOUT@", str(timeout)) + init_lines(run))


def programs_of(run):
    return sorted({program for check in run.records() for program in check.programs})


# ---------------------------------------------------------------- systems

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
run_check() {
  su shell -c "cd /data/local/tmp && GTEST_COLOR=no TMPDIR=/data/local/tmp \
    LD_LIBRARY_PATH=/data/local/tmp TALVERN_PROCESS_TEST_TIMEOUT_MS=@TIMEOUT@ $*"
}
after_check() {
  sleep 1
  strings /tmp/log | sed 's/^/LOG /'
  : >/tmp/log
}
"""


def stage_system(run):
    """The guest's root around the system that the plan staged in
    run.stage: busybox, the programs and the /init of its checks."""
    guest = run.the_guest()
    if not guest.emulated and os.geteuid() != 0:
        raise guests.GuestError(f"{run.system['abi']} runs on this machine's kernel in a "
                                "namespace with a chroot: run as root")
    guests.stage_root(guest, run.stage)
    shutil.rmtree(f"{run.stage}/android", True)
    os.makedirs(f"{run.stage}/android")
    for program in programs_of(run):
        shutil.copy(f"{run.build}/{program}", f"{run.stage}/android/")
    if os.path.isfile(f"{run.build}/libc++_shared.so"):
        shutil.copy(f"{run.build}/libc++_shared.so", f"{run.stage}/android/")
    with open(f"{run.stage}/properties", "wb") as file:
        # Empty: 4.4's C library will not start without one.
        file.write(properties.property_area({})[0])
    guests.write_init(run.stage, init_of(run))


def sixteen_k_skip(result):
    """Why a run on 16 KB pages says nothing of our programs: the system's
    own loader does not start the control, or its C library aborts before
    main of any program. None where it does start them."""
    control = result.checks.get(checks.CONTROL.name)
    if control is not None and control.status != 0:
        return ("its loader does not start programs on 16 KB pages (the control ended with "
                f"status {control.status}): " + " | ".join(control.lines[:3]))
    start = result.checks.get(checks.START.name)
    if start is not None and start.status == 134 and not any(
            "RunnerTest." in line for line in start.lines):
        return ("its own C library aborts at start on 16 KB pages, before main of any "
                "program: " + " | ".join(
                    line for line in start.lines if not line.startswith("LOG "))[:200])
    return None


# -------------------------------------------------------------- CI's own

CI_INIT = r"""mount -t devtmpfs dev /dev 2>/dev/null
mount -t tmpfs tmp /tmp && chmod 1777 /tmp
mount -t tmpfs data /data && mkdir -p /data/local/tmp && chmod 1777 /data/local/tmp
export GTEST_COLOR=no
"""


def stage_ci(run):
    """A new root for one of CI's runs: the target's glibc linker and C
    library in /lib, its programs in /bin, the /init of its checks."""
    guest = run.the_guest()
    shutil.rmtree(run.stage, True)
    guests.stage_root(guest, run.stage)
    triplet = checks.TARGETS[run.kind].triplet
    os.makedirs(f"{run.stage}/lib")
    for name in os.listdir(f"/usr/{triplet}/lib"):
        if name.startswith("ld-linux") or name == "libc.so.6":
            shutil.copy(f"/usr/{triplet}/lib/{name}", f"{run.stage}/lib/")
    for program in programs_of(run):
        shutil.copy(f"{run.build}/{program}", f"{run.stage}/bin/")
    guests.write_init(run.stage, init_of(run))


# ------------------------------------------------------------ one boot


@dataclasses.dataclass
class Result:
    checks: dict
    page_kb: int
    done: bool
    ended: str
    tail: list
    skip: str = None  # every check skipped as 4 KB only, for this reason


def boot(run):
    """Stages and boots `run` (or reads the console it replays); the parsed
    Result."""
    if run.our_16k_faults:
        return Result({}, None, False, "not booted", [])  # judge() says why
    if run.replay:
        status = 0
        with open(run.replay, errors="replace") as file:
            text = file.read()
    elif run.kind == "device":
        from . import device  # which runs a device's steps with these
        status, text = device.run_steps(run)
    else:
        (stage_system if run.kind == "system" else stage_ci)(run)
        status = guests.boot(run.the_guest(), run.stage, run.log)
        with open(run.log, errors="replace") as file:
            text = file.read()
    return result_of(run, text, status)


def result_of(run, text, status):
    """What the console `text` of a guest that ended with `status` (None:
    timed out) says of `run`."""
    parsed = console.parse(text)
    ended = "timed out" if status is None else f"status {status}"
    result = Result(parsed.checks, parsed.page_kb, parsed.done, ended,
                    text.splitlines()[-SHOWN:])
    if run.kind == "system" and run.pages == loader.SIXTEEN_K:
        result.skip = sixteen_k_skip(result)
    return result


# --------------------------------------------------------- the judgement


def judge(run, result, name):
    """The check `name` of `run`, whose boot gave `result`: returns, or
    raises Failed or Skipped."""
    if run.error:
        raise Failed(run.error)
    if run.skip:
        raise run.skipped()
    check = next(check for check in run.records() if check.name == name)
    if check is checks.AUDIT and run.our_16k_faults:
        raise Failed("our files would not load on 16 KB pages", run.our_16k_faults)
    if run.our_16k_faults:
        raise Skipped("not booted: our files would not load on 16 KB pages")
    if result.skip:
        raise Skipped(result.skip, FOUR_KB_ONLY)
    if check is checks.AUDIT:
        return
    if check is checks.PAGES:
        if result.page_kb != run.pages:
            raise Failed(f"the kernel has {result.page_kb or 'unknown'} kB pages, not "
                         f"{run.pages}", result.tail)
        return
    found = section(result, name)
    if check.silent:
        expect_silent(found)
    system = systems.System(**run.system) if run.system else None
    wanted = check.wanted(system.sdk if system else None, run.pages)
    if wanted is None:
        raise Skipped(f"{system.sdk_said}: what the models claim is not judged")
    expect_status(found, wanted, check.text if wanted == "fail" else None)
    if wanted == "fail":
        if check.unstarted and found.passes():
            raise Failed(f"{name} started, but it must fail before its first PASS line",
                         found.lines)
        return
    if check.pass_lines and found.passes() != check.pass_lines:
        raise Failed(f"{name} printed {found.passes()} of {check.pass_lines} PASS lines",
                     found.lines)
    if check.shows and check.shows not in found.lines:
        raise Failed(f"{name} did not print the line '{check.shows}'", found.lines)
    if check.prints is not None and found.text() != check.prints:
        raise Failed(f"{name} printed something else than: {check.prints}", found.lines)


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
