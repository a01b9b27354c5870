"""The guests: Debian's own kernels and a static busybox, one record each,
and how a stage (a directory with its /init) is booted on one of them, or
run on this machine's kernel in a namespace of its own."""

import ctypes
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import threading


@dataclasses.dataclass(frozen=True)
class Guest:
    name: str
    arch: str  # Debian's architecture
    kernel: str  # the package whose newest dependency is the kernel
    qemu: str
    machine: str
    cpu: str
    memory_mib: int
    console: str
    page_kb: int
    arguments: tuple = ()
    backports: bool = False  # the kernel comes from the release's backports
    emulated: bool = True  # qemu emulates the CPU: slower than this machine


GUESTS = {guest.name: guest for guest in [
    Guest("armhf", "armhf", "linux-image-armmp", "qemu-system-arm", "virt,highmem=off",
          "cortex-a15", 512, "ttyAMA0", 4),
    # Pointer authentication, which Android 10 on uses throughout, by
    # qemu's quick algorithm: the architected one makes every program
    # several times slower under emulation.
    Guest("arm64", "arm64", "linux-image-arm64", "qemu-system-aarch64", "virt",
          "max,pauth-impdef=on", 1024, "ttyAMA0", 4),
    Guest("arm64-16k", "arm64", "linux-image-arm64-16k", "qemu-system-aarch64", "virt",
          "max,pauth-impdef=on", 1024, "ttyAMA0", 16, backports=True),
    Guest("amd64", "amd64", "linux-image-amd64", "qemu-system-x86_64", "pc", "max", 1024,
          "ttyS0", 4),
]}

# This machine's own kernel, for programs it runs as they are: a chroot in
# a private mount and process namespace.
NATIVE = Guest("native", "", "", "", "", "", 0, "", 4, emulated=False)

# The Debian package of each qemu binary, for the scripts to install.
QEMU_PACKAGES = {"qemu-system-arm": "qemu-system-arm", "qemu-system-aarch64": "qemu-system-arm",
                 "qemu-system-x86_64": "qemu-system-x86"}

# Past this a guest is taken to hang: the slowest run (arm64, 16 KB pages,
# Android 15 under emulation beside a full machine) takes about 4 minutes.
TIMEOUT_SECONDS = 900


