/*
 * Answers colour queries from TERM and the descriptor, and passes report text to the C streams.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/shared.h"

namespace platform {

ColourSupport colour_support(StandardStream stream) {
  const auto term = get_env_native("TERM");
  ColourSupport support;
  support.allowed = term && !term->empty() && *term != "dumb";
  // Independent of `allowed`: with TERM=xterm and output piped, `allowed` is true but this is
  // false.
  support.shown = ::isatty(stream == StandardStream::kOutput ? 1 : 2) == 1;
  return support;
}

// Process-wide; an ignored signal stays ignored across exec, so children need it reset.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void prepare_standard_streams() {}

std::expected<void, SystemError> write_standard(StandardStream stream,
                                                std::string_view text) {
  return shared::write_c_stream(
      stream == StandardStream::kOutput ? stdout : stderr, text);
}

}  // namespace platform
