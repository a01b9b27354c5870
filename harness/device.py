"""A device from a pulled system: what stands around its own adbd, shell
and tools in a guest (the property area, its root, the start of logd and
adbd), as init would give them on a device."""

import argparse
import contextlib
import dataclasses
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

from . import SOURCE, guests, loader, releases, runs, systems
from .properties import property_area

# ---------------------------------------------------------- a pulled device


class UnusableDevice(Exception):
    """A pulled device that cannot be brought up, with what it lacks."""


@dataclasses.dataclass
class Pulled:
    """What `adb pull` gave of a device: its /system (a systems.System), and
    the boot ramdisk beside it where the release keeps adbd there."""
    folder: str  # the folder named on the command line
    system: systems.System
    ramdisk: str  # None: not pulled
    adbd: str  # where adbd is: a file, a flattened APEX folder, or an APEX file
    properties: dict  # build.prop and the ramdisk's default.prop, as init reads them


# Where a release keeps adbd, in the order looked for: /system/bin (10),
# the adbd APEX (from 11: a folder where the dump flattened it, else the
# .apex or .capex file), the boot ramdisk (7 to 9, and a root file system).
APEX_NAMES = ("com.android.adbd", "com.google.android.adbd")


def read(path):
    """The Pulled device in `path`: a /system directory, or a folder that
    holds it as system/ with ramdisk/ beside it. Raises UnusableDevice."""
    path = os.path.abspath(path)
    if os.path.isdir(os.path.join(path, "system", "bin")):
        folder, system_path = path, os.path.join(path, "system")
    else:
        folder, system_path = os.path.dirname(path), path
    try:
        system = systems.read(system_path)
    except systems.UnusableSystem as error:
        raise UnusableDevice(str(error)) from None
    ramdisk = os.path.join(folder, "ramdisk")
    ramdisk = ramdisk if os.path.isdir(ramdisk) else None
    properties = {}
    for prop in ramdisk_properties(ramdisk) + [os.path.join(system_path, "build.prop")]:
        properties.update(releases.build_properties(prop))
    adbd = find_adbd(system_path, ramdisk)
    if adbd is None:
        raise UnusableDevice(
            f"{path}: no adbd in /system/bin, in an adbd APEX (system/apex/"
            f"{APEX_NAMES[0]}*) or in ramdisk/sbin: Android 7 to 9 keep it in the boot "
            "ramdisk; unpack the boot image's ramdisk beside system/ as ramdisk/ "
            "(sbin/adbd, default.prop)")
    return Pulled(path, system, ramdisk, adbd, properties)


def ramdisk_properties(ramdisk):
    """Where a boot ramdisk keeps its properties (default.prop, from 10
    prop.default), if one was pulled."""
    return [os.path.join(ramdisk, name) for name in ("default.prop", "prop.default")
            ] if ramdisk else []


def find_adbd(system_path, ramdisk):
    if os.path.isfile(os.path.join(system_path, "bin", "adbd")):
        return os.path.join(system_path, "bin", "adbd")
    for name in APEX_NAMES:
        for found in sorted(glob.glob(os.path.join(system_path, "apex", name + "*"))):
            if os.path.isfile(os.path.join(found, "bin", "adbd")) or os.path.isfile(found):
                return found
    if ramdisk and os.path.isfile(os.path.join(ramdisk, "sbin", "adbd")):
        return os.path.join(ramdisk, "sbin", "adbd")
    return None


# ------------------------------------------------------------ its guest


def guest_of(pulled, pages):
    """The guest that runs the device (its record's device_abis) on `pages`
    KB pages."""
    found = [guest for guest in guests.GUESTS.values()
             if pulled.system.abi in guest.device_abis and guest.page_kb == pages]
    if not found:
        raise UnusableDevice(f"no guest runs a {pulled.system.abi} device on {pages} KB pages")
    sdk = pulled.system.sdk
    if pulled.system.abi == "x86" and (sdk is None or sdk < 23):
        # Before 6.0 the linker warns about a new kernel's 32-bit vDSO at
        # every start.
        return dataclasses.replace(found[0], arguments=("vdso32=0",))
    return found[0]


