# Sourced by the scripts here, which set `script` to their name and, for
# need_host_build, `preset`. Each script names the Debian packages it needs;
# as root a missing one is installed, otherwise the script stops and says
# which command to run. A command still missing after that is an error.
# shellcheck disable=SC2154

die() {
  echo "$script: $*" >&2
  exit 1
}

# need_packages PACKAGE...: installs those of them that are missing.
need_packages() {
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

# need_commands COMMAND...: each must be on PATH.
need_commands() {
  local command
  for command in "$@"; do
    command -v "$command" >/dev/null || die "$command not found on PATH"
  done
}

# The host build: cmake, Ninja and the preset's compiler.
need_host_build() {
  local compiler=g++ package=g++
  case "$preset" in
  host-clang | host-asan | host-fuzz) compiler=clang++ package=clang ;;
  esac
  need_packages cmake ninja-build "$package"
  need_commands cmake ninja "$compiler"
}

# Without GoogleTest the build quietly leaves the unit tests out; a run of
# what is left must not pass for the whole.
need_unit_tests() {
  ctest --test-dir "build/$preset" -N | grep ' package_manager_test$' >/dev/null ||
    die "the unit tests were not configured: GoogleTest was not found (libgtest-dev)"
}
