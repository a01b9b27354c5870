"""The command lines of the guest runs:

  python3 -m harness.matrix systems [options] SYSTEM...
      scripts/android-system-test: each pulled /system directory on its
      ABI's guest, 4 KB pages and (arm64) 16 KB pages
  python3 -m harness.matrix guests [options] armhf|arm64|i386|i386-amd64...
      CI's own guests (scripts/arm-qemu-test, scripts/i386-test)

Options: -j N (runs at once; by default what the machine holds), --shard
K/N, --junit FILE, --table FILE, -v, and for systems --stage-only.

It plans the runs, builds what they run (each ABI once), fetches the
guests, and has pytest run them: a test per check, the runs of each worker
one at a time."""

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

from . import guests, runs, systems

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRESETS = {"armeabi-v7a": "android-armv7", "arm64-v8a": "android-arm64", "x86": "android-x86",
           "x86_64": "android-x86_64"}
# Roughly how long a run takes, in seconds on one core, so that the
# longest start first.
COSTS = {"arm64-16k": 130, "arm64": 90, "armhf": 80, "amd64": 60, "native": 20}
# What a guest needs of memory beside what qemu gives it.
MEMORY_PER_GUEST = 1.2 * 2 ** 30


class PlanError(Exception):
    pass


def say(text, file=sys.stdout):
    print(f"{os.environ.get('BUH_SCRIPT', 'harness')}: {text}", file=file, flush=True)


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
    =yes or no answers in its place, for the tests of what is chosen."""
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
    """Each system directory with its own name, made unique (two systems
    never share a stage, a log or a test name), and its System or, where it
    cannot be read, the reason."""
    seen = {}
    for path in paths:
        base = systems.name_of(path)
        seen[base] = seen.get(base, 0) + 1
        name = base if seen[base] == 1 else f"{base}-{seen[base]}"
        try:
            system = systems.read(path)
            system.name = name
            yield name, system
        except systems.UnusableSystem as error:
            yield name, str(error)


def run_name(system, pages):
    release = system.release or "unknown"
    return f"{system.name}-android-{release}-{system.abi}-{pages}k"


def plan_systems(paths, stages, shard):
    """The runs: each system's 4 KB run, and an arm64 system's 16 KB run,
    which is skipped where the release or its files cannot run there."""
    plan = []
    for order, (name, system) in enumerate(unique_names(paths)):
        if not in_shard(name, shard):
            continue
        if isinstance(system, str):
            plan.append(runs.Run(name=f"{name}-unreadable", kind="system", guest="native",
                                 pages=4, checks=["stage"], stage="", log="", error=system,
                                 row=name, order=order))
            continue
        plan += [dataclasses.replace(run, order=order) for run in plan_system(system, stages)]
    plan.sort(key=lambda run: -run.cost)
    return plan


def plan_system(system, stages):
    made = []
    fields = dataclasses.asdict(system)
    for pages in (4, 16):
        name = run_name(system, pages)
        stage = os.path.join(stages, name)
        run = runs.Run(name=name, kind="system", guest="native", pages=pages,
                       checks=list(runs.SYSTEM_CHECKS), stage=stage, log=stage + ".log",
                       build=os.path.join("build", PRESETS[system.abi]), system=fields,
                       row=system.name)
        if pages == 16:
            if systems.ABI_GUESTS[system.abi][1] is None:
                break
            run.checks = runs.SIXTEEN_K_CHECKS + run.checks
        made.append(run)
        try:
            shutil.rmtree(stage, True)
            systems.stage(system, stage)
            guest = systems.guest_of(system, stage, pages, runs_i386)
        except systems.UnusableSystem as error:
            run.error = str(error)
            break
        run.guest = guest.name
        run.guest_cpu, run.guest_arguments = guest.cpu, list(guest.arguments)
        run.cost = COSTS.get("arm64-16k" if pages == 16 else guest.name, 60)
        if pages == 16:
            ready, why = systems.sixteen_k(system, stage)
            if not ready:
                run.skip, run.cost = f"4 KB pages only: {why}", 0
    return made


def stage_only(plan):
    """Prepares and lists each run's root, without a build or a boot."""
    failed = False
    for run in sorted(plan, key=lambda run: (run.row, run.pages)):
        if run.pages == 16:
            said = run.skip or f"then {systems.describe_guest(None, run.the_guest())}"
            say(f"{run.row}: {said}")
            continue
        if run.error:
            say(run.error, sys.stderr)
            failed = True
            continue
        guest = run.the_guest()
        system = systems.System(**run.system)
        say(f"{run.row} ({system.describe()}) staged in {run.stage}: "
            f"{systems.describe_guest(system, guest)}:")
        for folder, folders, files in sorted(os.walk(run.stage)):
            # A link to a folder is listed, not walked.
            links = [name for name in folders if os.path.islink(os.path.join(folder, name))]
            for name in sorted(files + links):
                path = os.path.join(folder, name)
                shown = "./" + os.path.relpath(path, run.stage)
                print(f"  {shown} -> {os.readlink(path)}" if os.path.islink(path)
                      else f"  {shown}")
    return 1 if failed else 0


