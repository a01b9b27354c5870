"""The guest runs as tests for pytest: a test per check of each run, the
run's boot their setup. pytest-xdist (--dist loadscope) keeps a run's
checks on one worker, so that each run boots once, and pytest writes the
JUnit file; this plugin adds one line as each run ends and the Markdown
table.

The plan (matrix.py writes it) is a JSON file, BUH_RUN_PLAN, that every
worker reads: {"runs": [runs.Run as a dict...]}."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest
from _pytest import junitxml

from . import guests, runs


def plan_path():
    return os.environ.get("BUH_RUN_PLAN")


def load_plan():
    with open(plan_path()) as file:
        return [runs.Run(**run) for run in json.load(file)["runs"]]


def pytest_configure(config):
    if os.environ.get("PYTEST_XDIST_WORKER"):
        # A worker ends with the process that started it, whatever ends
        # that one, and ends its guest on the way (guests.boot).
        guests.die_with_parent(signal.SIGTERM)
        signal.signal(signal.SIGTERM, interrupt)


def interrupt(*_):
    raise KeyboardInterrupt


def pytest_collect_file(file_path, parent):
    if plan_path() and os.path.samefile(file_path, plan_path()):
        return Plan.from_parent(parent, path=file_path)
    return None


class Plan(pytest.File):
    def collect(self):
        for run in load_plan():
            yield RunTests.from_parent(self, name=run.name, run=run)


class RunTests(pytest.Collector):
    """A run's checks; its boot is their setup, done once on the worker
    that runs them all."""

    def __init__(self, *arguments, run, **options):
        super().__init__(*arguments, **options)
        self.run = run
        self.result = None

    def collect(self):
        for check in self.run.checks:
            yield CheckTest.from_parent(self, name=check)

    def setup(self):
        if self.run.error or self.run.skip:
            return
        try:
            self.result = runs.boot(self.run)
        except (guests.GuestError, OSError, subprocess.CalledProcessError) as error:
            self.run.error = f"the run could not be staged or booted: {error}"


class CheckTest(pytest.Item):
    def runtest(self):
        try:
            runs.judge(self.parent.run, self.parent.result, self.name)
        except runs.Skipped as skipped:
            # Its kind and reason travel as data, to the process that writes
            # the table (and into JUnit).
            self.user_properties += [("skipped as", skipped.kind), ("reason", skipped.reason)]
            pytest.skip(str(skipped))

    def repr_failure(self, excinfo):
        if isinstance(excinfo.value, runs.Failed):
            shown = excinfo.value.lines[:runs.SHOWN]
            return "\n".join([excinfo.value.reason] + ["  " + line for line in shown])
        return super().repr_failure(excinfo)

    def reportinfo(self):
        return self.path, None, f"{self.parent.name}: {self.name}"


# ------------------------------------------- progress and the table, on
# the process that started pytest


def judged_by(kernels):
    """The kernels that judge the runs, as the reports name them."""
    said = "; ".join(f"{guest}: {kernel}" for guest, kernel in sorted(kernels.items()))
    return said or "no kernel: no run boots"


class Progress:
    """One line as each run ends (its number, name, verdict and time), the
    Markdown table at the end (and at an interruption), and the closing
    line with the checks counted."""

    def __init__(self, plan, table, verbose, kernels, mode=None):
        self.runs = {run.name: run for run in plan}
        self.mode = mode  # what the runs are, a line above the table
        self.table, self.verbose = table, verbose
        self.kernels = kernels  # guest: the kernel that judges its runs
        # check: (outcome, reason, how a skip is shown and its reason)
        self.outcomes = {name: {} for name in self.runs}
        # A run's time: its checks' phases, the first check's setup being
        # the boot.
        self.seconds = {name: 0.0 for name in self.runs}
        self.finished = 0
        self.counts = {"passed": 0, "failed": 0, "skipped": 0}
        self.started = time.time()

    def pytest_sessionstart(self, session):
        xml = session.config.stash.get(junitxml.xml_key, None)
        if xml is None:
            return
        for guest, kernel in self.kernels.items():
            xml.add_global_property(f"kernel {guest}", kernel)

    def pytest_runtest_logreport(self, report):
        run_name, check = report.nodeid.split("::")[-2:]
        outcomes = self.outcomes[run_name]
        self.seconds[run_name] += report.duration
        if report.when == "call" or report.outcome != "passed":
            if check not in outcomes:
                reason = ""
                if report.skipped and isinstance(report.longrepr, tuple):
                    reason = report.longrepr[2].removeprefix("Skipped: ")
                elif report.failed:
                    reason = str(report.longrepr).splitlines()[0] if report.longrepr else ""
                outcome = "failed" if report.failed else report.outcome
                told = dict(report.user_properties)
                skip = (told.get("skipped as", runs.SKIPPED), told.get("reason", reason))
                outcomes[check] = (outcome, reason, skip)
                self.counts[outcome] += 1
        if report.when != "teardown" or len(outcomes) < len(self.runs[run_name].checks):
            return
        self.finished += 1
        run = self.runs[run_name]
        print(f"[{self.finished}/{len(self.runs)}] {run_name}: {self.verdict(run_name)} "
              f"({self.seconds[run_name]:.0f} s)", flush=True)
        if self.verbose and os.path.isfile(run.log):
            with open(run.log, errors="replace") as file:
                sys.stdout.write(file.read())

    def verdict(self, run_name):
        """The progress line's verdict of an ended run."""
        failed = self.first_failure(run_name)
        if failed:
            return f"FAIL at {failed[0]}: {failed[1]}"
        if self.skipped_whole(run_name):
            return "SKIPPED: " + next(iter(self.outcomes[run_name].values()))[1]
        return "PASS"

    def first_failure(self, run_name):
        """The first failed check of the run and its reason, or None."""
        return next(((check, reason) for check, (outcome, reason, _)
                     in self.outcomes[run_name].items() if outcome == "failed"), None)

    def skipped_whole(self, run_name):
        """How the run's skip is shown and its reason, where every check of
        it was skipped; else None."""
        outcomes = list(self.outcomes[run_name].values())
        if outcomes and all(outcome == "skipped" for outcome, _, _ in outcomes):
            return outcomes[0][2]
        return None

    def pytest_sessionfinish(self, session):
        if self.table:
            self.write_table()
        said = ", ".join(f"{count} {name}" for name, count in self.counts.items())
        print(f"{said} (checks of {self.finished} of {len(self.runs)} runs, "
              f"{time.time() - self.started:.0f} s)", flush=True)

    def cell(self, run, notes):
        """PASS; FAIL at the check, 4 KB only or SKIPPED, with the number
        of its reason among `notes` (each reason once); or not run."""
        if len(self.outcomes[run.name]) < len(run.checks):
            return "not run"
        failed = self.first_failure(run.name)
        if failed:
            check, reason = failed
            shown, reason = f"FAIL at {check}", f"{check}: {reason}"
        elif self.skipped_whole(run.name):
            shown, reason = self.skipped_whole(run.name)
        else:
            return "PASS"
        notes.setdefault(reason, len(notes) + 1)
        return f"{shown} [{notes[reason]}]"

    def write_table(self):
        rows = {}
        for run in sorted(self.runs.values(), key=lambda run: run.order):
            rows.setdefault(run.row or run.name, {})[run.pages] = run
        notes = {}
        sizes = sorted({guest.page_kb for guest in guests.GUESTS.values()})
        lines = [self.mode, ""] if self.mode else []
        lines += ["| system | release | sdk | ABI | " +
                 " | ".join(f"{pages} KB pages" for pages in sizes) + " |",
                 "|---|---|---|---|" + "---|" * len(sizes)]
        for row, by_pages in rows.items():
            first = next(iter(by_pages.values()))
            system = first.system or {}
            cells = [self.cell(by_pages[pages], notes) if pages in by_pages else ""
                     for pages in sizes]
            # A system that could not be read has no ABI; CI's runs show their guest.
            abi = system.get("abi") or ("?" if first.kind == "system" else first.guest)
            lines.append(f"| {row} | {system.get('release') or '?'} | "
                         f"{system.get('sdk') or 'unknown'} | {abi} | "
                         + " | ".join(cells) + " |")
        if notes:
            lines.append("")
            lines += [f"{number}. {reason}" for reason, number in notes.items()]
        lines.append("")
        lines.append(f"Judged by {judged_by(self.kernels)}.")
        os.makedirs(os.path.dirname(self.table), exist_ok=True)
        with open(self.table, "w") as file:
            file.write("\n".join(lines) + "\n")
