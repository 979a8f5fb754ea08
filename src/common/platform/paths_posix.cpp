/*
 * Converts between paths and text without changing a byte: the strict functions return the native
 * bytes or an error, and only path_to_utf8_lossy may alter them.
 */
#include <cerrno>

#include "platform/error_posix.h"
#include "platform/paths.h"
#include "text/text.h"

// A POSIX path is a string of bytes; UTF-8 text is taken byte for byte.
namespace platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  // The explicit length keeps a NUL inside the text, which path_to_argument can then report.
  return std::filesystem::path(std::u8string_view(
      reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::expected<std::string, SystemError> path_to_utf8(
    const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(posix_error(text::debug_bytes(bytes), EILSEQ));
  }
  return bytes;
}

std::expected<std::string, SystemError> path_to_argument(
    const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Arguments end at the first NUL: "a\0b" would reach the program as "a". Invalid UTF-8 passes.
  if (bytes.find('\0') != std::string::npos) {
    return std::unexpected(posix_error(text::debug_bytes(bytes), EINVAL));
  }
  return bytes;
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

}  // namespace platform
