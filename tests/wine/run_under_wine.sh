#!/usr/bin/env bash
# Usage: tests/wine/run_under_wine.sh PROGRAM.exe [ARGS...]
# How ctest (and the test discovery) starts a Windows test program under
# Wine: through WINE_REAL_LOADER (default /usr/lib/wine/wine64), with its
# standard output and standard error written to files of their own, which
# are then copied to this script's own, and with its exit status.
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
"$loader" "$@" >"$dir/out" 2>"$dir/err"
status=$?
cat "$dir/out"
cat "$dir/err" >&2
rm -rf "$dir"
exit "$status"
