#pragma once
// Private to the file lock: what file_lock.cpp shares between the halves
// (the queue in which the threads of this process wait for one lock file,
// first come first served, each for a bounded time, and the wait on a
// thread of its own that a deadline can give up), and the system's lock
// call that each half makes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace platform::file_lock_queue {

class Queue {
 public:
  // The queue of the lock file `key`. Never destroyed: a lock may be taken
  // while static objects are destroyed.
  static Queue& of(const std::filesystem::path& key) {
    static auto* const guard = new std::mutex;
    static auto* const queues = new std::map<std::filesystem::path, Queue>;
    std::lock_guard<std::mutex> hold(*guard);
    return (*queues)[key];
  }

  // Waits for this thread's turn until `deadline`; false when it did not
  // come (the turn is then passed over).
  bool enter(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    const std::uint64_t ticket = next_++;
    if (turn_.wait_until(hold, deadline, [&] { return serving_ == ticket; })) {
      return true;
    }
    given_up_.insert(ticket);
    return false;
  }

  // Ends the turn of the thread that entered last.
  void leave() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++serving_;
    while (given_up_.erase(serving_) != 0) ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;
};

// A turn in a queue, ended when it is destroyed.
class Turn {
 public:
  Turn() = default;
  explicit Turn(Queue* queue) : queue_(queue) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (queue_ != nullptr) queue_->leave();
  }

 private:
  Queue* queue_ = nullptr;
};

// Runs `take`, a blocking call that returns 0 or an error code, on a thread
// of its own, and waits for it until `deadline`. Returns what `take`
// returned, nothing when the deadline passed first (`release` then runs on
// that thread once `take` has returned, so a lock taken too late is let go
// at once), or `no_thread` when no thread could be started.
template <class Code, class Take, class Release>
std::optional<Code> wait_on_a_thread(
    Take take, Release release, std::chrono::steady_clock::time_point deadline,
    Code no_thread) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done_or_abandoned;
    bool done = false;
    bool abandoned = false;
    Code code{};
  };
  auto waiter = std::make_shared<Waiter>();
  try {
    std::thread([waiter, take = std::move(take),
                 release = std::move(release)]() mutable {
      const Code code = take();
      std::lock_guard<std::mutex> hold(waiter->mutex);
      if (waiter->abandoned) {
        release();
        return;
      }
      waiter->done = true;
      waiter->code = code;
      waiter->done_or_abandoned.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return no_thread;
  }
  std::unique_lock<std::mutex> hold(waiter->mutex);
  if (!waiter->done_or_abandoned.wait_until(hold, deadline,
                                            [&] { return waiter->done; })) {
    waiter->abandoned = true;
    return std::nullopt;
  }
  return waiter->code;
}

// The system's lock on an open lock file, released when the object is
// destroyed; each half holds its descriptor or handle in a type of its own.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  virtual ~Held() = default;
  // True when the file locked is still the file at the path it was opened
  // by: one that was removed or replaced while it was waited for locks
  // nothing that the next writer will lock.
  virtual bool still_at(const std::filesystem::path& path) const = 0;
};

// What one try of a half gives: the lock, or nothing when the deadline
// passed first.
using Taken = std::unique_ptr<Held>;

// The half's lock call: opens the lock file at `path`, created when
// missing, without blocking on it and refusing anything but a regular file
// (an error naming the path), and waits for the system's lock until
// `deadline`, giving it up then (nothing). `context` names the lock file
// in errors.
std::expected<Taken, SystemError> take_system_lock(
    const std::filesystem::path& path, const std::string& context,
    std::chrono::steady_clock::time_point deadline);

// The half's error of a lock that was held past its deadline (the code
// that `is_lock_timeout` knows), without a description.
SystemError timeout_error(const std::string& context);

// The error of a lock that stayed held for `wait`.
SystemError timed_out(const std::string& context,
                      std::chrono::milliseconds wait);

}  // namespace platform::file_lock_queue
