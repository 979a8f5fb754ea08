#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "platform/file_lock_queue.h"
#include "platform/paths.h"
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
  state->file =
      ::CreateFileW(win32_path(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (state->file == INVALID_HANDLE_VALUE) {
    return std::unexpected(
        last_windows_error("lock " + path_to_utf8_lossy(path)));
  }
  // A held lock is waited for in the system's queue of waiters, with an
  // overlapped request that is cancelled at the deadline.
  const std::string context = "lock " + path_to_utf8_lossy(path);
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return std::unexpected(last_windows_error(context));
  struct EventCloser {
    HANDLE event;
    ~EventCloser() { ::CloseHandle(event); }
  } closer{event};
  OVERLAPPED at{};  // offset 0
  at.hEvent = event;
  if (!::LockFileEx(state->file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD,
                    &at)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) {
      return std::unexpected(windows_error(context, code));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD wait_ms =
        left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    DWORD ignored = 0;
    if (::WaitForSingleObject(event, wait_ms) == WAIT_OBJECT_0) {
      if (!::GetOverlappedResult(state->file, &at, &ignored, FALSE)) {
        return std::unexpected(last_windows_error(context));
      }
    } else {
      ::CancelIoEx(state->file, &at);
      // Granted after all while the cancel was on its way: it is ours.
      if (!::GetOverlappedResult(state->file, &at, &ignored, TRUE)) {
        return std::unexpected(timed_out(path, wait));
      }
    }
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
