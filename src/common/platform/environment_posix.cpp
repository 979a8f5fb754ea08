/*
 * Reads, sets and removes environment variables through the C library. Each name is checked before
 * that library sees it: a bad one gives EINVAL when setting or removing, and looks like an unset
 * variable when reading. The native functions handle the same bytes as the text ones, but their
 * reader skips the UTF-8 check.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/environment.h"
#include "platform/error_posix.h"
#include "platform/shared.h"
#include "text/text.h"

namespace platform {
std::expected<std::string, EnvLookupError> get_env(std::string_view name) {
  if (!shared::is_valid_env_name(name))
    return std::unexpected(EnvLookupError{});
  // A string_view need not end in NUL, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::unexpected(EnvLookupError{});
  // Copied at once, since a later setenv may invalidate the pointer.
  std::string text(value);
  if (!text::is_valid_utf8(text)) {
    // The raw bytes go along so that the caller can put them back with set_env.
    return std::unexpected(
        EnvLookupError{EnvLookupError::Kind::kNotUnicode, std::move(text)});
  }
  return text;
}

std::expected<void, SystemError> set_env(std::string_view name,
                                         std::string_view value) {
  std::string context = "set environment variable ";
  context += name;
  context += " to ";
  context += value;
  // setenv stops at the first NUL, so without this check a value of `a`, NUL, `b` would be stored
  // as `a`.
  if (!shared::is_valid_env_name(name) ||
      value.find('\0') != std::string_view::npos) {
    return std::unexpected(posix_error(std::move(context), EINVAL));
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return std::unexpected(posix_error(std::move(context), errno));
  }
  return {};
}

std::expected<void, SystemError> unset_env(std::string_view name) {
  std::string context = "remove environment variable ";
  context += name;
  if (!shared::is_valid_env_name(name)) {
    return std::unexpected(posix_error(std::move(context), EINVAL));
  }
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return std::unexpected(posix_error(std::move(context), errno));
  }
  return {};
}

std::optional<NativeEnvValue> get_env_native(std::string_view name) {
  if (!shared::is_valid_env_name(name)) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return NativeEnvValue(value);
}

std::expected<void, SystemError> set_env_native(std::string_view name,
                                                const NativeEnvValue& value) {
  // On POSIX the native value is the bytes set_env takes.
  return set_env(name, value);
}

}  // namespace platform
