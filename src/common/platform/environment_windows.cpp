#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/shared.h"
#include "platform/windows_support.h"

// The variables are read and written through the Win32 calls, which see
// every change at once; the C runtime's copy (_wgetenv) does not.
namespace platform {
namespace {

std::string set_context(std::string_view name, std::string_view shown) {
  std::string context = "set environment variable ";
  context += name;
  context += " to ";
  context += shown;
  return context;
}

// Sets `name` to `value`; `shown` is the value as the error's context
// names it.
std::expected<void, SystemError> set_wide(std::string_view name,
                                          const std::wstring& value,
                                          std::string_view shown) {
  if (!shared::is_valid_env_name(name) ||
      value.find(L'\0') != std::wstring::npos) {
    return std::unexpected(
        windows_error(set_context(name, shown), ERROR_INVALID_PARAMETER));
  }
  const auto wide_name = to_wide(name);
  if (!wide_name) {
    return std::unexpected(
        windows_error(set_context(name, shown), ERROR_NO_UNICODE_TRANSLATION));
  }
  if (!::SetEnvironmentVariableW(wide_name->c_str(), value.c_str())) {
    return std::unexpected(last_windows_error(set_context(name, shown)));
  }
  return {};
}

}  // namespace

// The lookup itself is get_env_native's; this adds the UTF-8 decoding.
std::expected<std::string, EnvLookupError> get_env(std::string_view name) {
  const auto value = get_env_native(name);
  if (!value) return std::unexpected(EnvLookupError{});
  if (auto text = to_utf8(*value)) return *text;
  return std::unexpected(
      EnvLookupError{EnvLookupError::Kind::kNotUnicode, to_wtf8(*value)});
}

std::expected<void, SystemError> set_env(std::string_view name,
                                         std::string_view value) {
  // A NUL or a bad name is refused before the text is judged.
  if (value.find('\0') == std::string_view::npos) {
    if (const auto wide_value = to_wide(value)) {
      return set_wide(name, *wide_value, value);
    }
    if (shared::is_valid_env_name(name)) {
      return std::unexpected(windows_error(set_context(name, value),
                                           ERROR_NO_UNICODE_TRANSLATION));
    }
  }
  return std::unexpected(
      windows_error(set_context(name, value), ERROR_INVALID_PARAMETER));
}

std::expected<void, SystemError> unset_env(std::string_view name) {
  std::string context = "remove environment variable ";
  context += name;
  if (!shared::is_valid_env_name(name)) {
    return std::unexpected(
        windows_error(std::move(context), ERROR_INVALID_PARAMETER));
  }
  const auto wide_name = to_wide(name);
  if (!wide_name) {
    return std::unexpected(
        windows_error(std::move(context), ERROR_NO_UNICODE_TRANSLATION));
  }
  if (!::SetEnvironmentVariableW(wide_name->c_str(), nullptr) &&
      ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(last_windows_error(std::move(context)));
  }
  return {};
}

std::optional<NativeEnvValue> get_env_native(std::string_view name) {
  if (!shared::is_valid_env_name(name)) return std::nullopt;
  const auto wide_name = to_wide(name);
  if (!wide_name) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(
        wide_name->c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return NativeEnvValue();  // set and empty
    }
    if (got < buffer.size()) return NativeEnvValue(buffer.data(), got);
    buffer.resize(got);  // `got` counts the terminating NUL here
  }
}

std::expected<void, SystemError> set_env_native(std::string_view name,
                                                const NativeEnvValue& value) {
  return set_wide(name, value, to_utf8_lossy(value));
}

}  // namespace platform
