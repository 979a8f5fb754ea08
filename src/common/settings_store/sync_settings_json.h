#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "settings_store/document.h"
#include "settings_store/sync_settings.h"

// The JSON form of SyncSettings. Kept free of <expected> (see
// sync_settings.h).
namespace settings_store {

// The member names of the record's JSON object, in field order; also the
// positions of the array form.
inline constexpr std::array<std::string_view, 10> kSyncSettingsFieldNames = {
    "state",
    "remote_url",
    "last_prompted_ts",
    "remind_after_ts",
    "acked_ts",
    "consecutive_failures",
    "recovered_aborts",
    "last_failure_ts",
    "last_failure_reason",
    "next_retry_after_ts"};

// The JSON object of `settings`: all ten members in field order, the state
// as its text form, each optional text as a string or null, each counter as
// an unsigned integer. Never fails; bytes of a text that are not valid UTF-8
// are replaced by U+FFFD so that the document stays writable.
Document sync_settings_to_json(const SyncSettings& settings);

// The record held by `value`: an object whose members are matched by exact
// name in any order (other members ignored, missing fields at their
// defaults), or an array of at most ten elements in field order (the rest at
// their defaults). A state is one of its text forms, or an object with that
// text form as its only name and null as its value; an optional text is a
// string or null; a counter is a non-negative integer written without sign,
// fraction or exponent, at most 4294967295. On success returns the complete
// record; when any part of `value` breaks a rule returns none.
std::optional<SyncSettings> sync_settings_from_json(const Document& value);

// What a settings text holds.
struct StoredSettings {
  // The text is a settings document: it keeps the reading rules of
  // scan_settings_text and its top level is an object.
  bool usable = false;
  // It has a "sync" member (the last one counts) that is no valid record:
  // written by another version, or by hand.
  bool sync_unreadable = false;
  // The stored record; the default record when there is none to read.
  SyncSettings record;
};

// Reads the settings text `text` by the rules of scan_settings_text and
// its "sync" member by those of sync_settings_from_json.
StoredSettings read_settings_text(std::string_view text);

// The record stored in the settings text `text`: read_settings_text's
// record, the default one for a text that is no settings document, has no
// "sync" or an invalid one.
SyncSettings sync_settings_from_text(std::string_view text);

// The settings text that `text` becomes when `settings` is stored in it, by
// rewrite_settings_text: "sync" replaced at its place, or added as the last
// member, every other member kept with its name, value (the text of its
// numbers included) and place, all in the write_document layout, or with
// `compact` on one line without white space between tokens. When `text` is
// none (no file yet) the document starts empty. When `text` is no settings
// document returns none.
std::optional<std::string> settings_text_with_sync(
    std::optional<std::string_view> text, const SyncSettings& settings,
    bool compact = false);

}  // namespace settings_store