def abilist(pulled):
    """What the device reports as its ABIs: its build.prop's, or its lib
    dirs'."""
    for key in ("ro.product.cpu.abilist", "ro.system.product.cpu.abilist"):
        if pulled.properties.get(key):
            return pulled.properties[key]
    path, abi = pulled.system.path, pulled.system.abi
    narrow = {"arm64-v8a": "armeabi-v7a,armeabi", "x86_64": "x86"}.get(abi)
    if narrow and os.path.isdir(os.path.join(path, "lib")):
        return f"{abi},{narrow}"
    return abi if abi != "armeabi-v7a" else "armeabi-v7a,armeabi"


def properties_of(pulled):
    """The device's properties: its own, and what a user build's init sets."""
    properties = dict(pulled.properties)
    properties.update({
        "ro.product.cpu.abilist": abilist(pulled),
        "ro.secure": "1", "ro.adb.secure": "1",  # authentication on
        "ro.debuggable": pulled.properties.get("ro.debuggable", "0"),
        "ro.serialno": pulled.system.name,
        "logd.ready": "true",  # what logd's clients wait for, from 14
    })
    return properties


# ------------------------------------------------------------ its root

# The linker's configuration that init generates from 11 on, for the
# programs of /system, the adbd APEX's and ours in /data/local/tmp.
LINKER_CONFIGURATION = """dir.system = /system/bin/
dir.system = /system/xbin/
dir.system = /data/local/tmp
dir.adbd = /apex/com.android.adbd/bin/
[system]
namespace.default.isolated = false
namespace.default.search.paths = /system/${LIB}
namespace.default.search.paths += /apex/com.android.runtime/${LIB}/bionic
[adbd]
namespace.default.isolated = false
namespace.default.search.paths = /apex/com.android.adbd/${LIB}
namespace.default.search.paths += /apex/com.android.runtime/${LIB}/bionic
namespace.default.search.paths += /system/${LIB}
"""


