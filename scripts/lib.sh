# Sourced by the scripts here: names the script for its messages and runs
# it from the project's top directory. The build helpers work on `preset`
# (PRESET, else host-gcc, unless the script sets it). A script first checks
# for the commands it runs. Where one is missing and Debian's package tools
# are there, root installs its package and anyone else is told the apt-get
# line; elsewhere the script names what is missing and stops. Libraries,
# which have no command to look for, are judged by CMake.
# shellcheck disable=SC2154

script=${0##*/}
cd "$(dirname "$0")/.."

die() {
  echo "$script: $*" >&2
  exit 1
}

# read_options "NAME..." ARGUMENT...: the options a script takes, before its
# other arguments. A NAME such as build-only is a flag: --build-only sets
# build_only=1. A NAME ending in = takes a value: with abi=, --abi X or
# --abi=X sets abi=X. Reading stops at --, at the first argument that is not
# an option, and at an option not named; the rest is left in `arguments`.
read_options() {
  local allowed=" $1 " name value
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
    --) shift && break ;;
    --*=*) name=${1%%=*} && name=${name#--} && value=${1#*=} ;;
    --*) name=${1#--} && value= ;;
    *) break ;;
    esac
    if [[ $allowed == *" $name "* ]] && [ -z "$value" ]; then
      printf -v "${name//-/_}" 1
      shift
    elif [[ $allowed == *" $name= "* ]]; then
      if [ -z "$value" ]; then
        [ $# -ge 2 ] || die "--$name needs a value"
        value=$2 && shift
      fi
      printf -v "${name//-/_}" %s "$value"
      shift
    else
      break
    fi
  done
  arguments=("$@")
}

have_debian_tools() {
  command -v dpkg-query >/dev/null && command -v apt-get >/dev/null
}

# need_packages PACKAGE...: Debian's packages; where Debian's tools exist, a
# missing one is installed as root, or named with the line that installs it.
need_packages() {
  have_debian_tools || return 0
  local missing=() package
  for package in "$@"; do
    case "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" in
    *"ok installed") ;;
    *) missing+=("$package") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: missing Debian packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "$script: installing ${missing[*]}" >&2
  if [ -z "${BUH_APT_UPDATED:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null ||
      die "apt-get update failed"
    export BUH_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
    die "apt-get install ${missing[*]} failed"
}

# need_commands COMMAND[=PACKAGE]...: each command on PATH. Missing ones
# come from their Debian packages (by default named as the command) where
# that can be done; otherwise the script names them and stops.
need_commands() {
  local missing=() packages=() entry
  for entry in "$@"; do
    command -v "${entry%%=*}" >/dev/null && continue
    missing+=("${entry%%=*}")
    packages+=("${entry#*=}")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  have_debian_tools || die "not found on PATH: ${missing[*]}; install them and run again"
  need_packages "${packages[@]}"
  for entry in "${missing[@]}"; do
    command -v "$entry" >/dev/null || die "$entry not found on PATH"
  done
}

# The host build: cmake, Ninja and the preset's compiler.
need_host_build() {
  : "${preset:=${PRESET:-host-gcc}}"
  local compiler=g++=g++
  case "$preset" in
  host-clang | host-asan | host-fuzz) compiler=clang++=clang ;;
  esac
  need_commands cmake ninja=ninja-build "$compiler"
}

# What the loader-edit tests build 32-bit ARM programs with and read them
# by: Debian's clang, lld and LLVM tools.
need_loader_edit_tools() {
  need_commands python3 clang ld.lld=lld llvm-readelf=llvm
}

# build_preset [TARGET...]: configures (with `configure_arguments`, when a
# script sets them) and builds the preset, all of it or the targets named.
configure_arguments=()
build_preset() {
  cmake --preset "$preset" "${configure_arguments[@]}" >/dev/null ||
    die "cmake --preset $preset ${configure_arguments[*]} failed"
  cmake --build --preset "$preset" ${1:+--target "$@"} || die "cmake --build --preset $preset failed"
}

# The Android presets, by the NDK's ABI names; the first is the target's.
android_abis="armeabi-v7a arm64-v8a x86 x86_64"
android_preset() {
  case "$1" in
  armeabi-v7a) echo android-armv7 ;;
  arm64-v8a) echo android-arm64 ;;
  x86 | x86_64) echo "android-$1" ;;
  *) die "no preset for ABI '$1' (the ABIs: $android_abis)" ;;
  esac
}

