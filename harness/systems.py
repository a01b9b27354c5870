"""Pulled /system directories (bin/linker or bin/linker64, lib/*.so or
lib64/*.so, optionally build.prop, as `adb pull /system` or an unpacked
system image gives them): their ABI, name and release, the guest root
that gives each what a device has beside /system, and where it runs."""

import dataclasses
import glob
import json
import os
import shutil

from . import SOURCE, elf, guests, loader, releases

RUNTIME = "/apex/com.android.runtime"


def guests_for(abi, pages):
    """The guests that run `abi` with `pages` KB pages, in GUESTS's order."""
    return [guest for guest in guests.GUESTS.values()
            if abi in guest.abis and guest.page_kb == pages]


def android_presets():
    """Each NDK ABI's preset, as CMakePresets.json names it by ANDROID_ABI;
    scripts/device-test reads the same (python3 -m harness.systems)."""
    with open(os.path.join(SOURCE, "CMakePresets.json")) as file:
        presets = json.load(file)["configurePresets"]
    found = {preset["cacheVariables"]["ANDROID_ABI"]: preset["name"] for preset in presets
             if "ANDROID_ABI" in preset.get("cacheVariables", {})}
    missing = sorted(set(elf.ABI_NAMES) - set(found))
    if missing:
        raise ValueError(f"CMakePresets.json has no preset with ANDROID_ABI {', '.join(missing)}")
    return found


PRESETS = android_presets()

# The linker's configuration as init writes it on a device: the same search
# paths, for the programs in /data/local/tmp.
LINKER_CONFIGURATION = """dir.system = /data/local/tmp
[system]
namespace.default.isolated = false
namespace.default.search.paths = /system/${LIB}
namespace.default.search.paths += /apex/com.android.runtime/${LIB}/bionic
"""


class UnusableSystem(Exception):
    """A system directory that cannot be run, with what it lacks."""


def exists(path):
    return os.path.lexists(path)


def read_elf(system, path, shown):
    """The Elf at `path`, which the system directory `system` holds as
    `shown`; raises UnusableSystem where it is none."""
    try:
        file = elf.Elf.read(path)
        file.segments
        return file
    except (OSError, elf.NotElf) as error:
        raise UnusableSystem(f"{system}: {shown} cannot be read: {error}") from None


def needed(system, path, shown):
    try:
        return read_elf(system, path, shown).needed()
    except elf.NotElf as error:
        raise UnusableSystem(f"{system}: {shown} cannot be read: {error}") from None


@dataclasses.dataclass
class System:
    path: str
    name: str
    abi: str
    linker: str  # linker or linker64
    lib: str  # lib or lib64
    release: str
    sdk: int  # None: unknown
    sdk_said: str  # why the sdk is unknown

    def describe(self):
        release = self.release or "(no build.prop)"
        return f"Android {release}, sdk {self.sdk or 'unknown'}, {self.abi}"


def name_of(path):
    """The system's own name: its directory's, or where that is called
    `system` (as `adb pull /system` into a folder per device leaves it),
    its parent's."""
    path = os.path.abspath(path)
    name = os.path.basename(path)
    return os.path.basename(os.path.dirname(path)) if name == "system" else name


def read(path):
    """The System in the directory `path` (or in its folder `system`, as a
    folder per device holds it); raises UnusableSystem."""
    if not os.path.isdir(path):
        raise UnusableSystem(f"{path}: " + ("a file, not a /system directory"
                                            if os.path.lexists(path) else "no such directory"))
    if not os.listdir(path):
        raise UnusableSystem(f"{path}: an empty folder: nothing was pulled into it")
    if not glob.glob(f"{path}/bin/linker*") and os.path.isdir(f"{path}/system/bin"):
        path = f"{path}/system"
    linker, lib = ("linker64", "lib64") if exists(f"{path}/bin/linker64") else ("linker", "lib")
    if not exists(f"{path}/bin/{linker}"):
        raise UnusableSystem(f"{path}/bin/linker not found: not an Android system directory")
    file = f"{path}/bin/{linker}"
    if os.path.islink(file):
        file = f"{path}/bin/bootstrap/{linker}"
    if not os.path.isfile(file):
        raise lacks_bootstrap(path, linker, lib)
    abi = read_elf(path, file, os.path.relpath(file, path)).abi
    if abi is None:
        raise UnusableSystem(f"{path}: bin/{linker} is for no Android ABI this project builds")
    if not glob.glob(f"{path}/{lib}/*.so"):
        raise UnusableSystem(f"{path}/{lib}/*.so not found")
    properties = releases.build_properties(f"{path}/build.prop")
    sdk, said = releases.sdk_of(properties)
    return System(path, name_of(path), abi.name, linker, lib,
                  properties.get("ro.build.version.release", ""), sdk, said)


