#!/usr/bin/env bash
# Usage: tests/scripts/run_test.sh SOURCE_DIR
# What scripts/run and scripts/test ask of the machine, run against
# stand-ins: a copy of the scripts in a scratch tree, a cmake that records
# its calls and "builds" a program that prints its working directory and
# arguments, and a PATH that holds only the stand-ins and the few tools the
# scripts use, so that every command the tests need (xmllint, script, node,
# npm, ...) is missing. `id` says the user is not the superuser, so a
# missing package is named and nothing is installed.
set -uo pipefail
unset WARNINGS_AS_ERRORS  # CI's; the calls below are the scripts' own
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expect_eq() {  # LABEL GOT WANT
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  got:  %q\n  want: %q\n' "$2" "$3" >&2
  fi
}

root=$scratch/clone
mkdir -p "$root/scripts/lib"
for script in run test bench test-windows fuzz; do
  cp "$source_dir/scripts/$script" "$root/scripts/"
done
cp "$source_dir/scripts/lib/setup.sh" "$root/scripts/lib/"

bash_path=$(command -v bash)
bin=$scratch/bin
mkdir -p "$bin"
for tool in bash dirname cat mkdir chmod nproc grep awk sort; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
# The stand-in cmake records every call but --version (which answers
# FAKE_CMAKE_VERSION, default 3.25.1). A configure writes the cache's
# warnings setting; a dry run (-n) finds nothing to do once the program
# exists; a build writes a program that prints its working directory and
# arguments and exits with 7.
calls=$scratch/cmake-calls
cat >"$bin/cmake" <<STANDIN
#!$bash_path
if [ "\$1" = --version ]; then
  echo "cmake version \${FAKE_CMAKE_VERSION:-3.25.1}"
  exit 0
fi
echo "\$*" >>'$calls'
if [ "\$1" = --preset ]; then
  mkdir -p '$root/build/'"\$2"
  echo "WARNINGS_AS_ERRORS:BOOL=\${3#-DWARNINGS_AS_ERRORS=}" \
    >'$root/build/'"\$2"/CMakeCache.txt
fi
if [ "\$1" = --build ]; then
  program='$root/build/'"\$3"'/scenario/sync_pull_push/sync_pull_push'
  if [ "\${*: -1}" = -n ]; then
    if [ -x "\$program" ]; then echo "ninja: no work to do."; else echo "[1/1] Linking"; fi
    exit 0
  fi
  echo "[1/1] Linking CXX executable sync_pull_push"
  mkdir -p "\${program%/*}"
  printf '#!%s\necho "cwd=\$PWD args=\$*"\nexit 7\n' '$bash_path' >"\$program"
  chmod +x "\$program"
fi
STANDIN
printf '#!%s\necho 1000\n' "$bash_path" >"$bin/id"
apt_calls=$scratch/apt-get-calls
printf '#!%s\necho "$*" >>%q\nexit 1\n' "$bash_path" "$apt_calls" >"$bin/apt-get"
# g++ answers FAKE_GXX_VERSION (default 12.2.0) to -dumpfullversion.
printf '#!%s\n[ "$1" = -dumpfullversion ] && echo "${FAKE_GXX_VERSION:-12.2.0}"\nexit 0\n' \
  "$bash_path" >"$bin/g++"
for tool in ninja git; do
  printf '#!%s\nexit 0\n' "$bash_path" >"$bin/$tool"
