#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/backtrace.h"

namespace platform {
namespace {

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; shows the
// demangled name in place of the mangled one.
std::string describe(const char* symbol) {
  std::string line(symbol);
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos ||
      plus == open + 1) {
    return line;
  }
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
      &std::free);
  if (status != 0 || !demangled) return line;
  return std::string(demangled.get()) + " at " + line.substr(0, open) +
         line.substr(plus);
}

}  // namespace

std::string capture_backtrace(int skip) {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames, count), &std::free);
  std::string out;
  int shown = 0;
  for (int k = skip + 1; k < count; ++k) {  // +1: this function itself
    out += "  ";
    out += std::to_string(shown++);
    out += ": ";
    out += symbols ? describe(symbols.get()[k]) : std::string("?");
    out += '\n';
  }
  return out;
}

}  // namespace platform
