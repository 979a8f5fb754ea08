#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Reads the whole file. On failure (missing, a directory, unreadable)
// returns the system's error.
std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path);

// Makes `contents` the whole content of `path`, byte for byte: the file is
// created when missing and truncated when present; missing parent
// directories are not created. Unlike replace_file_atomically it writes in
// place and does not flush to the device. On failure returns the system's
// error; the file may then hold part of `contents`.
std::expected<void, SystemError> write_file(const std::filesystem::path& path,
                                            std::string_view contents);

// Makes `contents` the whole content of `path` so that a crash or kill at
// any moment leaves either the old or the new complete file: the text goes
// to a new file in the same directory, is flushed to the device, replaces
// `path` by rename, and the directory is synced. An existing file's
// permission bits are kept. On failure `path` is unchanged and no
// temporary file is left behind.
std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents);

// Creates a fresh, empty directory with an unpredictable name beginning
// with `prefix` in the platform's temporary directory (TMPDIR on POSIX),
// readable and writable by its owner only. On success returns its absolute
// path.
std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix);

}  // namespace platform
