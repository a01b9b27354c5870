"""The harness's judgements, without a boot: consoles recorded once from
each guest kind (tests/consoles/, trimmed to the lines that the parser and
the judgement read) and variants made from them go through the parser and
the judgement (harness/runs.py, with the records of harness/checks.py); one
failure is followed through the engine and the command line to the JUnit
file, the progress line, the table and the exit status, and stand-in
systems of every verdict through the plan to the reports; the steps before
a boot (the plan, each run's /init, our 16 KB audit, the pinned download)
and each command-line mode are tested on what they produce; and each rule
is planted out of a copy of the harness, to see exactly its rows fail.

  python3 -m pytest tests/harness_test.py
  python3 tests/harness_test.py --trim LOG >tests/consoles/NAME.log
      a guest's console (BUH_STAGE_DIR/RUN.log) as the tests keep it

BUH_HARNESS_ROOT names the tree whose harness/ is tested (the twins' copies;
by default this one)."""

import concurrent.futures
import dataclasses
import hashlib
import importlib.util
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.environ.get("BUH_HARNESS_ROOT", SOURCE)
sys.path.insert(0, ROOT)
import harness  # noqa: E402
from harness import (checks, console, device, elf, guests, loader, matrix, plugin,  # noqa: E402
                     properties, runs, systems)

CONSOLES = os.path.join(SOURCE, "tests", "consoles")
# The scripts' python3 is the interpreter that runs these tests: it has
# what they need, and no shim to start before it.
PATH = os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]])

# What each recorded console was: the run's kind, guest and pages, and for a
# pulled system its ABI and sdk.
RECORDED = {
    "system-armhf-4.4": dict(kind="system", guest="armhf", pages=4, abi="armeabi-v7a", sdk=19),
    "system-arm64-15": dict(kind="system", guest="arm64", pages=4, abi="arm64-v8a", sdk=35),
    "system-arm64-16k-15": dict(kind="system", guest="arm64-16k", pages=16, abi="arm64-v8a",
                                sdk=35),
    "system-x86-amd64-5.1": dict(kind="system", guest="amd64", pages=4, abi="x86", sdk=22),
    "system-x86_64-native-11": dict(kind="system", guest="native", pages=4, abi="x86_64",
                                    sdk=30),
    "ci-armhf": dict(kind="armhf", guest="armhf", pages=4),
    "ci-arm64-4k": dict(kind="arm64", guest="arm64", pages=4),
    "ci-arm64-16k": dict(kind="arm64", guest="arm64-16k", pages=16),
    "ci-i386-amd64": dict(kind="i386-amd64", guest="amd64", pages=4),
    "ci-i386-native": dict(kind="i386", guest="native", pages=4),
}


def recorded(console):
    with open(os.path.join(CONSOLES, f"{console}.log")) as file:
        return file.read()


def make_run(console, **changes):
    """The Run that the console was recorded from, with `changes` to its
    facts (sdk, sdk_said, faults, error, skip, pages)."""
    facts = dict(RECORDED[console], **changes)
    if facts["kind"] == "system":
        names = [check.name for check in checks.system_checks(facts["pages"])]
        said = facts.get("sdk_said", "no ro.build.version.sdk in build.prop")
        system = dict(path="", name=console, abi=facts["abi"], linker="", lib="", release="",
                      sdk=facts.get("sdk"), sdk_said=None if facts.get("sdk") else said)
    else:
        names = [check.name for check in checks.TARGETS[facts["kind"]].checks]
        system = None
    return runs.Run(name=console, kind=facts["kind"], guest=facts["guest"],
                    pages=facts["pages"], checks=names, stage="", log="", system=system,
                    our_16k_faults=facts.get("faults"), error=facts.get("error"),
                    skip=facts.get("skip"), skip_kind=facts.get("skip_kind"))


def verdict(run, text, status, name):
    """"pass", or "fail: REASON" or "skip: REASON"."""
    result = runs.result_of(run, text, status)
    try:
        runs.judge(run, result, name)
    except runs.Failed as failed:
        return f"fail: {failed.reason}"
    except runs.Skipped as skipped:
        return f"skip: {skipped}"
    return "pass"


# ------------------------------------------------------ variants of a console


def sections(text):
    """The console as (check name or None, lines) pieces."""
    pieces, name = [(None, [])], None
    for line in text.splitlines():
        if line.startswith("=== "):
            name = line[4:]
            pieces.append((name, []))
        pieces[-1][1].append(line)
        if line.startswith("RESULT "):
            pieces.append((None, []))
    return pieces


def in_check(name, change):
    """A variant that applies `change` (lines -> lines) to the check `name`."""
    def variant(text):
        pieces = sections(text)
        assert any(piece == name for piece, _ in pieces), f"no check {name} in the console"
        return "\n".join(line for piece, lines in pieces
                         for line in (change(lines) if piece == name else lines)) + "\n"
    return variant


def status(name, value):
    return in_check(name, lambda lines: lines[:-1] + [f"RESULT {name} {value}"])


def printing(name, line):
    """The check prints `line` first."""
    return in_check(name, lambda lines: lines[:1] + [line] + lines[1:])


def without_lines(name, pattern):
    return in_check(name, lambda lines: [line for line in lines if not re.search(pattern, line)])


def without_last_pass(name):
    def change(lines):
        last = max(at for at, line in enumerate(lines) if line.endswith("PASS"))
        return lines[:last] + lines[last + 1:]
    return in_check(name, change)


def cut_at(name):
    """The console ends where the check `name` begins."""
    def variant(text):
        assert f"=== {name}\n" in text
        return text[:text.index(f"=== {name}\n")]
    return variant


def replaced(old, new):
    def variant(text):
        assert old in text, f"{old!r} not in the console"
        return text.replace(old, new)
    return variant


def dropping(pattern):
    """Every line of the console that matches `pattern` left out."""
    def variant(text):
        return "".join(line for line in text.splitlines(True) if not re.search(pattern, line))
    return variant


def both(*variants):
    def variant(text):
        for each in variants:
            text = each(text)
        return text
    return variant


# ------------------------------------------------------------ the tables

# Each recorded console, as recorded: every check of its run passes.
AS_RECORDED = [(console, check.name) for console in RECORDED
               for check in make_run(console).records()]


@pytest.mark.parametrize("console,check", AS_RECORDED,
                         ids=[f"{console}:{check}" for console, check in AS_RECORDED])
def test_asRecorded_everyCheckPasses(console, check):
    assert verdict(make_run(console), recorded(console), 0, check) == "pass"


X86, ARM64, ARMHF = "system-x86-amd64-5.1", "system-arm64-15", "system-armhf-4.4"
SIXTEEN = "system-arm64-16k-15"
ABORTED_START = both(status("start", 134), without_lines("start", r"RunnerTest\.|^  "))
WARNING = "WARNING: linker: ./business_uid_holder_process_test: unused DT entry: type 0x6ffffffe"
# Id, console, the run's facts changed, the console changed, check, verdict.
JUDGEMENTS = [
    # Each claim on its releases and off them, from consoles of both.
    ("signal-claim-off", ARMHF, dict(sdk=21), None, "signal-test-expecting-glibc",
     "fail: signal-test-expecting-glibc failed with status 1"),
    ("signal-claim-before-5.0", X86, dict(sdk=20), None, "signal-test-expecting-glibc",
     "fail: signal-test-expecting-glibc passed, but it must fail"),
    ("signal-claim-from-10", X86, dict(sdk=29), None, "signal-test-expecting-glibc",
     "fail: signal-test-expecting-glibc passed, but it must fail"),
    ("signal-claim-elsewhere", "system-x86_64-native-11", dict(sdk=28), None,
     "signal-test-expecting-glibc", "fail: signal-test-expecting-glibc failed with status 1"),
    ("dup2-claim-5.0", X86, dict(sdk=21), None, "dup2-twin", "pass"),
    ("dup2-claim-off", X86, dict(sdk=23), None, "dup2-twin",
     "fail: dup2-twin failed with status 134"),
    ("dup2-claim-on", ARM64, dict(sdk=22), None, "dup2-twin",
     "fail: dup2-twin passed, but it must fail"),
    ("dup2-claim-elsewhere", X86, None, replaced("WIFEXITED(closedStatus)", "closedStatus"),
     "dup2-twin", "fail: dup2-twin did not fail at WIFEXITED"),
    ("unedited-claim-7.1", X86, dict(sdk=25), None, "unedited-process-test", "pass"),
    ("unedited-claim-off", X86, dict(sdk=26), None, "unedited-process-test",
     "fail: unedited-process-test failed with status"),
    ("unedited-claim-on", ARM64, dict(sdk=23), None, "unedited-process-test",
     "fail: unedited-process-test passed, but it must fail"),
    ("unedited-claim-warns-not", X86, None, without_lines("unedited-process-test", "WARNING"),
     "unedited-process-test", "fail: unedited-process-test did not fail at WARNING: linker:"),
    ("sdk-unknown-claim", ARM64, dict(sdk=None), None, "dup2-twin",
     "skip: no ro.build.version.sdk in build.prop: what the models claim is not judged"),
    ("sdk-unknown-signal", ARM64, dict(sdk=None, sdk_said="ro.build.version.sdk is 'V'"), None,
     "signal-test-expecting-glibc",
     "skip: ro.build.version.sdk is 'V': what the models claim is not judged"),
    ("sdk-unknown-always", ARM64, dict(sdk=None), None, "relative-work-root", "pass"),
    ("sdk-unknown-process-test", ARM64, dict(sdk=None), None, "process-test", "pass"),
    ("relative-work-root-passes", ARM64, None, status("relative-work-root", 0),
     "relative-work-root", "fail: relative-work-root passed, but it must fail"),
    ("relative-work-root-elsewhere", ARM64, None,
     without_lines("relative-work-root", "workRoot"), "relative-work-root",
     "fail: relative-work-root did not fail at workRoot[0] == '/'"),
    # A check that fails as GoogleTest fails, and the PASS lines counted.
    ("process-test-status-1", ARM64, None, status("process-test", 1), "process-test",
     "fail: process-test failed with status 1"),
    ("unit-tests-status-1", "system-x86_64-native-11", None, status("unit-tests", 1),
     "unit-tests", "fail: unit-tests failed with status 1"),
    ("process-test-8-passes", ARM64, None, without_last_pass("process-test"), "process-test",
     "fail: process-test printed 8 of 9 PASS lines"),
    ("process-test-10-passes", ARMHF, None, printing("process-test", "flood: 1000ms PASS"),
     "process-test", "fail: process-test printed 10 of 9 PASS lines"),
    # The linker's silence, where it is judged.
    ("process-test-warns", ARM64, None, printing("process-test", WARNING), "process-test",
     "fail: process-test loaded with linker warnings"),
    ("start-warns-in-the-log", ARMHF, None, printing("start", "LOG " + WARNING), "start",
     "fail: start loaded with linker warnings"),
    ("dup2-twin-warns", X86, None, printing("dup2-twin", WARNING), "dup2-twin",
     "fail: dup2-twin loaded with linker warnings"),
    ("relative-work-root-warns", ARM64, None, printing("relative-work-root", WARNING),
     "relative-work-root", "pass"),
    # A check that never reported, and guests that did not finish.
    ("unit-tests-unreported", ARM64, None, without_lines("unit-tests", "^RESULT "),
     "unit-tests", "fail: unit-tests did not report"),
    ("timed-out", ARM64, dict(status=None), cut_at("dup2-twin"), "dup2-twin",
     "fail: dup2-twin did not report (the guest ended: timed out)"),
    ("timed-out-after", ARM64, dict(status=None), cut_at("dup2-twin"), "unit-tests", "pass"),
    ("guest-died", "ci-armhf", dict(status=1), cut_at("late-clock"), "late-clock",
     "fail: late-clock did not report (the guest ended: status 1)"),
    ("guest-died-unnamed", "ci-armhf", dict(status=0), cut_at("late-clock"),
     "glibc-program-edited", "fail: glibc-program-edited did not report (the guest ended"),
    # 16 KB pages: the system's own loader, and our own files.
    ("16k-control-fails", SIXTEEN, None, status("16k-control", 139), "process-test",
     "skip: 4 KB pages only: its loader does not start programs on 16 KB pages (the control "
     "ended with status 139)"),
    ("16k-control-fails-itself", SIXTEEN, None, status("16k-control", 139), "16k-control",
     "skip: 4 KB pages only: its loader"),
    ("16k-control-fails-audit", SIXTEEN, None, status("16k-control", 139), "16k-audit",
     "skip: 4 KB pages only: its loader"),
    ("16k-libc-aborts", SIXTEEN, None, ABORTED_START, "unit-tests",
     "skip: 4 KB pages only: its own C library aborts at start on 16 KB pages"),
    ("16k-ours-abort", SIXTEEN, None, status("start", 134), "start",
     "fail: start failed with status 134"),
    ("4k-libc-aborts", ARM64, None, ABORTED_START, "start", "fail: start failed with status 134"),
    ("16k-our-faults", SIXTEEN, dict(faults=["package_manager_test: would not load"]), None,
     "16k-audit", "fail: our files would not load on 16 KB pages"),
    ("16k-our-faults-others", SIXTEEN, dict(faults=["package_manager_test: would not load"]),
     None, "16k-control", "skip: not booted: our files would not load on 16 KB pages"),
    ("16k-our-faults-beside-a-failed-control", SIXTEEN,
     dict(faults=["package_manager_test: would not load"]), status("16k-control", 139),
     "16k-audit", "fail: our files would not load on 16 KB pages"),
    # CI's own guests.
    ("ci-wrong-pages", "ci-arm64-16k", None, replaced("16 kB pages", "4 kB pages"),
     "guest-pages", "fail: the kernel has 4 kB pages, not 16"),
    ("ci-no-pages", "ci-armhf", None, dropping("^GUEST armv7l"),
     "guest-pages", "fail: the kernel has unknown kB pages, not 4"),
    ("ci-not-uid-2000", "ci-arm64-4k", None, replaced("uid 2000", "uid 0"), "shell-user",
     "fail: shell-user did not print the line 'uid 2000'"),
    ("ci-shell-user-8-passes", "ci-armhf", None, without_last_pass("shell-user"), "shell-user",
     "fail: shell-user printed 8 of 9 PASS lines"),
    ("ci-root-status-1", "ci-arm64-4k", None, status("root", 1), "root",
     "fail: root failed with status 1"),
    ("ci-broken-clock-passes", "ci-armhf", None, status("broken-clock", 0), "broken-clock",
     "fail: broken-clock passed, but it must fail"),
    ("ci-broken-clock-elsewhere", "ci-armhf", None, without_lines("broken-clock", "Assertion"),
     "broken-clock", "fail: broken-clock did not fail at Assertion `ok == expectedSuccess'"),
    ("ci-4k-twin-starts-on-16k", "ci-arm64-16k", None, status("pages-4k-twin", 0),
     "pages-4k-twin", "fail: pages-4k-twin passed, but it must fail"),
    ("ci-4k-twin-fails-late-on-16k", "ci-arm64-16k", None,
     printing("pages-4k-twin", "success: 0ms PASS"), "pages-4k-twin",
     "fail: pages-4k-twin started, but it must fail before its first PASS line"),
    ("ci-4k-twin-fails-on-4k", "ci-arm64-4k", None, status("pages-4k-twin", 139),
     "pages-4k-twin", "fail: pages-4k-twin failed with status 139"),
    ("ci-glibc-prints-else", "ci-i386-native", None,
     printing("glibc-program-edited", "Inconsistency detected by ld.so"), "glibc-program-edited",
     "fail: glibc-program-edited printed something else than: glibc program:"),
    # What a run carries from its plan.
    ("run-error", ARM64, dict(error="lib64/libc.so cannot be read: truncated"), None, "start",
     "fail: lib64/libc.so cannot be read: truncated"),
    ("run-unreadable", ARM64, dict(error="bin/linker not found: not an Android system"), None,
     "stage", "fail: bin/linker not found"),
    ("run-skip", SIXTEEN, dict(skip="its release (sdk 34)", skip_kind=runs.FOUR_KB_ONLY), None,
     "start", "skip: 4 KB pages only: its release (sdk 34)"),
]


