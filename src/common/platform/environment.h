#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Why a variable has no text value.
struct EnvLookupError {
  enum class Kind { kNotPresent, kNotUnicode };
  Kind kind = Kind::kNotPresent;
  // For kNotUnicode: the raw value as the system holds it, in a form that
  // set_env takes back unchanged: bytes on POSIX; on Windows the UTF-16
  // units written as UTF-8, an unpaired surrogate in its three-byte form.
  std::string raw;
};

// Reads a variable of the process environment. On success returns its value
// as UTF-8 text (possibly empty). On failure tells whether the variable is
// not set or holds a value that is not valid Unicode text.
std::expected<std::string, EnvLookupError> get_env(std::string_view name);

// Sets a variable for this process and the children it starts later.
// Fails (with the system's error) for a name that is empty or holds '=' or
// NUL, and for a value holding NUL.
std::expected<void, SystemError> set_env(std::string_view name,
                                         std::string_view value);

// Removes a variable; removing one that is not set succeeds.
std::expected<void, SystemError> unset_env(std::string_view name);

// A variable's value exactly as the system holds it: bytes on POSIX, UTF-16
// code units on Windows. Whatever it holds, putting it back with
// set_env_native gives the same value again.
using NativeEnvValue = std::filesystem::path::string_type;

// Reads a variable exactly as the system holds it, valid Unicode or not.
// None when it is not set, and for a name that is empty or holds '=' or NUL.
std::optional<NativeEnvValue> get_env_native(std::string_view name);

// Sets a variable to a value as get_env_native gives it, unchanged. Fails
// (with the system's error) as set_env does: for a name that is empty or
// holds '=' or NUL, and for a value holding NUL.
std::expected<void, SystemError> set_env_native(std::string_view name,
                                                const NativeEnvValue& value);

}  // namespace platform