# android_stl BUILD: the C++ runtime the Android build in BUILD was
# configured with.
android_stl() {
  sed -n 's/^ANDROID_STL:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# Without GoogleTest the build quietly leaves the unit tests out; a run of
# what is left must not pass for the whole.
need_unit_tests() {
  ctest --test-dir "build/$preset" -N | grep ' package_manager_test$' >/dev/null ||
    die "the unit tests were not configured: CMake found no GoogleTest (Debian: libgtest-dev)"
}

# The test preset of the fast run (every test but the minute-long run and
# the soak) for the build preset.
fast_preset() {
  case "$preset" in
  host-gcc) echo fast ;;
  host-clang) echo fast-clang ;;
  *) die "no fast test preset for $preset" ;;
  esac
}

# busy_loops N: N processes that keep the cores busy until the script
# exits.
busy_pids=()
busy_loops() {
  local _
  for _ in $(seq "$1"); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
}

# At exit: the busy loops end, and `work`, a script's scratch directory
# when it sets one, is removed.
clean_up() {
  [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true
  [ -z "${work:-}" ] || rm -rf "$work"
}
trap clean_up EXIT

# The guests are Debian's own kernels and a static busybox, one per Debian
# architecture: armhf (32-bit ARM), arm64 and amd64, and arm64-16k, Debian's
# arm64 kernel with 16 KB pages. The cache folder is build/qemu-cache/GUEST.
guest_cache() {
  echo "build/qemu-cache/$1"
}

# backports_apt DIR: sets `apt_options` to an apt of its own in DIR that
# reads this release's backports, from the archive that the machine's own
# apt configuration names for the release, for Debian's arm64 packages.
# The machine's configuration is left as it is.
backports_apt() {
  local dir=$1 codename uri
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release: not a Debian release"
  # shellcheck disable=SC2016 # apt's own fields, not the shell's
  uri=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
    awk -v release="$codename" '$1 == release {print $2; exit}')
  [ -n "$uri" ] || die "apt's configuration names no archive for $codename"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial"
  printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$codename" /usr/share/keyrings/debian-archive-keyring.gpg >"$dir/backports.sources"
  apt_options=(-o "Dir::Etc::SourceList=$dir/backports.sources" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir" -o APT::Architecture=arm64
    -o APT::Architectures::=arm64)
  apt-get -q "${apt_options[@]}" update >/dev/null ||
    die "apt-get update of $codename-backports failed"
}

