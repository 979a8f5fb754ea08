#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

// The product's persisted settings: the per-user product home and the
// document settings.json in it, whose member "sync" holds SyncSettings.
namespace settings_store {

enum class SyncState { kUnset, kEnabled, kDeclined, kRemindLater, kFailing };

// "unset", "enabled", "declined", "remind-later", "failing".
std::string_view to_text(SyncState state);
// The state whose text form is exactly `text`; none for anything else.
std::optional<SyncState> sync_state_from_text(std::string_view text);

// The persisted record of the git sync feature, fields in their stored
// order. Timestamps are texts; nothing checks their form.
struct SyncSettings {
  SyncState state = SyncState::kUnset;
  std::optional<std::string> remote_url;
  std::optional<std::string> last_prompted_ts;
  std::optional<std::string> remind_after_ts;
  std::optional<std::string> acked_ts;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;

  bool operator==(const SyncSettings&) const = default;
};

// The product home directory, created when missing. Raises the fatal error
// when it can't be determined or created.
std::filesystem::path zun_home_dir();

// The stored record, or the default record when nothing usable is stored.
// Raises only the fatal errors of zun_home_dir.
SyncSettings load_sync_settings();

// Stores `settings` as the member "sync" of settings.json, keeping every
// other member in place. On failure returns the I/O error; raises the fatal
// errors of zun_home_dir.
std::expected<void, platform::SystemError> save_sync_settings(
    const SyncSettings& settings);

}  // namespace settings_store
