#include <cwchar>

#include "platform/windows_support.h"

namespace platform {

SystemError windows_error(std::string context, DWORD code) {
  wchar_t* buffer = nullptr;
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
  return windows_error(std::move(context), ::GetLastError());
}

std::optional<std::wstring> to_wide(std::string_view text) {
  // Decoded by hand: a surrogate code point written as three bytes (as
  // environment_windows.cpp and the tests use to reach values that are not
  // Unicode) becomes that UTF-16 unit; any other invalid sequence fails.
  std::wstring wide;
  wide.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      wide += static_cast<wchar_t>(b0);
      ++i;
      continue;
    }
    int length = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const auto b =
          static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[length] || cp > 0x10FFFF) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (cp >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(cp);
    }
    i += static_cast<std::size_t>(length);
  }
  return wide;
}

namespace {

bool is_high(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Converts by hand, so an unpaired surrogate is seen (the system's
// conversion replaces it without telling).
std::string convert(std::wstring_view text, bool* lost, bool keep_surrogates) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (is_high(c) && i + 1 < text.size() && is_low(text[i + 1])) {
      const char32_t cp = 0x10000 +
                          ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      append_utf8(out, cp);
      ++i;
    } else if (is_high(c) || is_low(c)) {
      *lost = true;
      append_utf8(out, keep_surrogates ? static_cast<char32_t>(c) : 0xFFFD);
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> to_utf8(std::wstring_view text) {
  bool lost = false;
  std::string out = convert(text, &lost, false);
  if (lost) return std::nullopt;
  return out;
}

std::string to_utf8_lossy(std::wstring_view text) {
  bool lost = false;
  return convert(text, &lost, false);
}

std::string to_wtf8(std::wstring_view text) {
  bool lost = false;
  return convert(text, &lost, true);
}

bool is_not_found(const SystemError& error) {
  return error.code == ERROR_FILE_NOT_FOUND ||
         error.code == ERROR_PATH_NOT_FOUND;
}

}  // namespace platform
