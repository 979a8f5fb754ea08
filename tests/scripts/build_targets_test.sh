#!/usr/bin/env bash
# Usage: tests/scripts/build_targets_test.sh NINJA BUILD_DIR SOURCE_DIR
# What a build of BUILD_DIR (a Ninja build of the tests) makes, read from
# the commands ninja would run, without building anything:
#   - the default target ("all", which scripts/test builds) makes the
#     program and the tests, and no benchmark program;
#   - the target "benchmarks" (scripts/bench, and CI with --build-only)
#     makes one program per bench/*_bench.cpp; where Google Benchmark was
#     not found there is no such target, and that half is not checked.
# Exits 0 when every check passes, 1 on a failure.
set -uo pipefail
ninja=$1
build_dir=$2
source_dir=$3
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# outputs TARGET: the files that building TARGET writes with -o, one a line.
outputs() {
  "$ninja" -C "$build_dir" -t commands "$1" |
    grep -o ' -o [^ ]*' | sed 's/^ -o //' | sort -u
}

if ! all=$(outputs all) || [ -z "$all" ]; then
  fail "ninja lists no commands for the default target in $build_dir"
fi
for wanted in scenario/sync_pull_push/sync_pull_push \
  tests/scenario_runner/scenario_runner_test; do
  grep -qx "$wanted" <<<"$all" ||
    fail "the default target does not build $wanted"
done
benchmark_files=$(grep '^bench/' <<<"$all")
[ -z "$benchmark_files" ] ||
  fail "the default target builds benchmark files:" $benchmark_files

if "$ninja" -C "$build_dir" -t query benchmarks >/dev/null 2>&1; then
  benchmarks=$(outputs benchmarks)
  found=0
  for source in "$source_dir"/bench/*_bench.cpp; do
    name=$(basename "$source" .cpp)
    found=$((found + 1))
    grep -qx "bench/$name" <<<"$benchmarks" ||
      fail "the target benchmarks does not build bench/$name"
  done
  [ "$found" -gt 0 ] || fail "no bench/*_bench.cpp in $source_dir"
else
  echo "no target benchmarks (Google Benchmark not found): the default" \
    "target alone is checked"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "build targets: all checks passed"