# need_guest GUEST: Debian's kernel and static busybox for GUEST, fetched
# once into its cache as vmlinuz and busybox, and the qemu that boots it.
# Enables the Debian architecture as root where it is a foreign one. The
# 16 KB-page kernel comes from the release's backports.
need_guest() {
  local guest=$1 arch=$1 cache flavour kernel_package deb apt_options=()
  cache=$(guest_cache "$guest")
  have_debian_tools || die "the guests are built from Debian's packages: dpkg and apt-get are needed"
  case "$guest" in
  armhf) flavour=armmp && need_commands qemu-system-arm ;;
  arm64) flavour=arm64 && need_commands qemu-system-aarch64=qemu-system-arm ;;
  arm64-16k) arch=arm64 flavour=arm64-16k && need_commands qemu-system-aarch64=qemu-system-arm ;;
  amd64) flavour=amd64 && need_commands qemu-system-x86_64=qemu-system-x86 ;;
  *) die "no guest $guest" ;;
  esac
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
    ! dpkg --print-foreign-architectures | grep -x "$arch" >/dev/null; then
    [ "$(id -u)" -eq 0 ] ||
      die "Debian's $arch architecture is needed: sudo dpkg --add-architecture $arch && sudo apt-get update"
    dpkg --add-architecture "$arch"
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null || die "apt-get update failed"
    export BUH_APT_UPDATED=1
  fi
  need_commands cpio gzip
  mkdir -p "$cache"
  if [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/busybox" ]; then
    [ "$guest" != arm64-16k ] || backports_apt "$PWD/$cache/apt"
    kernel_package=$(apt-cache "${apt_options[@]}" depends "linux-image-$flavour:$arch" |
      awk '/Depends: linux-image-/{print $2; exit}')
    [ -n "$kernel_package" ] || die "no linux-image-$flavour:$arch in Debian's package lists"
    (cd "$cache" &&
      apt-get download -q "${apt_options[@]}" "${kernel_package%:*}:$arch" >/dev/null &&
      apt-get download -q "busybox-static:$arch" >/dev/null) ||
      die "could not download $kernel_package and busybox-static:$arch"
    rm -rf "$cache/extract" && mkdir "$cache/extract"
    for deb in "$cache"/*.deb; do dpkg-deb -x "$deb" "$cache/extract"; done
    cp "$cache"/extract/boot/vmlinuz-* "$cache/vmlinuz"
    cp "$cache/extract/bin/busybox" "$cache/busybox"
    rm -rf "$cache/extract" "$cache"/*.deb "$cache/apt"
  fi
}

# stage_guest ARCH STAGE: a new root for the guest in STAGE, with ARCH's
# busybox, a shell at /bin/sh and /system/bin/sh, and the users root and
# shell (uid 2000, as `adb shell` runs). The caller adds /init.
stage_guest() {
  local stage=$2
  rm -rf "$stage" && mkdir -p "$stage"/{bin,etc,proc,dev,tmp,data,system/bin}
  cp "$(guest_cache "$1")/busybox" "$stage/bin/busybox"
  ln -s busybox "$stage/bin/sh"
  ln -s ../../bin/busybox "$stage/system/bin/sh"
  echo 'root:x:0:0:root:/:/bin/sh' >"$stage/etc/passwd"
  echo 'shell:x:2000:2000:shell:/data/local/tmp:/bin/sh' >>"$stage/etc/passwd"
  printf 'root:x:0:\nshell:x:2000:\n' >"$stage/etc/group"
}

# guest_init STAGE: the opening of the guest's /init in STAGE, which the
# caller goes on with (cat >>): busybox's commands, /proc, the line "GUEST
# MACHINE KERNEL, N kB pages", and check NAME COMMAND..., which prints
# "=== NAME", the command's output, then "RESULT NAME STATUS".
guest_init() {
  cat >"$1/init" <<'INIT'
#!/bin/busybox sh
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
INIT
  chmod +x "$1/init"
}

# guest_pages LOG: the page size in kB that the guest of LOG reported.
guest_pages() {
  sed -n 's/^GUEST .*, \([0-9]*\) kB pages$/\1/p' "$1" | head -n 1
}

# boot_guest GUEST STAGE LOG [CPU [KERNEL_ARGUMENT...]]: packs the directory
# STAGE (with its /init) into an initramfs and boots it on one CPU under
# qemu: 32-bit ARM on a Cortex-A15 unless CPU is named, arm64 (4 KB or
# 16 KB pages) and amd64 on qemu's `max`. The console goes to LOG and to
# standard output, without the firmware's terminal controls. A guest that
# hangs is killed after 15 minutes.
boot_guest() {
  local guest=$1 stage=$2 log=$3 cpu=${4:-} cache status=0 machine console=ttyAMA0
  shift $(($# < 4 ? $# : 4))
  cache=$(guest_cache "$guest")
  case "$guest" in
  armhf) machine=(qemu-system-arm -M virt,highmem=off -cpu "${cpu:-cortex-a15}" -m 512) ;;
  # Pointer authentication, which Android 10 and later use throughout, by
  # qemu's quick algorithm: the architected one makes every program several
  # times slower under emulation.
  arm64 | arm64-16k)
    machine=(qemu-system-aarch64 -M virt -cpu "${cpu:-max},pauth-impdef=on" -m 1024) ;;
  amd64) machine=(qemu-system-x86_64 -M pc -cpu "${cpu:-max}" -m 1024) ;;
  esac
  [ "$guest" != amd64 ] || console=ttyS0
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$stage.cpio.gz"
  timeout 900 "${machine[@]}" -smp 1 -nographic -no-reboot -kernel "$cache/vmlinuz" \
    -initrd "$stage.cpio.gz" \
    -append "console=$console rdinit=/init quiet panic=-1 cryptomgr.notests=1 $*" \
    </dev/null | tr -d '\r' | sed 's/\x1bc//g; s/\x1b\[[0-9;?]*[A-Za-z]//g' | tee "$log" ||
    status=$?
  [ "$status" -eq 0 ] || die "qemu failed or timed out (status $status)"
}

# glibc_programs TRIPLET DIR: a glibc PIE for TRIPLET that lld linked as the
# NDK links (both hash tables, symbol versions, DF_1_PIE), in
# DIR/glibc_program.unedited, and its copy edited as the Android build's
# programs are, DIR/glibc_program, checked as the loader-edit tests check
# theirs.
glibc_programs() {
  local triplet=$1 dir=$2
  mkdir -p "$dir"
  clang --target="$triplet" -fuse-ld=lld -fPIE -pie -O1 -Wl,--hash-style=both \
    tests/loader_edit/glibc_program.c -o "$dir/glibc_program.unedited" ||
    die "could not link the $triplet glibc program (Debian: gcc-$triplet)"
  cp "$dir/glibc_program.unedited" "$dir/glibc_program"
  python3 cmake/quiet_dynamic_section.py "$dir/glibc_program" || die "the edit failed"
  python3 tests/loader_edit_test.py --build "$dir/android" ||
    die "could not build the loader-edit programs"
  BUH_LOADER_EDIT_SUBJECTS=$dir/glibc_program.unedited python3 tests/loader_edit_test.py \
    "$dir/android" Edit.test_dropsWhatTheLinkersWarnAbout_andMovesTheRestUp ||
    die "the edit of the $triplet glibc program is wrong"
}

# stage_glibc_programs TRIPLET DIR STAGE: both glibc programs of DIR in the
# guest's /bin, with TRIPLET's dynamic linker and C library in its /lib.
stage_glibc_programs() {
  mkdir -p "$3/lib"
  cp -L "/usr/$1"/lib/ld-linux*.so.* "/usr/$1/lib/libc.so.6" "$3/lib/"
  cp "$2/glibc_program" "$2/glibc_program.unedited" "$3/bin/"
}

# judge_glibc_programs LOG: the guest's checks glibc-program-unedited and
# glibc-program-edited each printed the same line.
judge_glibc_programs() {
  local log=$1 program printed='glibc program: dynamic edited linker section 49' failed=0
  for program in glibc-program-unedited glibc-program-edited; do
    judge_guest "$log" $program pass || failed=1
    if [ "$(guest_section "$log" $program)" != "$printed" ]; then
      echo "$script: $program printed something else than: $printed" >&2
      failed=1
    fi
  done
  return $failed
}

# runs_i386: whether this machine's kernel runs 32-bit x86 programs (it
# refuses them with ENOEXEC when its IA-32 emulation is off). Needs clang
# and lld. BUH_KERNEL_RUNS_I386=yes or no answers in its place, for the
# tests of what a script chooses on either kind of machine.
runs_i386() {
  case "${BUH_KERNEL_RUNS_I386:-}" in
  yes) return 0 ;;
  no) return 1 ;;
  esac
  local probe
  probe=$(mktemp)
  printf '.globl _start\n_start: movl $1, %%eax\nxorl %%ebx, %%ebx\nint $0x80\n' |
    clang --target=i686-linux-gnu -nostdlib -static -fuse-ld=lld -x assembler - -o "$probe" ||
    die "could not build the i386 probe"
  "$probe" 2>/dev/null
  local status=$?
  rm -f "$probe"
  return $status
}

# The guest's checks print "=== NAME", their output, then "RESULT NAME STATUS".
# guest_section LOG NAME: the output of the check NAME.
guest_section() {
  awk -v n="$2" '$0 == "=== " n {on = 1; next} $1 == "RESULT" && $2 == n {on = 0} on' "$1"
}

# judge_guest LOG NAME pass|fail [TEXT]: whether the check NAME ended as it
# must; a failure must also show TEXT (the condition it stops at) in its
# output. Says the verdict; returns non-zero on a wrong one.
judge_guest() {
  local log=$1 name=$2 wanted=$3 text=${4:-} got
  got=$(awk -v n="$name" '$1 == "RESULT" && $2 == n {print $3}' "$log")
  if [ -z "$got" ]; then
    echo "$script: $name did not report" >&2
    return 1
  elif [ "$wanted" = pass ] && [ "$got" != 0 ]; then
    echo "$script: $name failed with status $got" >&2
    return 1
  elif [ "$wanted" = fail ] && [ "$got" = 0 ]; then
    echo "$script: $name passed, but it must fail" >&2
    return 1
  elif [ -n "$text" ] && ! guest_section "$log" "$name" | grep -F "$text" >/dev/null; then
    echo "$script: $name did not fail at $text" >&2
    return 1
  fi
  echo "$script: $name: $([ "$wanted" = pass ] && echo passed || echo "failed as it must ($got)")"
}
