"""The guests: Debian's own kernels and a static busybox, one record each,
and how a stage (a directory with its /init) is booted on one of them, or
run on this machine's kernel in a namespace of its own."""

import ctypes
import dataclasses
import glob
import hashlib
import lzma
import os
import re
import shutil
import signal
import subprocess
import threading

from . import SOURCE, elf, loader


@dataclasses.dataclass(frozen=True)
class Pin:
    """One Debian package by version and the sha256 of its .deb: what a
    guest's verdict depends on. `follows` names the package whose
    dependency is the archive's newest (the kernel's ABI is in its name)."""
    package: str
    version: str
    sha256: str
    follows: str

    def __str__(self):
        return f"{self.package} {self.version}"


@dataclasses.dataclass(frozen=True)
class Guest:
    name: str
    abis: tuple  # the Android ABIs whose systems it runs
    cost: int  # roughly its seconds for one run on one core: the longest start first
    arch: str = None  # Debian's architecture (a chroot's: this machine's busybox)
    kernel: Pin = None  # None: this machine's own
    busybox: Pin = None
    qemu: str = None  # None: a chroot on this machine's kernel
    qemu_package: str = None
    machine: str = None
    cpu: str = None
    memory_mib: int = None
    console: str = None
    page_kb: int = 4
    arguments: tuple = ()
    backports: bool = False  # the kernel comes from the release's backports
    emulated: bool = True  # qemu emulates the CPU: slower than this machine
    # A device from a pulled system (harness/device.py): the ABIs of the
    # devices it runs, qemu's network card, and the kernel's modules that
    # drive it, from the same pinned package.
    device_abis: tuple = ()
    net_device: str = None
    net_modules: tuple = ()

    def kernel_name(self):
        """The kernel that judges what runs here."""
        return str(self.kernel) if self.kernel else f"this machine's {os.uname().release}"


# Debian 12's static busybox, by architecture.
BUSYBOX = {
    "armhf": Pin("busybox-static", "1:1.35.0-4+deb12u1+b1",
                 "2f68dbeaebeda49f3cde34ac421d5add85fb1c837ff7c4a4971945340d9d66ff",
                 "busybox-static"),
    "arm64": Pin("busybox-static", "1:1.35.0-4+deb12u1+b1",
                 "732c9135564fc71337e0e05fb4da4d11e6c28c1834bce3e405e575afef2a52f5",
                 "busybox-static"),
    "amd64": Pin("busybox-static", "1:1.35.0-4+deb12u1+b1",
                 "3d3fdbe91d4660c873e14b092c213fe81c1da6362daa236eb25d0171eb108744",
                 "busybox-static"),
}

# The fields that only a qemu guest has; a chroot has none of them.
QEMU_FIELDS = ("kernel", "qemu", "qemu_package", "machine", "cpu", "memory_mib",
               "console")

GUESTS = {guest.name: guest for guest in [
    Guest("armhf", ("armeabi-v7a",), 80, "armhf",
          Pin("linux-image-6.1.0-61-armmp", "6.1.197-1",
              "8db91034e9701bf1c544c423fec5ba394c7cedc05bc051c2f9e047c9b2ed8c71",
              "linux-image-armmp"),
          BUSYBOX["armhf"], "qemu-system-arm", "qemu-system-arm", "virt,highmem=off",
          "cortex-a15", 512, "ttyAMA0"),
    # Pointer authentication, which Android 10 on uses throughout, by
    # qemu's quick algorithm: the architected one makes every program
    # several times slower under emulation.
    Guest("arm64", ("arm64-v8a",), 90, "arm64",
          Pin("linux-image-6.1.0-61-arm64", "6.1.197-1",
              "95ec9af48e4a0fc0ea26fec06280e48bc2ea9fea199e5521e0bcb3fbcd4b7820",
              "linux-image-arm64"),
          BUSYBOX["arm64"], "qemu-system-aarch64", "qemu-system-arm", "virt",
          "max,pauth-impdef=on", 1024, "ttyAMA0", device_abis=("arm64-v8a", "armeabi-v7a"),
          net_device="virtio-net-device", net_modules=("virtio_mmio", "virtio_net")),
    Guest("arm64-16k", ("arm64-v8a",), 130, "arm64",
          Pin("linux-image-6.12.95+deb12-arm64-16k", "6.12.95-1~bpo12+1",
              "505633c576b7e62e7639dca330cdfdba3fd7d615eb1a9e6cec41581b1b57f7b4",
              "linux-image-arm64-16k"),
          BUSYBOX["arm64"], "qemu-system-aarch64", "qemu-system-arm", "virt",
          "max,pauth-impdef=on", 1024, "ttyAMA0", loader.SIXTEEN_K, backports=True,
          device_abis=("arm64-v8a",), net_device="virtio-net-device",
          net_modules=("virtio_mmio", "virtio_net")),
    # x86 from 6.0 runs on this machine's kernel where that runs 32-bit
    # programs (systems.guest_of), here otherwise.
    Guest("amd64", ("x86",), 60, "amd64",
          Pin("linux-image-6.1.0-61-amd64", "6.1.197-1",
              "62710d75be767401a77be156ecb9f91a2408c0ed691e8c0644bf571da81ab604",
              "linux-image-amd64"),
          BUSYBOX["amd64"], "qemu-system-x86_64", "qemu-system-x86", "pc", "max", 1024,
          "ttyS0", device_abis=("x86", "x86_64"), net_device="e1000", net_modules=("e1000",)),
    # This machine's own kernel, for programs it runs as they are: a chroot
    # in a private mount and process namespace.
    Guest("native", ("x86_64", "x86"), 20, "amd64", busybox=BUSYBOX["amd64"], emulated=False),
]}
NATIVE = GUESTS["native"]


