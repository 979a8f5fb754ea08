# Shared set-up for scripts/run, scripts/test and scripts/bench: install
# what is missing, check the tools' versions, configure and build one
# preset. Sourced, not run. Everything it prints goes to standard error, so
# a caller's standard output stays its own.
#
# scripts/run needs RUN_PACKAGES only; scripts/test needs REQUIRED_PACKAGES
# (those and TEST_PACKAGES) and the npm tools of install_test_tools;
# scripts/bench needs BENCH_PACKAGES besides.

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
# and what the tests need besides,
TEST_PACKAGES=(
  "libgtest-dev:file:/usr/include/gtest/gtest.h"
  "libxml2-utils:command:xmllint"
  "bsdutils:command:script"
  # The web server in front of git http-backend in the engine's server
  # tests (started by the tests on a port of 127.0.0.1, never as a service:
  # see SERVICE_PACKAGES).
  "lighttpd:file:/usr/sbin/lighttpd"
  # node and npm, for the JUnit reader of install_test_tools.
  "nodejs:command:node"
  "npm:command:npm"
)
REQUIRED_PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
# and the benchmarks (scripts/bench).
BENCH_PACKAGES=(
  "libbenchmark-dev:file:/usr/include/benchmark/benchmark.h"
)

# Packages that ship a system service (a unit, an init script). When the
# set-up installs one, its maintainer scripts may not start it (a
# policy-rc.d that refuses every start is in place meanwhile), and every
# unit or init script it enabled is disabled afterwards: the machine runs
# no server it did not run before. A package that was there already is
# left as it is.
SERVICE_PACKAGES=(lighttpd)
# Where Debian's service start policy lives (the tests point it elsewhere).
POLICY_RC_D=${POLICY_RC_D:-/usr/sbin/policy-rc.d}

# The oldest versions the build works with: CMake (presets of version 6)
# and g++ (C++23, with std::expected).
MIN_CMAKE_VERSION=3.25
MIN_GXX_VERSION=12

# The JUnit reader that the runner's tests read the report back with, as CI
# dashboards do (an npm package, at an exact version), and where it goes.
JUNIT_READER=junit2json
JUNIT_READER_VERSION=4.0.0
TOOLS_DIR=$ROOT/build/tools

# The fuzz targets (scripts/fuzz): clang 19, whose C++23 mode builds the
# store with the standard library of GCC 12, and its libFuzzer.
FUZZ_PACKAGES=(
  "clang-19:command:clang++-19"
  "libclang-rt-19-dev:file:/usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a"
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
  local status=0
  without_service_starts \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
    status=$?
  # Also after a failed install: a package with a service may have been
  # set up (and its unit enabled) before another one failed.
  disable_services "${missing[@]}"
  if [ "$status" -ne 0 ]; then
    echo "error: apt-get could not install ${missing[*]} (status $status)" >&2
    exit "$status"
  fi
}

# without_service_starts COMMAND...: runs COMMAND with a policy-rc.d in
# place that refuses every service start (status 101), so that no
# package's maintainer script starts a server; a policy the machine had is
# put back afterwards (also when COMMAND fails or the script is stopped),
# and none is left where there was none. Returns COMMAND's status.
without_service_starts() {
  local status=0
  _saved_policy=
  if [ -e "$POLICY_RC_D" ]; then
    _saved_policy=$(mktemp)
    cp -p "$POLICY_RC_D" "$_saved_policy"
  fi
  trap _restore_policy EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  printf '#!/bin/sh\n# The test set-up starts no service.\nexit 101\n' \
    >"$POLICY_RC_D"
  chmod 755 "$POLICY_RC_D"
  "$@" || status=$?
  _restore_policy
  trap - EXIT INT TERM HUP
  return "$status"
}

_restore_policy() {
  if [ -n "${_saved_policy:-}" ]; then
    mv -f "$_saved_policy" "$POLICY_RC_D"
  else
    rm -f "$POLICY_RC_D"
  fi
  _saved_policy=
}

