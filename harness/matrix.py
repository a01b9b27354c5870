"""The command lines of the guest runs:

  python3 -m harness.matrix systems [option...] SYSTEM...
      scripts/android-system-test: each pulled /system directory on its
      ABI's guest, 4 KB pages and (arm64) 16 KB pages
  python3 -m harness.matrix guests [option...] [TARGET...]
      CI's own targets (scripts/guest-tests, arm-qemu-test, i386-test)

--help after either says what each option does. It plans the runs, builds
what they run (each ABI once), fetches the guests, and has pytest run them:
a test per check, the runs of each worker one at a time. Paths are taken
from where the script ran (BUH_CALLER_DIR), or else from here."""

import argparse
import dataclasses
import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import zlib

from . import SOURCE, checks, console, guests, loader, runs, systems

# What a guest needs of memory beside what qemu gives it.
MEMORY_PER_GUEST = 1.2 * 2 ** 30


class PlanError(Exception):
    pass


def say(text, file=None):
    print(f"{os.environ.get('BUH_SCRIPT', 'harness')}: {text}", file=file or sys.stdout,
          flush=True)


def default_jobs():
    """What the machine can hold: the CPUs this process may use, and about
    1.2 GiB of free memory a guest."""
    cpus = len(os.sched_getaffinity(0))
    with open("/proc/meminfo") as file:
        available = next(int(line.split()[1]) * 1024 for line in file
                         if line.startswith("MemAvailable:"))
    return max(1, min(cpus, int(available // MEMORY_PER_GUEST)))


def in_shard(name, shard):
    """The stable rule: a name's part depends on the name alone."""
    if shard is None:
        return True
    part, parts = shard
    return zlib.crc32(name.encode()) % parts == part - 1


@functools.cache
def runs_i386():
    """Whether this machine's kernel runs 32-bit x86 programs (it refuses
    them with ENOEXEC when its IA-32 emulation is off). BUH_KERNEL_RUNS_I386
    =yes or no answers in its place (scripts/i386-test documents it)."""
    told = os.environ.get("BUH_KERNEL_RUNS_I386")
    if told in ("yes", "no"):
        return told == "yes"
    probe = os.path.join(SOURCE, "build", "i386-probe")
    os.makedirs(os.path.dirname(probe), exist_ok=True)
    assembly = ".globl _start\n_start: movl $1, %eax\nxorl %ebx, %ebx\nint $0x80\n"
    built = subprocess.run(["clang", "--target=i686-linux-gnu", "-nostdlib", "-static",
                            "-fuse-ld=lld", "-x", "assembler", "-", "-o", probe],
                           input=assembly, text=True, capture_output=True)
    if built.returncode != 0:
        raise PlanError(f"could not build the i386 probe: {built.stderr.strip()}")
    try:
        return subprocess.run([probe], capture_output=True).returncode == 0
    except OSError:
        return False


# ------------------------------------------------------------ systems


def unique_names(paths):
    """Each directory with its own name, made unique (two systems never
    share a stage, a log or a test name), in the order given."""
    seen = {}
    for path in paths:
        base = systems.name_of(path)
        seen[base] = seen.get(base, 0) + 1
        yield base if seen[base] == 1 else f"{base}-{seen[base]}", path


def unreadable_run(name, kind, error, order):
    """The run of a directory that cannot be read: its one check fails with
    what it lacks."""
    return runs.Run(name=f"{name}-unreadable", kind=kind, guest="native", pages=4,
                    checks=[checks.STAGE.name], stage="", log="", error=error, row=name,
                    order=order, cost=0)


def run_name(system, suffix):
    release = system.release or "unknown"
    return f"{system.name}-android-{release}-{system.abi}-{suffix}"


def plan_systems(paths, stages, shard):
    """The runs: each system's 4 KB run, and an arm64 system's 16 KB run,
    which is skipped where the release or its files cannot run there."""
    plan = []
    for order, (name, path) in enumerate(unique_names(paths)):
        if not in_shard(name, shard):
            continue
        try:
            system = systems.read(path)
        except systems.UnusableSystem as error:
            plan.append(unreadable_run(name, "system", str(error), order))
            continue
        system.name = name
        plan += [dataclasses.replace(run, order=order) for run in plan_system(system, stages)]
    plan.sort(key=lambda run: -run.cost)
    return plan


def plan_system(system, stages):
    """The system's runs, each staged once: the 4 KB run, on whose stage the
    guests and the 16 KB decision are read, and the 16 KB run where its ABI
    has such a guest (staged only where it boots)."""
    four = system_run(system, 4, stages)
    made = [four]
    try:
        shutil.rmtree(four.stage, True)
        systems.stage(system, four.stage)
        place(four, systems.guest_of(system, four.stage, 4, runs_i386))
        if not systems.guests_for(system.abi, loader.SIXTEEN_K):
            return made
        sixteen = system_run(system, loader.SIXTEEN_K, stages)
        made.append(sixteen)
        place(sixteen, systems.guest_of(system, four.stage, loader.SIXTEEN_K, runs_i386))
        ready, why = systems.sixteen_k(system, four.stage)
        shutil.rmtree(sixteen.stage, True)
        if ready:
            systems.stage(system, sixteen.stage)
        else:
            sixteen.skip, sixteen.skip_kind, sixteen.cost = why, runs.FOUR_KB_ONLY, 0
    except systems.UnusableSystem as error:
        made[-1].error, made[-1].cost = str(error), 0
    return made


def plan_devices(paths, stages, shard):
    """A run for each pulled device (harness/device.py), on 4 KB pages, whose
    checks are device-test's steps against it."""
    from . import device
    plan = []
    for order, (name, path) in enumerate(unique_names(paths)):
        if not in_shard(name, shard):
            continue
        try:
            pulled = device.read(path)
            guest = device.guest_of(pulled, 4)
        except (device.UnusableDevice, systems.UnusableSystem) as error:
            plan.append(unreadable_run(name, "device", str(error), order))
            continue
        system = dataclasses.replace(pulled.system, path=pulled.folder, name=name,
                                     abi=device.chosen_abi(pulled))
        stage = os.path.join(stages, f"{name}-device")
        plan.append(runs.Run(name=run_name(system, "device"), kind="device", guest=guest.name,
                             pages=4,
                             checks=[check.name for check in checks.DEVICE_CHECKS], stage=stage,
                             log=stage + ".log",
                             build=os.path.join("build", systems.PRESETS[system.abi]),
                             system=dataclasses.asdict(system), row=name, order=order,
                             guest_arguments=list(guest.arguments), cost=guest.cost))
    plan.sort(key=lambda run: -run.cost)
    return plan


def system_run(system, pages, stages):
    name = run_name(system, f"{pages}k")
    stage = os.path.join(stages, name)
    return runs.Run(name=name, kind="system", guest="native", pages=pages,
                    checks=[check.name for check in checks.system_checks(pages)], stage=stage,
                    log=stage + ".log", build=os.path.join("build", systems.PRESETS[system.abi]),
                    system=dataclasses.asdict(system), row=system.name)


def place(run, guest):
    run.guest, run.cost = guest.name, guest.cost
    run.guest_cpu, run.guest_arguments = guest.cpu, list(guest.arguments)


def stage_only(plan):
    """Prepares and lists each run's root, without a build or a boot."""
    failed = False
    for run in sorted(plan, key=lambda run: (run.row, run.pages)):
        if run.pages != 4:
            said = (str(run.skipped()) if run.skip else
                    f"then {systems.describe_guest(None, run.the_guest())}")
            say(f"{run.row}: {said}")
            continue
        if run.error:
            say(run.error, sys.stderr)
            failed = True
            continue
        guest = run.the_guest()
        system = systems.System(**run.system)
        say(f"{run.row} ({system.describe()}) staged in {shown(run.stage)}: "
            f"{systems.describe_guest(system, guest)}:")
        for folder, folders, files in sorted(os.walk(run.stage)):
            # A link to a folder is listed, not walked.
            links = [name for name in folders if os.path.islink(os.path.join(folder, name))]
            for name in sorted(files + links):
                path = os.path.join(folder, name)
                inside = "./" + os.path.relpath(path, run.stage)
                print(f"  {inside} -> {os.readlink(path)}" if os.path.islink(path)
                      else f"  {inside}")
    return 1 if failed else 0


def build_abis(plan):
    """Builds each ABI that a run needs, once."""
    building = {}
    os.makedirs("build", exist_ok=True)
    # Side by side: each ABI has a build directory of its own.
    for abi in sorted({run.system["abi"] for run in plan if run.system and not run.error}):
        log = os.path.join(SOURCE, "build", f"{systems.PRESETS[abi]}.system-test-build.log")
        say(f"building {abi} ({shown(log)})")
        with open(log, "w") as out:
            building[abi] = log, subprocess.Popen(
                [os.path.join(SOURCE, "scripts", "device-test"), "--build-only", "--abi", abi],
                stdout=out, stderr=subprocess.STDOUT, cwd=caller())  # its paths: the user's
    for abi, (log, process) in building.items():
        if process.wait() != 0:
            with open(log) as file:
                sys.stdout.write("".join(file.readlines()[-30:]))
            raise PlanError(f"the {abi} build failed")


def audit_16k(plan):
    """Our own files' 16 KB audit (ctest -L android-16k), once for each
    build that a booting 16 KB run takes: what it names (None: nothing)
    goes with the run, whose 16k-audit check fails on it."""
    audits = {}
    for run in plan:
        if checks.AUDIT.name in run.checks and not run.skip and not run.error:
            if run.build not in audits:
                # Our own files first: a 16 KB device refuses what this names.
                done = subprocess.run(["ctest", "--test-dir", run.build, "-L", "android-16k",
                                       "--no-tests=error", "--output-on-failure"],
                                      capture_output=True, text=True)
                said = [line.strip() for line in done.stdout.splitlines() if ": would " in line]
                audits[run.build] = None if done.returncode == 0 else (
                    said or (done.stdout + done.stderr).splitlines()[-runs.SHOWN:])
            run.our_16k_faults = audits[run.build]


# ------------------------------------------------------------ CI's own

def plan_guests(targets, stages):
    """The runs of CI's targets (checks.TARGETS), each run once."""
    plan = []
    for name in targets:
        target = checks.TARGETS[name]
        for run, guest in target.runs:
            if guest == "native" and not runs_i386():
                run, guest = checks.TARGETS["i386-amd64"].runs[0]
            if any(planned.name == run for planned in plan):
                continue
            stage = os.path.join(stages, run)
            plan.append(runs.Run(name=run, kind=target.name, guest=guest,
                                 pages=guests.GUESTS[guest].page_kb,
                                 checks=[check.name for check in target.checks], stage=stage,
                                 log=stage + ".log", build=os.path.join("build", target.build),
                                 cost=guests.GUESTS[guest].cost))
    plan.sort(key=lambda run: -run.cost)
    return plan


def build_guests(plan):
    """Each preset that a run needs, and for each a glibc PIE that lld
    linked as the NDK links (both hash tables, symbol versions, DF_1_PIE),
    as linked and edited as the Android build's programs are; the edits
    checked together as the loader-edit tests check theirs."""
    unedited = []
    for name in sorted({run.kind for run in plan}):
        target = checks.TARGETS[name]
        build = os.path.join("build", target.build)
        if target.preset:
            step(f"configure {target.preset}", ["cmake", "--preset", target.preset])
            step(f"build {target.preset}", ["cmake", "--build", "--preset", target.preset,
                                            "--target", *target.targets()])
        folder = os.path.join(build, "glibc")
        if os.path.join(folder, "glibc_program.unedited") in unedited:
            continue  # i386 and i386-amd64 share theirs
        os.makedirs(folder, exist_ok=True)
        unedited.append(os.path.join(folder, "glibc_program.unedited"))
        step(f"link the {target.triplet} glibc program (Debian: gcc-{target.triplet})",
             ["clang", f"--target={target.triplet}", "-fuse-ld=lld", "-fPIE", "-pie", "-O1",
              "-Wl,--hash-style=both", os.path.join(SOURCE, "tests/loader_edit/glibc_program.c"),
              "-o", unedited[-1]])
        shutil.copyfile(unedited[-1], os.path.join(folder, "glibc_program"))
        os.chmod(os.path.join(folder, "glibc_program"), 0o755)
        step(f"edit the {target.triplet} glibc program",
             [sys.executable, os.path.join(SOURCE, "cmake/quiet_dynamic_section.py"),
              os.path.join(folder, "glibc_program")])
    programs = os.path.join("build", "guests", "loader-edit")
    test = os.path.join(SOURCE, "tests/loader_edit_test.py")
    step("build the loader-edit programs", [sys.executable, test, "--build", programs])
    step("check the edits of the glibc programs",
         [sys.executable, test, programs,
          "Edit.test_dropsWhatTheLinkersWarnAbout_andMovesTheRestUp"],
         BUH_LOADER_EDIT_SUBJECTS=" ".join(unedited))


def step(what, command, **environment):
    done = subprocess.run(command, capture_output=True, text=True,
                          env=dict(os.environ, **environment))
    if done.returncode != 0:
        raise PlanError(f"could not {what}:\n{done.stdout}{done.stderr}")


# ------------------------------------------------------------ pytest


def run_plan(plan, suite, folder, options):
    """Runs the plan under pytest; its exit status."""
    if not plan:
        say("no runs (an empty shard?)")
        return 0
    kernels = {}
    if options.replay:
        for run in plan:
            run.replay = os.path.join(options.replay, f"{run.name}.log")
            if run.error or run.skip:
                continue
            if not os.path.isfile(run.replay):
                run.error = f"no console recorded for it: {shown(run.replay)} not found"
                continue
            # The kernel that judged is the one its console names.
            with open(run.replay, errors="replace") as file:
                kernels.setdefault(run.guest, f"{console.parse(file.read()).guest} (recorded)")
    else:
        for name in sorted({run.guest for run in plan if not run.error and not run.skip}):
            guests.fetch(guests.GUESTS[name])
            kernels[name] = guests.GUESTS[name].kernel_name()
    # A folder of its own: the test names come from the plan's file name,
    # and two commands may run in one checkout.
    folder = os.path.join(folder, f"plan.{os.getpid()}")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, suite)
    with open(path, "w") as file:
        json.dump({"runs": [dataclasses.asdict(run) for run in plan]}, file, indent=1)
    os.environ["BUH_RUN_PLAN"] = os.path.abspath(path)
    os.environ["PYTHONPATH"] = SOURCE + os.pathsep + os.environ.get("PYTHONPATH", "")
    jobs = min(options.jobs or default_jobs(), len(plan))
    import pytest

    from . import plugin
    say(f"{len(plan)} runs, {jobs} at once; judged by {plugin.judged_by(kernels)}")
    progress = plugin.Progress(plan, options.table, options.verbose, kernels, MODES[suite])
    arguments = [path, "-p", "harness.plugin", "-p", "no:cacheprovider", "-p", "no:terminal",
                 "--rootdir", folder, "-c", os.devnull, "-o", "junit_family=xunit1",
                 "-o", f"junit_suite_name={suite}"]
    if jobs > 1:
        # One worker a run at a time, each run's checks on one worker.
        arguments += ["-n", str(jobs), "--dist", "loadscope"]
    if options.junit:
        arguments += ["--junitxml", options.junit]
    # SIGTERM ends the runs as Ctrl-C does: the reports are still written,
    # with every run that ended.
    signal.signal(signal.SIGTERM, plugin.interrupt)
    try:
        return int(pytest.main(arguments, plugins=[progress]))
    finally:
        shutil.rmtree(folder, True)


# ------------------------------------------------------------ the command line

# What each suite's runs are, as its table says above it.
MODES = {
    "android-system-test": "Each pulled system's own linker and C library, on its ABI's guest.",
    "android-device-test": "A device from each pulled system (its own adbd, shell and tools), "
                           "through adb: scripts/device-test's steps.",
    "guests": "CI's own guests.",
}

SYSTEMS_HELP = """Runs the Android build's programs on the dynamic linker and C library of
each pulled /system directory, without a device. Each system's ABI comes from
its linker; that ABI is built once (scripts/device-test --build-only, with
the NDK in ANDROID_NDK_HOME; ANDROID_STL=c++_shared ships the shared C++
runtime), and the system runs as /system on its ABI's guest, as the shell
user in /data/local/tmp: 32-bit ARM and arm64 under qemu (arm64 again on
16 KB pages where its release and its files can), x86_64 on this machine's
kernel in a namespace with a chroot (as root), x86 there or under qemu. Each
check of each run is a test, with one line as each run ends. Exits 0 only
when every check gave what it must.

With --devices it runs, in place of that, a device from each system
(scripts/android-device: the system's own adbd, shell and tools, reached
through 127.0.0.1 alone) and scripts/device-test against it through adb,
each step a test: the device came up, its ABI, its page size, the push,
the process test, the unit tests."""

GUESTS_HELP = """Runs CI's own guests side by side: static builds of the process test and
the unit tests, and a glibc program edited as the Android build edits its
programs, on Debian's kernels under qemu (32-bit ARM; arm64 with 4 KB and
16 KB pages; i386 on this machine's kernel where it runs 32-bit x86
programs, else in the amd64 guest). scripts/guest-tests, as root, installs
what they need. Exits 0 only when every check gave what it must."""

EPILOG = """Paths are taken from where the command runs. BUH_STAGE_DIR holds the
guests' roots and consoles, NAME.log each (by default build/{} in the
source tree). {} says what each check must show."""


class Parser(argparse.ArgumentParser):
    """Bad input refused in one line, before any work."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message}\n")


def parser_of(command):
    script = os.environ.get("BUH_SCRIPT")
    systems_command = command == "systems"
    parser = Parser(
        prog=script or f"python3 -m harness.matrix {command}",
        description=SYSTEMS_HELP if systems_command else GUESTS_HELP,
        epilog=EPILOG.format(*(("system-test", "docs/android.md") if systems_command else
                               ("guests", "harness/checks.py"))),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-j", "--jobs", type=int, metavar="N",
                        help="runs at once (by default what this machine holds: its CPUs, "
                             "and about 1.2 GiB of free memory a guest)")
    parser.add_argument("--shard", metavar="K/N",
                        help="only the K-th of N stable parts, each system or run by its name")
    parser.add_argument("--junit", metavar="FILE",
                        help="write JUnit XML: a test case per check of each run, the kernels "
                             "that judged as properties")
    parser.add_argument("--table", metavar="FILE",
                        help="write a Markdown table: a row per system, a cell per page size, "
                             "each reason once as a note below")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="print each guest's console as its run ends")
    parser.add_argument("--replay", metavar="DIR",
                        help="judge the consoles that an earlier run left in DIR (NAME.log "
                             "each) in place of building and booting")
    if systems_command:
        parser.add_argument("--stage-only", action="store_true",
                            help="prepare and list each system's root, without an NDK, a build "
                                 "or a boot")
        parser.add_argument("--devices", action="store_true",
                            help="in place of the system test: a device from each pulled "
                                 "system (scripts/android-device: its own adbd, shell and "
                                 "tools), and scripts/device-test against it through adb, a "
                                 "test per step")
        parser.add_argument("targets", nargs="+", metavar="SYSTEM",
                            help="a pulled /system directory (bin/linker or linker64, lib or "
                                 "lib64, optionally build.prop), or a folder that holds it as "
                                 "system/")
    else:
        parser.add_argument("targets", nargs="*", metavar="TARGET",
                            help=f"{', '.join(checks.TARGETS)} (by default all)")
    return parser


def caller():
    """Where the script ran, which the user's paths are taken from."""
    return os.environ.get("BUH_CALLER_DIR", os.getcwd())


def from_caller(path):
    """`path` as the user meant it: from where the script ran."""
    return None if path is None else os.path.normpath(os.path.join(caller(), path))


def shown(path):
    """`path` (from this tree, where the command works) as the user reads it
    from where they ran the command: below there, from there; else whole."""
    path = os.path.abspath(path)
    relative = os.path.relpath(path, caller())
    return path if relative.split(os.sep)[0] == ".." else relative


def refuse(parser, options):
    """Bad input, refused before any work: a system that is no folder, a
    report that cannot be written, a replay without consoles."""
    if options.command == "systems":
        for given in options.targets:
            path = from_caller(given)
            if not os.path.lexists(path):
                parser.error(f"{given}: no such directory")
            if not os.path.isdir(path):
                parser.error(f"{given}: a file, not a /system directory")
    for option, given in (("--junit", options.junit), ("--table", options.table)):
        if given is None:
            continue
        path = from_caller(given)
        if os.path.isdir(path):
            parser.error(f"{option} {given}: a folder, not a file")
        # Its folders are made as it is written, from the nearest one there.
        folder = os.path.dirname(path)
        while not os.path.lexists(folder):
            folder = os.path.dirname(folder)
        if not os.path.isdir(folder):
            parser.error(f"{option} {given}: {shown(folder)} is a file, not a folder")
        if not os.access(folder, os.W_OK | os.X_OK):
            parser.error(f"{option} {given}: {shown(folder)} cannot be written")
    if options.replay is not None:
        path = from_caller(options.replay)
        if not os.path.isdir(path):
            parser.error(f"--replay {options.replay}: no such folder")
        if not any(name.endswith(".log") for name in os.listdir(path)):
            parser.error(f"--replay {options.replay}: no console (NAME.log) in it")


def parse(arguments):
    if not arguments or arguments[0] not in ("systems", "guests"):
        sys.exit("usage: python3 -m harness.matrix systems|guests [--help] ...")
    parser = parser_of(arguments[0])
    options = parser.parse_intermixed_args(arguments[1:])
    options.command = arguments[0]
    if options.command == "guests":
        unknown = [name for name in options.targets if name not in checks.TARGETS]
        if unknown:
            parser.error(f"no target {', '.join(unknown)} ({', '.join(checks.TARGETS)})")
        options.targets = options.targets or list(checks.TARGETS)
    if options.shard:
        try:
            part, parts = (int(value) for value in options.shard.split("/"))
            assert 1 <= part <= parts
        except (ValueError, AssertionError):
            parser.error(f"--shard {options.shard}: K/N with 1 <= K <= N")
        options.shard = part, parts
    if options.jobs is not None and options.jobs < 1:
        parser.error("-j needs a number of at least 1")
    refuse(parser, options)
    if options.command == "systems":
        options.targets = [from_caller(path) for path in options.targets]
    options.junit, options.table, options.replay = (
        from_caller(options.junit), from_caller(options.table), from_caller(options.replay))
    return options


def main(arguments):
    options = parse(arguments)
    if os.environ.get("BUH_ARGUMENTS_ONLY"):
        return 0  # the scripts' first call: the arguments, before any install
    stages = from_caller(os.environ.get("BUH_STAGE_DIR"))
    os.environ["BUH_CALLER_DIR"] = caller()  # past the chdir
    os.chdir(SOURCE)
    try:
        if options.command == "systems" and options.devices:
            stages = stages or os.path.join(SOURCE, "build", "devices")
            plan = plan_devices(options.targets, stages, options.shard)
            if not options.replay:
                build_abis(plan)
            status = run_plan(plan, "android-device-test", stages, options)
        elif options.command == "systems":
            stages = stages or os.path.join(SOURCE, "build", "system-test")
            plan = plan_systems(options.targets, stages, options.shard)
            if options.stage_only:
                return stage_only(plan)
            if not options.replay:
                build_abis(plan)
                audit_16k(plan)
            status = run_plan(plan, "android-system-test", stages, options)
        else:
            stages = stages or os.path.join(SOURCE, "build", "guests")
            plan = [run for run in plan_guests(options.targets, stages)
                    if in_shard(run.name, options.shard)]
            if not options.replay:
                build_guests(plan)
            status = run_plan(plan, "guests", stages, options)
    except (PlanError, guests.GuestError) as error:
        say(str(error))
        return 1
    say("PASS" if status == 0 else "FAIL")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
