/*
 * Walks the calling thread's stack and renders each frame as numbered text. Where libbacktrace is
 * built in it goes first, handing frames one by one to a callback that gathers them. If it has no
 * state or yields no frame, the C library's own walk takes over, and its symbol text is taken
 * apart to demangle the names.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/backtrace.h"
#include "platform/shared.h"

#if PLATFORM_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace platform {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The demangler returns memory from malloc, hence free; a name it refuses is given back
  // unchanged.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get())
                                  : std::string(name);
}

// backtrace_symbols gives "module(mangled+0xoff) [0xaddr]"; shows the
// demangled name first, then the module and address.
std::string describe_symbol(const char* symbol) {
  const std::string line(symbol);
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  const auto close = line.find(')', plus == std::string::npos ? 0 : plus);
  // In "app(+0x1f) [0x40]" the plus follows the parenthesis directly: there is no name to
  // demangle, so the line is kept whole.
  if (open == std::string::npos || plus == std::string::npos ||
      close == std::string::npos || plus == open + 1) {
    return line;
  }
  // For "app(_Z1fv+0x5) [0x10]" this is "_Z1fv", shown as "f()" with "app [0x10]" on the line
  // below.
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  return demangle(mangled.c_str()) + "\n             at " +
         line.substr(0, open) + line.substr(close + 1);
}

std::string symbols_backtrace(int skip) {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // One block holds the array and its texts, so a single free releases both. It is null on
  // failure, and the frames then show as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames, count), &std::free);
  std::string out;
  int shown = 0;
  for (int k = skip + 1; k < count; ++k) {
    shared::append_frame_line(
        out, shown++, symbols ? describe_symbol(symbols.get()[k]) : "?");
  }
  return out;
}

#if PLATFORM_HAVE_LIBBACKTRACE
struct Collected {
  std::string out;
  int shown = 0;
};

void ignore_error(void*, const char*, int) {}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line,
             const char* function) {
  auto* collected = static_cast<Collected*>(data);
  std::string where;
  if (function != nullptr) {
    where = demangle(function);
  } else {
    char address[32];
    std::snprintf(address, sizeof address, "0x%jx",
                  static_cast<std::uintmax_t>(pc));
    where = address;
  }
  if (file != nullptr) {
    where += "\n             at ";
    where += file;
    where += ':';
    where += std::to_string(line);
  }
  shared::append_frame_line(collected->out, collected->shown++, where);
  // Zero tells libbacktrace to go on to the next frame.
  return 0;
}

backtrace_state* shared_state() {
  // libbacktrace keeps its state for the life of the process.
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
  return state;
}
#endif

}  // namespace

std::string capture_backtrace(int skip) {
#if PLATFORM_HAVE_LIBBACKTRACE
  if (backtrace_state* state = shared_state()) {
    Collected collected;
    backtrace_full(state, skip + 1, on_frame, ignore_error, &collected);
    if (collected.shown > 0) return collected.out;
  }
#endif
  return symbols_backtrace(skip);
}

}  // namespace platform
