# Sourced by the scripts here: names the script for its messages and runs
# it from the project's top directory; the user's paths are taken from where
# it ran (from_caller, BUH_CALLER_DIR). The build helpers work on `preset`
# (PRESET, else host-gcc, unless the script sets it). A script first checks
# for the commands it runs: where one is missing and Debian's tools are
# there, root installs its package and anyone else is told the apt-get line;
# elsewhere the script names it and stops. CMake judges the libraries.
# shellcheck disable=SC2154

script=${0##*/}
export BUH_CALLER_DIR=$PWD
cd "$(dirname "$0")/.."

# from_caller PATH: PATH as the user meant it, from where the script ran.
from_caller() {
  if [ -z "$1" ] || [[ "$1" == /* ]]; then echo "$1"; else realpath -ms "$BUH_CALLER_DIR/$1"; fi
}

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

# build_preset [TARGET...]: configures (with `configure_arguments`, when a
# script sets them) and builds the preset, all of it or the targets named.
configure_arguments=()
build_preset() {
  cmake --preset "$preset" "${configure_arguments[@]}" >/dev/null ||
    die "cmake --preset $preset ${configure_arguments[*]} failed"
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

# need_pytest: sets `python` to an interpreter that has pytest and
# pytest-xdist, which run the guests (Debian's, where python3 on PATH is
# another one).
need_pytest() {
  local candidate
  need_packages python3-pytest python3-pytest-xdist
  for candidate in python3 /usr/bin/python3; do
    if "$candidate" -c 'import pytest, xdist' 2>/dev/null; then
      python=$candidate
      return 0
    fi
  done
  die "no python3 with pytest and pytest-xdist (Debian: python3-pytest python3-pytest-xdist)"
}

# need_guests: what runs each guest (its record says), cpio, gzip, pytest.
need_guests() {
  local runners
  need_commands python3
  runners=$(python3 -m harness.guests) || die "the guests' records could not be read"
  # shellcheck disable=SC2086 # a COMMAND=PACKAGE a word
  need_commands $runners cpio gzip
  need_pytest
}

# check_arguments systems|guests ARGUMENT...: the harness reads the
# arguments alone and refuses bad ones, before anything is installed.
check_arguments() {
  need_commands python3
  BUH_SCRIPT=$script BUH_ARGUMENTS_ONLY=1 python3 -m harness.matrix "$@" || exit
}

# guests ARGUMENT...: the harness's guest runs (python3 -m harness.matrix),
# with this script's name in their messages.
guests() {
  BUH_SCRIPT=$script exec "$python" -m harness.matrix "$@"
}