@pytest.mark.parametrize("console,facts,variant,check,wanted",
                         [row[1:] for row in JUDGEMENTS], ids=[row[0] for row in JUDGEMENTS])
def test_judgement(console, facts, variant, check, wanted):
    facts = dict(facts or {})
    exit_status = facts.pop("status", 0)
    text = recorded(console)
    if variant:
        text = variant(text)
        assert text != recorded(console), "the variant changed nothing"
    got = verdict(make_run(console, **facts), text, exit_status, check)
    if wanted == "pass":
        assert got == wanted
    else:
        assert got.startswith(wanted)


def test_parse_readsEachCheckOnce():
    parsed = console.parse(recorded("ci-i386-amd64"))
    assert (parsed.guest, parsed.page_kb, parsed.done) == ("x86_64 6.1.0-61-amd64", 4, True)
    assert {name: check.status for name, check in parsed.checks.items()} == {
        "glibc-program-unedited": 0, "glibc-program-edited": 0}
    assert parsed.checks["glibc-program-edited"].lines == [checks.GLIBC_PRINTED]


# ------------------------------------------------- the records, checked

def with_check(listed, **fields):
    return listed + [dataclasses.replace(listed[-1], **fields)]


# What is changed in a record, and what the error must name.
RECORD_FAULTS = [
    ("a name twice", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(checks.SYSTEM_CHECKS)),
     "SYSTEM_CHECKS names relative-work-root twice"),
    ("no command", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(
        checks.SYSTEM_CHECKS, name="new", command=None)), "check new in SYSTEM_CHECKS: no command"),
    ("no programs", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(
        checks.SYSTEM_CHECKS, name="new", programs=())), "check new in SYSTEM_CHECKS: no programs"),
    ("a text that never shows", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(
        checks.SYSTEM_CHECKS, name="new", fails=())), "check new in SYSTEM_CHECKS: a text"),
    ("a range backwards", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(
        checks.SYSTEM_CHECKS, name="new", fails=((25, 22),))), "sdk range 25-22"),
    ("pages no guest has", lambda: setattr(checks, "SYSTEM_CHECKS", with_check(
        checks.SYSTEM_CHECKS, name="new", pages=64)),
     "check new in SYSTEM_CHECKS: no guest has 64"),
    ("a run on no guest", lambda: checks.TARGETS.__setitem__("arm64", dataclasses.replace(
        checks.TARGETS["arm64"], runs=(("arm64-64k", "arm64-64k"),))),
     "target arm64: run arm64-64k on guest arm64-64k, which guests.GUESTS lacks"),
]
GUEST_FAULTS = [
    ("a qemu field missing", dict(console=None), "guest armhf: no console"),
    ("a chroot with a machine", dict(emulated=False), "guest armhf runs on this machine's"),
    ("another architecture's busybox", dict(busybox=guests.BUSYBOX["amd64"]),
     "guest armhf: its busybox is not BUSYBOX['armhf']"),
    ("an ABI of no record", dict(abis=("mips",)), "guest armhf serves mips, which is no ABI"),
    ("an ABI no guest serves", dict(abis=()), "no guest in GUESTS serves armeabi-v7a"),
    ("devices without a network", dict(device_abis=("armeabi-v7a",)),
     "guest armhf: devices need device_abis, net_device and net_modules together"),
]


@pytest.mark.parametrize("change,named", [row[1:] for row in RECORD_FAULTS],
                         ids=[row[0] for row in RECORD_FAULTS])
def test_aRecordThatNamesNoRecord_isAnErrorNamingBoth(monkeypatch, change, named):
    monkeypatch.setattr(checks, "SYSTEM_CHECKS", list(checks.SYSTEM_CHECKS))
    monkeypatch.setattr(checks, "TARGETS", dict(checks.TARGETS))
    monkeypatch.setattr(guests, "GUESTS", dict(guests.GUESTS))
    checks.check_records()
    change()
    with pytest.raises(ValueError, match=re.escape(named)):
        checks.check_records()


@pytest.mark.parametrize("fields,named", [row[1:] for row in GUEST_FAULTS],
                         ids=[row[0] for row in GUEST_FAULTS])
def test_aGuestMissingAField_isAnError(monkeypatch, fields, named):
    monkeypatch.setattr(guests, "GUESTS", dict(guests.GUESTS))
    guests.GUESTS["armhf"] = dataclasses.replace(guests.GUESTS["armhf"], **fields)
    with pytest.raises(ValueError, match=re.escape(named)):
        guests.check_records()


def test_aFetchOfAnotherFile_stopsNamingThePinAndTheFile(tmp_path):
    guest = guests.GUESTS["arm64"]
    deb = tmp_path / "linux-image.deb"
    deb.write_bytes(b"not the pinned kernel")
    with pytest.raises(guests.GuestError) as caught:
        guests.check_pin(guest, guest.kernel, str(deb))
    said = str(caught.value)
    assert said.startswith("arm64: linux-image.deb has sha256 ")
    assert f"pins {guest.kernel} at sha256 {guest.kernel.sha256}: not taken" in said
    good = tmp_path / "busybox.deb"
    good.write_bytes(b"pinned")
    pin = dataclasses.replace(guest.busybox, sha256=hashlib.sha256(b"pinned").hexdigest())
    guests.check_pin(guest, pin, str(good))


def test_eachAbiHasOnePreset_readByTheHarnessAndTheDeviceScript():
    listed = subprocess.run([sys.executable, "-m", "harness.systems"], cwd=ROOT,
                            capture_output=True, text=True, check=True).stdout
    assert dict(line.split() for line in listed.splitlines()) == systems.PRESETS
    assert set(systems.PRESETS) == {"armeabi-v7a", "arm64-v8a", "x86", "x86_64"}


@pytest.mark.parametrize("script,own", [
    ("android-system-test", "SYSTEM"), ("guest-tests", "TARGET"), ("device-test", "--build-only"),
    ("android-device", "--pages")])
def test_help_isTheScriptsOwn(script, own):
    done = subprocess.run([os.path.join(SOURCE, "scripts", script), "--help"],
                          capture_output=True, text=True, env=dict(os.environ, PATH=PATH))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: {script} ")
    assert own in done.stdout and "{systems,guests}" not in done.stdout


# ------------------------------------------- a failure, through the engine


def xdist_jobs():
    """-j 1 runs in one process; -j 2 on pytest-xdist's workers, where it is.
    A twin's copy runs -j 1 alone: a rule is the same at every -j, and the
    workers' path is proven on the tree itself."""
    if ROOT != SOURCE or not importlib.util.find_spec("xdist"):
        return [1]
    return [1, 2]


@pytest.fixture(scope="module", params=xdist_jobs(), ids=lambda jobs: f"j{jobs}")
def failed_run(request, tmp_path_factory):
    """Two recorded runs, one of which fails at one check, judged by the
    command line from another directory, with relative paths."""
    work = tmp_path_factory.mktemp("failed-run")
    consoles = work / "consoles"
    consoles.mkdir()
    (consoles / "arm64-4k.log").write_text(status("root", 1)(recorded("ci-arm64-4k")))
    (consoles / "arm64-16k.log").write_text(recorded("ci-arm64-16k"))
    done = subprocess.run([sys.executable, "-m", "harness.matrix", "guests", "-j",
                           str(request.param), "--replay", "consoles", "--junit", "r.xml",
                           "--table", "r.md", "arm64"], cwd=work, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=ROOT, BUH_CALLER_DIR=str(work),
                                   BUH_STAGE_DIR="stages"))
    return work, done


