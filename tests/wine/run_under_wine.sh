#!/usr/bin/env bash
# Usage: tests/wine/run_under_wine.sh PROGRAM.exe [ARGS...]
# How ctest (and the test discovery) starts a Windows test program under
# Wine: through WINE_REAL_LOADER (default /usr/lib/wine/wine64), with its
# exit status, its standard output and standard error copied to this
# script's own as they come, but through pipes of this script's that it
# closes itself once the program has ended and its output has stopped
# coming for a moment.
#
# A console program that starts another console program makes it a console
# of its own, and Wine starts a console host (conhost.exe) for it that gets
# the starting program's output streams. When the program on that console
# is ended while a busy machine is still setting the console up, that host
# stays until the wineserver ends, holding those streams open; had they been
# ctest's pipes, ctest would wait for the end of the test's output until its
# time limit, long after the test itself had passed.
set -u
loader=${WINE_REAL_LOADER:-/usr/lib/wine/wine64}
dir=$(mktemp -d "${TMPDIR:-/tmp}/run_under_wine.XXXXXX") || exit 125
mkfifo "$dir/out" "$dir/err" || exit 125
cat "$dir/out" &
out_copy=$!
cat "$dir/err" >&2 &
err_copy=$!
"$loader" "$@" >"$dir/out" 2>"$dir/err"
status=$?
# The copies end at the end of the program's output, at once unless a
# process left behind holds it; then after two seconds at most.
for _ in $(seq 20); do
  kill -0 "$out_copy" 2>/dev/null || kill -0 "$err_copy" 2>/dev/null || break
  sleep 0.1
done
kill "$out_copy" "$err_copy" 2>/dev/null
wait "$out_copy" "$err_copy" 2>/dev/null
rm -rf "$dir"
exit "$status"
