#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>

#include "platform/error.h"

// A lock on a file that every process and every thread takes before it
// reads, changes and rewrites a shared file.
namespace platform {

// An exclusive lock on the lock file at `path`, which is created when
// missing (with the mode of any new file) and never removed. It excludes
// other processes, whatever language they are written in, as long as they
// lock the same file the same way (flock(2) with LOCK_EX on POSIX;
// LockFileEx with LOCKFILE_EXCLUSIVE_LOCK on the range from offset 0 on
// Windows), and the other threads of this process. The system releases it
// when its holder ends, however it ends; the object releases it when it is
// destroyed. Not copyable; movable.
class FileLock {
 public:
  // Takes the lock, waiting at most `wait` for another holder to let go.
  // The wait is in the system's queue of waiters (a blocking flock or
  // LockFileEx on a thread of its own, given up at the deadline), so a
  // holder that takes the lock again at once does not starve the others.
  // Once the system grants the lock, the file locked is checked to be the
  // file at `path` still (a lock file removed or replaced meanwhile is
  // locked again at the path, within the same wait). A lock file that is
  // no regular file (a directory, a named pipe, a symbolic link) is refused
  // at once with an error naming it; the open never blocks.
  // When it stays held returns an error whose context names the lock file
  // and whose description says how long was waited (is_lock_timeout tells
  // it); when the lock file can't be opened or created returns the
  // system's error.
  static std::expected<FileLock, SystemError> acquire(
      const std::filesystem::path& path, std::chrono::milliseconds wait);

  // True when the lock file is still the file at the path it was taken
  // for: nobody removed or replaced it since (a writer who came after that
  // locks the file at the path, which this lock does not exclude).
  bool still_at_path() const;

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  struct State;

 private:
  explicit FileLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True for the error of FileLock::acquire when the lock stayed held.
bool is_lock_timeout(const SystemError& error);

}  // namespace platform
