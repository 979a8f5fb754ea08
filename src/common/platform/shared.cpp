/*
 * Independent helpers that write to C streams, check and build strings, and size buffers. They can
 * be called in any order; the random engine, one per thread, is the only object kept between
 * calls.
 */
#include "platform/shared.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <random>

namespace platform::shared {

std::expected<void, SystemError> write_c_stream(std::FILE* file,
                                                std::string_view text) {
  // A short write need not set errno, so clearing it keeps an older, unrelated code out of the
  // error.
  errno = 0;
  const std::size_t n = std::fwrite(text.data(), 1, text.size(), file);
  if (n != text.size() || std::fflush(file) != 0) {
    return std::unexpected(
        from_error_code("", std::error_code(errno, std::generic_category())));
  }
  return {};
}

bool is_valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string random_name_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The array's 63 bytes include the closing NUL, so the last index is 61, the '9'.
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string out(12, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

std::string not_regular_context(const std::string& context) {
  return context + ", which is not a regular file";
}

std::string with_loopback_port(const char* what, std::uint16_t port) {
  return std::string(what) + " 127.0.0.1:" + std::to_string(port);
}

std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  // With capacity 4096 and needed 20000, the larger of 20000 and 16384 rounds up to 32768.
  return std::bit_ceil(std::max(needed, 4 * capacity));
}

void append_frame_line(std::string& out, int index, std::string_view where) {
  out += "  ";
  out += std::to_string(index);
  out += ": ";
  out += where;
  out += '\n';
}

}  // namespace platform::shared
