"""How a pulled system's release is known (ro.build.version.sdk in its
build.prop), and whether it may run on 16 KB pages. What must pass or fail
on which release is in each check's record (checks.py)."""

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


def runs_on_16k_pages(sdk):
    """Whether the release may run programs on 16 KB pages (unknown: it
    may), and why not."""
    if sdk is not None and sdk < SIXTEEN_K_SDK:
        return False, (f"its release (sdk {sdk}) predates Android 15, the first whose loader "
                       "runs programs on 16 KB pages")
    return True, None
