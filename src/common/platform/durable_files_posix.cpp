/*
 * Reads files that may change meanwhile, creates files without replacing others, and makes new
 * directories durable. A consistent read loops over single attempts, each comparing the file's
 * stamp before and after its pass; only a detected change leads to another attempt. Its two
 * special refusals travel as ordinary error numbers that the predicates recognise. Directories are
 * made from the top down, each synced into its parent before the next level.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/durable_files.h"
#include "platform/error_posix.h"
#include "platform/posix_calls.h"
#include "platform/shared.h"

namespace platform {
namespace {

using posix_calls::Fd;
using posix_calls::open_file;
using posix_calls::read_some;
using posix_calls::sys_retrying;
using posix_calls::write_all;

// The error numbers that stand for the two refusals of a consistent read.
constexpr int kTooLarge = EFBIG;
constexpr int kChanging = EAGAIN;

FileStamp stamp_of(const struct stat& st) {
  // Times are combined into nanoseconds: 2 s and 5 ns become 2,000,000,005.
  constexpr std::int64_t kNs = 1'000'000'000;
  return FileStamp{
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs +
                  st.st_mtim.tv_nsec,
      .changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs +
                 st.st_ctim.tv_nsec,
      .id = static_cast<std::uint64_t>(st.st_ino)};
}

// kFailed comes with `error` set and ends the read; after kChanged the data and stamp must not be
// used.
enum class Outcome { kDone, kChanged, kFailed };

// One read of the whole file; sets `data` or `error`.
Outcome read_once(const std::filesystem::path& path, const std::string& context,
                  std::uint64_t max_bytes, std::string& data, FileStamp& stamp,
                  SystemError& error) {
  data.clear();
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The kind is checked afterwards on the descriptor,
  // so the path can't come to name another file in between.
  Fd fd(open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = posix_error(context, errno);
    return Outcome::kFailed;
  }
  struct stat before {};
  if (sys_retrying("fstat", [&] { return ::fstat(fd.get(), &before); }) != 0) {
    error = posix_error(context, errno);
    return Outcome::kFailed;
  }
  if (!S_ISREG(before.st_mode)) {
    error = S_ISDIR(before.st_mode)
                ? posix_error(context, EISDIR)
                : posix_error(shared::not_regular_context(context), EINVAL);
    return Outcome::kFailed;
  }
  const auto too_large = [&] {
    error = posix_error(context + " (larger than the limit of " +
                            std::to_string(max_bytes) + " bytes)",
                        kTooLarge);
    return Outcome::kFailed;
  };
  if (before.st_size < 0 ||
      static_cast<std::uint64_t>(before.st_size) > max_bytes) {
    return too_large();
  }
  data.reserve(static_cast<std::size_t>(before.st_size) + 1);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      error = posix_error(context, errno);
      return Outcome::kFailed;
    }
    // The file can grow after its size was taken, so the total is checked before each append. With
    // a limit of 100 and 90 bytes held, a read of 10 is kept and one of 11 refused.
    if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
      return too_large();
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  struct stat after {};
  if (sys_retrying("fstat", [&] { return ::fstat(fd.get(), &after); }) != 0) {
    error = posix_error(context, errno);
    return Outcome::kFailed;
  }
  if (const int error_number = fd.close(); error_number != 0) {
    error = posix_error(context, error_number);
    return Outcome::kFailed;
  }
  stamp = stamp_of(after);
  // Equal stamps alone may hide a write that falls within the clock's granularity, so the number
  // of bytes read must match the size too.
  if (!(stamp_of(before) == stamp) ||
      data.size() != static_cast<std::size_t>(before.st_size)) {
    return Outcome::kChanged;
  }
  return Outcome::kDone;
}

}  // namespace

std::expected<std::string, SystemError> read_consistent_file(
    const std::filesystem::path& path, ConsistentRead how, FileStamp* stamp) {
  const std::string context = "read " + path.string();
  std::string data;
  FileStamp read_stamp;
  SystemError error;
  // With zero attempts nothing is read and the changing error is returned.
  for (int attempt = 0; attempt < how.attempts; ++attempt) {
    switch (read_once(path, context, how.max_bytes, data, read_stamp, error)) {
      case Outcome::kDone:
        if (stamp != nullptr) *stamp = read_stamp;
        return data;
      case Outcome::kFailed:
        return std::unexpected(std::move(error));
      case Outcome::kChanged:
        break;
    }
  }
  return std::unexpected(
      posix_error(context + " (it changed while it was read, " +
                      std::to_string(how.attempts) + " times)",
                  kChanging));
}

// Only the number is compared, so the answer has meaning just for errors of read_consistent_file;
// other calls can fail with the same number.
bool is_too_large(const SystemError& error) { return error.code == kTooLarge; }

bool is_changing(const SystemError& error) { return error.code == kChanging; }

std::expected<bool, SystemError> write_new_file(
    const std::filesystem::path& path, std::string_view contents) {
  const std::string context = "write " + path.string();
  // O_EXCL makes the check and the creation one step, so two programs can't both make the file.
  Fd fd(open_file(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(posix_error(context, errno));
  }
  int error_number = 0;
  if (!write_all(fd.get(), contents)) {
    error_number = errno;
  } else if (sys_retrying("fsync", [&] { return ::fsync(fd.get()); }) != 0) {
    error_number = errno;
  }
  // The descriptor is closed in either case, but a close error counts only when nothing failed
  // before it, so the first cause is reported.
  if (const int closed = fd.close(); error_number == 0) error_number = closed;
  // A partial file left here would occupy the name and make a later call return false.
  if (error_number != 0) {
    (void)sys_retrying("unlink", path.native(),
                       [&] { return ::unlink(path.c_str()); });
    return std::unexpected(posix_error(context, error_number));
  }
  return true;
}

std::expected<void, SystemError> sync_directory(
    const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.empty() ? "." : dir;
  if (const int error_number = posix_calls::sync_directory(name);
      error_number != 0) {
    return std::unexpected(posix_error("sync " + name.string(), error_number));
  }
  return {};
}

std::expected<void, SystemError> create_directories_durably(
    const std::filesystem::path& dir) {
  // The missing directories, the deepest first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir.lexically_normal();;) {
    // Without this, "a/b/" and its parent path "a/b" would both be listed for one directory.
    if (!at.empty() && !at.has_filename()) at = at.parent_path();  // "a/b/"
    if (at.empty()) break;
    struct stat st {};
    if (sys_retrying("stat", [&] { return ::stat(at.c_str(), &st); }) == 0) {
      break;  // exists: mkdir below says whether it is a directory
    }
    // Only a missing entry is climbed past; any other error ends the call before a directory is
    // made.
    if (errno != ENOENT) {
      return std::unexpected(
          posix_error("create directory " + at.string(), errno));
    }
    missing.push_back(at);
    const std::filesystem::path parent = at.parent_path();
    // The root is its own parent, so the climb would never end without this.
    if (parent == at) break;
    at = parent;
  }
  // If only "a" exists, "a/b/c" gives the list "a/b/c", "a/b"; reversed, "a/b" is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string context = "create directory " + it->string();
    if (sys_retrying("mkdir", it->native(),
                     [&] { return ::mkdir(it->c_str(), 0777); }) != 0 &&
        errno != EEXIST) {
      return std::unexpected(posix_error(context, errno));
    }
    std::filesystem::path parent = it->parent_path();
    // A single relative name such as "a" has an empty parent path, which means the current
    // directory.
    if (parent.empty()) parent = ".";
    if (const int error_number = posix_calls::sync_directory(parent);
        error_number != 0) {
      return std::unexpected(posix_error(context, error_number));
    }
  }
  // With nothing missing no mkdir ran, so a file standing at `dir` has to be detected here.
  if (missing.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return std::unexpected(
          posix_error("create directory " + dir.string(), ENOTDIR));
    }
  }
  return {};
}

}  // namespace platform
