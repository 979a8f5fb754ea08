// The system's lock call on Windows: LockFileEx on the whole lock file,
// waited for in the system's queue of lock requests.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "platform/file_lock_queue.h"
#include "platform/paths.h"
#include "platform/windows_calls.h"
#include "platform/windows_support.h"

namespace platform {
namespace file_lock_queue {
namespace {

constexpr DWORD kTimedOut = ERROR_TIMEOUT;

// The volume and file index of an open file, which tell one file from
// another on the same system.
struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow};
}

class WindowsHeld : public Held {
 public:
  explicit WindowsHeld(HANDLE file) : file_(file) {}
  ~WindowsHeld() override {
    // Closing the handle releases the lock.
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
  }

  // The file at `path` now, opened for its attributes only.
  bool still_at(const std::filesystem::path& path) const override {
    const auto held = id_of(file_);
    if (!held) return false;
    const HANDLE now = ::CreateFileW(
        win32_path(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (now == INVALID_HANDLE_VALUE) {
      // Gone (or its removal pending); any other refusal (another program
      // holding it for a moment) tells nothing, and the lock stands.
      const DWORD code = ::GetLastError();
      return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
             code != ERROR_DELETE_PENDING;
    }
    const auto there = id_of(now);
    ::CloseHandle(now);
    return there && *there == *held;
  }

  HANDLE release() {
    const HANDLE file = file_;
    file_ = INVALID_HANDLE_VALUE;
    return file;
  }
  HANDLE file() const { return file_; }

 private:
  HANDLE file_;
};

}  // namespace

SystemError timeout_error(const std::string& context) {
  return windows_error(context, kTimedOut);
}

std::expected<Taken, SystemError> take_system_lock(
    const std::filesystem::path& path, const std::string& context,
    std::chrono::steady_clock::time_point deadline) {
  // The open and the first try go through the seam of file_faults.h, as
  // the other file calls of a save do. A link in place of the lock file is
  // opened itself, not followed, and refused below.
  const HANDLE raw = windows_calls::create_file(
      win32_path(path), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (raw == INVALID_HANDLE_VALUE) {
    return std::unexpected(last_windows_error(context));
  }
  auto held = std::make_unique<WindowsHeld>(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(raw, &info) &&
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    SystemError error = windows_error(context, ERROR_INVALID_FUNCTION);
    error.description = "it is not a regular file";
    return std::unexpected(std::move(error));
  }
  if (::GetFileType(raw) != FILE_TYPE_DISK) {
    SystemError error = windows_error(context, ERROR_INVALID_FUNCTION);
    error.description = "it is not a regular file";
    return std::unexpected(std::move(error));
  }
  OVERLAPPED at{};  // offset 0
  if (windows_calls::sys("LockFileEx", FALSE, [&] {
        return ::LockFileEx(raw,
                            LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                            0, MAXDWORD, MAXDWORD, &at);
      })) {
    return Taken(std::move(held));
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    return std::unexpected(windows_error(context, code));
  }
  // Held: wait in the system's queue with a blocking request on a thread
  // of its own, given up at the deadline (a cancelled overlapped request
  // is not given up under Wine); a thread that gets the lock after that
  // lets go of it at once.
  const HANDLE file = held->file();
  const std::optional<DWORD> waited = wait_on_a_thread(
      [file] {
        OVERLAPPED whole{};
        return ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD,
                            MAXDWORD, &whole)
                   ? DWORD{0}
                   : ::GetLastError();
      },
      [file] { ::CloseHandle(file); },  // releases the lock if it was taken
      deadline, DWORD{ERROR_NOT_ENOUGH_MEMORY});
  if (!waited) {
    (void)held->release();  // the waiting thread closes it
    return Taken();
  }
  if (*waited != 0) return std::unexpected(windows_error(context, *waited));
  return Taken(std::move(held));
}

}  // namespace file_lock_queue

bool is_lock_timeout(const SystemError& error) {
  return error.code == static_cast<int>(file_lock_queue::kTimedOut);
}

}  // namespace platform
