/*
 * Reads a shared file as one version, creates files without replacing one, and makes missing
 * directory chains, through Win32 calls. A consistent read is a loop over single reads: each opens
 * the file anew, compares its stamp before and after, and returns an outcome that tells the loop
 * to finish, give up, wait or read again. The refusals for size and for constant change travel as
 * error codes, which the two predicates compare. Failing steps fetch the thread's last error at
 * once, since later calls may overwrite it.
 */
#include <string>
#include <utility>
#include <vector>

#include "platform/durable_files.h"
#include "platform/paths.h"
#include "platform/shared.h"
#include "platform/windows_calls.h"
#include "platform/windows_support.h"

namespace platform {
namespace {

using namespace windows_calls;

// The error codes that stand for the two refusals of a consistent read.
constexpr DWORD kTooLarge = ERROR_FILE_TOO_LARGE;
constexpr DWORD kChanging = ERROR_BUSY;

// Joins the 32-bit halves Windows reports: a high size of 1 and a low size of 5 give 4294967301.
// On failure `out` is untouched and the caller reads the last error.
bool version_of(HANDLE file, FileStamp& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!sys("GetFileInformationByHandle", FALSE,
           [&] { return ::GetFileInformationByHandle(file, &info); })) {
    return false;
  }
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
             info.nFileSizeLow;
  out.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  out.changed = 0;
  out.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
           info.nFileIndexLow;
  return true;
}

// Only kChanged uses up an attempt; kHeld, for a sharing or lock violation, is retried on a time
// budget instead.
enum class Outcome { kDone, kChanged, kFailed, kHeld };

Outcome read_once(const std::filesystem::path& path, const std::string& context,
                  std::uint64_t max_bytes, std::string& data, FileStamp& stamp,
                  SystemError& error) {
  data.clear();
  // Sharing everything lets other programs write, rename or delete the file during the read, which
  // is why the stamps are compared afterwards. FILE_FLAG_BACKUP_SEMANTICS lets a directory open
  // too, so that the attribute check below can refuse it with its own error.
  Handle file(
      create_file(win32_path(path), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    error = windows_error(context, code);
    return code == ERROR_SHARING_VIOLATION ? Outcome::kHeld : Outcome::kFailed;
  }
  if (sys("GetFileType", DWORD{FILE_TYPE_UNKNOWN},
          [&] { return ::GetFileType(file.get()); }) != FILE_TYPE_DISK) {
    error = windows_error(shared::not_regular_context(context),
                          ERROR_INVALID_PARAMETER);
    return Outcome::kFailed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!sys("GetFileInformationByHandle", FALSE,
           [&] { return ::GetFileInformationByHandle(file.get(), &info); })) {
    error = last_windows_error(context);
    return Outcome::kFailed;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = windows_error(context, 336);  // ERROR_DIRECTORY_NOT_SUPPORTED
    return Outcome::kFailed;
  }
  FileStamp before;
  if (!version_of(file.get(), before)) {
    error = last_windows_error(context);
    return Outcome::kFailed;
  }
  const auto too_large = [&] {
    error = windows_error(context + " (larger than the limit of " +
                              std::to_string(max_bytes) + " bytes)",
                          kTooLarge);
    return Outcome::kFailed;
  };
  if (before.size > max_bytes) return too_large();
  data.reserve(static_cast<std::size_t>(before.size) + 1);
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!read_some(file.get(), buffer, sizeof buffer, got)) {
      const DWORD code = ::GetLastError();
      error = windows_error(context, code);
      return code == ERROR_LOCK_VIOLATION ? Outcome::kHeld : Outcome::kFailed;
    }
    if (got == 0) break;
    // The file may have grown since its size was taken, so the limit is tested before each append:
    // with a limit of 100 and 90 bytes held, a block of 20 is refused.
    if (data.size() + got > max_bytes) return too_large();
    data.append(buffer, got);
  }
  if (!version_of(file.get(), stamp)) {
    error = last_windows_error(context);
    return Outcome::kFailed;
  }
  // The byte count is compared as well, for a read that came out shorter or longer than the size
  // although both stamps agree.
  if (!(before == stamp) || data.size() != before.size) {
    return Outcome::kChanged;
  }
  return Outcome::kDone;
}

}  // namespace