def build_abis(plan):
    """Builds each ABI that a run needs, once, and audits its files for
    16 KB pages where a run there follows."""
    audits = {}
    building = {}
    os.makedirs("build", exist_ok=True)
    # Side by side: each ABI has a build directory of its own.
    for abi in sorted({run.system["abi"] for run in plan if run.system and not run.error}):
        log = os.path.join("build", f"{PRESETS[abi]}.system-test-build.log")
        say(f"building {abi} ({log})")
        with open(log, "w") as out:
            building[abi] = log, subprocess.Popen(
                [os.path.join(SOURCE, "scripts", "device-test"), "--build-only", "--abi", abi],
                stdout=out, stderr=subprocess.STDOUT)
    for abi, (log, process) in building.items():
        if process.wait() != 0:
            with open(log) as file:
                sys.stdout.write("".join(file.readlines()[-30:]))
            raise PlanError(f"the {abi} build failed")
    for run in plan:
        if "16k-audit" in run.checks and not run.skip and not run.error:
            if run.build not in audits:
                # Our own files first: a 16 KB device refuses what this names.
                done = subprocess.run(["ctest", "--test-dir", run.build, "-L", "android-16k",
                                       "--no-tests=error", "--output-on-failure"],
                                      capture_output=True, text=True)
                said = [line.strip() for line in done.stdout.splitlines() if ": would " in line]
                audits[run.build] = None if done.returncode == 0 else (
                    said or done.stdout.splitlines()[-runs.SHOWN:])
            run.our_16k_faults = audits[run.build]


# ------------------------------------------------------------ CI's own

def plan_guests(targets):
    plan = []
    for target in targets:
        kind = "i386" if target.startswith("i386") else target
        if target not in ("armhf", "arm64", "i386", "i386-amd64"):
            raise PlanError(f"no guest run '{target}' (armhf, arm64, i386, i386-amd64)")
        preset = runs.CI_BUILDS[kind][0]
        build = os.path.join("build", preset or "i386")
        if kind == "i386":
            native = target == "i386" and runs_i386()
            where = ["native" if native else "amd64"]
        else:
            where = ["armhf"] if kind == "armhf" else ["arm64", "arm64-16k"]
        for guest in where:
            pages = guests.GUESTS[guest].page_kb if guest != "native" else 4
            name = {"armhf": "armhf", "arm64": "arm64-4k", "arm64-16k": "arm64-16k",
                    "native": "i386-native", "amd64": "i386-amd64"}[guest]
            if any(run.name == name for run in plan):
                continue  # i386 where this kernel does not run it, and i386-amd64
            stage = os.path.join(build, "guests", name)
            plan.append(runs.Run(name=name, kind=kind, guest=guest, pages=pages,
                                 checks=runs.ci_checks(kind), stage=stage,
                                 log=stage + ".log", build=build, cost=COSTS.get(guest, 30)))
    plan.sort(key=lambda run: -run.cost)
    return plan


