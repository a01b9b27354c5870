#!/usr/bin/env python3
"""adb as a recorded session answers it, for device-test's decisions
without a device (tests/harness_test.py); and the recorder of such a
session from a real device.

  BUH_ADB_SESSION=FILE adb ARGUMENT...
      answers each call with the next unanswered record of FILE that has
      its arguments: the recorded output and exit status
  BUH_ADB_RECORD=FILE BUH_REAL_ADB=/usr/bin/adb adb ARGUMENT...
      runs the real adb and adds the call to FILE
  python3 tests/stand_in_adb.py --trim FILE >tests/adb_sessions/NAME.json
      the recorded session as the tests keep it

A session is JSON: {"calls": [{"arguments": [...], "stdout": "...",
"stderr": "...", "status": N}, ...]}. What push is given on this machine
(the build's paths) is kept as the files' names alone. A call marked
"unasked" was recorded from the same device beside the session, for what
device-test must not ask (5.1's uname, which its toolbox lacks)."""

import fcntl
import json
import os
import subprocess
import sys


def as_recorded(arguments):
    """The arguments as a session keeps them: push's local files by name."""
    if "push" in arguments:
        at = arguments.index("push")
        return arguments[:at + 1] + [os.path.basename(argument)
                                     for argument in arguments[at + 1:-1]] + arguments[-1:]
    return list(arguments)


def record(path, arguments):
    done = subprocess.run([os.environ["BUH_REAL_ADB"], *arguments], capture_output=True,
                          text=True, errors="replace")
    with open(path, "a+") as file:
        fcntl.flock(file, fcntl.LOCK_EX)
        file.seek(0)
        text = file.read()
        session = json.loads(text) if text.strip() else {"calls": []}
        session["calls"].append({"arguments": as_recorded(arguments), "stdout": done.stdout,
                                 "stderr": done.stderr, "status": done.returncode})
        file.seek(0)
        file.truncate()
        json.dump(session, file, indent=1)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    return done.returncode


def answer(path, arguments):
    """The next unanswered call of the session with these arguments; which
    were answered is kept beside the session, in FILE.answered."""
    with open(path) as file:
        calls = json.load(file)["calls"]
    answered_path = path + ".answered"
    answered = set()
    if os.path.exists(answered_path):
        with open(answered_path) as file:
            answered = {int(line) for line in file if line.strip()}
    wanted = as_recorded(arguments)
    for index, call in enumerate(calls):
        if index not in answered and call["arguments"] == wanted:
            with open(answered_path, "a") as file:
                file.write(f"{index}\n")
            sys.stdout.write(call["stdout"])
            sys.stderr.write(call["stderr"])
            return call["status"]
    sys.stderr.write(f"stand-in adb: the session has no call adb {' '.join(wanted)}\n")
    return 1


def trim(path):
    """The session as the tests keep it: the programs' output without what
    no decision reads (harness/console.py's UNREAD), /proc/self/smaps up
    to the first page size, the tree's paths left out."""
    sys.path.insert(0, SOURCE)
    from harness import console
    with open(path) as file:
        session = json.load(file)
    for call in session["calls"]:
        for stream in ("stdout", "stderr"):
            lines = call[stream].replace(SOURCE + "/", "").splitlines(True)
            if "/proc/self/smaps" in call["arguments"]:
                first = next((at for at, line in enumerate(lines)
                              if line.startswith("KernelPageSize:")), len(lines))
                lines = lines[:first + 1]
            if any("./" in argument for argument in call["arguments"]):
                lines = [line for line in lines if not console.UNREAD.match(line.rstrip("\r\n"))]
            call[stream] = "".join(lines)
    return json.dumps(session, indent=1) + "\n"


SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if __name__ == "__main__":
    if sys.argv[1:2] == ["--trim"] and len(sys.argv) == 3:
        sys.stdout.write(trim(sys.argv[2]))
        sys.exit(0)
    if os.environ.get("BUH_ADB_RECORD"):
        sys.exit(record(os.environ["BUH_ADB_RECORD"], sys.argv[1:]))
    if os.environ.get("BUH_ADB_SESSION"):
        sys.exit(answer(os.environ["BUH_ADB_SESSION"], sys.argv[1:]))
    sys.exit("stand_in_adb.py: set BUH_ADB_SESSION (or BUH_ADB_RECORD and BUH_REAL_ADB)")
