// What the two halves of the file lock share: the queue of the threads of
// this process, the deadline, and the check that the file locked is still
// the one at the path. The system's lock call is each half's own
// (file_lock_posix.cpp, file_lock_windows.cpp).
#include "platform/file_lock.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/file_lock_queue.h"
#include "platform/paths.h"

namespace platform {

struct FileLock::State {
  // Destroyed in reverse order: the system's lock goes before the turn.
  std::unique_ptr<file_lock_queue::Turn> turn;
  file_lock_queue::Taken held;
  std::filesystem::path path;
};

std::expected<FileLock, SystemError> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string context = "lock " + path_to_utf8_lossy(path);
  auto state = std::make_unique<State>();
  // The threads of this process take their turns first, then the one whose
  // turn it is waits for the system's lock.
  auto& queue = file_lock_queue::Queue::of(path);
  if (!queue.enter(deadline)) {
    return std::unexpected(file_lock_queue::timed_out(context, wait));
  }
  state->turn = std::make_unique<file_lock_queue::Turn>(&queue);
  for (;;) {
    auto taken = file_lock_queue::take_system_lock(path, context, deadline);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken) {
      return std::unexpected(file_lock_queue::timed_out(context, wait));
    }
    // A lock file removed (a user clearing what looks stale) or replaced
    // while it was waited for: its lock excludes nobody who opens the path
    // now, so the lock is taken again on the file there, within the same
    // deadline.
    if ((*taken)->still_at(path)) {
      state->held = std::move(*taken);
      state->path = path;
      return FileLock(std::move(state));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(file_lock_queue::timed_out(context, wait));
    }
  }
}

namespace file_lock_queue {

SystemError timed_out(const std::string& context,
                      std::chrono::milliseconds wait) {
  SystemError error = timeout_error(context);
  error.description = "another process or thread held it for longer than " +
                      std::to_string(wait.count()) + " ms";
  return error;
}

}  // namespace file_lock_queue

bool FileLock::still_at_path() const {
  return state_->held->still_at(state_->path);
}

FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace platform
