#include "scenario_runner/output.h"

#include <cerrno>
#include <system_error>

namespace scenario_runner {

bool Output::write(std::string_view s) {
  if (failed_) return false;
  errno = 0;
  const std::size_t n = std::fwrite(s.data(), 1, s.size(), stream_);
  if (n != s.size() || std::fflush(stream_) != 0) {
    const int code = errno;
    error_ = platform::from_error_code(
        "", std::error_code(code, std::generic_category()));
    failed_ = true;
  }
  return !failed_;
}

}  // namespace scenario_runner
