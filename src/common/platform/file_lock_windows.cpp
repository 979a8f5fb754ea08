#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_lock.h"
#include "platform/file_lock_queue.h"
#include "platform/paths.h"
#include "platform/windows_calls.h"
#include "platform/windows_support.h"

namespace platform {
namespace {

constexpr DWORD kTimedOut = ERROR_TIMEOUT;

SystemError timed_out(const std::filesystem::path& path,
                      std::chrono::milliseconds wait) {
  SystemError error =
      windows_error("lock " + path_to_utf8_lossy(path), kTimedOut);
  error.description = "another process or thread held it for longer than " +
                      std::to_string(wait.count()) + " ms";
  return error;
}

}  // namespace

struct FileLock::State {
  std::unique_ptr<file_lock_queue::Turn> turn;
  HANDLE file = INVALID_HANDLE_VALUE;
  ~State() {
    // Closing the handle releases the lock.
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

std::expected<FileLock, SystemError> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto state = std::make_unique<State>();
  // The threads of this process take their turns first, then the one whose
  // turn it is waits for the system's lock.
  auto& queue = file_lock_queue::Queue::of(path);
  if (!queue.enter(deadline)) return std::unexpected(timed_out(path, wait));
  state->turn = std::make_unique<file_lock_queue::Turn>(&queue);
  // The open and the first try go through the seam of file_faults.h, as
  // the other file calls of a save do.
  state->file = windows_calls::create_file(
      win32_path(path), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (state->file == INVALID_HANDLE_VALUE) {
    return std::unexpected(
        last_windows_error("lock " + path_to_utf8_lossy(path)));
  }
  const std::string context = "lock " + path_to_utf8_lossy(path);
  OVERLAPPED at{};  // offset 0
  if (!windows_calls::sys("LockFileEx", FALSE, [&] {
        return ::LockFileEx(state->file,
                            LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                            0, MAXDWORD, MAXDWORD, &at);
      })) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return std::unexpected(windows_error(context, code));
    }
    // Held: wait in the system's queue with a blocking request on a thread
    // of its own, given up at the deadline (a cancelled overlapped request
    // is not given up under Wine); a thread that gets the lock after that
    // lets go of it at once.
    const HANDLE file = state->file;
    const std::optional<DWORD> waited = file_lock_queue::wait_on_a_thread(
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
      state->file = INVALID_HANDLE_VALUE;  // the waiting thread closes it
      return std::unexpected(timed_out(path, wait));
    }
    if (*waited != 0) return std::unexpected(windows_error(context, *waited));
  }
  return FileLock(std::move(state));
}

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

bool is_lock_timeout(const SystemError& error) {
  return error.code == static_cast<int>(kTimedOut);
}

}  // namespace platform
