/*
 * Maps each sync state to its stored text and back through one shared table, so the two directions
 * agree as long as each state keeps a single row with its own text.
 */
#include "settings_store/sync_settings.h"

#include <array>
#include <utility>

namespace settings_store {
namespace {

constexpr std::array<std::pair<SyncState, std::string_view>, 5> kStateTexts{{
    {SyncState::kUnset, "unset"},
    {SyncState::kEnabled, "enabled"},
    {SyncState::kDeclined, "declined"},
    {SyncState::kRemindLater, "remind-later"},
    {SyncState::kFailing, "failing"},
}};

}  // namespace

std::string_view to_text(SyncState state) {
  for (const auto& [value, text] : kStateTexts) {
    if (value == state) return text;
  }
  // Reached only by a value without a row, which then reads back as kUnset.
  return "unset";
}

std::optional<SyncState> sync_state_from_text(std::string_view text) {
  for (const auto& [value, form] : kStateTexts) {
    if (form == text) return value;
  }
  return std::nullopt;
}

}  // namespace settings_store
