#!/usr/bin/env bash
# Wall time of the round-trip scenario against its floor: the same 22 git
# commands run back to back by this script, with the same files written.
# Runs both side by side in alternating order, several pairs, and reports
# the medians and the median of the per-pair ratios (scenario / git only).
#
# usage: bench/scenario_bench.sh [BUILD_DIR] [PAIRS]
#   BUILD_DIR  the build with sync_pull_push (default: build/default)
#   PAIRS      how many pairs to run (default: 15)
set -eu

build_dir=${1:-build/default}
pairs=${2:-15}
program="$build_dir/scenario/sync_pull_push/sync_pull_push"
if [ ! -x "$program" ]; then
  echo "no $program: build the sync_pull_push target first" >&2
  exit 1
fi
command -v git >/dev/null || { echo "git is not on PATH" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/scenario_bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
email=zun-test@example.invalid

# The scenario's git commands, in its order, in a fresh directory.
git_only() {
  local t b
  t=$(mktemp -d "$work/floor-XXXXXX")
  git --version >/dev/null 2>&1
  git init --bare --initial-branch=main "$t/fake-remote.git" >/dev/null 2>&1
  git clone "$t/fake-remote.git" "$t/clone-a" >/dev/null 2>&1
  git -C "$t/clone-a" config user.email "$email"
  git -C "$t/clone-a" config user.name zun-test
  b=$(git -C "$t/clone-a" symbolic-ref --short HEAD)
  printf 'from A\n' >"$t/clone-a/alpha.txt"
  git -C "$t/clone-a" add alpha.txt
  git -C "$t/clone-a" -c user.email="$email" -c user.name=zun-test \
    commit -m "add alpha" >/dev/null
  git -C "$t/clone-a" rev-parse --short HEAD >/dev/null
  git -C "$t/clone-a" push origin "$b" >/dev/null 2>&1
  git -C "$t/fake-remote.git" log "$b" --oneline >/dev/null
  git clone "$t/fake-remote.git" "$t/clone-b" >/dev/null 2>&1
  git -C "$t/clone-b" config user.email "$email"
  git -C "$t/clone-b" config user.name zun-test
  printf 'from B\n' >"$t/clone-b/beta.txt"
  git -C "$t/clone-b" add beta.txt
  git -C "$t/clone-b" -c user.email="$email" -c user.name=zun-test \
    commit -m "add beta" >/dev/null
  git -C "$t/clone-b" rev-parse --short HEAD >/dev/null
  git -C "$t/clone-b" push origin "$b" >/dev/null 2>&1
  git -C "$t/clone-a" rev-parse --absolute-git-dir >/dev/null
  git -C "$t/clone-a" stash --include-untracked >/dev/null 2>&1
  git -C "$t/clone-a" fetch origin "$b" >/dev/null 2>&1
  git -C "$t/clone-a" rebase -X theirs "origin/$b" >/dev/null 2>&1
  [ "$(cat "$t/clone-a/beta.txt")" = "from B" ]
  rm -rf "$t"
}

scenario() {
  TMPDIR="$work" "$program" -q >/dev/null
}

now() { date +%s%N; }

# Nanoseconds one run of "$@" takes.
timed() {
  local start end
  start=$(now)
  "$@"
  end=$(now)
  echo $((end - start))
}

median() { sort -n | awk '{v[NR] = $1} END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One warm-up of each, so both start with warm caches.
scenario
git_only

printf '%4s %12s %12s %7s\n' pair scenario_ms git_only_ms ratio
: >"$work/s" && : >"$work/g" && : >"$work/r"
for i in $(seq 1 "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    s=$(timed scenario); g=$(timed git_only)
  else
    g=$(timed git_only); s=$(timed scenario)
  fi
  r=$(awk -v s="$s" -v g="$g" 'BEGIN { printf "%.3f", s / g }')
  echo "$s" >>"$work/s"; echo "$g" >>"$work/g"; echo "$r" >>"$work/r"
  printf '%4d %12.1f %12.1f %7s\n' "$i" "$(awk -v n="$s" 'BEGIN{print n/1e6}')" \
    "$(awk -v n="$g" 'BEGIN{print n/1e6}')" "$r"
done
ms=$(median <"$work/s"); mg=$(median <"$work/g"); mr=$(median <"$work/r")
printf 'median %10.1f %12.1f %7.3f  (median of per-pair ratios; goal <= 1.10)\n' \
  "$(awk -v n="$ms" 'BEGIN{print n/1e6}')" "$(awk -v n="$mg" 'BEGIN{print n/1e6}')" "$mr"
