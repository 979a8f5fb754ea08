#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/error_posix.h"
#include "platform/file_lock.h"
#include "platform/file_lock_queue.h"
#include "platform/posix_calls.h"

namespace platform {
namespace {

constexpr int kTimedOut = ETIMEDOUT;

SystemError timed_out(const std::filesystem::path& path,
                      std::chrono::milliseconds wait) {
  SystemError error = posix_error("lock " + path.string(), kTimedOut);
  error.description = "another process or thread held it for longer than " +
                      std::to_string(wait.count()) + " ms";
  return error;
}

}  // namespace

struct FileLock::State {
  std::unique_ptr<file_lock_queue::Turn> turn;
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
  // The threads of this process take their turns first, then the one whose
  // turn it is waits for the system's lock.
  auto& queue = file_lock_queue::Queue::of(path);
  if (!queue.enter(deadline)) return std::unexpected(timed_out(path, wait));
  state->turn = std::make_unique<file_lock_queue::Turn>(&queue);
  // Opened for reading only: flock needs no more, and a lock file that
  // another user made and may not be written is locked all the same.
  state->fd = posix_calls::open_file(
      path.c_str(), O_RDONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (state->fd < 0) {
    return std::unexpected(posix_error("lock " + path.string(), errno));
  }
  const auto try_lock = [&] {
    for (;;) {
      const int rc = posix_calls::sys(
          "flock", [&] { return ::flock(state->fd, LOCK_EX | LOCK_NB); });
      if (rc == 0 || errno != EINTR) return rc == 0 ? 0 : errno;
    }
  };
  if (const int error_number = try_lock(); error_number != 0) {
    if (error_number != EWOULDBLOCK) {
      return std::unexpected(
          posix_error("lock " + path.string(), error_number));
    }
    // Held: wait in the system's queue, where a release wakes the waiters at
    // once (polling would lose to a holder that takes the lock again right
    // away). The wait runs on a thread of its own so that it can be given
    // up at the deadline; a thread that gets the lock after that lets go of
    // it at once.
    const int fd = state->fd;
    const std::optional<int> waited = file_lock_queue::wait_on_a_thread(
        [fd] {
          for (;;) {
            if (::flock(fd, LOCK_EX) == 0) return 0;
            if (errno != EINTR) return errno;
          }
        },
        [fd] { ::close(fd); },  // releases the lock if it was taken
        deadline, EAGAIN);
    if (!waited) {
      state->fd = -1;  // the waiting thread closes it
      return std::unexpected(timed_out(path, wait));
    }
    if (*waited != 0) {
      return std::unexpected(posix_error("lock " + path.string(), *waited));
    }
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