def stage(pulled, root, guest):
    """The guest's root in `root`: busybox for /init alone, the device's
    /system as pulled, the runtime and adbd APEXes where a device mounts
    them, the ramdisk's adbd and default.prop, the property area, the
    user's key as /adb_keys, the network's modules, start_as for logd
    and the /init that starts logd and adbd. Returns where adbd is on the
    device."""
    shutil.rmtree(root, True)
    guests.stage_root(guest, root)
    for made in ("system", "etc"):
        shutil.rmtree(os.path.join(root, made))
    shutil.copytree(pulled.system.path, os.path.join(root, "system"), symlinks=True)
    os.symlink("/system/etc", os.path.join(root, "etc"))
    stage_runtime(pulled, root)
    adbd = stage_adbd(pulled, root)
    for prop in ramdisk_properties(pulled.ramdisk):
        if os.path.isfile(prop):
            shutil.copy(prop, root)
    systems.configure_linker(pulled.system, root, LINKER_CONFIGURATION)
    image, _ = property_area(properties_of(pulled))
    with open(os.path.join(root, "properties"), "wb") as file:
        file.write(image)
    shutil.copy(user_key(), os.path.join(root, "adb_keys"))
    modules = os.path.join(guests.cache_of(guest.kernel, guest.arch), "modules")
    shutil.copytree(modules, os.path.join(root, "modules"))
    for folder in ("sys", "data", "apex"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    shutil.copy(start_as(guest), os.path.join(root, "start_as"))
    guests.write_init(root, guests.init_of(INIT.replace("@ADBD@", adbd)))
    return adbd


# The C library whose static build of start_as runs in each guest.
TRIPLETS = {"arm64": "aarch64-linux-gnu", "amd64": "x86_64-linux-gnu"}


def start_as(guest):
    """harness/start_as.c built static for the guest, once."""
    triplet = TRIPLETS[guest.arch]
    program = os.path.join(SOURCE, "build", "devices", f"start_as.{triplet}")
    source = os.path.join(SOURCE, "harness", "start_as.c")
    if os.path.isfile(program) and os.path.getmtime(program) >= os.path.getmtime(source):
        return program
    os.makedirs(os.path.dirname(program), exist_ok=True)
    # Runs side by side build it at once: each into a file of its own,
    # which then takes the name whole.
    built = f"{program}.{os.getpid()}"
    done = subprocess.run(["clang", f"--target={triplet}", "-static", "-fuse-ld=lld", "-O2",
                           "-Wall", "-Wextra", "-Werror", source, "-o", built],
                          capture_output=True, text=True)
    if done.returncode == 0:
        os.replace(built, program)
    else:
        raise UnusableDevice(f"could not build start_as for the {guest.name} guest (Debian: "
                             f"clang lld libc6-dev-{guest.arch}-cross or libc6-dev): "
                             f"{done.stderr.strip()[-300:]}")
    return program


def stage_runtime(pulled, root):
    """/apex/com.android.runtime from 10 on: the system's runtime APEX
    folder, else its bootstrap copies, which stand in for it."""
    runtime = sorted(glob.glob(os.path.join(pulled.system.path, "apex",
                                            "com.android.runtime*")))
    target = root + systems.RUNTIME
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if runtime and os.path.isdir(runtime[0]):
        shutil.copytree(runtime[0], target, symlinks=True)
    elif os.path.isfile(os.path.join(pulled.system.path, "bin", "bootstrap",
                                     pulled.system.linker)):
        systems.runtime_from_bootstrap(pulled.system, root)


def stage_adbd(pulled, root):
    """adbd where the device has it; returns that path on the device."""
    adbd = pulled.adbd
    if pulled.ramdisk and adbd.startswith(pulled.ramdisk + os.sep):
        os.makedirs(os.path.join(root, "sbin"), exist_ok=True)
        shutil.copy(adbd, os.path.join(root, "sbin", "adbd"))
        return "/sbin/adbd"
    if not adbd.startswith(os.path.join(pulled.system.path, "apex") + os.sep):
        return "/system/bin/adbd"
    target = os.path.join(root, "apex", "com.android.adbd")
    if os.path.isdir(adbd):
        shutil.copytree(adbd, target, symlinks=True)
        return "/apex/com.android.adbd/bin/adbd"
    unpack_apex(adbd, target)
    # Libraries that the APEX links into /apex/sharedlibs (14) come from
    # /system, which has copies of them.
    lib = os.path.join(target, pulled.system.lib)
    for name in os.listdir(lib) if os.path.isdir(lib) else []:
        path = os.path.join(lib, name)
        if os.path.islink(path) and os.readlink(path).startswith("/apex/sharedlibs/"):
            os.unlink(path)
            os.symlink(f"/system/{pulled.system.lib}/{name}", path)
    return "/apex/com.android.adbd/bin/adbd"


def unpack_apex(path, target):
    """An APEX file (a zip; a compressed one holds the APEX as
    original_apex) unpacked into `target`: its apex_payload.img is ext4,
    which debugfs reads without mounting."""
    if not shutil.which("debugfs"):
        raise UnusableDevice(f"{path}: an APEX file, which debugfs unpacks: it is not on PATH "
                             "(Debian: e2fsprogs)")
    with tempfile.TemporaryDirectory() as work:
        try:
            with zipfile.ZipFile(path) as apex:
                if "original_apex" in apex.namelist():
                    apex.extract("original_apex", work)
                    with zipfile.ZipFile(os.path.join(work, "original_apex")) as inner:
                        inner.extract("apex_payload.img", work)
                else:
                    apex.extract("apex_payload.img", work)
        except (zipfile.BadZipFile, KeyError) as error:
            raise UnusableDevice(f"{path}: not an APEX file: {error}") from None
        os.makedirs(target)
        done = subprocess.run(["debugfs", "-R", f"rdump / {target}",
                               os.path.join(work, "apex_payload.img")],
                              capture_output=True, text=True)
        if done.returncode != 0 or not os.path.isfile(os.path.join(target, "bin", "adbd")):
            raise UnusableDevice(f"{path}: its payload holds no bin/adbd: "
                                 f"{done.stderr.strip()[-200:]}")


def user_key():
    """The user's adb key, ~/.android/adbkey.pub, made as adb makes it where
    it is missing."""
    home = os.path.join(os.path.expanduser("~"), ".android")
    public = os.path.join(home, "adbkey.pub")
    if not os.path.isfile(public):
        os.makedirs(home, exist_ok=True)
        done = subprocess.run(["adb", "keygen", os.path.join(home, "adbkey")],
                              capture_output=True, text=True)
        if done.returncode != 0 or not os.path.isfile(public):
            raise UnusableDevice(f"adb keygen could not make {public}: {done.stderr.strip()}")
    return public


# What init would start: the devices a device has, its property area, a
# network that reaches this machine's 127.0.0.1 alone, and adbd as root,
# which drops to the shell user by itself.
INIT = r"""mount -t sysfs sys /sys
mount -t tmpfs -o mode=0755 dev /dev
mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 && mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0 && mknod -m 666 /dev/kmsg c 1 11
mkdir /dev/pts /dev/socket
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && ln -s pts/ptmx /dev/ptmx
cp /properties /dev/__properties__ && chmod 444 /dev/__properties__
mount -t tmpfs data /data
mkdir -p /data/local/tmp && chown 2000:2000 /data/local/tmp && chmod 771 /data/local/tmp
while read -r module; do insmod "/modules/$module.ko"; done </modules/order
ip link set lo up && ip link set eth0 up && ip addr add 10.0.2.15/24 dev eth0
# logd as init starts it (AID_LOGD, with the groups system, package_info
# and readproc, and the capabilities SETGID, AUDIT_CONTROL and SYSLOG),
# then its sockets open to every client, as their modes on a device are.
chown 1036:1036 /dev/socket
/start_as 1036 1036 1000,1032,3009 6,30,34 /system/bin/logd &
for _ in $(seq 50); do [ -S /dev/socket/logdw ] && break; sleep 0.1; done
chmod 666 /dev/socket/logd*
(env -i PATH=/system/bin:/system/xbin ANDROID_ROOT=/system ANDROID_DATA=/data @ADBD@
 echo "ADBD ENDED $?") &
echo "DEVICE UP"
wait
"""


# ------------------------------------------------------------ up and down

# adb's server takes every loopback port from 5555 to 5585 for an emulator:
# a device forwarded there would show twice.
EMULATOR_PORTS = range(5555, 5586)
UP_SECONDS = 180  # under emulation beside a full machine


def free_port():
    """A port of 127.0.0.1 that nothing listens on, outside the emulators'."""
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in EMULATOR_PORTS:
            return port


def adb(*arguments, serial=None):
    command = ["adb"] + (["-s", serial] if serial else []) + list(arguments)
    return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)


