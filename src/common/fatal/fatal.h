#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

// The fatal error: an unrecoverable failure that ends the current operation
// at once and unwinds the calling thread. It carries its message and the
// source position where it was raised; the scenario runner catches it per
// scenario and reports both.
namespace fatal {

class Error : public std::runtime_error {
 public:
  // While set_capture_backtrace(true) is in force, the error also records a
  // stack trace of the thread that makes it.
  Error(std::string message, std::source_location where);

  // The whole message; what() gives the same text up to a first NUL.
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }
  // The stack trace taken when the error was made, one frame a line, or
  // empty when capturing was off.
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string message_;
  std::source_location where_;
  std::string backtrace_;
};

// Turns on or off, for the whole process, the capture of a stack trace in
// each fatal error made from now on. Off at start.
void set_capture_backtrace(bool on);

// Throws fatal::Error with `message` and the caller's source position.
[[noreturn]] void raise(
    std::string message,
    std::source_location where = std::source_location::current());

}  // namespace fatal
