# Shared set-up for scripts/run and scripts/test: install what is missing,
# configure and build one preset. Sourced, not run. Everything it prints goes
# to standard error, so a caller's standard output stays its own.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages the build and the tests need, and a file or command that
# shows each one is installed.
REQUIRED_PACKAGES=(
  "cmake:command:cmake"
  "ninja-build:command:ninja"
  "g++:command:g++"
  "git:command:git"
  "libgtest-dev:file:/usr/include/gtest/gtest.h"
  "libbenchmark-dev:file:/usr/include/benchmark/benchmark.h"
  "nlohmann-json3-dev:file:/usr/include/nlohmann/json.hpp"
  "libxml2-utils:command:xmllint"
  "bsdutils:command:script"
  # The web server in front of git http-backend in the engine's server
  # tests (started by the tests on a port of 127.0.0.1, never as a service).
  "lighttpd:file:/usr/sbin/lighttpd"
)

# The Windows cross build and its tests under Wine (scripts/test-windows),
# on top of the packages above.
WINDOWS_PACKAGES=(
  "g++-mingw-w64-x86-64-posix:command:x86_64-w64-mingw32-g++-posix"
  "wine64:file:/usr/lib/wine/wine64"
  "googletest:file:/usr/src/googletest/CMakeLists.txt"
)

# missing_packages ENTRY...: the packages of the entries that are missing.
missing_packages() {
  local entry name kind probe
  for entry in "$@"; do
    IFS=: read -r name kind probe <<<"$entry"
    if [ "$kind" = command ]; then
      command -v "$probe" >/dev/null 2>&1 || printf '%s\n' "$name"
    else
      [ -e "$probe" ] || printf '%s\n' "$name"
    fi
  done
}

# install_missing [ENTRY...]: installs the packages of REQUIRED_PACKAGES
# (or of the entries given) that are missing.
install_missing() {
  local missing
  if [ "$#" -eq 0 ]; then set -- "${REQUIRED_PACKAGES[@]}"; fi
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "error: missing ${missing[*]}, and apt-get is not available to install them" >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: these packages are missing: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]} ..." >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# build_preset PRESET: configure (first time) and build incrementally.
build_preset() {
  local preset=$1
  local werror=OFF
  [ "${WARNINGS_AS_ERRORS:-}" = ON ] && werror=ON
  cd "$ROOT"
  cmake --preset "$preset" -DWARNINGS_AS_ERRORS="$werror" >&2
  cmake --build --preset "$preset" >&2
}
