#include "platform/paths.h"
#include "platform/windows_support.h"
#include "text/text.h"

// A Windows path is a string of UTF-16 units, which need not pair up.
namespace platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  // The standard library throws on UTF-8 it can't decode.
  std::string valid;
  if (!text::is_valid_utf8(text)) {
    valid = text::decode_utf8_lossy(text);
    text = valid;
  }
  return std::filesystem::path(std::u8string_view(
      reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::expected<std::string, SystemError> path_to_utf8(
    const std::filesystem::path& path) {
  if (auto text = to_utf8(path.native())) return std::move(*text);
  return std::unexpected(windows_error(
      text::debug_bytes(to_wtf8(path.native())), ERROR_NO_UNICODE_TRANSLATION));
}

std::expected<std::string, SystemError> path_to_argument(
    const std::filesystem::path& path) {
  if (path.native().find(L'\0') != std::wstring::npos) {
    return std::unexpected(windows_error(
        text::debug_bytes(to_wtf8(path.native())), ERROR_INVALID_PARAMETER));
  }
  return path_to_utf8(path);
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

std::wstring win32_path(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  if (native.empty() || native.starts_with(L"\\\\?\\") ||
      native.starts_with(L"\\\\.\\")) {
    return native;
  }
  // The limit applies to the absolute path, so the path is made absolute
  // (and normalised: '/', "." and "..", which the prefix would turn off)
  // first, by GetFullPathNameW, which takes long paths.
  std::wstring full(native.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(
        native.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return native;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  constexpr std::size_t kShortEnough = MAX_PATH - 12;
  if (full.size() < kShortEnough) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace platform
