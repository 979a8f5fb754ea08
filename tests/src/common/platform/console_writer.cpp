// A child for the console tests. Without arguments it writes a text with
// characters beyond ASCII to both standard streams in each way this
// system's programs write: platform::write_standard one byte at a time (so
// every multi-byte character arrives split), std::cout one character at a
// time, std::cerr whole, and bytes that are not UTF-8 through
// write_standard:
//   stdout: "bytes: {T}\ncout: {T}\n"
//   stderr: "cerr: {T}\nbad: \xFF end\n"
// where {T} is console_text::kText. With the argument "support" it writes
// "allowed=A shown=S\n" instead, what platform::colour_support says of
// standard output (1 or 0 each).
#include <iostream>
#include <string>
#include <string_view>

#include "console_text.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  using platform::StandardStream;
  platform::prepare_standard_streams();
  if (argc > 1 && std::string_view(argv[1]) == "support") {
    const auto support = platform::colour_support(StandardStream::kOutput);
    const std::string line = "allowed=" + std::to_string(support.allowed) +
                             " shown=" + std::to_string(support.shown) + "\n";
    return platform::write_standard(StandardStream::kOutput, line) ? 0 : 1;
  }
  const std::string bytes = "bytes: " + std::string(console_text::kText) + "\n";
  for (char c : bytes) {
    if (!platform::write_standard(StandardStream::kOutput,
                                  std::string_view(&c, 1))) {
      return 1;
    }
  }
  const std::string cout = "cout: " + std::string(console_text::kText) + "\n";
  for (char c : cout) std::cout.put(c);
  std::cout.flush();
  std::cerr << "cerr: " << console_text::kText << "\n";
  std::cerr.flush();
  return platform::write_standard(StandardStream::kError, "bad: \xFF end\n")
             ? 0
             : 1;
}
