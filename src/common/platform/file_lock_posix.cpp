// The system's lock call on POSIX: flock(2) on the lock file, which
// excludes every program that takes the same lock, and, on Linux, a queue
// of the processes of this program in open-file-description locks on bytes
// of the same file (which flock does not see), so that the lock goes to
// the process that has waited longest rather than to whoever asks at the
// moment it is let go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/error_posix.h"
#include "platform/file_lock.h"
#include "platform/file_lock_queue.h"
#include "platform/posix_calls.h"

namespace platform {
namespace file_lock_queue {
namespace {

constexpr int kTimedOut = ETIMEDOUT;

#ifdef F_OFD_SETLK
// The queue of processes, in open-file-description locks on bytes far past
// the end of the lock file (a lock needs no data there, and the file stays
// empty): each waiter holds the byte of its place from the moment it comes
// to the release of the lock, and waits for the holder of the place before
// it to let go. A newcomer takes the place after the last one held, so the
// places count up from the first while anybody waits and start again once
// nobody does.
constexpr off_t kFirstPlace = off_t{1} << 40;
// Places are tried at most this many times (newcomers that meet take the
// next one each).
constexpr int kPlaceTries = 64;
// More processes than this waiting at once are not queued (the search for
// the last place would take long); they wait in the system's queue.
constexpr int kMaxWaiting = 4096;

int byte_lock(int fd, int command, short type, off_t at, off_t length = 1) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = length;
  for (;;) {
    if (::fcntl(fd, command, &range) == 0) return 0;
    if (errno != EINTR || command != F_OFD_SETLKW) return errno;
  }
}

// A lock that another open file holds on a byte from `at` on (of the
// `length` bytes, 0: all): where it begins, and whether it is a place of
// the queue (one byte, past the first place) rather than a lock of another
// kind. None when there is none.
std::optional<std::pair<off_t, bool>> held_from(int fd, off_t at,
                                                off_t length = 0) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = at;
  range.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &range) != 0) return std::nullopt;
  if (range.l_type == F_UNLCK) return std::nullopt;
  return std::pair{range.l_start, range.l_start >= at && range.l_len == 1};
}

// Takes the place after the last one held and holds its byte; none when
// it can't (the places taken at once by others every time, more waiters
// than a queue holds, or a lock of another kind over the places).
std::optional<off_t> take_place(int fd) {
  for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
    off_t place = kFirstPlace;
    int places_held = 0;
    for (auto held = held_from(fd, place); held; held = held_from(fd, place)) {
      if (!held->second || ++places_held > kMaxWaiting) return std::nullopt;
      place = held->first + 1;
    }
    const int rc = byte_lock(fd, F_OFD_SETLK, F_WRLCK, place);
    if (rc == 0) return place;
    if (rc != EAGAIN && rc != EACCES) return std::nullopt;
  }
  return std::nullopt;
}

// True when the place before `place` is held: its holder came earlier.
bool earlier_waiter(int fd, off_t place) {
  return place > kFirstPlace && held_from(fd, place - 1, 1).has_value();
}

// Waits until the holder of the place before `place` has let go of it: it
// has released the lock, given up or ended.
int wait_for_earlier(int fd, off_t place) {
  if (place == kFirstPlace) return 0;
  const int rc = byte_lock(fd, F_OFD_SETLKW, F_WRLCK, place - 1);
  if (rc != 0) return rc;
  return byte_lock(fd, F_OFD_SETLK, F_UNLCK, place - 1);
}