def build_guests(plan):
    """Each preset that a run needs, and for each a glibc PIE that lld
    linked as the NDK links (both hash tables, symbol versions, DF_1_PIE),
    as linked and edited as the Android build's programs are; the edits
    checked together as the loader-edit tests check theirs."""
    unedited = []
    for kind in sorted({run.kind for run in plan}):
        preset, targets = runs.CI_BUILDS[kind]
        build = os.path.join("build", preset or "i386")
        if preset:
            step(f"configure {preset}", ["cmake", "--preset", preset])
            step(f"build {preset}", ["cmake", "--build", "--preset", preset, "--target", *targets])
        triplet, folder = runs.CI_TRIPLETS[kind], os.path.join(build, "glibc")
        os.makedirs(folder, exist_ok=True)
        unedited.append(os.path.join(folder, "glibc_program.unedited"))
        step(f"link the {triplet} glibc program (Debian: gcc-{triplet})",
             ["clang", f"--target={triplet}", "-fuse-ld=lld", "-fPIE", "-pie", "-O1",
              "-Wl,--hash-style=both", os.path.join(SOURCE, "tests/loader_edit/glibc_program.c"),
              "-o", unedited[-1]])
        shutil.copyfile(unedited[-1], os.path.join(folder, "glibc_program"))
        os.chmod(os.path.join(folder, "glibc_program"), 0o755)
        step(f"edit the {triplet} glibc program",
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
    for guest in sorted({run.guest for run in plan if not run.error and not run.skip}):
        guests.fetch(guests.NATIVE if guest == "native" else guests.GUESTS[guest])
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
    say(f"{len(plan)} runs, {jobs} at once")
    import pytest

    from . import plugin
    progress = plugin.Progress(plan, options.table, options.verbose)
    arguments = [path, "-n", str(jobs), "--dist", "loadscope", "-p", "harness.plugin",
                 "-p", "no:cacheprovider", "-p", "no:terminal", "--rootdir", folder,
                 "-c", os.devnull, "-o", "junit_family=xunit1", "-o",
                 f"junit_suite_name={suite}"]
    if options.junit:
        arguments += ["--junitxml", options.junit]
    # SIGTERM ends the runs as Ctrl-C does: the reports are still written,
    # with every run that ended.
    signal.signal(signal.SIGTERM, plugin.interrupt)
    try:
        return int(pytest.main(arguments, plugins=[progress]))
    finally:
        shutil.rmtree(folder, True)


def parse(arguments):
    parser = argparse.ArgumentParser(
        prog=os.environ.get("BUH_SCRIPT", "python3 -m harness.matrix"))
    parser.add_argument("command", choices=["systems", "guests"])
    parser.add_argument("-j", "--jobs", type=int)
    parser.add_argument("--shard")
    parser.add_argument("--junit")
    parser.add_argument("--table")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--stage-only", action="store_true")
    parser.add_argument("targets", nargs="*")
    options = parser.parse_intermixed_args(arguments)
    if options.command == "systems" and not options.targets:
        parser.error("no SYSTEM directory given")
    options.targets = options.targets or ["armhf", "arm64", "i386", "i386-amd64"]
    if options.shard:
        try:
            part, parts = (int(value) for value in options.shard.split("/"))
            assert 1 <= part <= parts
        except (ValueError, AssertionError):
            parser.error(f"--shard {options.shard}: K/N with 1 <= K <= N")
        options.shard = part, parts
    if options.jobs is not None and options.jobs < 1:
        parser.error("-j needs a number of at least 1")
    return options


def main(arguments):
    options = parse(arguments)
    os.chdir(SOURCE)
    try:
        if options.command == "systems":
            stages = os.environ.get("BUH_STAGE_DIR", os.path.join("build", "system-test"))
            plan = plan_systems(options.targets, stages, options.shard)
            if options.stage_only:
                return stage_only(plan)
            build_abis(plan)
            status = run_plan(plan, "android-system-test", stages, options)
        else:
            plan = plan_guests(options.targets)
            build_guests(plan)
            status = run_plan(plan, "guests", os.path.join("build", "guests"), options)
    except (PlanError, guests.GuestError) as error:
        say(str(error))
        return 1
    say("PASS" if status == 0 else "FAIL")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
