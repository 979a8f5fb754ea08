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
cp "$source_dir/scripts/run" "$source_dir/scripts/test" "$root/scripts/"
cp "$source_dir/scripts/lib/setup.sh" "$root/scripts/lib/"

bin=$scratch/bin
mkdir -p "$bin"
for tool in bash dirname cat mkdir chmod nproc; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
calls=$scratch/cmake-calls
cat >"$bin/cmake" <<EOF
#!$(command -v bash)
echo "\$*" >>'$calls'
if [ "\$1" = --build ]; then
  program='$root/build/'"\$3"'/scenario/sync_pull_push/sync_pull_push'
  mkdir -p "\${program%/*}"
  printf '#!%s\necho "cwd=\$PWD args=\$*"\nexit 7\n' '$(command -v bash)' >"\$program"
  chmod +x "\$program"
fi
EOF
printf '#!%s\necho 1000\n' "$(command -v bash)" >"$bin/id"
apt_calls=$scratch/apt-get-calls
printf '#!%s\necho "$*" >>%q\nexit 1\n' "$(command -v bash)" "$apt_calls" >"$bin/apt-get"
for tool in ninja g++ git; do
  printf '#!%s\nexit 0\n' "$(command -v bash)" >"$bin/$tool"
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
--build --preset run"
if grep -q -e missing -e Installing "$scratch/err"; then
  fail "scripts/run asked for packages: $(cat "$scratch/err")"
fi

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
[ -e "$calls" ] && fail "scripts/test ran cmake without its packages"

# A package the program needs, missing: scripts/run names it alone and
# stops before building.
rm "$bin/git"
(cd "$work" && PATH=$bin bash "$root/scripts/run" >/dev/null 2>"$scratch/err")
expect_eq "scripts/run exit status without git" "$?" 1
expect_eq "scripts/run without git" "$(grep 'apt-get install' "$scratch/err")" \
  "  sudo apt-get update && sudo apt-get install -y git"
[ -e "$calls" ] && fail "scripts/run ran cmake without git"

[ -e "$apt_calls" ] && fail "apt-get was run: $(cat "$apt_calls")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "scripts: all checks passed"
