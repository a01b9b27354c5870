"""What each Android release needs beside /system, and what must pass or
fail on it. A release is known by ro.build.version.sdk; adding one that
differs adds a row."""

import collections

# From 10 the linker and the C library live in the runtime APEX, from 8.0
# the C library needs ld-android.so, from 12 the linker wants the
# configuration that init generates, and many ARM systems from 9 on are
# built for ARMv8 CPUs. Each is found in the system's own files (a release
# may have it sooner or later than its number says), and a system that
# lacks what it needs is named with what to pull (systems.py stages them).
Need = collections.namedtuple("Need", "name since found_by pull")
NEEDS = [
    Need("the runtime APEX", "10", "bin/LINKER is a link, or LIB/bootstrap exists",
         "pull /system/bin/bootstrap and /system/LIB/bootstrap too"),
    Need("ld-android.so", "8.0", "libc.so, libm.so or libdl.so needs it",
         "pull it with /system/LIB"),
    Need("the linker configuration", "12",
         "the linker says 'failed to find generated linker configuration'",
         "nothing: the stage writes /linkerconfig/ld.config.txt"),
    Need("an ARMv8 CPU", "9", "a 32-bit ARM libc.so's Tag_CPU_arch is ARMv8 (14) or later",
         "nothing: the guest gets qemu's max CPU"),
]

# The claims of the platform models, by sdk: each check with the ranges of
# sdk (first, last; None open) where it must fail, at the text it must
# show, and passes everywhere else.
Claim = collections.namedtuple("Claim", "check fails text")
CLAIMS = [
    # dup2 of a descriptor onto itself fails on 5.0 and 5.1.
    Claim("dup2-twin", [(21, 22)], "WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0"),
    # The C library changes the child's signals before 5.0 and from 10.
    Claim("signal-test-expecting-glibc", [(None, 20), (29, None)],
          "[  FAILED  ] RunnerTest.Child_startsWithNoSignalBlockedOrIgnored"),
    # The linkers of 5.1 to 7.1 warn about what the edit removes.
    Claim("unedited-process-test", [(22, 25)], "WARNING: linker:"),
]

# The first release whose bionic runs programs on 16 KB pages: Android 15.
# Alignment says that a file can be mapped there, not that the release's
# own loader runs there (Android 14's 64 KB-aligned builds do not).
SIXTEEN_K_SDK = 35


def build_properties(path):
    """build.prop as init reads it: KEY=VALUE lines, spaces trimmed, the last
    value of a key winning; empty without the file."""
    properties = {}
    try:
        with open(path, errors="replace") as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return properties
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        properties[key.strip()] = value.strip()
    return properties


def sdk_of(properties):
    """The sdk as a number, or None; and what to say when it is not one."""
    value = properties.get("ro.build.version.sdk")
    if value is None:
        return None, "no ro.build.version.sdk in build.prop"
    if not value.isdigit():
        return None, f"ro.build.version.sdk is '{value}', not a number"
    return int(value), None


def must_fail(claim, sdk):
    return any((first is None or sdk >= first) and (last is None or sdk <= last)
               for first, last in claim.fails)


def runs_on_16k_pages(sdk):
    """Whether the release may run programs on 16 KB pages (unknown: it
    may), and why not."""
    if sdk is not None and sdk < SIXTEEN_K_SDK:
        return False, (f"its release (sdk {sdk}) predates Android 15, the first whose loader "
                       "runs programs on 16 KB pages")
    return True, None
