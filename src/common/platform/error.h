#pragma once

#include <string>
#include <system_error>

namespace platform {

// An error reported by the operating system: what was being done, the
// system's own error number and its description.
struct SystemError {
  std::string context;      // e.g. "open /tmp/x"; may be empty
  int code = 0;             // errno on POSIX, GetLastError() on Windows
  std::string description;  // the system's text for `code`

  // "{context}: {description} (os error {code})", or without the context
  // part when there is none.
  std::string message() const;
  // "Os { code: {code}, message: \"{description}\" }"; the context is left
  // out, as it is in the display form's prefix only.
  std::string debug() const;
};

// True when `error` says that the path names nothing: the file, or a
// directory on the way to it, does not exist.
bool is_not_found(const SystemError& error);

// Converts a standard-library error code (from <filesystem> and friends).
SystemError from_error_code(std::string context, std::error_code ec);

}  // namespace platform
