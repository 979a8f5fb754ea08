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
  Error(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}

  std::string_view message() const noexcept { return what(); }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Throws fatal::Error with `message` and the caller's source position.
[[noreturn]] void raise(
    std::string message,
    std::source_location where = std::source_location::current());

}  // namespace fatal