# disable_services PACKAGE...: for each of the packages that is one of
# SERVICE_PACKAGES, disables every systemd unit it ships that is enabled
# (and stops it, should it run), or with no systemctl, every init script
# it ships that has start links.
disable_services() {
  local package service unit name
  for package in "$@"; do
    for service in "${SERVICE_PACKAGES[@]}"; do
      [ "$package" = "$service" ] || continue
      while read -r unit; do
        [ -n "$unit" ] || continue
        unit=${unit##*/}
        if command -v systemctl >/dev/null 2>&1; then
          if systemctl is-enabled --quiet "$unit" 2>/dev/null; then
            echo "Disabling $unit, which $package enabled ..." >&2
            systemctl disable --quiet "$unit" >&2
          fi
          if systemctl is-active --quiet "$unit" 2>/dev/null; then
            systemctl stop "$unit" >&2
          fi
        fi
      done < <(dpkg-query -L "$package" 2>/dev/null |
        grep -E '/systemd/system/[^/]+\.(service|socket|timer)$')
      command -v systemctl >/dev/null 2>&1 && continue
      while read -r name; do
        [ -n "$name" ] || continue
        name=${name##*/}
        if compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$name" >/dev/null; then
          echo "Disabling the init script $name, which $package enabled ..." >&2
          update-rc.d "$name" disable >&2
        fi
      done < <(dpkg-query -L "$package" 2>/dev/null | grep '^/etc/init\.d/')
    done
  done
}

# version_at_least HAVE WANT: whether the dotted version HAVE is WANT or
# later (missing parts count as 0).
version_at_least() {
  local have=$1 want=$2 i h w
  local -a have_parts want_parts
  [[ $have =~ ^[0-9]+(\.[0-9]+)*$ ]] || return 1
  IFS=. read -r -a have_parts <<<"$have"
  IFS=. read -r -a want_parts <<<"$want"
  for ((i = 0; i < ${#want_parts[@]}; i++)); do
    h=$((10#${have_parts[i]:-0}))
    w=$((10#${want_parts[i]}))
    ((h > w)) && return 0
    ((h < w)) && return 1
  done
  return 0
}

# check_versions: stops with a message unless cmake and g++ are new enough.
check_versions() {
  local cmake_version gxx_version
  cmake_version=$(cmake --version 2>/dev/null)
  cmake_version=${cmake_version%%$'\n'*}
  cmake_version=${cmake_version##* }
  if ! version_at_least "$cmake_version" "$MIN_CMAKE_VERSION"; then
    echo "error: the build needs CMake $MIN_CMAKE_VERSION or newer;" \
      "$(command -v cmake) is version ${cmake_version:-unknown}" >&2
    exit 1
  fi
  gxx_version=$(g++ -dumpfullversion 2>/dev/null || g++ -dumpversion 2>/dev/null)
  if ! version_at_least "$gxx_version" "$MIN_GXX_VERSION"; then
    echo "error: the build needs a C++23 compiler, g++ $MIN_GXX_VERSION or newer;" \
      "$(command -v g++) is version ${gxx_version:-unknown}" >&2
    exit 1
  fi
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

# build_preset PRESET [BUILD_ARGS...]: checks the tools' versions,
# configures PRESET (the first time, again when the presets or the
# warnings setting changed or FORCE_CONFIGURE is set; the build itself
# configures again when a CMakeLists.txt changed) and builds it
# (BUILD_ARGS go to cmake --build, e.g. --target NAME). When everything is
# up to date it prints nothing.
build_preset() {
  local preset=$1
  shift
  local werror=OFF
  [ "${WARNINGS_AS_ERRORS:-}" = ON ] && werror=ON
  local cache=$ROOT/build/$preset/CMakeCache.txt
  check_versions
  cd "$ROOT"
  if [ -n "${FORCE_CONFIGURE:-}" ] || [ ! -f "$cache" ] ||
    [ CMakePresets.json -nt "$cache" ] ||
    ! grep -qx "WARNINGS_AS_ERRORS:BOOL=$werror" "$cache"; then
    cmake --preset "$preset" -DWARNINGS_AS_ERRORS="$werror" >&2
  fi
  # A dry run of ninja says whether anything is to be done.
  if [ "$(cmake --build --preset "$preset" "$@" -- -n 2>&1)" = \
    "ninja: no work to do." ]; then
    return 0
  fi
  cmake --build --preset "$preset" "$@" >&2
}

# report_skipped BUILD_DIR: after a ctest run, the tests that were skipped,
# each with the reason it gave ("Skipped" and the line after it in the
# test's output), so that a test that lacks data or a tool says so.
report_skipped() {
  local log=$1/Testing/Temporary/LastTest.log skipped
  [ -f "$log" ] || return 0
  skipped=$(awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
    /: Skipped$/ { if ((getline reason) > 0) print "  " name ": " reason }
    ' "$log" | sort -u)
  [ -n "$skipped" ] || return 0
  printf 'Skipped tests and why:\n%s\n' "$skipped" >&2
}
