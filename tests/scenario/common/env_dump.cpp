// Writes the environment it was started with to standard output: every
// entry ("NAME=value", as the system holds it), sorted, each followed by a
// NUL byte. Tests compare two dumps to see that a run left the environment
// that children inherit exactly as it found it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
// The wide environment block of the C runtime (declared by <stdlib.h>).
#define DUMP_ENVIRON _wenviron
using Unit = wchar_t;
#else
extern "C" char** environ;
#define DUMP_ENVIRON environ
using Unit = char;
#endif

int main() {
  std::vector<std::basic_string<Unit>> entries;
  for (Unit** entry = DUMP_ENVIRON; entry != nullptr && *entry != nullptr;
       ++entry) {
    entries.emplace_back(*entry);
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::fwrite(entry.data(), sizeof(Unit), entry.size(), stdout);
    std::fputc('\0', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
