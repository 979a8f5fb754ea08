#include "platform/error_posix.h"

#include <cerrno>
#include <cstring>

namespace platform {

SystemError posix_error(std::string context, int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return SystemError{std::move(context), error_number, text};
}

bool is_not_found(const SystemError& error) { return error.code == ENOENT; }

}  // namespace platform
