#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// What the thread waiting for a lock and its caller share.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done_or_abandoned;
  bool done = false;
  bool abandoned = false;  // the caller gave up: the thread closes `fd`
  int error_number = 0;
  int fd = -1;
};

// Takes the lock on `fd` with a blocking flock on a thread of its own and
// waits for it until `deadline`. Returns 0, kTimedOut (the descriptor is
// then the waiting thread's to close) or the error number.
int wait_for_lock(int fd, std::chrono::steady_clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>();
  waiter->fd = fd;
  try {
    std::thread([waiter] {
      int rc = 0;
      do {
        rc = ::flock(waiter->fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      const int error_number = rc == 0 ? 0 : errno;
      std::lock_guard<std::mutex> hold(waiter->mutex);
      if (waiter->abandoned) {
        ::close(waiter->fd);  // releases the lock if it was taken
        return;
      }
      waiter->done = true;
      waiter->error_number = error_number;
      waiter->done_or_abandoned.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  std::unique_lock<std::mutex> hold(waiter->mutex);
  if (!waiter->done_or_abandoned.wait_until(hold, deadline,
                                            [&] { return waiter->done; })) {
    waiter->abandoned = true;
    return kTimedOut;
  }
  return waiter->error_number;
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
    if (const int waited = wait_for_lock(state->fd, deadline); waited != 0) {
      if (waited == kTimedOut) {
        state->fd = -1;  // the waiting thread closes it
        return std::unexpected(timed_out(path, wait));
      }
      return std::unexpected(posix_error("lock " + path.string(), waited));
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
