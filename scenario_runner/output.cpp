/*
 * Sends each piece of text to a standard stream through the platform layer or to a C stream, and
 * remembers the first failure so that later calls return false without writing.
 */
#include "scenario_runner/output.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace scenario_runner {

bool Output::write(std::string_view s) {
  if (failed_) return false;
  if (standard_) {
    if (auto written = platform::write_standard(*standard_, s); !written) {
      error_ = std::move(written.error());
      failed_ = true;
    }
    return !failed_;
  }
  // Cleared so that a failure is not reported with a stale code.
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
