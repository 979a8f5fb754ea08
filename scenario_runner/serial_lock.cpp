/*
 * Keeps one recursive mutex per name in a process-wide map and holds a chosen set of them for the
 * life of a guard.
 */
#include "scenario_runner/serial_lock.h"

#include <map>
#include <memory>
#include <string>

namespace scenario_runner {
namespace {

std::recursive_mutex& lock_named(std::string_view key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>,
                  std::less<>>
      registry;
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto it = registry.find(key);
  if (it == registry.end()) {
    it =
        registry
            .emplace(std::string(key), std::make_unique<std::recursive_mutex>())
            .first;
  }
  // Still valid once the registry is unlocked: entries are never erased, and each mutex has its
  // own heap allocation.
  return *it->second;
}

}  // namespace

SerialGuard::SerialGuard(std::initializer_list<std::string_view> keys) {
  held_.reserve(keys.size());
  for (std::string_view key : keys) {
    std::recursive_mutex& m = lock_named(key);
    m.lock();
    held_.push_back(&m);
  }
}

SerialGuard::~SerialGuard() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
}

}  // namespace scenario_runner