def check_records():
    """Every guest has what it runs with: a qemu guest all its fields and
    the pins of its architecture, a chroot none of them; every ABI of elf.ABIS
    has a guest, and no guest another ABI."""
    for guest in GUESTS.values():
        given = [name for name in QEMU_FIELDS if getattr(guest, name) is not None]
        if guest.emulated and len(given) != len(QEMU_FIELDS):
            missing = sorted(set(QEMU_FIELDS) - set(given))
            raise ValueError(f"guest {guest.name}: no {', '.join(missing)}")
        if not guest.emulated and given:
            raise ValueError(f"guest {guest.name} runs on this machine's kernel: no "
                             f"{', '.join(given)}")
        if guest.arch not in BUSYBOX or guest.busybox is not BUSYBOX[guest.arch]:
            raise ValueError(f"guest {guest.name}: its busybox is not BUSYBOX[{guest.arch!r}]")
        if guest.page_kb not in (4, loader.SIXTEEN_K):
            raise ValueError(f"guest {guest.name}: {guest.page_kb} KB pages")
        for abi in guest.abis + guest.device_abis:
            if abi not in elf.ABI_NAMES:
                raise ValueError(f"guest {guest.name} serves {abi}, which is no ABI of elf.ABIS")
        if bool(guest.device_abis) != bool(guest.net_device and guest.net_modules):
            raise ValueError(f"guest {guest.name}: devices need device_abis, net_device and "
                             "net_modules together")
    for abi in elf.ABI_NAMES:
        if not any(abi in guest.abis and guest.page_kb == 4 for guest in GUESTS.values()):
            raise ValueError(f"no guest in GUESTS serves {abi} on 4 KB pages")


check_records()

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


# What the pinned packages gave, a folder a pin.
CACHE = os.path.join(SOURCE, "build", "qemu-cache")


def cache_of(pin, arch):
    """The folder that holds what the pinned package gave: named by its
    sha256 too, so that a pin changed under the same version is fetched
    and checked anew."""
    return os.path.join(CACHE, f"{pin.package}_{pin.version}_{arch}_{pin.sha256}")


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
    """The guest's pinned kernel (vmlinuz) and busybox, each fetched once
    into the cache of its pin. Enables the Debian architecture as root where
    it is a foreign one. A chroot takes only its busybox."""
    wanted = [(guest.busybox, "busybox", "bin/busybox")]
    if guest.kernel:
        wanted.append((guest.kernel, "vmlinuz", "boot/vmlinuz-*"))
    if guest.net_modules:
        wanted.append((guest.kernel, MODULES_ORDER, None))
    arch = guest.arch
    if all(os.path.isfile(os.path.join(cache_of(pin, arch), name)) for pin, name, _ in wanted):
        return
    if not shutil.which("dpkg") or not shutil.which("apt-get"):
        raise GuestError("the guests are built from Debian's packages: dpkg and apt-get are needed")
    native = run(["dpkg", "--print-architecture"]).strip()
    if arch != native and arch not in run(["dpkg", "--print-foreign-architectures"]).split():
        if os.geteuid() != 0:
            raise GuestError(f"Debian's {arch} architecture is needed: sudo dpkg "
                             f"--add-architecture {arch} && sudo apt-get update")
        run(["dpkg", "--add-architecture", arch])
        run(["apt-get", "update", "-q"])
    for pin, name, inside in wanted:
        cache = cache_of(pin, arch)
        if inside is None or os.path.isfile(os.path.join(cache, name)) and (
                pin is not guest.kernel or not guest.net_modules or
                os.path.isfile(os.path.join(cache, MODULES_ORDER))):
            continue
        os.makedirs(cache, exist_ok=True)
        kernel = pin is guest.kernel
        apt = backports_apt(os.path.abspath(f"{cache}/apt")) if kernel and guest.backports else []
        try:
            where = f"the {guest.name} record's kernel" if kernel else f'BUSYBOX["{arch}"]'
            deb = download(guest, pin, arch, apt, cache, where)
            extract = f"{cache}/extract"
            shutil.rmtree(extract, True)
            run(["dpkg-deb", "-x", deb, extract])
            found = glob.glob(os.path.join(extract, inside))
            if not found:
                raise GuestError(f"{deb} holds no {inside}")
            shutil.copyfile(found[0], os.path.join(cache, name))
            if kernel and guest.net_modules:
                keep_modules(extract, cache, guest.net_modules)
        finally:
            for leftover in ("extract", "apt"):
                shutil.rmtree(os.path.join(cache, leftover), True)
            for deb in glob.glob(f"{cache}/*.deb"):
                os.unlink(deb)
            if not os.listdir(cache):
                os.rmdir(cache)


