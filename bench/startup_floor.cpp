// The floor of the start-up benchmark: a C++ program that prints the same
// listing as `sync_pull_push --list`, with the C library's stdio, linked
// statically. It pays what any such program pays to start (the system's
// exec, the C library's start-up) and nothing of C++'s standard streams.
#include <cstdio>

int main() {
  std::fputs("sync_pull_push_round_trip: test\n\n1 test, 0 benchmarks\n",
             stdout);
  return 0;
}
