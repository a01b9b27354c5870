"""The peer a user would pick instead: Python's subprocess.run with captured
output and a timeout. Serves one call per request line on standard input,
so that the benchmark can interleave it with its own calls:

    SESSION MODE TIMEOUT_SECONDS [ARG...]   ->   ELAPSED_NS OUTCOME

SESSION is "plain" or "session" (start_new_session=True).
"""
import subprocess
import sys
import time

child = sys.argv[1]
for line in sys.stdin:
    session, mode, timeout, *arguments = line.split()
    start = time.monotonic_ns()
    try:
        done = subprocess.run([child, "/bench/" + mode, *arguments], capture_output=True,
                              timeout=float(timeout), start_new_session=session == "session")
        outcome = "exit-%d" % done.returncode
    except subprocess.TimeoutExpired:
        outcome = "TimeoutExpired"
    print(time.monotonic_ns() - start, outcome, flush=True)
