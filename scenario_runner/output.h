#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/console.h"
#include "platform/error.h"

// Where the runner's report and its log file go.
namespace scenario_runner {

// Writes to a C stream or a standard stream, each piece flushed at once.
// After the first failed write it writes nothing more and keeps the error.
class Output {
 public:
  // A file's stream: the bytes as they are.
  explicit Output(std::FILE* stream) : stream_(stream) {}
  // Standard output or standard error, written as platform::write_standard
  // writes (a Windows console gets the text as text).
  explicit Output(platform::StandardStream stream) : standard_(stream) {}
  // Writes `s` whole. Returns false when this or an earlier write failed.
  bool write(std::string_view s);
  bool failed() const { return failed_; }
  const platform::SystemError& error() const { return error_; }

 private:
  std::FILE* stream_ = nullptr;
  std::optional<platform::StandardStream> standard_;
  bool failed_ = false;
  platform::SystemError error_;
};

}  // namespace scenario_runner