def lacks_bootstrap(path, linker, lib):
    return UnusableSystem(f"{path}: its linker and C library live in the runtime APEX (Android 10 "
                       f"on), and it lacks their bootstrap copies (bin/bootstrap/{linker}, "
                       f"{lib}/bootstrap/*.so): pull /system/bin/bootstrap and /system/{lib}/"
                       "bootstrap too")


def resolve(stage, path):
    """Where `path` leads in the guest's root `stage`, its links followed as
    the guest follows them."""
    for _ in range(8):
        if not os.path.islink(stage + path):
            break
        link = os.readlink(stage + path)
        path = link if link.startswith("/") else os.path.join(os.path.dirname(path), link)
    return stage + path


def stage(system, root):
    """`system` as the guest's /system in `root`, with what its release needs
    beside it as a device has it; raises UnusableSystem naming what it
    lacks. Each need is found in the system's own files, since a release
    may have it sooner or later than its number says. Many ARM systems
    from 9 on are built for ARMv8 CPUs, which guest_of gives them."""
    path, lib, linker = system.path, system.lib, system.linker
    os.makedirs(f"{root}/system/bin", exist_ok=True)
    os.makedirs(f"{root}/system/{lib}", exist_ok=True)
    copy(f"{path}/bin/{linker}", f"{root}/system/bin/")
    for library in glob.glob(f"{path}/{lib}/*.so"):
        copy(library, f"{root}/system/{lib}/")
    if os.path.isfile(f"{path}/build.prop"):
        shutil.copy(f"{path}/build.prop", f"{root}/system/")
    # The runtime APEX (from 10): /system holds links into it and a
    # bootstrap copy of each file, which stand in for it.
    if os.path.islink(f"{path}/bin/{linker}") or os.path.isdir(f"{path}/{lib}/bootstrap"):
        bootstrap = glob.glob(f"{path}/{lib}/bootstrap/*.so")
        if not os.path.isfile(f"{path}/bin/bootstrap/{linker}") or not bootstrap:
            raise lacks_bootstrap(path, linker, lib)
        shutil.copytree(f"{path}/bin/bootstrap", f"{root}/system/bin/bootstrap", symlinks=True,
                        dirs_exist_ok=True)
        shutil.copytree(f"{path}/{lib}/bootstrap", f"{root}/system/{lib}/bootstrap",
                        symlinks=True, dirs_exist_ok=True)
        runtime_from_bootstrap(system, root)
    if not os.path.isfile(resolve(root, f"/system/bin/{linker}")):
        target = os.readlink(f"{path}/bin/{linker}")
        raise UnusableSystem(f"{path}: bin/{linker} leads to {target}, which is not there")
    # What the C library needs (ld-android.so from 8.0), where the linker
    # looks for it without a configuration.
    for library in loader.LIBRARIES:
        file = resolve(root, f"/system/{lib}/{library}")
        if not os.path.isfile(file):
            raise UnusableSystem(f"{path}: {lib}/{library} not found, nor where its link leads")
        for name in needed(path, file, f"{lib}/{library}"):
            here = f"/system/{lib}/{name}"
            if not os.path.isfile(resolve(root, here)) and os.path.isfile(
                    f"{root}{RUNTIME}/{lib}/bionic/{name}"):
                if os.path.lexists(root + here):
                    os.unlink(root + here)
                os.symlink(f"{RUNTIME}/{lib}/bionic/{name}", root + here)
            if not os.path.isfile(resolve(root, here)):
                raise UnusableSystem(f"{path}: {lib}/{library} needs {name}, which it lacks: "
                                  f"pull it with /system/{lib}")
    configure_linker(system, root, LINKER_CONFIGURATION)


