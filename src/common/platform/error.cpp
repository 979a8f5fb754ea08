/*
 * Renders a SystemError as text for display or debugging, and builds one from a standard error
 * code.
 */
#include "platform/error.h"

namespace platform {

std::string SystemError::message() const {
  std::string out;
  if (!context.empty()) {
    out += context;
    out += ": ";
  }
  out += description;
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

std::string SystemError::debug() const {
  std::string out = "Os { code: ";
  out += std::to_string(code);
  out += ", message: \"";
  for (char c : description) {
    // Escapes only quotes and backslashes, so a"b becomes a\"b; line breaks pass through
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" }";
  return out;
}

SystemError from_error_code(std::string context, std::error_code ec) {
  return SystemError{std::move(context), ec.value(), ec.message()};
}

}  // namespace platform
