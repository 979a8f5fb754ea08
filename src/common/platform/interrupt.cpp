#include "platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt_common.h"
#include "platform/process.h"

namespace platform {
namespace {

std::atomic<bool> g_stop_begun{false};
// delay_stops_for_testing's delay, in milliseconds.
std::atomic<std::int64_t> g_stop_delay_ms{0};

// The directories a stop removes. Never destroyed: a stop may come while
// static objects are being destroyed at the program's end.
struct Directories {
  std::mutex mutex;
  std::map<std::uint64_t, std::filesystem::path> by_id;
  std::uint64_t next_id = 1;
};
Directories& directories() {
  static Directories* const all = new Directories;
  return *all;
}

// Removes `dir` with everything in it. Windows refuses to delete read-only
// files (git writes its objects so); where an attempt fails, every entry is
// made writable before the next. Another thread may be removing the same
// tree at the same time, or a process ended a moment ago (or a virus
// scanner) may still be letting go of a file in it: at least five
// attempts, 10 ms apart at first and up to 100 ms later, for as long as
// `until` has not come.
void remove_tree(const std::filesystem::path& dir,
                 std::chrono::steady_clock::time_point until) {
  namespace fs = std::filesystem;
  auto pause = std::chrono::milliseconds(10);
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    if (attempt > 0) {
      std::this_thread::sleep_for(pause);
      if (attempt >= 5) pause = std::min(pause * 2, decltype(pause)(100));
      for (auto it = fs::recursive_directory_iterator(dir, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        fs::permissions(it->path(), fs::perms::owner_write,
                        fs::perm_options::add, ignored);
      }
      ec.clear();
    }
    fs::remove_all(dir, ec);
    if (!fs::exists(dir, ec) && !ec) return;
    if (attempt >= 4 && std::chrono::steady_clock::now() + pause >= until) {
      return;
    }
  }
}

}  // namespace

bool stop_begun() { return g_stop_begun.load(std::memory_order_acquire); }

void park_if_stopping() {
  if (!stop_begun()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

RemovedOnStop::RemovedOnStop(std::filesystem::path dir) {
  Directories& all = directories();
  std::lock_guard<std::mutex> lock(all.mutex);
  id_ = all.next_id++;
  all.by_id.emplace(id_, std::move(dir));
}

RemovedOnStop::RemovedOnStop(RemovedOnStop&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

RemovedOnStop& RemovedOnStop::operator=(RemovedOnStop&& other) noexcept {
  if (this != &other) {
    forget();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RemovedOnStop::~RemovedOnStop() { forget(); }

void RemovedOnStop::forget() {
  if (id_ == 0) return;
  Directories& all = directories();
  std::unique_lock<std::mutex> lock(all.mutex);
  if (stop_begun()) {
    lock.unlock();
    park_if_stopping();
  }
  all.by_id.erase(id_);
  id_ = 0;
}

void delay_stops_for_testing(std::chrono::milliseconds delay) {
  g_stop_delay_ms.store(delay.count());
}

namespace detail {

void run_stop() { run_stop(std::chrono::steady_clock::time_point::min()); }

void run_stop(std::chrono::steady_clock::time_point removal_until) {
  g_stop_begun.store(true, std::memory_order_release);
  if (const std::int64_t delay = g_stop_delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  end_all_children();
  std::vector<std::filesystem::path> dirs;
  {
    Directories& all = directories();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (const auto& [id, dir] : all.by_id) dirs.push_back(dir);
  }
  for (const auto& dir : dirs) remove_tree(dir, removal_until);
}

}  // namespace detail
}  // namespace platform
