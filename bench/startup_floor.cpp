// The floor of the start-up benchmark: a C++ program that prints one line,
// linked statically.
#include <iostream>

int main() {
  std::cout << "sync_pull_push_round_trip: test\n";
  return 0;
}