# In a kernel's cache: the modules a device's network needs, and the order
# to load them in, a name a line.
MODULES_ORDER = os.path.join("modules", "order")


def keep_modules(extract, cache, names):
    """The kernel modules `names` and those they depend on, from the
    package unpacked in `extract`, into the cache's modules/ with their
    order, uncompressed (busybox's insmod reads no .ko.xz). What the kernel
    has built in is left out."""
    found = {re.sub(r"\.ko(\.xz)?$", "", os.path.basename(path)): path for path in
             glob.glob(f"{extract}/lib/modules/*/kernel/**/*.ko*", recursive=True)}

    def image(name):
        with open(found[name], "rb") as file:
            data = file.read()
        return lzma.decompress(data) if found[name].endswith(".xz") else data
    built_in = "".join(open(path).read() for path in
                       glob.glob(f"{extract}/lib/modules/*/modules.builtin"))
    order = []

    def add(name):
        if name in order or f"/{name}.ko" in built_in:
            return
        if name not in found:
            raise GuestError(f"the kernel package has no module {name}")
        depends = re.search(rb"\0depends=([^\0]*)", image(name))
        for other in (depends.group(1).decode().split(",") if depends else []):
            if other:
                add(other)
        order.append(name)
    for name in names:
        add(name)
    folder = os.path.join(cache, "modules")
    shutil.rmtree(folder, True)
    os.makedirs(folder)
    for name in order:
        with open(os.path.join(folder, f"{name}.ko"), "wb") as file:
            file.write(image(name))
    with open(os.path.join(cache, MODULES_ORDER), "w") as file:
        file.write("".join(f"{name}\n" for name in order))


def download(guest, pin, arch, apt, cache, where):
    """The pinned .deb, checked against the pin's sha256; where the archive
    no longer has it, what it has instead and how to take that."""
    shown = subprocess.run(["apt-cache", *apt, "show", f"{pin.package}:{arch}={pin.version}"],
                           capture_output=True, text=True)
    if shown.returncode != 0 or not shown.stdout.strip():
        raise GuestError(f"{guest.name}: the archive has no {pin} ({arch}), which the guest "
                         f"record pins; {newest(pin, arch, apt, where)}")
    run(["apt-get", "download", "-q", *apt, f"{pin.package}:{arch}={pin.version}"], cwd=cache)
    debs = glob.glob(f"{cache}/*.deb")
    if len(debs) != 1:
        raise GuestError(f"apt-get download of {pin} left {len(debs)} .deb files in {cache}")
    check_pin(guest, pin, debs[0])
    return debs[0]


def check_pin(guest, pin, path):
    """Stops at a file other than the pinned one, naming both."""
    with open(path, "rb") as file:
        got = hashlib.sha256(file.read()).hexdigest()
    if got != pin.sha256:
        raise GuestError(f"{guest.name}: {os.path.basename(path)} has sha256 {got}, but the "
                         f"guest record pins {pin} at sha256 {pin.sha256}: not taken")


def newest(pin, arch, apt, where):
    """What the archive has in the pin's place, and the pin that takes it."""
    depends = subprocess.run(["apt-cache", *apt, "depends", f"{pin.follows}:{arch}"],
                             capture_output=True, text=True).stdout
    found = re.search(r"Depends: (\S+)", depends) if pin.follows != pin.package else None
    package = found.group(1).split(":")[0] if found else pin.package
    shown = subprocess.run(["apt-cache", *apt, "show", "--no-all-versions",
                            f"{package}:{arch}"], capture_output=True, text=True).stdout
    version = re.search(r"^Version: (\S+)", shown, re.MULTILINE)
    sha256 = re.search(r"^SHA256: (\S+)", shown, re.MULTILINE)
    if not version or not sha256:
        return f"nor any {pin.follows}: is apt's list of {arch} packages up to date?"
    line = f'Pin("{package}", "{version.group(1)}", "{sha256.group(1)}", "{pin.follows}")'
    return (f"it has {package} {version.group(1)}: to take it, pin {where} in "
            f"harness/guests.py to\n  {line}")


