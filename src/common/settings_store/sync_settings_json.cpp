/*
 * Converts the sync record to and from JSON and finds or places it inside a whole settings text.
 * Reading scans the text for the byte range of "sync", parses just that range into a Document,
 * then fills the record field by field. Writing builds the record's object first, then either
 * rewrites the existing text around it or lays out a new document. Both directions rely on the
 * field order of kSyncSettingsFieldNames.
 */
#include "settings_store/sync_settings_json.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "settings_store/settings_text.h"
#include "text/text.h"

namespace settings_store {
namespace {

// Text that is not valid UTF-8 does not survive a round trip: the replaced form is what gets
// stored.
Document optional_text_to_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  if (text::is_valid_utf8(*text)) return *text;
  return text::decode_utf8_lossy(*text);
}

bool read_state(const Document& v, SyncState& out) {
  if (v.is_string()) {
    const auto state =
        sync_state_from_text(v.get_ref<const Document::string_t&>());
    if (!state) return false;
    out = *state;
    return true;
  }
  // The one-member object form: {"failing": null}.
  if (v.is_object() && v.size() == 1) {
    const auto only = v.begin();
    const auto state = sync_state_from_text(only.key());
    // The value must be null, so {"failing": 1} is refused although its name is a state.
    if (!state || !only.value().is_null()) return false;
    out = *state;
    return true;
  }
  return false;
}

bool read_optional_text(const Document& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The parser holds plain digits as unsigned integers; "-0" and other signed
// forms come out as signed integers and floats, which are refused here.
bool read_counter(const Document& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  // Checked before the cast, which would otherwise wrap: 4294967296 would be stored as 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// The case numbers are positions in kSyncSettingsFieldNames, reached by name through field_index
// or directly from the array form. A new or moved field has to change here, in that list and in
// the values of sync_settings_to_json together, or values land in the wrong field.
bool read_field(std::size_t index, const Document& v, SyncSettings& s) {
  switch (index) {
    case 0:
      return read_state(v, s.state);
    case 1:
      return read_optional_text(v, s.remote_url);
    case 2:
      return read_optional_text(v, s.last_prompted_ts);
    case 3:
      return read_optional_text(v, s.remind_after_ts);
    case 4:
      return read_optional_text(v, s.acked_ts);
    case 5:
      return read_counter(v, s.consecutive_failures);
    case 6:
      return read_counter(v, s.recovered_aborts);
    case 7:
      return read_optional_text(v, s.last_failure_ts);
    case 8:
      return read_optional_text(v, s.last_failure_reason);
    case 9:
      return read_optional_text(v, s.next_retry_after_ts);
    default:
      return false;
  }
}

std::optional<std::size_t> field_index(std::string_view name) {
  for (std::size_t i = 0; i < kSyncSettingsFieldNames.size(); ++i) {
    if (kSyncSettingsFieldNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Document sync_settings_to_json(const SyncSettings& s) {
  // The size comes from the name list, so a missing trailing initializer still compiles and leaves
  // a null Document under the last name.
  std::array<Document, kSyncSettingsFieldNames.size()> values = {
      std::string(to_text(s.state)),
      optional_text_to_json(s.remote_url),
      optional_text_to_json(s.last_prompted_ts),
      optional_text_to_json(s.remind_after_ts),
      optional_text_to_json(s.acked_ts),
      static_cast<std::uint64_t>(s.consecutive_failures),
      static_cast<std::uint64_t>(s.recovered_aborts),
      optional_text_to_json(s.last_failure_ts),
      optional_text_to_json(s.last_failure_reason),
      optional_text_to_json(s.next_retry_after_ts)};
  // The names are distinct: the members go straight to the end.
  Document object = Document::object();
  auto& members = object.get_ref<Document::object_t&>();
  members.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    members.emplace_back(std::string(kSyncSettingsFieldNames[i]),
                         std::move(values[i]));
  }
  return object;
}

// Fields are filled into a local record, so a failure halfway discards what was already read.
std::optional<SyncSettings> sync_settings_from_json(const Document& value) {
  SyncSettings settings;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      const auto index = field_index(name);
      // An unknown name has no index and is passed over, while a known name with a bad value
      // rejects the whole record.
      if (index && !read_field(*index, member, settings)) return std::nullopt;
    }
    return settings;
  }
  if (value.is_array()) {
    // Keeps each index within the field list. A shorter array is fine: ["enabled", null] sets the
    // first two fields and leaves eight at their defaults.
    if (value.size() > kSyncSettingsFieldNames.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(i, value[i], settings)) return std::nullopt;
    }
    return settings;
  }
  return std::nullopt;
}

StoredSettings read_settings_text(std::string_view text) {
  const ScannedSettings scanned = scan_settings_text(text);
  StoredSettings stored;
  stored.usable = scanned.usable;
  // An unusable text also leaves here, since its scan carries no range; sync_unreadable therefore
  // stays false for it.
  if (!scanned.sync) return stored;
  // The end is exclusive: in {"sync":null} the range is 8 to 12, four bytes. That null parses, but
  // is neither object nor array, so it ends up as unreadable.
  const Span span = *scanned.sync;
  // The value is read by the reader that judged the document, so that a
  // value it accepts (a number no double holds, a lone surrogate escape)
  // is a value like any other in a member the record ignores.
  const auto value =
      read_settings_value(text.substr(span.begin, span.end - span.begin));
  std::optional<SyncSettings> record;
  if (value) record = sync_settings_from_json(*value);
  if (record) {
    stored.record = *std::move(record);
  } else {
    stored.sync_unreadable = true;
  }
  return stored;
}

// Callers cannot tell a stored default record from an absent or unreadable one here;
// read_settings_text keeps that difference.
SyncSettings sync_settings_from_text(std::string_view text) {
  return read_settings_text(text).record;
}

std::optional<std::string> settings_text_with_sync(
    std::optional<std::string_view> text, const SyncSettings& settings,
    bool compact) {
  const Document sync = sync_settings_to_json(settings);
  // Only an absent text starts a new document. One that is present but empty goes to the rewrite,
  // which finds no object and returns none.
  if (!text) {
    Document document = Document::object();
    document["sync"] = sync;
    std::string out;
    LayoutWriter(out, compact).value(document);
    return out;
  }
  return rewrite_settings_text(*text, sync, compact);
}

}  // namespace settings_store