// A second descriptor of the lock file open as `fd`, for writing, which
// byte-range write locks need; none where the file may not be written
// (another user's), and the lock is then waited for in the system's queue
// alone.
int open_for_the_queue(const std::filesystem::path& path, int fd) {
  const int queue = ::open(
      path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (queue < 0) return -1;
  struct stat a {};
  struct stat b {};
  if (::fstat(fd, &a) != 0 || ::fstat(queue, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    ::close(queue);
    return -1;
  }
  return queue;
}
#endif

class PosixHeld : public Held {
 public:
  PosixHeld(int fd, int queue) : fd_(fd), queue_(queue) {}
  ~PosixHeld() override { close_both(fd_, queue_); }

  // Closing the descriptors releases the lock and the place in the queue;
  // an error there changes nothing and is not the seam's business.
  static void close_both(int fd, int queue) {
    if (queue >= 0) ::close(queue);
    if (fd >= 0) ::close(fd);
  }

  bool still_at(const std::filesystem::path& path) const override {
    struct stat held {};
    struct stat now {};
    if (::fstat(fd_, &held) != 0) return false;
    if (::stat(path.c_str(), &now) != 0) return false;
    return held.st_dev == now.st_dev && held.st_ino == now.st_ino &&
           held.st_nlink > 0;
  }

  // Gives the descriptors to whoever closes them now (a waiting thread).
  void release() { fd_ = queue_ = -1; }
  int fd() const { return fd_; }
  int queue() const { return queue_; }

 private:
  int fd_;
  int queue_;
};

// The lock file at `path`, opened without following a link and without
// blocking (a named pipe in its place would wait for a writer), for
// reading only: flock needs no more, and a lock file that another user
// made and may not be written is locked all the same.
std::expected<int, SystemError> open_lock_file(
    const std::filesystem::path& path, const std::string& context) {
  constexpr int kFlags =
      O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  const int fd = posix_calls::open_file(path.c_str(), O_RDONLY | kFlags, 0666);
  if (fd < 0) {
    const int error_number = errno;
    SystemError error = posix_error(context, error_number);
    if (error_number == ELOOP) {
      error.description = "it is a symbolic link, not a regular file";
    }
    return std::unexpected(std::move(error));
  }
  struct stat kind {};
  if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
    const int error_number = S_ISDIR(kind.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    SystemError error = posix_error(context, error_number);
    if (error_number == EINVAL) {
      error.description = "it is not a regular file";
    }
    return std::unexpected(std::move(error));
  }
  return fd;
}

int flock_exclusive(int fd, int how) {
  for (;;) {
    const int rc = posix_calls::sys("flock", [&] { return ::flock(fd, how); });
    if (rc == 0 || errno != EINTR) return rc == 0 ? 0 : errno;
  }
}

}  // namespace

SystemError timeout_error(const std::string& context) {
  return posix_error(context, kTimedOut);
}

std::expected<Taken, SystemError> take_system_lock(
    const std::filesystem::path& path, const std::string& context,
    std::chrono::steady_clock::time_point deadline) {
  auto opened = open_lock_file(path, context);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  int queue = -1;
  std::optional<off_t> place;
#ifdef F_OFD_SETLK
  queue = open_for_the_queue(path, fd);
  if (queue >= 0) place = take_place(queue);
  const bool turn_now = !place || !earlier_waiter(queue, *place);
#else
  const bool turn_now = true;
#endif
  auto held = std::make_unique<PosixHeld>(fd, queue);
  if (turn_now) {
    const int error_number = flock_exclusive(fd, LOCK_EX | LOCK_NB);
    if (error_number == 0) return Taken(std::move(held));
    if (error_number != EWOULDBLOCK) {
      return std::unexpected(posix_error(context, error_number));
    }
  }
  // Wait in the queue: for the process that came before this one, then in
  // the system's queue, where a release wakes the waiters at once. The
  // wait runs on a thread of its own so that it can be given up at the
  // deadline; a thread that gets the lock after that lets go of it (and of
  // the place) at once by closing the descriptors.
  const std::optional<int> waited = wait_on_a_thread(
      [fd, queue, place] {
#ifdef F_OFD_SETLK
        if (place) {
          if (const int rc = wait_for_earlier(queue, *place); rc != 0) {
            return rc;
          }
        }
#else
        (void)queue;
        (void)place;
#endif
        for (;;) {
          if (::flock(fd, LOCK_EX) == 0) return 0;
          if (errno != EINTR) return errno;
        }
      },
      [fd, queue] { PosixHeld::close_both(fd, queue); }, deadline, EAGAIN);
  if (!waited) {
    held->release();  // the waiting thread closes them
    return Taken();
  }
  if (*waited != 0) return std::unexpected(posix_error(context, *waited));
  return Taken(std::move(held));
}

}  // namespace file_lock_queue

bool is_lock_timeout(const SystemError& error) {
  return error.code == file_lock_queue::kTimedOut;
}

}  // namespace platform