class GuestError(Exception):
    pass


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise GuestError(f"{' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


def cache_of(guest):
    return os.path.join("build", "qemu-cache", guest.name)


def backports_apt(folder):
    """apt options for a private apt in `folder` that reads this release's
    backports for arm64, from the archive that the machine's own apt
    configuration names for the release. The machine's configuration is
    left as it is."""
    with open("/etc/os-release") as release:
        found = re.search(r"^VERSION_CODENAME=(\S+)", release.read(), re.MULTILINE)
    if not found:
        raise GuestError("no VERSION_CODENAME in /etc/os-release: not a Debian release")
    codename = found.group(1)
    targets = run(["apt-get", "indextargets", "--format", "$(RELEASE) $(REPO_URI)",
                   "Created-By: Packages"])
    uri = next((line.split()[1] for line in targets.splitlines()
                if line.split()[:1] == [codename]), None)
    if uri is None:
        raise GuestError(f"apt's configuration names no archive for {codename}")
    for part in ("lists/partial", "archives/partial"):
        os.makedirs(os.path.join(folder, part), exist_ok=True)
    sources = os.path.join(folder, "backports.sources")
    with open(sources, "w") as file:
        file.write(f"Types: deb\nURIs: {uri}\nSuites: {codename}-backports\nComponents: main\n"
                   "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n")
    options = ["-o", f"Dir::Etc::SourceList={sources}", "-o", "Dir::Etc::SourceParts=/dev/null",
               "-o", f"Dir::State::Lists={folder}/lists", "-o", f"Dir::Cache={folder}",
               "-o", "APT::Architecture=arm64", "-o", "APT::Architectures::=arm64"]
    run(["apt-get", "-q", *options, "update"])
    return options


def fetch(guest):
    """Debian's kernel and static busybox for `guest`, fetched once into its
    cache as vmlinuz and busybox. Enables the Debian architecture as root
    where it is a foreign one. A native run takes amd64's busybox."""
    if guest is NATIVE:
        guest = GUESTS["amd64"]
    cache = cache_of(guest)
    if os.path.isfile(f"{cache}/vmlinuz") and os.path.isfile(f"{cache}/busybox"):
        return
    if not shutil.which("dpkg") or not shutil.which("apt-get"):
        raise GuestError("the guests are built from Debian's packages: dpkg and apt-get are needed")
    native = run(["dpkg", "--print-architecture"]).strip()
    if guest.arch != native and guest.arch not in run(
            ["dpkg", "--print-foreign-architectures"]).split():
        if os.geteuid() != 0:
            raise GuestError(f"Debian's {guest.arch} architecture is needed: sudo dpkg "
                             f"--add-architecture {guest.arch} && sudo apt-get update")
        run(["dpkg", "--add-architecture", guest.arch])
        run(["apt-get", "update", "-q"])
    os.makedirs(cache, exist_ok=True)
    apt = backports_apt(os.path.abspath(f"{cache}/apt")) if guest.backports else []
    depends = run(["apt-cache", *apt, "depends", f"{guest.kernel}:{guest.arch}"])
    found = re.search(r"Depends: (linux-image-\S+)", depends)
    if not found:
        raise GuestError(f"no {guest.kernel}:{guest.arch} in Debian's package lists")
    package = found.group(1).split(":")[0]
    for name in (f"{package}:{guest.arch}", f"busybox-static:{guest.arch}"):
        run(["apt-get", "download", "-q", *(apt if "linux" in name else []), name], cwd=cache)
    extract = f"{cache}/extract"
    shutil.rmtree(extract, True)
    for deb in [name for name in os.listdir(cache) if name.endswith(".deb")]:
        run(["dpkg-deb", "-x", f"{cache}/{deb}", extract])
        os.unlink(f"{cache}/{deb}")
    kernel = next(name for name in os.listdir(f"{extract}/boot") if name.startswith("vmlinuz-"))
    shutil.copyfile(f"{extract}/boot/{kernel}", f"{cache}/vmlinuz")
    shutil.copyfile(f"{extract}/bin/busybox", f"{cache}/busybox")
    shutil.rmtree(extract, True)
    shutil.rmtree(f"{cache}/apt", True)


def stage_root(guest, stage):
    """A new root in `stage`, with the guest's busybox (this machine's arch:
    amd64's), a shell at /bin/sh and /system/bin/sh, and the users root and
    shell (uid 2000, as `adb shell` runs). The caller adds what it runs."""
    shutil.rmtree(stage, True)
    for folder in ("bin", "etc", "proc", "dev", "tmp", "data", "system/bin"):
        os.makedirs(os.path.join(stage, folder))
    busybox = GUESTS["amd64"] if guest is NATIVE else guest
    shutil.copyfile(f"{cache_of(busybox)}/busybox", f"{stage}/bin/busybox")
    os.chmod(f"{stage}/bin/busybox", 0o755)
    os.symlink("busybox", f"{stage}/bin/sh")
    os.symlink("../../bin/busybox", f"{stage}/system/bin/sh")
    with open(f"{stage}/etc/passwd", "w") as file:
        file.write("root:x:0:0:root:/:/bin/sh\nshell:x:2000:2000:shell:/data/local/tmp:/bin/sh\n")
    with open(f"{stage}/etc/group", "w") as file:
        file.write("root:x:0:\nshell:x:2000:\n")


# The opening of every guest's /init: busybox's commands, /proc, the line
# "GUEST MACHINE KERNEL, N kB pages", and check NAME COMMAND..., which
# prints "=== NAME", the command's output, then "RESULT NAME STATUS".
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
pages=$(awk '/^KernelPageSize:/ {print $2; exit}' /proc/self/smaps)
# On a line of its own: the firmware's last words have no newline.
echo
echo "GUEST $(uname -m) $(uname -r), $pages kB pages"
check() {
  name=$1; shift
  echo "=== $name"
  "$@"
  echo "RESULT $name $?"
}
"""

# The end of every /init: a guest powers off, a native run just ends.
DONE = """echo "GUEST DONE"
[ -n "${GUEST_NATIVE:-}" ] || poweroff -f
"""


def write_init(stage, body):
    with open(f"{stage}/init", "w") as file:
        file.write(INIT + body + DONE)
    os.chmod(f"{stage}/init", 0o755)


def pack(stage):
    """The stage as a gzip'd newc initramfs beside it."""
    image = stage + ".cpio.gz"
    with open(image, "wb") as out:
        listing = subprocess.run(["find", "."], cwd=stage, capture_output=True, check=True)
        cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=stage,
                              input=listing.stdout, capture_output=True, check=True)
        out.write(subprocess.run(["gzip", "-1"], input=cpio.stdout, capture_output=True,
                                 check=True).stdout)
    return image