def stage_root(guest, stage):
    """The root in `stage` (what is there is kept: a system staged there),
    with the guest's busybox, a shell at /bin/sh and /system/bin/sh, and the
    users root and shell (uid 2000, as `adb shell` runs). The caller adds
    what it runs."""
    for folder in ("bin", "etc", "proc", "dev", "tmp", "data", "system/bin"):
        os.makedirs(os.path.join(stage, folder), exist_ok=True)
    shutil.copyfile(f"{cache_of(guest.busybox, guest.arch)}/busybox",
                    f"{stage}/bin/busybox")
    os.chmod(f"{stage}/bin/busybox", 0o755)
    for target, link in (("busybox", "bin/sh"), ("../../bin/busybox", "system/bin/sh")):
        if os.path.lexists(f"{stage}/{link}"):
            os.unlink(f"{stage}/{link}")
        os.symlink(target, f"{stage}/{link}")
    with open(f"{stage}/etc/passwd", "w") as file:
        file.write("root:x:0:0:root:/:/bin/sh\nshell:x:2000:2000:shell:/data/local/tmp:/bin/sh\n")
    with open(f"{stage}/etc/group", "w") as file:
        file.write("root:x:0:\nshell:x:2000:\n")


# The opening of every guest's /init: busybox's commands, /proc, the line
# "GUEST MACHINE KERNEL, N kB pages", and check NAME COMMAND..., which
# prints "=== NAME", the command's output, then "RESULT NAME STATUS". A run
# that runs its commands otherwise (as another user, with a log to show)
# defines run_check and after_check anew.
INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
pages=$(awk '/^KernelPageSize:/ {print $2; exit}' /proc/self/smaps)
# On a line of its own: the firmware's last words have no newline.
echo
echo "GUEST $(uname -m) $(uname -r), $pages kB pages"
run_check() { "$@"; }
after_check() { :; }
check() {
  name=$1; shift
  echo "=== $name"
  run_check "$@"
  status=$?
  after_check
  echo "RESULT $name $status"
}
"""

# The end of every /init: a guest powers off, a native run just ends.
DONE = """echo "GUEST DONE"
[ -n "${GUEST_NATIVE:-}" ] || poweroff -f
"""


def init_of(body):
    """A guest's whole /init around `body`."""
    return INIT + body + DONE


def write_init(stage, text):
    with open(f"{stage}/init", "w") as file:
        file.write(text)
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


def command_line(guest, stage, forward=None):
    """How the guest boots `stage`, or runs it here; `forward`, a port of
    this machine's 127.0.0.1 that reaches the guest's adbd (5555), through
    qemu's user network, which lets the guest reach nothing else."""
    if guest.qemu is None:
        # --kill-child: the namespace's first process dies with unshare, and
        # with it every process in the namespace. Anyone else than root gets
        # a user namespace of their own, where they may chroot.
        user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
        return ["unshare", *user, "--mount", "--pid", "--fork", "--kill-child", "--propagation",
                "private", "chroot", stage, "/bin/busybox", "env", "GUEST_NATIVE=1", "/bin/sh",
                "/init"]
    cache = cache_of(guest.kernel, guest.arch)
    append = " ".join([f"console={guest.console}", "rdinit=/init", "quiet", "panic=-1",
                       "cryptomgr.notests=1", *guest.arguments])
    return [guest.qemu, "-M", guest.machine, "-cpu", guest.cpu, "-m", str(guest.memory_mib),
            "-smp", "1", "-nographic", "-no-reboot", "-kernel", f"{cache}/vmlinuz",
            "-initrd", pack(stage), "-append", append, *CLOCK] + ([] if forward is None else [
                "-netdev", f"user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:{forward}-:5555",
                "-device", f"{guest.net_device},netdev=net"])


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
    """Runs `stage` on `guest`, its console in the file `log`.
    The guest leads a process group of its own, which ends whole at the
    timeout, at an interruption, or with this process. Returns the status,
    or None after the timeout."""
    command = command_line(guest, stage)
    if not shutil.which(command[0]):
        raise GuestError(f"{command[0]} not found on PATH (Debian: "
                         f"{guest.qemu_package or 'util-linux'})")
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


if __name__ == "__main__":
    # For scripts/lib.sh: what runs each guest, as COMMAND=DEBIAN_PACKAGE.
    print(" ".join(sorted({f"{guest.qemu}={guest.qemu_package}" if guest.qemu else
                           "unshare=util-linux" for guest in GUESTS.values()})))