JUDGED = "arm64: aarch64 6.1.0-61-arm64 (recorded); arm64-16k: aarch64 6.12.95+deb12-arm64-16k"


def test_aFailedCheck_endsWithANonZeroExitStatus(failed_run):
    _, done = failed_run
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stdout.rstrip().endswith("FAIL")


def test_aFailedCheck_isAFailedJUnitCaseWithItsReason(failed_run):
    work, done = failed_run
    cases = {(case.get("classname"), case.get("name")): case
             for case in ElementTree.parse(work / "r.xml").iter("testcase")}
    assert len(cases) == 2 * len(checks.TARGETS["arm64"].checks), done.stdout + done.stderr
    failed = {key for key, case in cases.items() if case.find("failure") is not None}
    assert failed == {("guests.arm64-4k", "root")}
    failure = cases[("guests.arm64-4k", "root")].find("failure")
    assert "root failed with status 1" in (failure.get("message") or "") + (failure.text or "")
    kernels = {prop.get("name"): prop.get("value")
               for prop in ElementTree.parse(work / "r.xml").iter("property")}
    assert kernels == {"kernel arm64": "aarch64 6.1.0-61-arm64 (recorded)",
                       "kernel arm64-16k": "aarch64 6.12.95+deb12-arm64-16k (recorded)"}


def test_aFailedCheck_failsItsRunsProgressLine(failed_run):
    _, done = failed_run
    assert f"judged by {JUDGED} (recorded)\n" in done.stdout
    assert re.search(r"^\[\d/2\] arm64-4k: FAIL at root: root failed with status 1 \(",
                     done.stdout, re.MULTILINE), done.stdout
    assert re.search(r"^\[\d/2\] arm64-16k: PASS \(", done.stdout, re.MULTILINE), done.stdout


def test_aFailedCheck_failsItsTableCell_withItsReasonOnceBelow(failed_run):
    work, done = failed_run
    table = (work / "r.md").read_text()
    assert "| arm64-4k | ? | unknown | arm64 | FAIL at root [1] |  |" in table, table
    assert "| arm64-16k | ? | unknown | arm64-16k |  | PASS |" in table, table
    assert table.count("root failed with status 1") == 1
    assert "\n1. root: root failed with status 1\n" in table, table
    assert f"\nJudged by {JUDGED} (recorded).\n" in table, table


def test_everyCheckPassing_exitsZero(tmp_path):
    consoles = tmp_path / "consoles"
    consoles.mkdir()
    (consoles / "armhf.log").write_text(recorded("ci-armhf"))
    done = subprocess.run([sys.executable, "-m", "harness.matrix", "guests", "-j", "1",
                           "--replay", str(consoles), "--junit", str(tmp_path / "r.xml"),
                           "armhf"], cwd=SOURCE, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=ROOT,
                                   BUH_STAGE_DIR=str(tmp_path / "stages")))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "[1/1] armhf: PASS (" in done.stdout
    assert ElementTree.parse(tmp_path / "r.xml").find(".//failure") is None


# ------------------------------------------------------- stand-in tools


def stand_in_tools(folder, **scripts):
    """A folder of stand-in commands (name: the shell script's body), and
    PATH with it first."""
    folder.mkdir()
    for name, body in scripts.items():
        (folder / name.replace("_", "-")).write_text(f"#!/bin/sh\n{body}\n")
        (folder / name.replace("_", "-")).chmod(0o755)
    return f"{folder}{os.pathsep}{PATH}"


# ------------------------------------------------------- stand-in systems


def stand_in_elf(abi, align=loader.PAGE, needed=()):
    """A shared object of the ABI as far as the harness reads one: the file
    header, one PT_LOAD aligned to `align` over the whole file, PT_DYNAMIC
    with a NEEDED entry for each of `needed`, and their strings."""
    machine = elf.ABI_NAMES[abi]
    layout = elf.LAYOUTS[machine.elf_class]
    wide = machine.elf_class == 2
    header_size, program_size = layout.header, struct.calcsize(layout.program_header)
    entry_size = struct.calcsize(layout.entry)
    strings = b"\0" + b"".join(name.encode() + b"\0" for name in needed)
    dynamic_at = header_size + 2 * program_size
    entries, at = [], 1
    for name in needed:
        entries.append((elf.DT_NEEDED, at))
        at += len(name) + 1
    strings_at = dynamic_at + (len(entries) + 2) * entry_size
    entries += [(elf.DT_STRTAB, strings_at), (elf.DT_NULL, 0)]
    size = strings_at + len(strings)
    ident = b"\x7fELF" + bytes([machine.elf_class, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIQQQIHHHHHH" if wide else "<HHIIIIIHHHHHH", 3,
                                 machine.machine, 1, 0, header_size, 0, 0, header_size,
                                 program_size, 2, 0, 0, 0)

    def program(kind, offset, filesz, flags, segment_align):
        if wide:
            return struct.pack(layout.program_header, kind, flags, offset, offset, offset, filesz,
                               filesz, segment_align)
        return struct.pack(layout.program_header, kind, offset, offset, offset, filesz, filesz,
                           flags, segment_align)
    dynamic = b"".join(struct.pack(layout.entry, tag, value) for tag, value in entries)
    return (header + program(elf.PT_LOAD, 0, size, 5, align) +
            program(elf.PT_DYNAMIC, dynamic_at, len(dynamic), 6, 8) + dynamic + strings)


def stand_in_system(folder, abi, sdk=None, release=None, libc_align=loader.PAGE):
    """A pulled /system in `folder`/system (as a folder per device holds
    it): the ABI's linker and C library as stand-ins, and build.prop."""
    wide = elf.ABI_NAMES[abi].elf_class == 2
    lib, linker = ("lib64", "linker64") if wide else ("lib", "linker")
    root = folder / "system"
    (root / "bin").mkdir(parents=True)
    (root / lib).mkdir()
    (root / "bin" / linker).write_bytes(stand_in_elf(abi))
    for library in loader.LIBRARIES:
        align = libc_align if library == "libc.so" else loader.PAGE
        (root / lib / library).write_bytes(stand_in_elf(abi, align))
    (root / "build.prop").write_text(
        (f"ro.build.version.sdk={sdk}\n" if sdk is not None else "") +
        (f"ro.build.version.release={release}\n" if release else ""))
    return root


# ------------------------------------------------------------ the plan

FOUR_KB = runs.FOUR_KB_ONLY
# Id, the system (ABI, sdk, the alignment of its libc.so; None: an empty
# folder), and each run the plan must make of it: its page size, guest,
# what its skip is shown as, what its reason or error says, whether its
# root is staged.
PLANS = [
    ("arm64-15", ("arm64-v8a", 35, loader.PAGE),
     [(4, "arm64", None, None, True), (16, "arm64-16k", None, None, True)]),
    ("arm64-unknown-release", ("arm64-v8a", None, loader.PAGE),
     [(4, "arm64", None, None, True), (16, "arm64-16k", None, None, True)]),
    ("arm64-14", ("arm64-v8a", 34, loader.PAGE),
     [(4, "arm64", None, None, True),
      (16, "arm64-16k", FOUR_KB, "its release (sdk 34) predates Android 15", False)]),
    ("arm64-15-4k-libc", ("arm64-v8a", 35, 0x1000),
     [(4, "arm64", None, None, True),
      (16, "arm64-16k", FOUR_KB, "its linker or C library is not built for 16 KB pages: "
       "libc.so: would keep every program", False)]),
    ("armhf-4.4", ("armeabi-v7a", 19, loader.PAGE), [(4, "armhf", None, None, True)]),
    ("x86-5.1", ("x86", 22, loader.PAGE), [(4, "amd64", None, None, True)]),
    ("x86_64-11", ("x86_64", 30, loader.PAGE), [(4, "native", None, None, True)]),
    ("an-empty-folder", None,
     [(4, "native", None, "an empty folder: nothing was pulled into it", False)]),
]


@pytest.mark.parametrize("system,wanted", [row[1:] for row in PLANS],
                         ids=[row[0] for row in PLANS])
def test_plan(tmp_path, system, wanted):
    folder = tmp_path / "device"
    if system:
        abi, sdk, align = system
        stand_in_system(folder, abi, sdk, libc_align=align)
    else:
        folder.mkdir()
    stages = tmp_path / "stages"
    plan = matrix.plan_systems([str(folder)], str(stages), None)
    got = [(run.pages, run.guest, run.skip_kind, run.skip or run.error,
            os.path.isdir(run.stage) if run.stage else False) for run in sorted(
                plan, key=lambda run: run.pages)]
    assert [row[:3] for row in got] == [row[:3] for row in wanted]
    for (_, _, _, said, staged), (pages, _, _, says, stages_it) in zip(got, wanted):
        assert (said or "").find(says or "") >= 0 and bool(said) == bool(says), (pages, said)
        assert staged == stages_it, (pages, "staged" if staged else "not staged")
    for run in plan:
        assert (run.cost == 0) == bool(run.skip or run.error), run.name


@pytest.mark.parametrize("runs_i386,wanted", [
    ("yes", {"i386-native": "native", "i386-amd64": "amd64"}),
    ("no", {"i386-amd64": "amd64"})], ids=["kernel-runs-i386", "kernel-runs-no-i386"])
def test_plan_ofCI_runsI386WhereTheKernelCan(monkeypatch, tmp_path, runs_i386, wanted):
    monkeypatch.setenv("BUH_KERNEL_RUNS_I386", runs_i386)
    matrix.runs_i386.cache_clear()
    try:
        plan = matrix.plan_guests(["i386", "i386-amd64"], str(tmp_path))
    finally:
        matrix.runs_i386.cache_clear()
    assert {run.name: run.guest for run in plan} == wanted


# ------------------------------------------------------- what /init runs


def init_functions(init):
    """The shell functions that `init` defines, as their text."""
    return "".join(re.findall(r"^\w+\(\) \{.*?^\}\n|^\w+\(\) \{.*\}\n", init,
                              re.MULTILINE | re.DOTALL))


def run_init_checks(run, work):
    """Runs the check lines of the run's /init on this machine with its
    own functions: the guest's programs in `work` (for /bin and
    /data/local/tmp) as stand-ins that print what they were given and exit
    5, and su running its command as this user."""
    init = runs.init_of(run)
    for program in runs.programs_of(run):
        path = work / os.path.basename(program)
        path.write_text('#!/bin/sh\necho ran "./${0##*/}" "$@"\n'
                        'echo "in $(pwd) with" TIMEOUT_MS=$TALVERN_PROCESS_TEST_TIMEOUT_MS '
                        'WORK_ROOT=$TALVERN_PROCESS_TEST_WORK_ROOT TMPDIR=$TMPDIR '
                        'LD_LIBRARY_PATH=$LD_LIBRARY_PATH GTEST_COLOR=$GTEST_COLOR\nexit 5\n')
        path.chmod(0o755)
    lines = [line for line in init.splitlines(True) if line.startswith("check ")]
    script = (init_functions(init) + "after_check() { :; }\n" +
              'su() { [ "$1 $2" = "shell -c" ] || exit 99; sh -c "$3"; }\n' + "".join(lines))
    script = script.replace("/data/local/tmp", str(work)).replace("/bin/", f"{work}/")
    done = subprocess.run(["sh", "-c", script], capture_output=True, text=True, cwd=work,
                          env={"PATH": os.environ["PATH"]})
    assert done.stderr == "", done.stderr
    return console.parse(done.stdout), init


def system_run(guest, pages=4):
    return runs.Run(name="device", kind="system", guest=guest, pages=pages,
                    checks=[check.name for check in checks.system_checks(pages)], stage="",
                    log="")


# Id, the run, and the per-case deadline that each of its checks must get.
INITS = [
    ("system-emulated", lambda: system_run("arm64"), 1000),
    ("system-emulated-16k", lambda: system_run("arm64-16k", loader.SIXTEEN_K), 1000),
    ("system-native", lambda: system_run("native"), 200),
    ("ci-armhf", lambda: make_run("ci-armhf"), None),
    ("ci-arm64", lambda: make_run("ci-arm64-16k"), None),
]


@pytest.mark.parametrize("make,deadline", [row[1:] for row in INITS],
                         ids=[row[0] for row in INITS])
def test_init_runsEachCheckAsItsRecordSays(tmp_path, make, deadline):
    run = make()
    parsed, init = run_init_checks(run, tmp_path)
    assert subprocess.run(["sh", "-n", "-c", init]).returncode == 0
    commanded = [check for check in run.records() if check.command]
    assert list(parsed.checks) == [check.name for check in commanded]
    for check in commanded:
        found = parsed.checks[check.name]
        # The status of the program itself, through every shell between.
        assert found.status == 5, (check.name, found.lines)
        program = os.path.basename(check.programs[0])
        arguments = re.split(r"[>;'\"]", check.command.split(program, 1)[1])[0].split()
        assert " ".join(["ran", f"./{program}", *arguments]) in found.lines, found.lines
        if run.kind != "system":
            continue
        environment = [line for line in found.lines if line.startswith("in ")]
        work_root = "relative" if "WORK_ROOT=relative" in check.command else ""
        assert environment == [f"in {tmp_path} with TIMEOUT_MS={deadline} "
                               f"WORK_ROOT={work_root} TMPDIR={tmp_path} "
                               f"LD_LIBRARY_PATH={tmp_path} GTEST_COLOR=no"], check.name


# ------------------------------------------------- our own 16 KB audit


def ctest_build(folder, status, output):
    """A build directory whose one android-16k test prints `output` and
    ends with `status` (None: no such test)."""
    folder.mkdir()
    text = ""
    if status is not None:
        text = (f'add_test(pages "/bin/sh" "-c" "printf \'{output}\'; exit {status}")\n'
                'set_tests_properties(pages PROPERTIES LABELS "android-16k")\n')
    (folder / "CTestTestfile.cmake").write_text(text)
    return str(folder)


WOULD = "package_manager_test: would not start on a 16 KB-page device: aligned to 0x1000"
# Id, the build's audit (status, output; status None: no audit test), and
# the 16k-audit check's verdict.
AUDITS = [
    ("passes", (0, "ok"), "pass"),
    ("names-a-file", (1, f"other\\n  {WOULD}\\n"), f"fail: our files would not load: {WOULD}"),
    ("fails-naming-none", (1, "error\\n"), "fail: our files would not load: "),
    ("no-audit-test", (None, ""), "fail: our files would not load: "),
]


@pytest.mark.parametrize("audit,wanted", [row[1:] for row in AUDITS],
                         ids=[row[0] for row in AUDITS])
def test_audit_reachesThe16KRun(tmp_path, audit, wanted):
    build = ctest_build(tmp_path / "build", *audit)
    sixteen = make_run(SIXTEEN)
    sixteen.build = build
    skipped = dataclasses.replace(sixteen, name="skipped", build=str(tmp_path / "none"),
                                  skip="its release (sdk 34)", skip_kind=runs.FOUR_KB_ONLY)
    four = dataclasses.replace(make_run(ARM64), build=str(tmp_path / "none"))
    matrix.audit_16k([sixteen, skipped, four])
    # Neither a skipped run nor a 4 KB run is audited.
    assert (skipped.our_16k_faults, four.our_16k_faults) == (None, None)
    result = runs.boot(sixteen) if sixteen.our_16k_faults else runs.result_of(
        sixteen, recorded(SIXTEEN), 0)
    try:
        runs.judge(sixteen, result, checks.AUDIT.name)
        got = "pass"
    except runs.Failed as failed:
        got = f"fail: our files would not load: {' | '.join(failed.lines)}"
    assert got.startswith(wanted), got
    if wanted != "pass":
        assert sixteen.our_16k_faults, "the audit failed without a line to show"


# ---------------------------------------------------- the pinned download


def stand_in_deb(folder, content):
    """A .deb holding bin/busybox with `content`."""
    tree = folder / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "bin").mkdir()
    (tree / "bin" / "busybox").write_bytes(content)
    (tree / "DEBIAN" / "control").write_text(
        "Package: busybox-static\nVersion: 1:1.0\nArchitecture: amd64\n"
        "Maintainer: nobody <nobody@localhost>\nDescription: a stand-in\n")
    deb = folder / "busybox-static_1.0_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)],
                   check=True, capture_output=True)
    return deb