def runtime_from_bootstrap(system, root):
    """The runtime APEX (10 on) in `root`, made from the system's bootstrap
    copies of its linker and C library, which stand in for it."""
    path, lib, linker = system.path, system.lib, system.linker
    os.makedirs(f"{root}{RUNTIME}/bin", exist_ok=True)
    os.makedirs(f"{root}{RUNTIME}/{lib}/bionic", exist_ok=True)
    shutil.copy(f"{path}/bin/bootstrap/{linker}", f"{root}{RUNTIME}/bin/")
    for library in glob.glob(f"{path}/{lib}/bootstrap/*.so"):
        shutil.copy(library, f"{root}{RUNTIME}/{lib}/bionic/")


def configure_linker(system, root, configuration):
    """From 11 or 12 on, a linker wants the configuration that init
    generates: `configuration`, where the staged linker says so."""
    with open(resolve(root, f"/system/bin/{system.linker}"), "rb") as file:
        if b"failed to find generated linker configuration" in file.read():
            os.makedirs(f"{root}/linkerconfig", exist_ok=True)
            with open(f"{root}/linkerconfig/ld.config.txt", "w") as config:
                config.write(configuration)


def copy(source, folder):
    target = os.path.join(folder, os.path.basename(source))
    if os.path.islink(source):
        if os.path.lexists(target):
            os.unlink(target)
        os.symlink(os.readlink(source), target)
    else:
        shutil.copy(source, target)


def guest_of(system, root, pages, runs_i386):
    """The guest (guests.GUESTS) that runs the staged `root` with `pages` KB
    pages, or None where none does."""
    found = guests_for(system.abi, pages)
    if not found:
        return None
    if system.abi == "armeabi-v7a":
        # An ARMv7 CPU meets an undefined instruction before main in a C
        # library built for ARMv8.
        arch = read_elf(system.path, resolve(root, f"/system/{system.lib}/libc.so"),
                        f"{system.lib}/libc.so").arm_cpu_arch()
        return dataclasses.replace(found[0], cpu="max") if (arch or 0) >= 14 else found[0]
    emulated = next((guest for guest in found if guest.emulated), None)
    if system.abi == "x86":
        # Before 6.0 (or an unknown release) never natively, even where this
        # kernel runs 32-bit programs: the linker warns about a kernel's
        # 32-bit vDSO at every start.
        if system.sdk is None or system.sdk < 23:
            return dataclasses.replace(emulated, arguments=("vdso32=0",))
        return guests.NATIVE if runs_i386() else emulated
    return found[0]


def describe_guest(system, guest):
    if not guest.emulated:
        return f"{system.abi} natively on this machine's kernel, {guest.page_kb} KB pages"
    extra = " ".join((guest.cpu.split(",")[0],) + guest.arguments)
    return f"{guest.qemu.removeprefix('qemu-system-')} guest ({extra}), {guest.page_kb} KB pages"


def sixteen_k(system, root):
    """Whether the staged system may run on 16 KB pages: its ABI has such a
    guest, its release runs there, and its linker and C library pass the
    16 KB rules that our own files pass. Returns (yes, why not)."""
    if not guests_for(system.abi, loader.SIXTEEN_K):
        return False, None
    may, why = releases.runs_on_16k_pages(system.sdk)
    if not may:
        return False, why
    faults = []
    for path in [f"/system/bin/{system.linker}"] + [f"/system/{system.lib}/{library}"
                                                    for library in loader.LIBRARIES]:
        file = resolve(root, path)
        faults += loader.page_faults(read_elf(system.path, file, path.removeprefix("/system/")),
                                     os.path.basename(file), "library")
    if faults:
        return False, ("its linker or C library is not built for 16 KB pages: " +
                       "; ".join(fault.split(";")[0] for fault in faults[:2]))
    return True, None


if __name__ == "__main__":
    # For scripts/device-test: each ABI with its preset, a line each.
    for abi, preset in PRESETS.items():
        print(abi, preset)
