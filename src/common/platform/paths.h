#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

// Conversions between paths and UTF-8 text. Every path made from text and
// every path shown as text goes through these, never through the path's
// char constructor or string(): on Windows those use the C runtime's code
// page for one direction ("é" read back as "Ã©") and throw for the other
// on a name that is not Unicode.
namespace platform {

// The path that the UTF-8 text `text` names. It is built from char8_t, so
// the standard library decodes it as UTF-8 on every system. On POSIX the
// bytes are the path's bytes, as they are; on Windows each invalid
// sequence becomes U+FFFD first (the UTF-16 path can't hold it). Never
// fails.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. Fails for a path that is not valid Unicode (bytes
// that are not UTF-8 on POSIX, an unpaired UTF-16 surrogate on Windows)
// with the system's "illegal byte sequence" / "no mapping for the Unicode
// character" error, whose context is the path's debug form with each byte
// of what is not Unicode written as \xHH (on Windows an unpaired surrogate
// in its three-byte form).
std::expected<std::string, SystemError> path_to_utf8(
    const std::filesystem::path& path);

// The path as one argument of a program's command line (Child::spawn),
// exactly: on POSIX its bytes as they are, whatever they are; on Windows its
// UTF-8 text. Fails where no argument can carry it exactly: on Windows a
// path that is not valid Unicode (an unpaired surrogate, which a program's
// UTF-16 command line would hand on only for the program to replace it),
// with the error of path_to_utf8; everywhere a path holding NUL, which
// would be cut short there, with the system's "invalid argument" error.
// Either error's context is the path's debug form (text::debug_bytes; on
// Windows of the path with each unpaired surrogate in its three-byte form).
std::expected<std::string, SystemError> path_to_argument(
    const std::filesystem::path& path);

// The path as UTF-8 text, with each part that is not valid Unicode (each
// maximal invalid byte sequence on POSIX, each unpaired surrogate on
// Windows) replaced by U+FFFD. Never fails; for messages only: the text
// may name another path (path_to_argument hands a path to a program).
std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace platform