@pytest.mark.skipif(not shutil.which("dpkg-deb"), reason="no dpkg-deb (Debian: dpkg)")
def test_fetch_takesThePinnedFileOnly_andAChangedPinAnew(tmp_path, monkeypatch):
    deb = stand_in_deb(tmp_path, b"stand-in busybox")
    # apt as the archive answers: it has the version, and downloads the
    # file into the folder that it runs in.
    monkeypatch.setenv("PATH", stand_in_tools(
        tmp_path / "tools", apt_cache="echo 'Package: busybox-static'",
        apt_get=f'[ "$1" = download ] && cp {deb} .\nexit 0'))
    monkeypatch.setattr(guests, "CACHE", str(tmp_path / "cache"))
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    sha256 = hashlib.sha256(deb.read_bytes()).hexdigest()
    pin = guests.Pin("busybox-static", "1:1.0", sha256, "busybox-static")
    guests.fetch(dataclasses.replace(guests.NATIVE, arch=arch, busybox=pin))
    with open(os.path.join(guests.cache_of(pin, arch), "busybox"), "rb") as file:
        assert file.read() == b"stand-in busybox"
    # The same version pinned at another sha256: fetched anew, and refused.
    other = dataclasses.replace(pin, sha256="0" * 64)
    with pytest.raises(guests.GuestError) as caught:
        guests.fetch(dataclasses.replace(guests.NATIVE, arch=arch, busybox=other))
    assert f"has sha256 {sha256}, but the guest record pins {other} at sha256 " in str(
        caught.value)
    assert not os.path.exists(guests.cache_of(other, arch))


# ------------------------------------------------------- the command line


def tree_of(root):
    """Every path of the tree `root`, but compiled Python, and build/ and
    .git/, which the tests that run beside this one write into."""
    paths = set()
    for folder, folders, files in os.walk(root):
        if folder == root:
            folders[:] = [name for name in folders if name not in ("build", ".git")]
        paths |= {os.path.relpath(os.path.join(folder, name), root) for name in folders + files
                  if name != "__pycache__" and "__pycache__" not in folder}
    return paths


def command(work, *arguments, without=(), path=PATH):
    """The harness's command line run from `work`, with the variables
    `without` unset and the commands of `path`."""
    environment = {name: value for name, value in os.environ.items() if name not in without}
    return subprocess.run([sys.executable, "-m", "harness.matrix", *arguments], cwd=work,
                          capture_output=True, text=True,
                          env=dict(environment, PYTHONPATH=ROOT, BUH_CALLER_DIR=str(work),
                                   BUH_STAGE_DIR="stages", PYTHONDONTWRITEBYTECODE="1",
                                   PATH=path))


def command_here(monkeypatch, capsys, work, *arguments):
    """The same in this process, where it runs no engine: its exit status
    and all it printed."""
    monkeypatch.chdir(work)
    monkeypatch.setenv("BUH_CALLER_DIR", str(work))
    monkeypatch.setenv("BUH_STAGE_DIR", "stages")
    try:
        status = matrix.main(list(arguments))
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    return status, out + err


@pytest.fixture
def user(tmp_path):
    """A user's folder: a pulled system, an empty folder, a file, a folder
    of consoles and an empty one."""
    stand_in_system(tmp_path / "phone", "arm64-v8a", 35, "15")
    for folder in ("empty", "consoles", "half", "no-consoles", "reports"):
        (tmp_path / folder).mkdir()
    for folder in ("consoles", "half"):
        (tmp_path / folder / "phone-android-15-arm64-v8a-4k.log").write_text(
            recorded("system-arm64-15"))
    (tmp_path / "consoles" / "phone-android-15-arm64-v8a-16k.log").write_text(recorded(SIXTEEN))
    (tmp_path / "a-file").write_text("")
    return tmp_path


# Id, the command line, its exit status and the line it must print (a
# refusal: its one line, on standard error).
COMMAND_LINES = [
    ("no-such-target", ["guests", "nosuchtarget"], 2,
     "guests: no target nosuchtarget (armhf, arm64, i386, i386-amd64)"),
    ("bad-shard", ["guests", "--shard", "3/2"], 2, "guests: --shard 3/2: K/N with 1 <= K <= N"),
    ("no-jobs", ["guests", "-j", "0"], 2, "guests: -j needs a number of at least 1"),
    ("table-a-folder", ["systems", "--table", "reports", "phone"], 2,
     "systems: --table reports: a folder, not a file"),
    ("junit-under-a-file", ["systems", "--junit", "a-file/new/r.xml", "phone"], 2,
     "systems: --junit a-file/new/r.xml: a-file is a file, not a folder"),
    ("table-under-a-file", ["guests", "--table", "a-file/r.md"], 2,
     "guests: --table a-file/r.md: a-file is a file, not a folder"),
    ("system-missing", ["systems", "--stage-only", "nosuchsystem"], 2,
     "systems: nosuchsystem: no such directory"),
    ("system-a-file", ["systems", "--stage-only", "a-file"], 2,
     "systems: a-file: a file, not a /system directory"),
    ("replay-missing", ["systems", "--replay", "nowhere", "phone"], 2,
     "systems: --replay nowhere: no such folder"),
    ("replay-no-consoles", ["guests", "--replay", "no-consoles"], 2,
     "guests: --replay no-consoles: no console (NAME.log) in it"),
    ("stage-only", ["systems", "--stage-only", "phone"], 0,
     "harness: phone (Android 15, sdk 35, arm64-v8a) staged in "
     "stages/phone-android-15-arm64-v8a-4k: "),
    ("stage-only-empty", ["systems", "--stage-only", "empty"], 1,
     "harness: {work}/empty: an empty folder: nothing was pulled into it"),
    ("stage-only-one-empty", ["systems", "--stage-only", "phone", "empty"], 1,
     "harness: {work}/empty: an empty folder: nothing was pulled into it"),
    ("replay-a-console-missing", ["systems", "--replay", "half", "-j", "1", "phone"], 1,
     "[1/2] phone-android-15-arm64-v8a-16k: FAIL at 16k-audit: no console recorded for it: "
     "half/phone-android-15-arm64-v8a-16k.log not found"),
    # Reports in folders that are not there yet.
    ("replay-passes", ["systems", "--replay", "consoles", "-j", "1", "--table", "new/r.md",
                       "--junit", "other/r.xml", "phone"], 0, "harness: PASS"),
]


@pytest.mark.parametrize("arguments,status,line", [row[1:] for row in COMMAND_LINES],
                         ids=[row[0] for row in COMMAND_LINES])