// A file that another program holds without sharing is waited for, up to
// about two seconds, as read_file does; such waits do not count as reads.
std::expected<std::string, SystemError> read_consistent_file(
    const std::filesystem::path& path, ConsistentRead how, FileStamp* stamp) {
  const std::string context = "read " + path_to_utf8_lossy(path);
  std::string data;
  FileStamp read_stamp;
  SystemError error;
  DWORD waited = 0;
  DWORD pause = 10;
  for (int attempt = 0; attempt < how.attempts;) {
    switch (read_once(path, context, how.max_bytes, data, read_stamp, error)) {
      case Outcome::kDone:
        if (stamp != nullptr) *stamp = read_stamp;
        return data;
      case Outcome::kFailed:
        return std::unexpected(std::move(error));
      case Outcome::kHeld:
        // The pauses run 10, 20, 40, 80, 160, then 200 ms each, so the sum first passes the bound
        // at 2110 ms, after 14 pauses. Changed reads in between do not reset it.
        if (waited >= 2000) return std::unexpected(std::move(error));
        ::Sleep(pause);
        waited += pause;
        pause = pause < 160 ? pause * 2 : 200;
        break;
      case Outcome::kChanged:
        ++attempt;
        break;
    }
  }
  return std::unexpected(
      windows_error(context + " (it changed while it was read, " +
                        std::to_string(how.attempts) + " times)",
                    kChanging));
}

bool is_too_large(const SystemError& error) {
  return error.code == static_cast<int>(kTooLarge);
}

bool is_changing(const SystemError& error) {
  return error.code == static_cast<int>(kChanging);
}

std::expected<bool, SystemError> write_new_file(
    const std::filesystem::path& path, std::string_view contents) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  // CREATE_NEW tests for the name and creates it in one step, so of two programs racing for it
  // just one makes the file. Share mode 0 keeps others from opening it until it is closed.
  Handle file(create_file(win32_path(path), GENERIC_WRITE, 0, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return false;
    }
    return std::unexpected(windows_error(context, code));
  }
  const bool written =
      shared::write_all(contents, [&](const char* bytes, std::size_t count) {
        DWORD wrote = 0;
        if (!write_some(file.get(), bytes, static_cast<DWORD>(count), wrote)) {
          return -1LL;
        }
        return static_cast<long long>(wrote);
      });
  DWORD code = 0;
  if (!written || !sys("FlushFileBuffers", FALSE,
                       [&] { return ::FlushFileBuffers(file.get()); })) {
    code = ::GetLastError();
  }
  // Closing comes before the delete, which Windows would refuse while this unshared handle is
  // open. An earlier write or flush error is kept over one from closing.
  if (!file.close() && code == 0) code = ::GetLastError();
  if (code != 0) {
    delete_file(path);
    return std::unexpected(windows_error(context, code));
  }
  return true;
}

std::expected<void, SystemError> sync_directory(const std::filesystem::path&) {
  return {};
}

// The directories are made with CreateDirectoryW, the deepest missing one
// last, each call through the seam of file_faults.h. A directory entry
// reaches the disk with its file system's own journal: there is no sync of
// a directory to make.
std::expected<void, SystemError> create_directories_durably(
    const std::filesystem::path& dir) {
  // The missing directories, the deepest first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir.lexically_normal();;) {
    if (!at.empty() && !at.has_filename()) at = at.parent_path();  // "a\\b\\"
    if (at.empty()) break;
    if (const DWORD attributes = get_attributes(at);
        attributes != INVALID_FILE_ATTRIBUTES) {
      // A file where the directory, or one on its way, should be: the
      // error Windows gives a file used as a directory (as a save does).
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // The back of `missing` is the entry right below the file: for C:/a/f/x/y with a file at
        // C:/a/f, the error names C:/a/f/x.
        return std::unexpected(windows_error(
            "create directory " +
                path_to_utf8_lossy(missing.empty() ? dir : missing.back()),
            ERROR_DIRECTORY));
      }
      break;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(
          windows_error("create directory " + path_to_utf8_lossy(at), code));
    }
    missing.push_back(at);
    const std::filesystem::path parent = at.parent_path();
    // A root is its own parent, so the walk ends here even when the drive is missing; a relative
    // path ends at the empty check.
    if (parent == at) break;
    at = parent;
  }
  // Walks backwards so that parents come first: a/b is made before a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another program may make the directory between the attribute check and this call, so
    // ERROR_ALREADY_EXISTS counts as success.
    if (!sys("CreateDirectoryW", FALSE,
             [&] {
               return ::CreateDirectoryW(win32_path(*it).c_str(), nullptr);
             }) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(
          last_windows_error("create directory " + path_to_utf8_lossy(*it)));
    }
  }
  return {};
}

}  // namespace platform