class PortTaken(UnusableDevice):
    """Another program took the port between its choice and qemu's start."""


@contextlib.contextmanager
def up(pulled, guest, root, port, log, tries=1):
    """The device booted from its staged `root`, reached by adb as
    127.0.0.1:`port` (with `tries` over 1, another free port where that one
    is taken); yields its serial, and its state (device, or unauthorized
    where the user's key is not its). Down whole at the end, its transport
    dropped from adb's server."""
    for tried in range(1, tries + 1):
        serial = f"127.0.0.1:{port}"
        adb("disconnect", serial)  # a transport kept from an earlier device stays offline
        command = guests.command_line(guest, root, forward=port)
        with open(log, "wb") as out:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True,
                                       preexec_fn=guests.die_with_parent)
        try:
            state = wait_for(serial, process, log)
            break
        except PortTaken:
            guests.end(process)
            adb("disconnect", serial)
            if tried == tries:
                raise
            port = free_port()
        except BaseException:
            guests.end(process)
            adb("disconnect", serial)
            raise
    try:
        yield serial, state
    finally:
        guests.end(process)
        adb("disconnect", serial)


def wait_for(serial, process, log):
    """The device's state once adb sees it; raises UnusableDevice where the
    guest ends first or the device never comes."""
    deadline = time.monotonic() + UP_SECONDS
    while time.monotonic() < deadline:
        ended = process.poll()
        with open(log, errors="replace") as file:
            text = file.read()
        said = re.search(r"^DEVICE UP\n(.*?)^ADBD ENDED (\d+)$", text, re.MULTILINE | re.DOTALL)
        if said:
            lines = list(dict.fromkeys(line for line in said.group(1).splitlines() if line))
            raise UnusableDevice(f"adbd ended with status {said.group(2)} before it came up: "
                                 + " | ".join(lines[:runs.SHOWN]))
        if ended is not None:
            if "Could not set up host forwarding rule" in text:
                raise PortTaken(f"{serial} is taken: {tail(log)}")
            raise UnusableDevice(f"the guest ended (status {ended}) before adbd came up: "
                                 f"{tail(log)}")
        adb("connect", serial)
        state = adb("get-state", serial=serial)
        said = (state.stdout + state.stderr).strip()
        if state.returncode == 0 and said == "device":
            return "device"
        if "unauthorized" in said:
            return "unauthorized"
        time.sleep(0.25)
    raise UnusableDevice(f"adbd did not come up within {UP_SECONDS} s: {tail(log)}")