def test_commandLine(monkeypatch, capsys, user, arguments, status, line):
    before = tree_of(ROOT)
    if "--replay" in arguments and status != 2:
        done = command(user, *arguments)  # the engine, in a process of its own
        got, said = done.returncode, done.stdout + done.stderr
    else:
        got, said = command_here(monkeypatch, capsys, user, *arguments)
    assert got == status, said
    line = line.format(work=user)
    if status == 2:
        # One line, and no usage before it.
        assert said == f"python3 -m harness.matrix {line}\n"
    else:
        assert line in said, said
    assert "Traceback" not in said
    assert tree_of(ROOT) == before, "it wrote into the source tree"
    # Every path it prints is one from where it ran.
    for path in re.findall(r"staged in (\S+):", said):
        assert os.path.isdir(user / path), path
    for report in ("table", "junit"):
        if f"--{report}" in arguments and status != 2:
            assert os.path.isfile(user / arguments[arguments.index(f"--{report}") + 1])


def test_aBuildThatFails_exitsOne_withItsLog(user):
    # Debian's package tools as stand-ins that fail: a run that went on
    # past the build would stop at its guests' fetch, and change nothing.
    path = stand_in_tools(user / "tools", dpkg="exit 1", apt_get="exit 1")
    done = command(user, "systems", "phone", without=("ANDROID_NDK_HOME", "ANDROID_NDK_ROOT"),
                   path=path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "device-test: set ANDROID_NDK_HOME or ANDROID_NDK_ROOT to an NDK\n" in done.stdout
    assert done.stdout.endswith("harness: the arm64-v8a build failed\n"), done.stdout
    assert "Traceback" not in done.stdout + done.stderr


def test_theScripts_refuseBadArgumentsBeforeInstallingAnything(tmp_path):
    # Debian's package tools as stand-ins: no package installed, and each
    # install recorded.
    path = stand_in_tools(tmp_path / "tools", dpkg_query="exit 1",
                          apt_get=f'echo "$*" >>{tmp_path}/installed')
    (tmp_path / "installed").write_text("")  # what was installed: nothing
    for script, arguments, said in [
            ("guest-tests", ["nosuchtarget"], "guest-tests: no target nosuchtarget"),
            ("android-system-test", ["--table", "installed/r.md", str(tmp_path)],
             "android-system-test: --table installed/r.md: installed is a file")]:
        done = subprocess.run([os.path.join(ROOT, "scripts", script), *arguments],
                              cwd=tmp_path, capture_output=True, text=True,
                              env=dict(os.environ, PATH=path, PYTHONDONTWRITEBYTECODE="1"))
        assert done.returncode == 2, done.stdout + done.stderr
        assert done.stderr.startswith(said) and done.stderr.count("\n") == 1, done.stderr
        assert (tmp_path / "installed").read_text() == "", "it installed before it read"


# ------------------------------------------------- a device from a pulled system


def bionic_find(image, name):
    """The value that bionic's reader finds for `name` in a property area
    file, walking its trie as system_properties does; None where it finds
    none."""
    magic, version = struct.unpack_from("<II", image, 8)
    assert (magic, version) == (properties.PROP_AREA_MAGIC, properties.PROP_AREA_VERSION)
    data = image[properties.HEADER.size:]

    def node(at):
        length, prop, left, right, children = struct.unpack_from("<IIIII", data, at)
        return data[at + 20:at + 20 + length], prop, left, right, children
    current = 0
    for part in name.encode().split(b"."):
        current = node(current)[4]
        while current:
            found, _, left, right, _ = node(current)
            if found == part:
                break
            current = left if (len(part), part) < (len(found), found) else right
        if not current:
            return None
    prop = node(current)[1]
    if not prop:
        return None
    serial, = struct.unpack_from("<I", data, prop)
    value = data[prop + 4:prop + 4 + (serial >> 24)]
    stored = data[prop + 4 + properties.PROP_VALUE_MAX:].split(b"\0", 1)[0]
    assert stored == name.encode(), (stored, name)
    return value.decode()


PROPERTIES = {
    "ro.build.version.sdk": "29", "ro.build.version.release": "10", "ro.secure": "1",
    "ro.adb.secure": "1", "ro.a": "", "ro.b": "x", "ro.ab": "y", "ro.product.cpu.abilist":
    "arm64-v8a,armeabi-v7a,armeabi", "persist.sys.x": "z", "ro": "root-level",
    "ro.longest": "v" * (properties.PROP_VALUE_MAX - 1)}


def test_propertyArea_isReadAsBionicReadsIt():
    image, left_out = properties.property_area(dict(PROPERTIES, **{
        "ro.build.fingerprint": "f" * properties.PROP_VALUE_MAX}))
    assert len(image) == properties.PROP_AREA_SIZE
    assert left_out == ["ro.build.fingerprint"]
    assert {name: bionic_find(image, name) for name in PROPERTIES} == PROPERTIES
    for missing in ("ro.build", "ro.build.version.sdk.x", "ro.c", "other"):
        assert bionic_find(image, missing) is None, missing


ADBD_LAYOUTS = [
    # Id, where the pulled device keeps adbd, and where the device runs it.
    ("in-system", {"system/bin/adbd": b"adbd"}, "/system/bin/adbd"),
    ("flattened-apex", {"system/apex/com.android.adbd/bin/adbd": b"adbd"},
     "/apex/com.android.adbd/bin/adbd"),
    ("ramdisk", {"ramdisk/sbin/adbd": b"adbd", "ramdisk/default.prop": b"ro.debuggable=1\n"},
     "/sbin/adbd"),
]


@pytest.mark.parametrize("files,wanted", [row[1:] for row in ADBD_LAYOUTS],
                         ids=[row[0] for row in ADBD_LAYOUTS])
def test_device_adbdIsFoundWhereItsReleaseKeepsIt(tmp_path, monkeypatch, files, wanted):
    folder = tmp_path / "phone"
    stand_in_system(folder, "arm64-v8a", 29, "10")
    for path, content in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(content)
    cache = tmp_path / "cache"
    monkeypatch.setattr(guests, "CACHE", str(cache))
    guest = device.guest_of(device.read(str(folder / "system")), 4)
    # What the guest's pins gave, as stand-ins.
    os.makedirs(os.path.join(guests.cache_of(guest.kernel, guest.arch), "modules"))
    os.makedirs(guests.cache_of(guest.busybox, guest.arch))
    with open(os.path.join(guests.cache_of(guest.busybox, guest.arch), "busybox"), "w"):
        pass
    (tmp_path / "start_as").write_text("")
    monkeypatch.setattr(device, "start_as", lambda guest: str(tmp_path / "start_as"))
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".android").mkdir()
    (tmp_path / ".android" / "adbkey.pub").write_text("the user's key\n")
    for given in (folder, folder / "system"):
        pulled = device.read(str(given))
        root = tmp_path / "root"
        assert device.stage(pulled, str(root), guest) == wanted
        assert open(systems.resolve(str(root), wanted), "rb").read() == b"adbd"
        init = (root / "init").read_text()
        assert f"ANDROID_DATA=/data {wanted}\n" in init
        image = (root / "properties").read_bytes()
        assert [bionic_find(image, name) for name in (
            "ro.secure", "ro.adb.secure", "ro.serialno", "ro.product.cpu.abilist")] == [
            "1", "1", "phone", "arm64-v8a"]
        # As the build has it: the ramdisk's default.prop says 1.
        assert bionic_find(image, "ro.debuggable") == ("1" if wanted == "/sbin/adbd" else "0")
        assert (root / "adb_keys").read_text() == "the user's key\n"
        assert os.readlink(root / "etc") == "/system/etc"


def test_device_withoutAdbd_namesWhatToPull(tmp_path):
    stand_in_system(tmp_path / "phone", "x86", 26, "8.0.0")
    with pytest.raises(device.UnusableDevice, match="keep it in the boot ramdisk; unpack the "
                       "boot image's ramdisk beside system/ as ramdisk/"):
        device.read(str(tmp_path / "phone"))


@pytest.mark.parametrize("sdk,refused", [(34, "its release (sdk 34) predates Android 15"),
                                         (35, None)], ids=["14", "15"])
def test_device_on16KPages_isRefusedAsTheSystemTestSkips(tmp_path, sdk, refused):
    stand_in_system(tmp_path / "phone", "arm64-v8a", sdk)
    (tmp_path / "phone" / "system" / "bin" / "adbd").write_bytes(b"adbd")
    pulled = device.read(str(tmp_path / "phone"))
    if refused is None:
        device.refuse_16k(pulled)
        assert device.guest_of(pulled, loader.SIXTEEN_K).page_kb == loader.SIXTEEN_K
        return
    with pytest.raises(device.UnusableDevice,
                       match=re.escape(f"phone: 4 KB pages only: {refused}")):
        device.refuse_16k(pulled)


def test_modules_comeWithWhatTheyDependOn_uncompressed(tmp_path):
    kernel = tmp_path / "extract" / "lib" / "modules" / "6.12.0-arm64-16k"
    (kernel / "kernel" / "drivers").mkdir(parents=True)
    (kernel / "modules.builtin").write_text("kernel/drivers/virtio/virtio.ko\n")
    for name, depends in [("virtio_net", "net_failover,virtio"), ("net_failover", "failover"),
                          ("failover", ""), ("virtio_mmio", "")]:
        image = f"\x7fELF {name}\0depends={depends}\0vermagic=6.12\0".encode()
        if name == "net_failover":
            (kernel / "kernel" / "drivers" / f"{name}.ko.xz").write_bytes(
                lzma.compress(image, format=lzma.FORMAT_XZ))
        else:
            (kernel / "kernel" / "drivers" / f"{name}.ko").write_bytes(image)
    guests.keep_modules(str(tmp_path / "extract"), str(tmp_path), ("virtio_mmio", "virtio_net"))
    assert (tmp_path / guests.MODULES_ORDER).read_text().split() == [
        "virtio_mmio", "failover", "net_failover", "virtio_net"]
    assert (tmp_path / "modules" / "net_failover.ko").read_bytes().startswith(b"\x7fELF")


def test_device_isReachedThroughLoopbackAlone(tmp_path):
    if not shutil.which("cpio"):
        pytest.skip("no cpio (Debian: cpio)")
    (tmp_path / "stage").mkdir()
    (tmp_path / "stage" / "init").write_text("")
    for name in ("arm64", "amd64"):
        guest = guests.GUESTS[name]
        line = guests.command_line(guest, str(tmp_path / "stage"), forward=6520)
        networks = [line[at + 1] for at, word in enumerate(line) if word == "-netdev"]
        assert networks == ["user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:6520-:5555"]
        assert line[line.index("-device") + 1] == f"{guest.net_device},netdev=net"
        assert "-netdev" not in guests.command_line(guest, str(tmp_path / "stage"))


# --------------------------------------- device-test on recorded adb sessions

SESSIONS = os.path.join(SOURCE, "tests", "adb_sessions")
EMULATED = {"TALVERN_PROCESS_TEST_TIMEOUT_MS": "1000"}  # as android-device sets it
# Id, the session, the ABI of the build, device-test's environment, its
# exit status and a line it must print; whether every recorded call must
# have been made (a run that went as recorded) or no push (a refusal).
DEVICE_SESSIONS = [
    ("5.1-no-uname-no-getconf", "5.1-android-x86-pass", "x86",
     dict(EMULATED, ANDROID_SERIAL="127.0.0.1:45675"), 0,
     "device-test: Android 5.1.1, x86, 4 KB pages, kernel 6.1.0-61-amd64", "all"),
    ("8.0-no-getconf", "8.0-nexusplayer-pass", "x86",
     dict(EMULATED, ANDROID_SERIAL="127.0.0.1:47245"), 0,
     "device-test: Android 8.0.0, x86, 4 KB pages, kernel 6.1.0-61-amd64", "all"),
    ("10", "10-aosp-64-pass", "arm64-v8a", dict(EMULATED, ANDROID_SERIAL="127.0.0.1:48939"),
     0, "device-test: Android 10, arm64-v8a, 4 KB pages, kernel 6.1.0-61-arm64", "all"),
    ("10-a-failed-run", "10-aosp-64-failed", "arm64-v8a",
     dict(EMULATED, ANDROID_SERIAL="127.0.0.1:48939", TALVERN_PROCESS_TEST_WORK_ROOT="relative"),
     1, "device-test: process-test failed (status 134)", "all"),
    ("several-devices", "two-devices", "arm64-v8a", {}, 1,
     "device-test: adb sees 2 devices (127.0.0.1:6541 127.0.0.1:6542): name one with "
     "ANDROID_SERIAL", "no push"),
    ("unauthorized", "unauthorized", "arm64-v8a", dict(ANDROID_SERIAL="127.0.0.1:6541"), 1,
     "device-test: 127.0.0.1:6541 is unauthorized: it does not take this machine's key",
     "no push"),
]


