#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/shared.h"
#include "platform/windows_support.h"
#include "text/text.h"

// A console shows what WriteFile gives it in its own code page (437 or 850
// on most systems), so UTF-8 bytes would come out garbled; text for a
// console goes through WriteConsoleW instead. Pipes and files get bytes.
namespace platform {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetFileType(handle) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(handle, &mode) != 0;
}

HANDLE handle_of(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                          : STD_ERROR_HANDLE);
}

std::FILE* c_stream_of(StandardStream stream) {
  return stream == StandardStream::kOutput ? stdout : stderr;
}

// Serialises console writes and mode changes: two threads that switched
// the mode on and back around their writes at once could leave it on.
std::mutex console_mutex;
// Per stream, the incomplete UTF-8 sequence that ended the last console
// write, for the next one to complete.
std::string pending[2];

// The length of the incomplete UTF-8 sequence at the end of `text`: a lead
// byte followed by fewer continuation bytes than it announces; 0 when the
// text ends with a complete sequence (or with bytes no write can complete).
std::size_t incomplete_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                               : (byte & 0xF0) == 0xE0 ? 3
                               : (byte & 0xF8) == 0xF0 ? 4
                                                       : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Writes all of `text` to the console `handle`, in pieces of a size every
// console takes, never splitting a surrogate pair. With the console's
// virtual-terminal processing switched on for the write and back off.
bool write_console(HANDLE handle, std::wstring_view text) {
  DWORD mode = 0;
  const bool switched =
      ::GetConsoleMode(handle, &mode) &&
      (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
      ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  bool ok = true;
  while (ok && !text.empty()) {
    constexpr std::size_t kPiece = 8192;
    std::size_t size = text.size() < kPiece ? text.size() : kPiece;
    if (size < text.size() && text[size - 1] >= 0xD800 &&
        text[size - 1] <= 0xDBFF) {
      --size;
    }
    DWORD wrote = 0;
    ok = ::WriteConsoleW(handle, text.data(), static_cast<DWORD>(size), &wrote,
                         nullptr) != 0 &&
         wrote > 0;
    text.remove_prefix(wrote);
  }
  const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (switched) ::SetConsoleMode(handle, mode);
  ::SetLastError(error);
  return ok;
}

// std::cout, std::cerr and std::clog on a console: each write goes through
// write_standard, unbuffered, so it keeps its place among the others.
class ConsoleBuf : public std::streambuf {
 public:
  explicit ConsoleBuf(StandardStream stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    if (!write_standard(stream_, std::string_view(&c, 1))) {
      return traits_type::eof();
    }
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!write_standard(stream_,
                        std::string_view(s, static_cast<std::size_t>(n)))) {
      return 0;
    }
    return n;
  }

 private:
  StandardStream stream_;
};

}  // namespace

ColourSupport colour_support(StandardStream stream) {
  ColourSupport support;
  const auto term = get_env_native("TERM");
  support.allowed = !term || (!term->empty() && *term != L"dumb");
  const HANDLE handle = handle_of(stream);
  if (!is_console(handle)) return support;
  std::lock_guard lock(console_mutex);
  DWORD mode = 0;
  if (!::GetConsoleMode(handle, &mode)) return support;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) {
    support.shown = true;
  } else if (::SetConsoleMode(handle,
                              mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    // Refused by consoles older than Windows 10. Only asked here: writes
    // switch it on for themselves.
    ::SetConsoleMode(handle, mode);
    support.shown = true;
  }
  return support;
}

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void ignore_broken_pipe() {}

void prepare_standard_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // Never destroyed: the streams are flushed at exit, after static
    // objects of this file could be gone.
    if (is_console(handle_of(StandardStream::kOutput))) {
      std::cout.rdbuf(new ConsoleBuf(StandardStream::kOutput));
    }
    if (is_console(handle_of(StandardStream::kError))) {
      auto* buffer = new ConsoleBuf(StandardStream::kError);
      std::cerr.rdbuf(buffer);
      std::clog.rdbuf(buffer);
    }
  });
}

std::expected<void, SystemError> write_standard(StandardStream stream,
                                                std::string_view text) {
  std::FILE* file = c_stream_of(stream);
  const HANDLE handle = handle_of(stream);
  if (!is_console(handle)) return shared::write_c_stream(file, text);
  std::lock_guard lock(console_mutex);
  // What went through the C stream first keeps its place.
  std::fflush(file);
  std::string& carried = pending[stream == StandardStream::kOutput ? 0 : 1];
  std::string whole = std::move(carried);
  carried.clear();
  whole.append(text);
  const std::size_t tail = incomplete_tail(whole);
  carried.assign(whole, whole.size() - tail, tail);
  whole.resize(whole.size() - tail);
  if (whole.empty()) return {};
  // Valid UTF-8 after the replacements, so the conversion can't fail.
  const auto wide = to_wide(text::decode_utf8_lossy(whole));
  if (!wide || !write_console(handle, *wide)) {
    return std::unexpected(last_windows_error("write to the console"));
  }
  return {};
}

}  // namespace platform