# The guest's clock counts the guest's own instructions, a nanosecond each,
# and jumps over the time it sleeps. On qemu's default clock, which is the
# host's, a guest that the host runs less (other guests beside it, any load)
# sees its programs take longer and its processes use more CPU time: a case
# misses its deadline, and with five 32-bit ARM guests on one core a unit
# test's bound on the CPU time of an idle wait failed on 5.1. Counted this
# way, what a guest measures depends only on what it ran, so every bound
# keeps its meaning and the verdict is the same beside any load; a run
# takes up to a fifth longer.
CLOCK = ["-icount", "shift=0,sleep=off,align=off"]


def command_line(guest, stage):
    """How the guest boots `stage`, or runs it here."""
    if guest is NATIVE:
        # --kill-child: the namespace's first process dies with unshare, and
        # with it every process in the namespace. Anyone else than root gets
        # a user namespace of their own, where they may chroot.
        user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        return ["unshare", *user, "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                "private", "chroot", stage, "/bin/busybox", "env", "GUEST_NATIVE=1", "/bin/sh",
                "/init"]
    cache = cache_of(guest)
    append = " ".join([f"console={guest.console}", "rdinit=/init", "quiet", "panic=-1",
                       "cryptomgr.notests=1", *guest.arguments])
    return [guest.qemu, "-M", guest.machine, "-cpu", guest.cpu, "-m", str(guest.memory_mib),
            "-smp", "1", "-nographic", "-no-reboot", "-kernel", f"{cache}/vmlinuz",
            "-initrd", pack(stage), "-append", append, *CLOCK]


# Looked up before any fork: a child of a process with threads must not
# open libraries.
_prctl = ctypes.CDLL(None).prctl


def die_with_parent(sent=signal.SIGKILL):
    """`sent` to this process when the thread that started it ends, however
    it ends (in a guest's child before exec: so that no guest outlives its
    run)."""
    _prctl(1, sent)  # PR_SET_PDEATHSIG


# The firmware's terminal controls, which the console log leaves out.
CONTROLS = re.compile(rb"\r|\x1bc|\x1b\[[0-9;?]*[A-Za-z]")


def boot(guest, stage, log, timeout=TIMEOUT_SECONDS):
    """Runs `stage` on `guest` (or NATIVE), its console in the file `log`.
    The guest leads a process group of its own, which ends whole at the
    timeout, at an interruption, or with this process. Returns the status,
    or None after the timeout."""
    command = command_line(guest, stage)
    if not shutil.which(command[0]):
        raise GuestError(f"{command[0]} not found on PATH (Debian: "
                         f"{QEMU_PACKAGES.get(command[0], 'util-linux')})")
    with open(log, "wb") as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=die_with_parent)
        expired = threading.Event()

        def expire():
            expired.set()
            end(process)
        timer = threading.Timer(timeout, expire)
        timer.start()
        try:
            for line in process.stdout:
                line = CONTROLS.sub(b"", line)
                out.write(line)
            status = process.wait()
        finally:
            timer.cancel()
            end(process)
    return None if expired.is_set() else status


def end(process):
    """The process group of `process`, killed and reaped."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
