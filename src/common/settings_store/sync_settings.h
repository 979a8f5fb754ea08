#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The sync settings record. Kept free of <expected> so that the record and
// its JSON form also build with compilers whose library lacks it.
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

}  // namespace settings_store
