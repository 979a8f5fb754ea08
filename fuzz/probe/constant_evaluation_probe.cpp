// Ends with status 0 only when std::is_constant_evaluated() answers false
// at run time, as it must. Some compiler and standard library pairings (clang
// 14 with the C++23 library of GCC 12, whose is_constant_evaluated is an
// `if consteval`) answer true inside constexpr members of class templates,
// which sends every std::string append and replace down the library's
// constant-evaluation path: a fresh copy of the whole string each time. Code
// built that way is not the code that ships.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

namespace {

int allocations = 0;

template <typename T>
struct Holder {
  constexpr bool constant_evaluated(T) const {
    if (std::is_constant_evaluated()) return true;
    return false;
  }
};

}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  int status = 0;
  if (Holder<int>{}.constant_evaluated(argc)) status |= 1;
  // An append that fits the capacity allocates nothing on the run-time path.
  std::string s(static_cast<std::size_t>(argc), 'x');
  s.reserve(64);
  const int before = allocations;
  s.append(argv[0], argv[0] + 1);
  s.replace(0, 0, argv[0], 1);
  if (allocations != before) status |= 2;
  if (status != 0) {
    std::printf("std::is_constant_evaluated() is true at run time (%d)\n",
                status);
  }
  return status;
}