@pytest.mark.parametrize("session,abi,environment,status,line,calls",
                         [row[1:] for row in DEVICE_SESSIONS],
                         ids=[row[0] for row in DEVICE_SESSIONS])
def test_deviceTest_onARecordedSession(tmp_path, session, abi, environment, status, line,
                                       calls):
    done, recorded_calls, answered = device_test_on(tmp_path, session, abi, environment)
    said = done.stdout + done.stderr
    assert done.returncode == status, said
    assert line in said.splitlines() or any(found.startswith(line)
                                            for found in said.splitlines()), said
    assert "stand-in adb: the session has no call" not in said, said
    if calls == "all":
        asked = {at for at, call in enumerate(recorded_calls) if not call.get("unasked")}
        assert answered == asked, [recorded_calls[at]["arguments"] for at in answered ^ asked]
    else:
        assert not any(recorded_calls[at]["arguments"][0] == "push" for at in answered)


def device_test_on(tmp_path, session, abi, environment):
    """scripts/device-test --built on a stand-in build, with adb as the
    session answers: its run, the session's calls, and which it made."""
    # A build as --build-only leaves it, and adb as the session answers.
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(f"ANDROID_ABI:STRING={abi}\n"
                                          "ANDROID_STL:STRING=c++_shared\n")
    for name in ("business_uid_holder_process_test", "package_manager_test", "libc++_shared.so"):
        (build / name).write_text("")
    # -S: a call costs milliseconds, not a site's start-up.
    path = stand_in_tools(tmp_path / "tools", adb=f'exec "{sys.executable}" -S '
                          f'"{os.path.join(SOURCE, "tests", "stand_in_adb.py")}" "$@"')
    shutil.copy(os.path.join(SESSIONS, f"{session}.json"), tmp_path / "session.json")
    variables = {name: value for name, value in os.environ.items()
                 if not name.startswith(("ANDROID_", "TALVERN_"))}
    done = subprocess.run([os.path.join(ROOT, "scripts", "device-test"), "--built", "build"],
                          cwd=tmp_path, capture_output=True, text=True,
                          env=dict(variables, **environment, PYTHONDONTWRITEBYTECODE="1",
                                   PATH=path, BUH_ADB_SESSION=str(tmp_path / "session.json")))
    with open(tmp_path / "session.json") as file:
        recorded_calls = json.load(file)["calls"]
    answered = set()
    if (tmp_path / "session.json.answered").exists():
        answered = {int(at) for at in (tmp_path / "session.json.answered").read_text().split()}
    return done, recorded_calls, answered


def device_run(abi, pages=4):
    system = dict(path="", name="phone", abi=abi, linker="", lib="", release="", sdk=29,
                  sdk_said=None)
    return runs.Run(name="phone-device", kind="device", guest="arm64", pages=pages,
                    checks=[check.name for check in checks.DEVICE_CHECKS], stage="", log="",
                    system=system)


PASSED = {check.name: "pass" for check in checks.DEVICE_CHECKS}
UNREPORTED = {name: f"fail: {name} did not report" for name in PASSED if name != "up"}
# Id, device-test's output recorded from a device (tests/consoles/
# device-test-NAME.log) and a line left out of it, the run (its ABI and
# pages), the device's state as adb saw it, and each step's verdict where it
# is not a pass.
DEVICE_RUNS = [
    ("5.1", "5.1-android-x86-pass", None, "x86", 4, "device", {}),
    ("10-a-failed-run", "10-aosp-64-failed", None, "arm64-v8a", 4, "device",
     {"process-test": "fail: process-test failed with status 134"}),
    ("another-abi", "8.0-nexusplayer-pass", None, "x86_64", 4, "device",
     {"abi": "fail: abi failed with status 1"}),
    ("other-pages", "10-aosp-64-pass", None, "arm64-v8a", 16, "device",
     {"pages": "fail: pages failed with status 1"}),
    ("8-of-9-passes", "10-aosp-64-pass", "flood: 1000ms PASS\n", "arm64-v8a", 4, "device",
     {"process-test": "fail: process-test printed 8 of 9 PASS lines"}),
    ("unauthorized", "unauthorized", None, "arm64-v8a", 4, "unauthorized",
     dict(UNREPORTED, up="fail: up failed with status 1")),
]


@pytest.mark.parametrize("output,without,abi,pages,state,wanted",
                         [row[1:] for row in DEVICE_RUNS], ids=[row[0] for row in DEVICE_RUNS])
def test_deviceRun_judgesEachStep(output, without, abi, pages, state, wanted):
    text = recorded(f"device-test-{output}")
    if without:
        assert without in text
        text = text.replace(without, "", 1)
    run = device_run(abi, pages)
    text = device.steps_console(run, state, f"{state} (up in 2.0 s)", text)
    got = {check.name: verdict(run, text, 0, check.name) for check in checks.DEVICE_CHECKS}
    for name, said in dict(PASSED, **wanted).items():
        assert got[name].startswith(said), (name, got[name])


# ------------------------------------------- every verdict in the reports


@pytest.fixture(scope="module")
def systems_run(tmp_path_factory):
    """Pulled systems of each verdict judged by the command line from
    another directory: one that passes on both page sizes, one 4 KB only,
    one failing a check, and an empty folder."""
    work = tmp_path_factory.mktemp("systems-run")
    stand_in_system(work / "phone", "arm64-v8a", 35, "15")
    stand_in_system(work / "gsi", "arm64-v8a", 34, "14")
    stand_in_system(work / "tablet", "armeabi-v7a", 19, "4.4")
    (work / "empty").mkdir()
    consoles = work / "consoles"
    consoles.mkdir()
    for run_name, kept, variant in [
            ("phone-android-15-arm64-v8a-4k", "system-arm64-15", None),
            ("phone-android-15-arm64-v8a-16k", SIXTEEN, None),
            ("gsi-android-14-arm64-v8a-4k", "system-arm64-15", None),
            ("tablet-android-4.4-armeabi-v7a-4k", ARMHF, status("process-test", 1))]:
        text = recorded(kept)
        (consoles / f"{run_name}.log").write_text(variant(text) if variant else text)
    done = command(work, "systems", "-j", str(xdist_jobs()[-1]), "--replay", "consoles",
                   "--junit", "r.xml", "--table", "r.md", "phone", "gsi", "tablet", "empty")
    return work, done


def test_systems_eachVerdictOnItsProgressLine_andTheCounts(systems_run):
    work, done = systems_run
    assert done.returncode == 1, done.stdout + done.stderr
    lines = re.findall(r"^\[\d/6\] (\S+): (.*) \(\d+ s\)$", done.stdout, re.MULTILINE)
    assert dict(lines) == {
        "phone-android-15-arm64-v8a-4k": "PASS", "phone-android-15-arm64-v8a-16k": "PASS",
        "gsi-android-14-arm64-v8a-4k": "PASS",
        "gsi-android-14-arm64-v8a-16k": "SKIPPED: 4 KB pages only: its release (sdk 34) "
        "predates Android 15, the first whose loader runs programs on 16 KB pages",
        "tablet-android-4.4-armeabi-v7a-4k": "FAIL at process-test: process-test failed with "
        "status 1",
        "empty-unreadable": f"FAIL at stage: {work}/empty: an empty folder: nothing was pulled "
        "into it"}, done.stdout
    four, sixteen = (len(checks.system_checks(pages)) for pages in (4, loader.SIXTEEN_K))
    passed = 2 * four + sixteen + four - 1
    assert re.search(rf"^{passed} passed, 2 failed, {sixteen} skipped \(checks of 6 of 6 runs, ",
                     done.stdout, re.MULTILINE), done.stdout


def test_systems_eachVerdictInJUnit_withTheLinesAFailureShows(systems_run):
    work, _ = systems_run
    cases = {(case.get("classname").removeprefix("android-system-test."), case.get("name")): case
             for case in ElementTree.parse(work / "r.xml").iter("testcase")}
    failed = {key: case.find("failure") for key, case in cases.items()
              if case.find("failure") is not None}
    assert set(failed) == {("tablet-android-4.4-armeabi-v7a-4k", "process-test"),
                           ("empty-unreadable", "stage")}
    shown = failed[("tablet-android-4.4-armeabi-v7a-4k", "process-test")]
    process_test = console.parse(recorded(ARMHF)).checks["process-test"].lines
    assert process_test[0] in (shown.text or ""), shown.text
    skipped = {key for key, case in cases.items() if case.find("skipped") is not None}
    assert skipped == {("gsi-android-14-arm64-v8a-16k", check.name)
                       for check in checks.system_checks(loader.SIXTEEN_K)}


def test_systems_eachVerdictInTheTable_eachReasonOnce(systems_run):
    work, _ = systems_run
    table = (work / "r.md").read_text()
    rows = [line for line in table.splitlines() if line.startswith("| ") and "---" not in line]
    assert rows[1:] == [
        "| phone | 15 | 35 | arm64-v8a | PASS | PASS |",
        "| gsi | 14 | 34 | arm64-v8a | PASS | 4 KB only [1] |",
        "| tablet | 4.4 | 19 | armeabi-v7a | FAIL at process-test [2] |  |",
        "| empty | ? | unknown | ? | FAIL at stage [3] |  |"], table
    notes = [line for line in table.splitlines() if re.match(r"\d+\. ", line)]
    assert notes == [
        "1. its release (sdk 34) predates Android 15, the first whose loader runs programs on "
        "16 KB pages", "2. process-test: process-test failed with status 1",
        f"3. stage: {work}/empty: an empty folder: nothing was pulled into it"], table


class Report:
    """A test report as the engine hands it to the progress: a check's
    phase, its outcome and what it told."""

    def __init__(self, run_name, check, when, outcome, reason="", told=()):
        self.nodeid = f"plan::{run_name}::{check}"
        self.when, self.outcome, self.duration = when, outcome, 0.0
        self.skipped, self.failed = outcome == "skipped", outcome == "failed"
        self.longrepr = ("", 0, f"Skipped: {reason}") if self.skipped else reason
        self.user_properties = list(told)


def test_progress_aRunSkippedWhole_andOneThatNeverEnded(tmp_path, capsys):
    """What no recorded run shows: a whole run skipped for a reason other
    than its pages, and a run cut short (an interruption)."""
    plan = [runs.Run(name=name, kind="armhf", guest="armhf", pages=4, checks=["a", "b"],
                     stage="", log="", row=name) for name in ("skipped", "cut")]
    table = tmp_path / "r.md"
    progress = plugin.Progress(plan, str(table), False, {})
    told = [("skipped as", runs.SKIPPED), ("reason", "no guest")]
    for check in ("a", "b"):
        progress.pytest_runtest_logreport(Report("skipped", check, "setup", "skipped",
                                                 "no guest", told))
        progress.pytest_runtest_logreport(Report("skipped", check, "teardown", "passed"))
    progress.pytest_runtest_logreport(Report("cut", "a", "call", "passed"))
    progress.pytest_sessionfinish(None)
    out = capsys.readouterr().out
    assert "[1/2] skipped: SKIPPED: no guest (0 s)\n" in out
    assert re.search(r"^1 passed, 0 failed, 2 skipped \(checks of 1 of 2 runs, ", out,
                     re.MULTILINE), out
    text = table.read_text()
    assert "| skipped | ? | unknown | armhf | SKIPPED [1] |  |" in text, text
    assert "| cut | ? | unknown | armhf | not run |  |" in text, text
    assert "\n1. no guest\n" in text
    assert "\nJudged by no kernel: no run boots.\n" in text