done
chmod +x "$bin"/*

work=$scratch/where-the-user-stands
mkdir -p "$work"

# scripts/run: only the program's packages are asked for (all present), the
# "run" preset is configured and built, and the program runs where the user
# stands, with the arguments and its own exit status.
out=$(cd "$work" && PATH=$bin bash "$root/scripts/run" --logfile results.log 'two words' 2>"$scratch/err")
status=$?
expect_eq "scripts/run exit status" "$status" 7
expect_eq "scripts/run program output" "$out" "cwd=$work args=--logfile results.log two words"
expect_eq "scripts/run cmake calls" "$(cat "$calls")" \
  "--preset run -DWARNINGS_AS_ERRORS=OFF
--build --preset run -- -n
--build --preset run"
if grep -q -e missing -e Installing "$scratch/err"; then
  fail "scripts/run asked for packages: $(cat "$scratch/err")"
fi
grep -q 'Linking' "$scratch/err" ||
  fail "scripts/run hid the output of its build: $(cat "$scratch/err")"

# Run again with nothing to build: no configure, no build, not a word
# besides the program's own.
rm -f "$calls"
out=$(cd "$work" && PATH=$bin bash "$root/scripts/run" again 2>"$scratch/err")
expect_eq "scripts/run again: exit status" "$?" 7
expect_eq "scripts/run again: output" "$out" "cwd=$work args=again"
expect_eq "scripts/run again: standard error" "$(cat "$scratch/err")" ""
expect_eq "scripts/run again: cmake calls" "$(cat "$calls")" \
  "--build --preset run -- -n"

# Another warnings setting configures again.
rm -f "$calls"
(cd "$work" && WARNINGS_AS_ERRORS=ON PATH=$bin bash "$root/scripts/run" >/dev/null 2>&1)
first_call=$(cat "$calls")
expect_eq "scripts/run with warnings as errors: first cmake call" \
  "${first_call%%$'\n'*}" "--preset run -DWARNINGS_AS_ERRORS=ON"

# Tools too old for the build: a message that says what is needed and what
# was found, and nothing configured or built.
rm -f "$calls"
for old in "FAKE_CMAKE_VERSION=3.24.2:the build needs CMake 3.25 or newer" \
  "FAKE_GXX_VERSION=11.4.0:the build needs a C++23 compiler, g++ 12 or newer"; do
  setting=${old%%:*}
  (cd "$work" && export "$setting" && PATH=$bin bash "$root/scripts/run" \
    >/dev/null 2>"$scratch/err")
  expect_eq "scripts/run with $setting: exit status" "$?" 1
  grep -q "error: ${old#*:};.*version ${setting#*=}" "$scratch/err" ||
    fail "scripts/run with $setting: $(cat "$scratch/err")"
  [ -e "$calls" ] && fail "scripts/run with $setting ran cmake: $(cat "$calls")"
done

# Every script answers --help on standard output with status 0 and does
# nothing else: no package, no build. scripts/run says where the program is
# and, once it is built, adds the program's own usage.
for script in run test bench test-windows fuzz; do
  for flag in --help -h; do
    out=$(cd "$work" && PATH=$bin bash "$root/scripts/$script" "$flag" 2>"$scratch/err")
    expect_eq "scripts/$script $flag: exit status" "$?" 0
    [[ $out == "Usage: scripts/$script"* ]] || fail "scripts/$script $flag: $out"
    expect_eq "scripts/$script $flag: standard error" "$(cat "$scratch/err")" ""
  done
done
[ -e "$calls" ] && fail "a script's --help ran cmake: $(cat "$calls")"

# A wrong argument is refused with status 2 and a message that names it,
# before anything is installed, configured or built.
while IFS='|' read -r script args message; do
  # shellcheck disable=SC2086
  (cd "$work" && PATH=$bin bash "$root/scripts/$script" $args >/dev/null 2>"$scratch/err")
  expect_eq "scripts/$script $args: exit status" "$?" 2
  expect_eq "scripts/$script $args: message" "$(cat "$scratch/err")" "$message"
done <<'CASES'
test|bogus|error: unknown preset 'bogus' (default, asan or tsan); see scripts/test --help
test|default asan|error: one PRESET at most; see scripts/test --help
bench|--bogus|error: unknown option '--bogus'; see scripts/bench --help
bench|no_such_bench|error: no benchmark program 'no_such_bench'; scripts/bench lists them
bench|--build-only sync_bench|error: --build-only takes no arguments; see scripts/bench --help
fuzz|ten|error: SECONDS must be a whole number, not 'ten'; usage: scripts/fuzz [SECONDS [RUNS]]
fuzz|10 -5|error: RUNS must be a whole number, not '-5'; usage: scripts/fuzz [SECONDS [RUNS]]
fuzz|10 5 more|error: too many arguments; usage: scripts/fuzz [SECONDS [RUNS]]
CASES
[ -e "$calls" ] && fail "a wrong argument ran cmake: $(cat "$calls")"
out=$(PATH=$bin bash "$root/scripts/run" --help)
[[ $out == *"$root/build/run/scenario/sync_pull_push/sync_pull_push"* ]] ||
  fail "scripts/run --help does not say where the program is: $out"
[[ $out == *"args=--help" ]] ||
  fail "scripts/run --help does not show the program's usage: $out"

# The "run" preset builds the program target alone, without the tests and
# benchmarks.
presets=$source_dir/CMakePresets.json
if ! grep -q '"name": "run", "configurePreset": "run", "targets": \["sync_pull_push"\]' "$presets"; then
  fail "the build preset run does not build sync_pull_push alone"
fi
if ! grep -A6 '"name": "run",' "$presets" | grep -q '"BUILD_TESTING": "OFF"'; then
  fail "the configure preset run builds the tests"
fi

# scripts/test asks for the test suite's packages too, and builds nothing
# without them.
rm -f "$calls"
(cd "$work" && PATH=$bin bash "$root/scripts/test" >/dev/null 2>"$scratch/err")
expect_eq "scripts/test exit status without the test packages" "$?" 1
for package in libxml2-utils bsdutils nodejs npm; do
  grep -q "apt-get install -y .*$package" "$scratch/err" ||
    fail "scripts/test did not ask for $package: $(cat "$scratch/err")"
done
# It builds no benchmarks, so it needs no Google Benchmark.
grep -q "libbenchmark-dev" "$scratch/err" &&
  fail "scripts/test asked for libbenchmark-dev: $(cat "$scratch/err")"
[ -e "$calls" ] && fail "scripts/test ran cmake without its packages"

# A package the program needs, missing: scripts/run names it alone and
# stops before building.
rm "$bin/git"
(cd "$work" && PATH=$bin bash "$root/scripts/run" >/dev/null 2>"$scratch/err")
expect_eq "scripts/run exit status without git" "$?" 1
expect_eq "scripts/run without git" "$(grep 'apt-get install' "$scratch/err")" \
  "  sudo apt-get update && sudo apt-get install -y git"
[ -e "$calls" ] && fail "scripts/run ran cmake without git"

# On a machine with every package (the file probes of the copied
# setup.sh point into a scratch tree that holds those files, and each
# command probed for has a stand-in) and the JUnit reader in build/tools:
# scripts/test builds its preset's default target alone, no benchmarks,
# runs ctest, and names each skipped test with the reason from ctest's log;
# scripts/bench --build-only builds the target benchmarks and runs nothing.
have=$scratch/installed
sed -i "s#:file:/#:file:$have/#" "$root/scripts/lib/setup.sh"
grep -o ":file:$have/[^\"]*" "$root/scripts/lib/setup.sh" | while read -r probe; do
  mkdir -p "$(dirname "${probe#:file:}")" && : >"${probe#:file:}"
done
for tool in git xmllint script node npm; do
  printf '#!%s\nexit 0\n' "$bash_path" >"$bin/$tool"
done
ctest_calls=$scratch/ctest-calls
cat >"$bin/ctest" <<STANDIN
#!$bash_path
echo "\$*" >>'$ctest_calls'
log='$root/build/default/Testing/Temporary/LastTest.log'
mkdir -p "\${log%/*}"
printf '%s\n' '1/2 Testing: Conformance.JsonParsingSuite' \
  'conformance_test.cpp:29: Skipped' 'needs the data folder test_parsing/' \
  '2/2 Testing: Text.Trims' 'ok' >"\$log"
STANDIN
chmod +x "$bin"/*
reader_version=$(sed -n 's/^JUNIT_READER_VERSION=//p' "$root/scripts/lib/setup.sh")
mkdir -p "$root/build/tools/node_modules/junit2json"
printf '{\n  "version": "%s"\n}\n' "$reader_version" \
  >"$root/build/tools/node_modules/junit2json/package.json"
rm -rf "$root/build/default" "$root/build/run"
rm -f "$calls"
(cd "$work" && PATH=$bin bash "$root/scripts/test" >/dev/null 2>"$scratch/err")
expect_eq "scripts/test with everything there: exit status" "$?" 0
expect_eq "scripts/test cmake calls" "$(cat "$calls" 2>/dev/null)" \
  "--preset default -DWARNINGS_AS_ERRORS=OFF
--build --preset default -- -n
--build --preset default"
expect_eq "scripts/test ctest calls" "$(cat "$ctest_calls" 2>/dev/null)" \
  "--preset default -j $(nproc)"
grep -qx 'Skipped tests and why:' "$scratch/err" &&
  grep -qx '  Conformance.JsonParsingSuite: needs the data folder test_parsing/' \
    "$scratch/err" ||
  fail "scripts/test did not name the skipped test with its reason: $(cat "$scratch/err")"
grep -q 'Text.Trims' "$scratch/err" &&
  fail "scripts/test named a test that ran as skipped: $(cat "$scratch/err")"
grep -q -e missing -e Installing "$scratch/err" &&
  fail "scripts/test asked for packages: $(cat "$scratch/err")"

rm -rf "$root/build/default"
rm -f "$calls" "$ctest_calls"
out=$(cd "$work" && PATH=$bin bash "$root/scripts/bench" --build-only 2>"$scratch/err")
expect_eq "scripts/bench --build-only: exit status" "$?" 0
expect_eq "scripts/bench --build-only: output" "$out" ""
expect_eq "scripts/bench --build-only: cmake calls" "$(cat "$calls" 2>/dev/null)" \
  "--preset default -DWARNINGS_AS_ERRORS=OFF
--build --preset default --target benchmarks -- -n
--build --preset default --target benchmarks"
[ -e "$ctest_calls" ] && fail "scripts/bench ran ctest: $(cat "$ctest_calls")"

[ -e "$apt_calls" ] && fail "apt-get was run: $(cat "$apt_calls")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "scripts: all checks passed"
