/*
 * Turns Win32 error codes into SystemError values with the system's own text, and converts between
 * UTF-8 and wide strings. The three conversions to UTF-8 share from_wide and differ only in how
 * they treat an unpaired surrogate: to_utf8 fails, to_utf8_lossy replaces it and to_wtf8 keeps it.
 */
#include <cwchar>

#include "platform/windows_support.h"
#include "text/text.h"

namespace platform {

SystemError windows_error(std::string context, DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast and the
  // LocalFree below. Inserts such as %1 stay as they are, because no arguments are passed to fill
  // them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string description;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    // The system's texts end in a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' ||
                             text.back() == L' '))
      text.remove_suffix(1);
    description = to_utf8_lossy(text);
  } else {
    description = "Unknown error " + std::to_string(code);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return SystemError{std::move(context), static_cast<int>(code),
                     std::move(description)};
}

SystemError last_windows_error(std::string context) {
  // Call this straight after the failure, before another system call replaces the thread's last
  // error.
  return windows_error(std::move(context), ::GetLastError());
}

// The conversions are the text library's; on Windows wchar_t is a UTF-16
// unit, so only the string types differ.
std::optional<std::wstring> to_wide(std::string_view text) {
  auto wide = text::utf8_to_utf16(text);
  if (!wide) return std::nullopt;
  return std::wstring(wide->begin(), wide->end());
}

namespace {

std::optional<std::string> from_wide(std::wstring_view text,
                                     text::UnpairedSurrogate unpaired) {
  const std::u16string units(text.begin(), text.end());
  return text::utf16_to_utf8(units, unpaired);
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view text) {
  return from_wide(text, text::UnpairedSurrogate::kFail);
}

std::string to_utf8_lossy(std::wstring_view text) {
  // The dereference relies on kReplace yielding a result for every input; an empty optional here
  // would be undefined behaviour.
  return *from_wide(text, text::UnpairedSurrogate::kReplace);
}

std::string to_wtf8(std::wstring_view text) {
  return *from_wide(text, text::UnpairedSurrogate::kKeep);
}

bool is_not_found(const SystemError& error) {
  return error.code == ERROR_FILE_NOT_FOUND ||
         error.code == ERROR_PATH_NOT_FOUND;
}

}  // namespace platform
