"""A guest's console log, parsed into its checks. Each check printed
"=== NAME", its output, then "RESULT NAME STATUS"; the guest first printed
"GUEST MACHINE KERNEL, N kB pages" and last "GUEST DONE"."""

import dataclasses
import re


# What no judgement reads of a program's output: the runner's diagnostics,
# GoogleTest's progress and blank lines. A console or an adb session is
# kept without them (tests/).
UNREAD = re.compile(r"^(PM_CHILD |PM_CLEANUP |CASE_START=|CASE_RETURN=|\[ RUN      \]|"
                    r"\[       OK \]|\[----------\]|$)")


@dataclasses.dataclass
class Check:
    name: str
    lines: list
    status: int = None  # None: it never reported

    def text(self):
        return "\n".join(self.lines)

    def passes(self):
        return sum(1 for line in self.lines if line.endswith("PASS"))


@dataclasses.dataclass
class Console:
    checks: dict
    guest: str = None
    page_kb: int = None
    done: bool = False


def parse(text):
    console = Console({})
    current = None
    for line in text.splitlines():
        if line.startswith("GUEST "):
            found = re.fullmatch(r"GUEST (.*), (\d+) kB pages", line)
            if found and console.guest is None:
                console.guest, console.page_kb = found.group(1), int(found.group(2))
            console.done |= line == "GUEST DONE"
        elif line.startswith("=== "):
            current = console.checks[line[4:]] = Check(line[4:], [])
        elif re.fullmatch(r"RESULT \S+ \d+", line) and line.split()[1] in console.checks:
            console.checks[line.split()[1]].status = int(line.split()[2])
            current = None
        elif current is not None:
            current.lines.append(line)
    return console

