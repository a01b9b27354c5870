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

# build_preset [TARGET...]: configures and builds the preset, all of it or
# the targets named.
build_preset() {
  cmake --preset "$preset" >/dev/null || die "cmake --preset $preset failed"
  cmake --build --preset "$preset" ${1:+--target "$@"} || die "cmake --build --preset $preset failed"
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

# need_arm_guest CACHE: Debian's armmp kernel and a static busybox for a
# 32-bit ARM guest, fetched once into CACHE as vmlinuz and busybox, and the
# tools that boot it. Enables Debian's armhf architecture as root.
need_arm_guest() {
  local cache=$1 kernel_package deb
  have_debian_tools || die "the ARM guest is built from Debian's packages: dpkg and apt-get are needed"
  if ! dpkg --print-foreign-architectures | grep -x armhf >/dev/null; then
    [ "$(id -u)" -eq 0 ] ||
      die "Debian's armhf architecture is needed: sudo dpkg --add-architecture armhf && sudo apt-get update"
    dpkg --add-architecture armhf
    DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null || die "apt-get update failed"
    export BUH_APT_UPDATED=1
  fi
  need_commands qemu-system-arm cpio gzip
  mkdir -p "$cache"
  if [ ! -f "$cache/vmlinuz" ] || [ ! -f "$cache/busybox" ]; then
    kernel_package=$(apt-cache depends linux-image-armmp:armhf | awk '/Depends: linux-image-/{print $2; exit}')
    [ -n "$kernel_package" ] || die "no linux-image-armmp:armhf in Debian's package lists"
    (cd "$cache" && apt-get download -q "$kernel_package" busybox-static:armhf >/dev/null) ||
      die "could not download $kernel_package and busybox-static:armhf"
    rm -rf "$cache/extract" && mkdir "$cache/extract"
    for deb in "$cache"/*.deb; do dpkg-deb -x "$deb" "$cache/extract"; done
    cp "$cache"/extract/boot/vmlinuz-* "$cache/vmlinuz"
    cp "$cache/extract/bin/busybox" "$cache/busybox"
    rm -rf "$cache/extract" "$cache"/*.deb
  fi
}

# stage_arm_guest CACHE STAGE: a new root for the guest in STAGE, with
# busybox, a shell at /bin/sh and /system/bin/sh, and the users root and
# shell (uid 2000, as `adb shell` runs). The caller adds /init.
stage_arm_guest() {
  local cache=$1 stage=$2
  rm -rf "$stage" && mkdir -p "$stage"/{bin,etc,proc,dev,tmp,data,system/bin}
  cp "$cache/busybox" "$stage/bin/busybox"
  ln -s busybox "$stage/bin/sh"
  ln -s ../../bin/busybox "$stage/system/bin/sh"
  echo 'root:x:0:0:root:/:/bin/sh' >"$stage/etc/passwd"
  echo 'shell:x:2000:2000:shell:/data/local/tmp:/bin/sh' >>"$stage/etc/passwd"
  printf 'root:x:0:\nshell:x:2000:\n' >"$stage/etc/group"
}

# boot_arm_guest CACHE STAGE LOG [CPU]: packs the directory STAGE (with its
# /init) into an initramfs and boots it on one CPU (a Cortex-A15 unless
# named) under qemu-system-arm, the console in LOG and on standard output. A
# guest that hangs is killed after 10 minutes.
boot_arm_guest() {
  local cache=$1 stage=$2 log=$3 cpu=${4:-cortex-a15} status=0
  (cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1) >"$stage.cpio.gz"
  timeout 600 qemu-system-arm -M virt,highmem=off -cpu "$cpu" -smp 1 -m 512 -nographic \
    -no-reboot -kernel "$cache/vmlinuz" -initrd "$stage.cpio.gz" \
    -append "console=ttyAMA0 rdinit=/init quiet panic=-1 cryptomgr.notests=1" \
    </dev/null | tr -d '\r' | tee "$log" || status=$?
  [ "$status" -eq 0 ] || die "qemu failed or timed out (status $status)"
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
