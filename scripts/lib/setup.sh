# Shared set-up for scripts/run and scripts/test: install what is missing,
# configure and build one preset. Sourced, not run. Everything it prints goes
# to standard error, so a caller's standard output stays its own.
#
# scripts/run needs RUN_PACKAGES only; scripts/test needs REQUIRED_PACKAGES
# (those and TEST_PACKAGES) and the npm tools of install_test_tools.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages, each with a file or command that shows it is installed:
# what building and running the program needs,
RUN_PACKAGES=(
  "cmake:command:cmake"
  "ninja-build:command:ninja"
  "g++:command:g++"
  "git:command:git"
  "nlohmann-json3-dev:file:/usr/include/nlohmann/json.hpp"
)
# and what the tests and benchmarks need besides.
TEST_PACKAGES=(
  "libgtest-dev:file:/usr/include/gtest/gtest.h"
  "libbenchmark-dev:file:/usr/include/benchmark/benchmark.h"
  "libxml2-utils:command:xmllint"
  "bsdutils:command:script"
  # The web server in front of git http-backend in the engine's server
  # tests (started by the tests on a port of 127.0.0.1, never as a service).
  "lighttpd:file:/usr/sbin/lighttpd"
  # node and npm, for the JUnit reader of install_test_tools.
  "nodejs:command:node"
  "npm:command:npm"
)
REQUIRED_PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")

# The JUnit reader that the runner's tests read the report back with, as CI
# dashboards do (an npm package, at an exact version), and where it goes.
JUNIT_READER=junit2json
JUNIT_READER_VERSION=4.0.0
TOOLS_DIR=$ROOT/build/tools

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

# install_test_tools: installs the JUnit reader from npm into TOOLS_DIR
# unless that version is there already. Needs no superuser: the folder is
# the build's.
install_test_tools() {
  local manifest=$TOOLS_DIR/node_modules/$JUNIT_READER/package.json
  if [ -f "$manifest" ] &&
    grep -q "\"version\": \"$JUNIT_READER_VERSION\"" "$manifest"; then
    return 0
  fi
  echo "Installing $JUNIT_READER@$JUNIT_READER_VERSION (npm) into $TOOLS_DIR ..." >&2
  mkdir -p "$TOOLS_DIR"
  if ! npm install --prefix "$TOOLS_DIR" --save-exact --no-audit --no-fund \
    --loglevel=error "$JUNIT_READER@$JUNIT_READER_VERSION" >&2; then
    echo "error: could not install $JUNIT_READER@$JUNIT_READER_VERSION with npm" >&2
    exit 1
  fi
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
