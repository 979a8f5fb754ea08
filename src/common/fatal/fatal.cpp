/*
 * Builds the fatal error, adding a stack trace when a process-wide flag asks for one, and throws
 * it.
 */
#include "fatal/fatal.h"

#include <atomic>

#include "platform/backtrace.h"

namespace fatal {
namespace {

std::atomic<bool> capture_enabled{false};

}  // namespace

// The base is initialised before the members, so it copies the text before message_ takes it over.
Error::Error(std::string message, std::source_location where)
    : std::runtime_error(message), message_(std::move(message)), where_(where) {
  // Skips this constructor's own frame.
  if (capture_enabled.load(std::memory_order_relaxed)) {
    backtrace_ = platform::capture_backtrace(1);
  }
}

void set_capture_backtrace(bool on) {
  capture_enabled.store(on, std::memory_order_relaxed);
}

void raise(std::string message, std::source_location where) {
  throw Error(std::move(message), where);
}

}  // namespace fatal