# ---------------------------------------------------- the rules, planted out

# Each rule of the judgement, removed or inverted by one text replacement in
# a copy of harness/, with the tests that must then fail: exactly these. A
# text that is gone fails the twin, so that a rewrite cannot disarm it
# unseen.
JUDGEMENT = "test_judgement"
RECORDED_TEST = "test_asRecorded_everyCheckPasses"
ENGINE = {"exit": "test_aFailedCheck_endsWithANonZeroExitStatus",
          "junit": "test_aFailedCheck_isAFailedJUnitCaseWithItsReason",
          "progress": "test_aFailedCheck_failsItsRunsProgressLine",
          "table": "test_aFailedCheck_failsItsTableCell_withItsReasonOnceBelow"}

def rows(*names):
    return {f"{JUDGEMENT}[{name}]" for name in names}


def as_recorded(console, *names):
    return {f"{RECORDED_TEST}[{console}:{name}]" for name in names}


def engine(*parts):
    """The engine's tests of the failed run, as a twin's copy runs them:
    those of `parts`, or all."""
    return {f"{ENGINE[part]}[j1]" for part in parts or ENGINE}


SYSTEMS_TESTS = {"progress": "test_systems_eachVerdictOnItsProgressLine_andTheCounts",
                 "junit": "test_systems_eachVerdictInJUnit_withTheLinesAFailureShows",
                 "table": "test_systems_eachVerdictInTheTable_eachReasonOnce"}
PROGRESS = "test_progress_aRunSkippedWhole_andOneThatNeverEnded"
FETCH = "test_fetch_takesThePinnedFileOnly_andAChangedPinAnew"
SCRIPTS = "test_theScripts_refuseBadArgumentsBeforeInstallingAnything"
BUILD = "test_aBuildThatFails_exitsOne_withItsLog"


def systems_tests(*parts):
    """The tests of the systems' reports: those of `parts`, or all."""
    return {SYSTEMS_TESTS[part] for part in parts or SYSTEMS_TESTS}


def inits(*names):
    return {f"test_init_runsEachCheckAsItsRecordSays[{name}]"
            for name in names or [row[0] for row in INITS]}


def audits(*names):
    return {f"test_audit_reachesThe16KRun[{name}]" for name in names or [row[0] for row in AUDITS]}


PROPERTY_AREA = "test_propertyArea_isReadAsBionicReadsIt"
NO_ADBD = "test_device_withoutAdbd_namesWhatToPull"
MODULES = "test_modules_comeWithWhatTheyDependOn_uncompressed"
LOOPBACK = "test_device_isReachedThroughLoopbackAlone"


def device_runs(*names):
    return {f"test_deviceRun_judgesEachStep[{name}]" for name in names}


def adbd_layouts(*names):
    return {f"test_device_adbdIsFoundWhereItsReleaseKeepsIt[{name}]"
            for name in names or [row[0] for row in ADBD_LAYOUTS]}


RAN = ("5.1-no-uname-no-getconf", "8.0-no-getconf", "10", "10-a-failed-run")


def sessions(*names):
    return {f"test_deviceTest_onARecordedSession[{name}]" for name in names}


def command_lines(*names):
    return {f"test_commandLine[{name}]" for name in names}


TWINS = [
    # The status, the text and the silence.
    ("a failed status passes", "runs.py", 'if wanted == "pass" and check.status != 0:',
     "if False:", rows("signal-claim-off", "signal-claim-elsewhere", "dup2-claim-off",
                       "unedited-claim-off", "process-test-status-1", "unit-tests-status-1",
                       "16k-ours-abort", "4k-libc-aborts", "ci-root-status-1",
                       "ci-4k-twin-fails-on-4k") | engine() | systems_tests() |
     device_runs("10-a-failed-run", "another-abi", "other-pages", "unauthorized")),
    ("a check that must fail passes", "runs.py", 'if wanted == "fail" and check.status == 0:',
     "if False:", rows("signal-claim-before-5.0", "signal-claim-from-10", "dup2-claim-on",
                       "unedited-claim-on", "relative-work-root-passes", "ci-broken-clock-passes",
                       "ci-4k-twin-starts-on-16k")),
    ("a failure at any text", "runs.py", "if text and text not in check.text():", "if False:",
     rows("dup2-claim-elsewhere", "unedited-claim-warns-not", "relative-work-root-elsewhere",
          "ci-broken-clock-elsewhere")),
    ("linker warnings unseen", "runs.py", "    if check.silent:\n", "    if False:\n",
     rows("process-test-warns", "start-warns-in-the-log", "dup2-twin-warns")),
    ("silence judged everywhere", "runs.py", "    if check.silent:\n", "    if True:\n",
     rows("relative-work-root-warns", "unedited-claim-7.1", "unedited-claim-off") |
     as_recorded(X86, "unedited-process-test")),
    ("PASS lines not counted", "runs.py",
     "if check.pass_lines and found.passes() != check.pass_lines:", "if False:",
     rows("process-test-8-passes", "process-test-10-passes", "ci-shell-user-8-passes") |
     device_runs("8-of-9-passes")),
    ("the uid not read", "runs.py", "if check.shows and check.shows not in found.lines:",
     "if False:", rows("ci-not-uid-2000")),
    ("the output not compared", "runs.py",
     "if check.prints is not None and found.text() != check.prints:", "if False:",
     rows("ci-glibc-prints-else")),
    ("a failure after PASS lines taken", "runs.py", "if check.unstarted and found.passes():",
     "if False:", rows("ci-4k-twin-fails-late-on-16k")),
    ("an unknown release judged", "runs.py", "    if wanted is None:\n", "    if False:\n",
     rows("sdk-unknown-claim", "sdk-unknown-signal")),
    # What never reported.
    ("an unreported status taken", "runs.py", "if check is None or check.status is None:",
     "if check is None:", rows("unit-tests-unreported")),
    ("the guest's end untold", "runs.py", 'f" (the guest ended: {result.ended})"', '""',
     rows("timed-out", "guest-died", "guest-died-unnamed")),
    ("the lines after a result kept", "console.py", "            current = None\n", "",
     {f"{RECORDED_TEST}[{console}:glibc-program-edited]"
      for console in ("ci-arm64-16k", "ci-arm64-4k", "ci-armhf", "ci-i386-amd64")} |
     {"test_parse_readsEachCheckOnce"} | engine("junit", "progress", "table")),
    # 16 KB pages.
    ("a failed control judged", "runs.py", "if control is not None and control.status != 0:",
     "if False:", rows("16k-control-fails", "16k-control-fails-itself",
                       "16k-control-fails-audit")),
    ("a skip once the control ran", "runs.py", "if control is not None and control.status != 0:",
     "if control is not None:",
     {f"{RECORDED_TEST}[{SIXTEEN}:{check.name}]" for check in make_run(SIXTEEN).records()} |
     rows("16k-ours-abort", "16k-libc-aborts") | audits("passes") | systems_tests()),
    ("the C library's abort judged", "runs.py", "start.status == 134 and not any(",
     "False and not any(", rows("16k-libc-aborts")),
    ("our own abort taken for the C library's", "runs.py",
     '"RunnerTest." in line for line in start.lines', "False for line in start.lines",
     rows("16k-ours-abort")),
    ("the 16 KB skips on 4 KB pages", "runs.py",
     'if run.kind == "system" and run.pages == loader.SIXTEEN_K:', 'if run.kind == "system":',
     rows("4k-libc-aborts")),
    ("our 16 KB faults unseen", "runs.py", "if check is checks.AUDIT and run.our_16k_faults:",
     "if False:", rows("16k-our-faults", "16k-our-faults-beside-a-failed-control") |
     audits("names-a-file", "fails-naming-none", "no-audit-test")),
    ("our 16 KB faults behind a skip", "runs.py",
     "if check is checks.AUDIT and run.our_16k_faults:",
     "if check is checks.AUDIT and run.our_16k_faults and not result.skip:",
     rows("16k-our-faults-beside-a-failed-control")),
    ("booted beside our 16 KB faults", "runs.py",
     "    if run.our_16k_faults:\n        raise Skipped", "    if False:\n        raise Skipped",
     rows("16k-our-faults-others")),
    # CI's guests, and what a run carries from its plan.
    ("the page size unread", "runs.py", "if result.page_kb != run.pages:", "if False:",
     rows("ci-wrong-pages", "ci-no-pages")),
    ("a run's error dropped", "runs.py", "    if run.error:\n", "    if False:\n",
     rows("run-error", "run-unreadable") | command_lines("replay-a-console-missing") |
     systems_tests("progress", "table")),
    ("a run's skip dropped", "runs.py", "    if run.skip:\n", "    if False:\n",
     rows("run-skip") | systems_tests()),
    # The records.
    ("the page rule unread", "checks.py",
     'return "fail" if pages == self.fails_on_pages else "pass"', 'return "pass"',
     rows("ci-4k-twin-starts-on-16k", "ci-4k-twin-fails-late-on-16k") |
     as_recorded("ci-arm64-16k", "pages-4k-twin") | engine("junit", "progress", "table")),
    ("ALWAYS unread", "checks.py", "        if self.fails == ALWAYS:\n", "        if False:\n",
     rows("sdk-unknown-always", "ci-broken-clock-passes", "ci-broken-clock-elsewhere") |
     as_recorded("ci-armhf", "broken-clock")),
    ("a range's first release left out", "checks.py", "sdk >= first", "sdk > first",
     rows("dup2-claim-5.0", "signal-claim-from-10", "unedited-claim-warns-not") |
     as_recorded(X86, "unedited-process-test")),
    ("a range's last release left out", "checks.py", "sdk <= last", "sdk < last",
     rows("unedited-claim-7.1", "dup2-claim-on", "signal-claim-before-5.0",
          "dup2-claim-elsewhere") | as_recorded(X86, "dup2-twin")),
    # The engine: JUnit, the progress line, the table, the exit status.
    ("a failure reported as a skip", "plugin.py", "        except runs.Skipped as skipped:\n",
     "        except runs.Failed as failed:\n            pytest.skip(failed.reason)\n"
     "        except runs.Skipped as skipped:\n",
     engine() | systems_tests() | command_lines("replay-a-console-missing")),
    ("exit 0 after a failure", "matrix.py",
     "return int(pytest.main(arguments, plugins=[progress]))",
     "return int(pytest.main(arguments, plugins=[progress])) and 0",
     engine("exit") | systems_tests("progress") | command_lines("replay-a-console-missing")),
    ("a failed run's line says PASS", "plugin.py",
     'return f"FAIL at {failed[0]}: {failed[1]}"', 'return "PASS"',
     engine("progress") | systems_tests("progress") | command_lines("replay-a-console-missing")),
    ("a failed run's cell says PASS", "plugin.py",
     'shown, reason = f"FAIL at {check}", f"{check}: {reason}"', 'return "PASS"',
     engine("table") | systems_tests("table")),
    ("no notes below the table", "plugin.py",
     'lines += [f"{number}. {reason}" for reason, number in notes.items()]', "pass",
     engine("table") | systems_tests("table") | {PROGRESS}),
    ("the kernels left out of JUnit", "plugin.py",
     'xml.add_global_property(f"kernel {guest}", kernel)', "pass", engine("junit")),
]


