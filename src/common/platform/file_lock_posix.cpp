#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/error_posix.h"
#include "platform/file_lock.h"
#include "platform/posix_calls.h"

namespace platform {
namespace {

constexpr int kTimedOut = ETIMEDOUT;

// The lock of this process for each lock file, so that its threads queue
// here and only one of them at a time waits for the system's lock. Never
// destroyed: a lock may be taken while static objects are destroyed.
std::timed_mutex& local_mutex(const std::filesystem::path& path) {
  static auto* const guard = new std::mutex;
  static auto* const mutexes = new std::map<std::string, std::timed_mutex>;
  std::lock_guard<std::mutex> hold(*guard);
  return (*mutexes)[path.native()];
}

SystemError timed_out(const std::filesystem::path& path,
                      std::chrono::milliseconds wait) {
  SystemError error = posix_error("lock " + path.string(), kTimedOut);
  error.description = "another process or thread held it for longer than " +
                      std::to_string(wait.count()) + " ms";
  return error;
}

}  // namespace

struct FileLock::State {
  std::unique_lock<std::timed_mutex> local;
  int fd = -1;
  ~State() {
    // Closing the descriptor releases the lock; an error there changes
    // nothing and is not the seam's business.
    if (fd >= 0) ::close(fd);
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
  // Opened for reading only: flock needs no more, and a lock file that
  // another user made and may not be written is locked all the same.
  state->fd = posix_calls::open_file(
      path.c_str(), O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (state->fd < 0) {
    return std::unexpected(posix_error("lock " + path.string(), errno));
  }
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    const int rc = posix_calls::sys(
        "flock", [&] { return ::flock(state->fd, LOCK_EX | LOCK_NB); });
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(posix_error("lock " + path.string(), errno));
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
  return error.code == kTimedOut;
}

}  // namespace platform
