#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/windows_support.h"

namespace platform {
namespace {

constexpr DWORD kTimedOut = ERROR_TIMEOUT;

// The lock of this process for each lock file (see file_lock_posix.cpp).
std::timed_mutex& local_mutex(const std::filesystem::path& path) {
  static auto* const guard = new std::mutex;
  static auto* const mutexes = new std::map<std::wstring, std::timed_mutex>;
  std::lock_guard<std::mutex> hold(*guard);
  return (*mutexes)[path.native()];
}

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
  std::unique_lock<std::timed_mutex> local;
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
  state->local =
      std::unique_lock<std::timed_mutex>(local_mutex(path), std::defer_lock);
  if (!state->local.try_lock_until(deadline)) {
    return std::unexpected(timed_out(path, wait));
  }
  state->file =
      ::CreateFileW(win32_path(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (state->file == INVALID_HANDLE_VALUE) {
    return std::unexpected(
        last_windows_error("lock " + path_to_utf8_lossy(path)));
  }
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    OVERLAPPED at{};  // offset 0
    if (::LockFileEx(state->file,
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &at)) {
      break;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return std::unexpected(
          windows_error("lock " + path_to_utf8_lossy(path), code));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(timed_out(path, wait));
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2,
                                                std::chrono::milliseconds(10));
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
