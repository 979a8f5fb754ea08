#pragma once

#include <cstdint>
#include <string>

#include "settings_store/sync_settings.h"

namespace settings_store_test {

// The record the saver writes for `i`; its texts differ in length so that
// files of different sizes replace each other.
inline settings_store::SyncSettings saver_record(std::uint32_t i) {
  settings_store::SyncSettings s;
  s.state = settings_store::SyncState::kFailing;
  s.consecutive_failures = i;
  s.remote_url = std::string((i * 37) % 4096, 'u');
  s.last_failure_reason = "reason-" + std::to_string(i);
  return s;
}

}  // namespace settings_store_test
