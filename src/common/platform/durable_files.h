#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

// Files shared with other programs: read whole and consistent, made new
// without replacing anything, and made durable across a power cut together
// with the directories that hold them.
namespace platform {

// How a read of a file that other programs may rewrite goes.
struct ConsistentRead {
  // A file longer than this is refused before a byte is read.
  std::uint64_t max_bytes;
  // Reads in all when the file changes while it is read.
  int attempts;
};

// What tells one version of a file from another: its size, times of
// change and identity as the system keeps them.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's units
  std::int64_t changed = 0;   // status change; 0 where there is none
  std::uint64_t id = 0;       // the file's number on its volume
  bool operator==(const FileStamp&) const = default;
};

// Reads the whole regular file at `path` as read_file does (links
// followed, opened without blocking, kind checked on the descriptor, the
// same errors), for a file that other programs may rewrite in place:
//
// - a file longer than `how.max_bytes` is refused before a byte is read,
//   as is one that grows past it while it is read; is_too_large tells that
//   error, whose context names the path and the limit. No more memory than
//   the limit allows is ever asked for.
// - the size and modification time are taken before and after the read;
//   when they differ the file is read again, up to `how.attempts` reads in
//   all. A file that changed during every read gives an error whose
//   context says so (is_changing tells it): its bytes are never judged.
//
// When `stamp` is given it gets the stamp of the version read.
std::expected<std::string, SystemError> read_consistent_file(
    const std::filesystem::path& path, ConsistentRead how,
    FileStamp* stamp = nullptr);

// True for the error of read_consistent_file for a file over its limit.
bool is_too_large(const SystemError& error);
// True for the error of read_consistent_file for a file that kept
// changing while it was read.
bool is_changing(const SystemError& error);

// Creates the file `path` holding exactly `contents`, for its owner only,
// flushed to the device, unless an entry exists at `path`. Returns true when
// it was made and false, changing nothing, when the name is taken; on
// another failure returns the system's error and leaves nothing at `path`.
// The entry itself is durable once the directory is synced.
std::expected<bool, SystemError> write_new_file(
    const std::filesystem::path& path, std::string_view contents);

// Flushes the directory `dir` to the device, so that the entries made,
// renamed or removed in it survive a power cut. On Windows, whose file
// systems journal directory changes themselves, does nothing.
std::expected<void, SystemError> sync_directory(
    const std::filesystem::path& dir);

// Creates the directory `dir` with its missing parents, so that each one
// survives a power cut: every directory made is synced into its parent,
// from the first that existed already downwards. Succeeds at once when `dir`
// is a directory already. On failure returns the system's error; the
// directories made so far stay.
std::expected<void, SystemError> create_directories_durably(
    const std::filesystem::path& dir);

}  // namespace platform
