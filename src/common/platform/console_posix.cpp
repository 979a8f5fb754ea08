#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/console.h"
#include "platform/environment.h"

namespace platform {

ColourSupport colour_support(StandardStream stream) {
  const auto term = get_env_native("TERM");
  ColourSupport support;
  support.allowed = term && *term != "dumb";
  support.shown = ::isatty(stream == StandardStream::kOutput ? 1 : 2) == 1;
  return support;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void prepare_standard_streams() {}

std::expected<void, SystemError> write_standard(StandardStream stream,
                                                std::string_view text) {
  std::FILE* file = stream == StandardStream::kOutput ? stdout : stderr;
  errno = 0;
  const std::size_t n = std::fwrite(text.data(), 1, text.size(), file);
  if (n != text.size() || std::fflush(file) != 0) {
    return std::unexpected(
        from_error_code("", std::error_code(errno, std::generic_category())));
  }
  return {};
}

}  // namespace platform