def tail(log):
    with open(log, errors="replace") as file:
        return " | ".join(file.read().splitlines()[-runs.SHOWN:])


# ------------------------------------------------------------ the command line

HELP = """Brings up a device from a pulled system: the system's own adbd, shell
and tools, unmodified, in a guest of its ABI (arm64 and 32-bit ARM in the
arm64 guest, x86 and x86_64 in the amd64 one) under qemu, with what init
would give them: a property area from its build.prop (authentication on,
as a user build has it), the user's adb key (~/.android/adbkey.pub, made
where missing) as its /adb_keys. adbd is reached through 127.0.0.1:P
alone. With COMMAND, runs it with ANDROID_SERIAL=127.0.0.1:P (and
TALVERN_PROCESS_TEST_TIMEOUT_MS=1000, as under emulation), then takes the
device down and exits with its status; without, prints the adb connect
line and stays up until Ctrl-C."""


def refuse_16k(pulled):
    """Raises where the system test would skip the system's 16 KB run, with
    the same reason."""
    with tempfile.TemporaryDirectory() as root:
        systems.stage(pulled.system, root)
        ready, why = systems.sixteen_k(pulled.system, root)
    if not ready:
        raise UnusableDevice(f"{pulled.system.name}: {runs.Skipped(why, runs.FOUR_KB_ONLY)}")


def parse(arguments):
    parser = argparse.ArgumentParser(prog=os.environ.get("BUH_SCRIPT", "android-device"),
                                     description=HELP,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, metavar="P",
                        help="the port of 127.0.0.1 (by default a free one)")
    parser.add_argument("--pages", type=int, choices=(4, loader.SIXTEEN_K), default=4,
                        help="the guest's page size in KB")
    parser.add_argument("folder", metavar="DIR",
                        help="a pulled /system directory, or a folder that holds it as "
                             "system/ (and ramdisk/ where adbd lives in the boot ramdisk)")
    parser.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND",
                        help="what to run against the device")
    options = parser.parse_args(arguments)
    if options.command[:1] == ["--"]:
        options.command = options.command[1:]
    if options.port is not None and (options.port in EMULATOR_PORTS or
                                     not 1024 <= options.port < 65536):
        parser.exit(2, f"{parser.prog}: --port {options.port}: adb's server takes "
                       f"{EMULATOR_PORTS[0]}-{EMULATOR_PORTS[-1]} for emulators; choose "
                       "another from 1024 to 65535\n")
    caller = os.environ.get("BUH_CALLER_DIR", os.getcwd())
    options.folder = os.path.normpath(os.path.join(caller, options.folder))
    if not os.path.isdir(options.folder):
        parser.exit(2, f"{parser.prog}: {options.folder}: no such directory\n")
    return options


def say(text):
    print(f"{os.environ.get('BUH_SCRIPT', 'android-device')}: {text}", flush=True)


def main(arguments):
    started = time.monotonic()
    options = parse(arguments)
    try:
        pulled = read(options.folder)
        if options.pages == loader.SIXTEEN_K:
            refuse_16k(pulled)
        guest = guest_of(pulled, options.pages)
        guests.fetch(guest)
        stages = os.environ.get("BUH_STAGE_DIR") or os.path.join(SOURCE, "build", "devices")
        root = os.path.join(stages, pulled.system.name)
        adbd = stage(pulled, root, guest)
        port = options.port or free_port()
        with up(pulled, guest, root, port, root + ".log",
                tries=1 if options.port else 3) as (serial, state):
            said = f"up {time.monotonic() - started:.1f} s after the command's start"
            say(f"{pulled.system.describe()}, adbd {adbd}, {state} ({said}): adb connect "
                f"{serial}")
            if not options.command:
                say("up until Ctrl-C")
                try:
                    while True:
                        time.sleep(3600)
                except KeyboardInterrupt:
                    say("down")
                    return 0
            environment = dict(os.environ, ANDROID_SERIAL=serial)
            environment.setdefault("TALVERN_PROCESS_TEST_TIMEOUT_MS",
                                   str(runs.TIMEOUT_MS[guest.emulated]))
            return subprocess.run(options.command, env=environment,
                                  cwd=os.environ.get("BUH_CALLER_DIR")).returncode
    except (UnusableDevice, systems.UnusableSystem, guests.GuestError) as error:
        say(str(error))
        return 1
    except KeyboardInterrupt:
        say("interrupted: the device is down")
        return 130