# The steps before the judgement, and the command line.
STEP_TWINS = [
    # The plan.
    ("a 16 KB run never skipped", "matrix.py",
     "        if ready:\n            systems.stage(system, sixteen.stage)\n        else:\n",
     "        if True:\n            systems.stage(system, sixteen.stage)\n        else:\n",
     {"test_plan[arm64-14]", "test_plan[arm64-15-4k-libc]"} | systems_tests()),
    ("a 16 KB run never staged", "matrix.py", "            systems.stage(system, sixteen.stage)\n",
     "            pass\n", {"test_plan[arm64-15]", "test_plan[arm64-unknown-release]"}),
    ("a 4 KB-only skip of the plan kept as another", "matrix.py", "why, runs.FOUR_KB_ONLY, 0",
     "why, None, 0", {"test_plan[arm64-14]", "test_plan[arm64-15-4k-libc]"} |
     systems_tests("progress", "table")),
    ("i386 here on a kernel without it", "matrix.py",
     '            if guest == "native" and not runs_i386():\n', "            if False:\n",
     {"test_plan_ofCI_runsI386WhereTheKernelCan[kernel-runs-no-i386]"}),
    # What /init runs.
    ("the emulated guests' deadline", "runs.py", "TIMEOUT_MS = {False: 200, True: 1000}",
     "TIMEOUT_MS = {False: 200, True: 200}", inits("system-emulated", "system-emulated-16k")),
    ("a check left out of /init", "runs.py", "                   if check.command)",
     "                   if check.command and not check.pass_lines)", inits()),
    ("the shell user's environment", "runs.py", "LD_LIBRARY_PATH=/data/local/tmp TALVERN",
     "TALVERN", inits("system-emulated", "system-emulated-16k", "system-native")),
    ("a check's status lost", "guests.py", "  status=$?\n", "  status=0\n", inits()),
    # Our own 16 KB audit.
    ("our audit's failure ignored", "matrix.py",
     "audits[run.build] = None if done.returncode == 0 else (",
     "audits[run.build] = None if True else (",
     audits("names-a-file", "fails-naming-none", "no-audit-test")),
    ("our audit's verdict kept from the run", "matrix.py",
     "            run.our_16k_faults = audits[run.build]\n", "            pass\n",
     audits("names-a-file", "fails-naming-none", "no-audit-test")),
    ("a 16 KB run audited that does not boot", "matrix.py",
     "if checks.AUDIT.name in run.checks and not run.skip and not run.error:",
     "if checks.AUDIT.name in run.checks:", audits()),
    # The pinned download.
    ("the download unchecked", "guests.py", "    check_pin(guest, pin, debs[0])\n", "",
     {FETCH}),
    ("the cache kept per version", "guests.py", '_{arch}_{pin.sha256}")', '_{arch}")', {FETCH}),
    # The command line.
    ("a failed build taken", "matrix.py", "        if process.wait() != 0:\n",
     "        if process.wait() != 0 and False:\n", {BUILD}),
    ("stage-only's failure exits 0", "matrix.py", "    return 1 if failed else 0",
     "    return 0", command_lines("stage-only-empty", "stage-only-one-empty")),
    ("a report under a file taken", "matrix.py",
     "        if not os.path.isdir(folder):\n            parser.error",
     "        if False:\n            parser.error",
     command_lines("junit-under-a-file", "table-under-a-file") | {SCRIPTS}),
    ("a report's folders not made", "plugin.py",
     "        os.makedirs(os.path.dirname(self.table), exist_ok=True)\n", "",
     command_lines("replay-passes")),
    ("a replay without consoles taken", "matrix.py",
     '        if not any(name.endswith(".log") for name in os.listdir(path)):\n',
     "        if False:\n", command_lines("replay-no-consoles")),
    ("a missing system taken for a file", "matrix.py",
     "            if not os.path.lexists(path):\n                parser.error",
     "            if False:\n                parser.error", command_lines("system-missing")),
    ("the script installs before it reads", "scripts/guest-tests",
     '  check_arguments guests "$@"\n  need_packages', "  need_packages", {SCRIPTS}),
    ("a path printed from the source tree", "matrix.py", "staged in {shown(run.stage)}",
     "staged in {os.path.relpath(run.stage, SOURCE)}",
     command_lines("stage-only", "stage-only-one-empty")),
    # device-test on real device software.
    ("the kernel read by uname", "scripts/device-test",
     "adb shell cat /proc/sys/kernel/osrelease", "adb shell uname -r", sessions(*RAN)),
    ("no getconf taken for 4 KB", "scripts/device-test",
     "  page_size=$(adb shell cat /proc/self/smaps | tr -d '\\r' |\n"
     "    awk '/^KernelPageSize:/ && !seen {print $2 * 1024; seen = 1}') || true\n",
     "  page_size=4096\n", sessions("5.1-no-uname-no-getconf", "8.0-no-getconf")),
    ("the process test's settings left here", "scripts/device-test",
     '[ -z "${!name:-}" ] || settings+=', '[ -n "${!name:-}" ] || settings+=', sessions(*RAN)),
    ("one of several devices taken", "scripts/device-test",
     '[ "$(wc -l <<<"$listed")" -eq 1 ] ||', "true ||", sessions("several-devices")),
    ("an unauthorized device not named", "scripts/device-test", "  *unauthorized*)\n",
     "  *unauthorized*-)\n", sessions("unauthorized")),
    # A device from a pulled system.
    ("the trie's siblings by their bytes alone", "properties.py",
     "(len(encoded) > length) - (len(encoded) < length) or (", "0 or (",
     {PROPERTY_AREA} | adbd_layouts()),
    ("a value's length misplaced", "properties.py", "SERIAL.pack(len(encoded) << 24)",
     "SERIAL.pack(len(encoded) << 16)", {PROPERTY_AREA} | adbd_layouts()),
    ("authentication off", "device.py", '"ro.adb.secure": "1"', '"ro.adb.secure": "0"',
     adbd_layouts()),
    ("a flattened APEX's adbd run from /system", "device.py",
     '        shutil.copytree(adbd, target, symlinks=True)\n'
     '        return "/apex/com.android.adbd/bin/adbd"',
     '        shutil.copytree(adbd, target, symlinks=True)\n        return "/system/bin/adbd"',
     adbd_layouts("flattened-apex")),
    ("a device without adbd taken", "device.py",
     "    if adbd is None:\n        raise UnusableDevice(",
     "    if False:\n        raise UnusableDevice(", {NO_ADBD}),
    ("a device of another ABI taken", "device.py",
     'step("abi", 0 if abi == run.system["abi"] else 1,', 'step("abi", 0,',
     device_runs("another-abi")),
    ("the device's pages unread", "device.py", 'step("pages", 0 if pages == run.pages else 1,',
     'step("pages", 0,', device_runs("other-pages")),
    ("a device that refused the key taken up", "device.py",
     '    if state != "device":\n        # Nothing', '    if False:\n        # Nothing',
     device_runs("unauthorized")),
    ("a device on 16 KB pages where its system is not", "device.py", "    if not ready:\n"
     "        raise UnusableDevice(", "    if False:\n        raise UnusableDevice(",
     {"test_device_on16KPages_isRefusedAsTheSystemTestSkips[14]"}),
    ("a module loaded before what it needs", "guests.py", "            if other:\n"
     "                add(other)\n", "            pass\n", {MODULES}),
    ("a compressed module kept compressed", "guests.py",
     'return lzma.decompress(data) if found[name].endswith(".xz") else data', "return data",
     {MODULES}),
    ("the device's port open on every address", "guests.py",
     "hostfwd=tcp:127.0.0.1:{forward}-:5555", "hostfwd=tcp::{forward}-:5555", {LOOPBACK}),
    # Every verdict in the reports.
    ("a 4 KB-only skip shown as SKIPPED", "plugin.py", '("skipped as", skipped.kind)',
     '("skipped as", runs.SKIPPED)', systems_tests("table")),
    ("a whole skip said as PASS", "plugin.py",
     'return "SKIPPED: " + next(iter(self.outcomes[run_name].values()))[1]', 'return "PASS"',
     systems_tests("progress") | {PROGRESS}),
    ("a run cut short shown as run", "plugin.py", '            return "not run"\n',
     "            pass\n", {PROGRESS}),
    ("the checks uncounted", "plugin.py", "                self.counts[outcome] += 1\n", "",
     systems_tests("progress") | {PROGRESS}),
    ("a failure's lines left out", "plugin.py",
     'return "\\n".join([excinfo.value.reason] + ["  " + line for line in shown])',
     "return excinfo.value.reason", systems_tests("junit")),
]


# The slowest tests here run scripts/device-test, which reads nothing of
# harness/ but the presets (systems.py): a twin of a file that they do not
# read leaves them out.
READ_BY_DEVICE_TEST = ("systems.py", "scripts/device-test", "scripts/lib.sh")
READ_BY = {"test_deviceTest_onARecordedSession": READ_BY_DEVICE_TEST}


def failed_tests(root, file):
    """The tests of this file that fail on the harness in `root`, whose
    `file` is changed."""
    report = os.path.join(root, "report.xml")
    chosen = f"not {test_twins.__name__}"
    for test, read in READ_BY.items():
        if file not in read:
            chosen += f" and not {test}"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                    "-o", "junit_family=xunit1", f"--junitxml={report}",
                    "-k", chosen, os.path.abspath(__file__)],
                   capture_output=True, env=dict(os.environ, BUH_HARNESS_ROOT=root))
    return {case.get("name") for case in ElementTree.parse(report).iter("testcase")
            if case.find("failure") is not None or case.find("error") is not None}


def twin(work, name, file, text, replacement):
    root = os.path.join(work, re.sub(r"\W+", "-", name))
    shutil.copytree(os.path.join(SOURCE, "harness"), os.path.join(root, "harness"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    # The scripts too, which run the harness of the tree that holds them.
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(root, "scripts"),
                    symlinks=True)
    for name in harness.READS:
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, name), os.path.join(root, name))
    path = os.path.join(root, file if "/" in file else os.path.join("harness", file))
    with open(path) as source:
        original = source.read()
    assert original.count(text) == 1, f"{name}: {text!r} is not in {path} once"
    with open(path, "w") as source:
        source.write(original.replace(text, replacement))
    return root


def test_twins(tmp_path):
    roots = [twin(tmp_path, name, file, text, replacement)
             for name, file, text, replacement, _ in TWINS + STEP_TWINS]
    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        found = list(pool.map(failed_tests, roots, [row[1] for row in TWINS + STEP_TWINS]))
    wrong = [f"{name}: caught by {sorted(failed)}, not {sorted(wanted)}; unexpected "
             f"{sorted(failed - wanted)}, missing {sorted(wanted - failed)}"
             for (name, _, _, _, wanted), failed in zip(TWINS + STEP_TWINS, found)
             if failed != wanted]
    assert not wrong, "\n".join(wrong)


def trim(text):
    """A recorded console as the tests keep it: from the guest's first line
    on, all but what no judgement reads (console.UNREAD); the source paths
    that assertions print, from the tree."""
    kept = text[text.index("\nGUEST ") + 1:].splitlines()
    return "".join(line.replace(SOURCE + "/", "") + "\n" for line in kept
                   if not console.UNREAD.match(line))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--trim":
        sys.exit("usage: harness_test.py --trim LOG (or run it with pytest)")
    with open(sys.argv[2], errors="replace") as file:
        sys.stdout.write(trim(file.read()))