def interrupt(*_):
    raise KeyboardInterrupt


# ------------------------------------------------------------ a device run
# In the system test (--devices): a run of kind "device" whose checks
# (checks.DEVICE_CHECKS) are the steps of scripts/device-test against the
# device, read from its output into a console as a guest's.

DEVICE_LINE = re.compile(r"^device-test: Android (\S+), (\S+), (\d+) KB pages, kernel (\S+)$",
                         re.MULTILINE)


def chosen_abi(pulled):
    """The ABI that device-test takes on the device: the first that it
    offers and the project builds."""
    return next((abi for abi in abilist(pulled).split(",") if abi in systems.PRESETS),
                pulled.system.abi)


def run_steps(run):
    """Brings up the run's device, runs device-test against it with the
    build of the run, and returns 0 and the console of its steps, which
    the run's log keeps (a replay reads it); the guest's own console and
    device-test's output go beside it (NAME.console)."""
    pulled = read(run.system["path"])
    guest = run.the_guest()
    started = time.monotonic()
    console = run.stage + ".console"
    try:
        stage(pulled, run.stage, guest)
        with up(pulled, guest, run.stage, free_port(), console, tries=3) as (serial, state):
            took = time.monotonic() - started
            environment = dict(os.environ, ANDROID_SERIAL=serial,
                               TALVERN_PROCESS_TEST_TIMEOUT_MS=str(
                                   runs.TIMEOUT_MS[guest.emulated]))
            done = subprocess.run([os.path.join(SOURCE, "scripts", "device-test"), "--built",
                                   os.path.join(SOURCE, run.build)], env=environment,
                                  capture_output=True, text=True, errors="replace",
                                  stdin=subprocess.DEVNULL)
        with open(console, "a") as file:
            file.write(done.stdout + done.stderr)
        text = steps_console(run, state, f"{state} (up in {took:.1f} s) as {serial}",
                             done.stdout + done.stderr)
    except (UnusableDevice, guests.GuestError) as error:
        text = steps_console(run, None, str(error), "")
    with open(run.log, "w") as file:
        file.write(text)
    return 0, text


def steps_console(run, state, said, output):
    """The console of a device run's steps, as console.parse reads a
    guest's: each step a section with its status."""
    lines = []

    def step(name, status, *shown):
        lines.extend([f"=== {name}", *shown, f"RESULT {name} {status}"])
    found = DEVICE_LINE.search(output)
    pages = int(found.group(3)) if found else None
    lines.append(f"GUEST {found.group(4) if found else 'unknown'}, {pages or 0} kB pages")
    if state != "device":
        # Nothing else was asked of it: what device-test said shows why.
        step("up", 1, said, *output.splitlines()[-runs.SHOWN:])
        return "\n".join(lines) + "\n"
    step("up", 0, said)
    before = output.split("\n=== ", 1)[0].splitlines()
    if found is None:
        step("abi", 1, *before[-runs.SHOWN:])
    else:
        abi = found.group(2)
        step("abi", 0 if abi == run.system["abi"] else 1,
             f"{abi}, where {run.system['abi']} is wanted")
        step("pages", 0 if pages == run.pages else 1,
             f"{pages} KB pages, where {run.pages} KB are wanted")
        pushed = "\n=== process-test\n" in output
        step("push", 0 if pushed else 1, *([] if pushed else before[-runs.SHOWN:]))
    for name in ("process-test", "unit-tests"):
        section = re.search(rf"^=== {name}\n(.*?)^DEVICE_STATUS=(\d+)$", output,
                            re.MULTILINE | re.DOTALL)
        if section:
            step(name, int(section.group(2)), *section.group(1).splitlines())
    lines.append("GUEST DONE")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    # SIGTERM takes the device down as Ctrl-C does.
    signal.signal(signal.SIGTERM, interrupt)
    sys.exit(main(sys.argv[1:]))
