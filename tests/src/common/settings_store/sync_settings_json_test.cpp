#include "settings_store/sync_settings_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "settings_store/document.h"

namespace {

using settings_store::Document;
using settings_store::read_document;
using settings_store::sync_settings_from_json;
using settings_store::sync_settings_to_json;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store::write_document;

TEST(SyncState, TextFormsBothWays) {
  const std::pair<SyncState, std::string> forms[] = {
      {SyncState::kUnset, "unset"},
      {SyncState::kEnabled, "enabled"},
      {SyncState::kDeclined, "declined"},
      {SyncState::kRemindLater, "remind-later"},
      {SyncState::kFailing, "failing"}};
  for (const auto& [state, text] : forms) {
    EXPECT_EQ(settings_store::to_text(state), text);
    EXPECT_EQ(settings_store::sync_state_from_text(text), state);
  }
  for (const char* other :
       {"", "Enabled", "remind_later", "unset ", "FAILING", "declined\n"}) {
    EXPECT_EQ(settings_store::sync_state_from_text(other), std::nullopt)
        << other;
  }
}

TEST(SyncSettingsJson, DefaultRecordHasTenMembersInFieldOrder) {
  EXPECT_EQ(write_document(sync_settings_to_json(SyncSettings{})),
            "{\n"
            "  \"state\": \"unset\",\n"
            "  \"remote_url\": null,\n"
            "  \"last_prompted_ts\": null,\n"
            "  \"remind_after_ts\": null,\n"
            "  \"acked_ts\": null,\n"
            "  \"consecutive_failures\": 0,\n"
            "  \"recovered_aborts\": 0,\n"
            "  \"last_failure_ts\": null,\n"
            "  \"last_failure_reason\": null,\n"
            "  \"next_retry_after_ts\": null\n"
            "}");
}

SyncSettings full_record() {
  SyncSettings s;
  s.state = SyncState::kRemindLater;
  s.remote_url = "";
  s.last_prompted_ts = "2024-03-01T14:30:02Z";
  s.remind_after_ts = "not a date";
  s.acked_ts = "\"quoted\" \\ \x01\x1f\n\t \xC3\xA9 \xF0\x9F\x98\x80";
  s.consecutive_failures = 4294967295u;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2024-03-01T14:30:02Z";
  s.last_failure_reason = "remote-404";
  s.next_retry_after_ts = "2024-03-01T14:31:02Z";
  return s;
}

TEST(SyncSettingsJson, RecordSurvivesWritingAndReading) {
  const SyncSettings s = full_record();
  const Document json = sync_settings_to_json(s);
  EXPECT_EQ(json["remote_url"], "");  // present and empty, not null
  const auto text = write_document(json);
  const auto doc = read_document(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_EQ(sync_settings_from_json(*doc), s);
}

TEST(SyncSettingsJson, InvalidUtf8InATextIsWrittenAsReplacementCharacters) {
  SyncSettings s;
  s.remote_url =
      "a\xFF"
      "b";
  const auto doc = read_document(write_document(sync_settings_to_json(s)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["remote_url"],
            "a\xEF\xBF\xBD"
            "b");
}

struct ReadCase {
  std::string name;
  std::string json;
  // The record read, or none for an invalid value.
  std::optional<SyncSettings> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

SyncSettings with(auto change) {
  SyncSettings s;
  change(s);
  return s;
}

class ReadRecord : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadRecord, GivesTheRecordOrInvalid) {
  const auto& c = GetParam();
  const auto doc = read_document(c.json);
  ASSERT_TRUE(doc.has_value()) << c.json;
  EXPECT_EQ(sync_settings_from_json(*doc), c.expected) << c.json;
  // The same value as the member "sync" of a settings text, between other
  // members: an invalid one gives the default record.
  const std::string text =
      R"({"a": {"sync": 1}, "sync": )" + c.json + R"(, "b": [{"sync": null}]})";
  EXPECT_EQ(settings_store::sync_settings_from_text(text),
            c.expected.value_or(SyncSettings{}))
      << text;
}

struct TextCase {
  std::string name;
  std::string text;
  SyncSettings expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RecordFromText : public testing::TestWithParam<TextCase> {};

TEST_P(RecordFromText, ReadsOnlyAValidTopLevelSync) {
  const auto& c = GetParam();
  EXPECT_EQ(settings_store::sync_settings_from_text(c.text), c.expected)
      << c.text;
}

const SyncSettings kEnabled =
    with([](auto& s) { s.state = SyncState::kEnabled; });

INSTANTIATE_TEST_SUITE_P(
    SyncSettingsJson, RecordFromText,
    testing::Values(
        TextCase{"Plain", R"({"sync": ["enabled"]})", kEnabled},
        TextCase{"LastDuplicateWins",
                 R"({"sync": ["declined"], "x": 1, "sync": ["enabled"]})",
                 kEnabled},
        TextCase{"LastDuplicateInvalid",
                 R"({"sync": ["enabled"], "sync": ["bogus"]})", SyncSettings{}},
        TextCase{"ScalarSyncThenValid", R"({"sync": 5, "sync": ["enabled"]})",
                 kEnabled},
        TextCase{"NestedSyncIgnored", R"({"a": {"sync": ["enabled"]}})",
                 SyncSettings{}},
        TextCase{"TopLevelArray", R"([{"sync": ["enabled"]}])", SyncSettings{}},
        TextCase{"TopLevelString", R"("sync")", SyncSettings{}},
        TextCase{"InvalidAfterSync", R"({"sync": ["enabled"]} x)",
                 SyncSettings{}},
        TextCase{"ByteOrderMark", "\xEF\xBB\xBF{\"sync\": [\"enabled\"]}",
                 SyncSettings{}},
        TextCase{"NulAtEnd", std::string("{\"sync\": [\"enabled\"]}\0", 22),
                 SyncSettings{}},
        TextCase{"Depth127",
                 "{\"sync\": [\"enabled\"], \"d\": " + std::string(126, '[') +
                     std::string(126, ']') + "}",
                 kEnabled},
        TextCase{"Depth128",
                 "{\"sync\": [\"enabled\"], \"d\": " + std::string(127, '[') +
                     std::string(127, ']') + "}",
                 SyncSettings{}}),
    [](const auto& info) { return info.param.name; });

const SyncSettings kDefault{};
const std::optional<SyncSettings> kInvalid;

INSTANTIATE_TEST_SUITE_P(
    SyncSettingsJson, ReadRecord,
    testing::Values(
        ReadCase{"EmptyObject", "{}", kDefault},
        ReadCase{"EmptyArray", "[]", kDefault},
        ReadCase{"OnlyACounter", R"({"consecutive_failures": 3})",
                 with([](auto& s) { s.consecutive_failures = 3; })},
        ReadCase{"ReverseOrder",
                 R"({"next_retry_after_ts": "n", "last_failure_reason": "r",
                     "last_failure_ts": "f", "recovered_aborts": 2,
                     "consecutive_failures": 1, "acked_ts": "a",
                     "remind_after_ts": "m", "last_prompted_ts": "p",
                     "remote_url": "u", "state": "enabled"})",
                 with([](auto& s) {
                   s.state = SyncState::kEnabled;
                   s.remote_url = "u";
                   s.last_prompted_ts = "p";
                   s.remind_after_ts = "m";
                   s.acked_ts = "a";
                   s.consecutive_failures = 1;
                   s.recovered_aborts = 2;
                   s.last_failure_ts = "f";
                   s.last_failure_reason = "r";
                   s.next_retry_after_ts = "n";
                 })},
        ReadCase{"UnknownMembersIgnored",
                 R"({"State": 5, "remote_urll": [], "acked_ts": "x"})",
                 with([](auto& s) { s.acked_ts = "x"; })},
        ReadCase{"DuplicateTakesLastValue",
                 R"({"state": "bogus", "state": "declined"})",
                 with([](auto& s) { s.state = SyncState::kDeclined; })},
        ReadCase{"EmptyStringIsPresent", R"({"remote_url": ""})",
                 with([](auto& s) { s.remote_url = ""; })},
        ReadCase{"NullIsAbsent", R"({"remote_url": null, "state": "failing"})",
                 with([](auto& s) { s.state = SyncState::kFailing; })},
        ReadCase{"TimestampIsNotChecked", R"({"last_failure_ts": "word"})",
                 with([](auto& s) { s.last_failure_ts = "word"; })},
        ReadCase{"StateCapitalised", R"({"state": "Enabled"})", kInvalid},
        ReadCase{"StateUnderscore", R"({"state": "remind_later"})", kInvalid},
        ReadCase{"StateNull", R"({"state": null})", kInvalid},
        ReadCase{"StateNumber", R"({"state": 1})", kInvalid},
        ReadCase{"StateObjectForm", R"({"state": {"failing": null}})",
                 with([](auto& s) { s.state = SyncState::kFailing; })},
        ReadCase{"StateObjectFormWithValue", R"({"state": {"failing": 1}})",
                 kInvalid},
        ReadCase{"StateObjectFormTwoMembers",
                 R"({"state": {"failing": null, "enabled": null}})", kInvalid},
        ReadCase{"StateObjectFormUnknownName",
                 R"({"state": {"Failing": null}})", kInvalid},
        ReadCase{"StateEmptyObject", R"({"state": {}})", kInvalid},
        ReadCase{"CounterMax", R"({"recovered_aborts": 4294967295})",
                 with([](auto& s) { s.recovered_aborts = 4294967295u; })},
        ReadCase{"CounterTooLarge", R"({"recovered_aborts": 4294967296})",
                 kInvalid},
        ReadCase{"CounterNegative", R"({"consecutive_failures": -1})",
                 kInvalid},
        ReadCase{"CounterMinusZero", R"({"consecutive_failures": -0})",
                 kInvalid},
        ReadCase{"CounterFraction", R"({"consecutive_failures": 1.0})",
                 kInvalid},
        ReadCase{"CounterExponent", R"({"consecutive_failures": 1e0})",
                 kInvalid},
        ReadCase{"CounterString", R"({"consecutive_failures": "1"})", kInvalid},
        ReadCase{"CounterNull", R"({"consecutive_failures": null})", kInvalid},
        ReadCase{"CounterHuge",
                 R"({"consecutive_failures": 18446744073709551615})", kInvalid},
        ReadCase{"TextNumber", R"({"remote_url": 1})", kInvalid},
        ReadCase{"TextBoolean", R"({"last_failure_reason": false})", kInvalid},
        ReadCase{"TextArray", R"({"next_retry_after_ts": []})", kInvalid},
        ReadCase{"OneBadFieldSpoilsTheRest",
                 R"({"state": "enabled", "remote_url": "u",
                     "recovered_aborts": -1})",
                 kInvalid},
        ReadCase{"ArrayOnlyState", R"(["enabled"])",
                 with([](auto& s) { s.state = SyncState::kEnabled; })},
        ReadCase{"ArrayPositions", R"(["failing", null, null, null, "a", 5])",
                 with([](auto& s) {
                   s.state = SyncState::kFailing;
                   s.acked_ts = "a";
                   s.consecutive_failures = 5;
                 })},
        ReadCase{"ArrayTenElements",
                 R"(["declined", "u", "p", "m", "a", 1, 2, "f", "r", "n"])",
                 with([](auto& s) {
                   s.state = SyncState::kDeclined;
                   s.remote_url = "u";
                   s.last_prompted_ts = "p";
                   s.remind_after_ts = "m";
                   s.acked_ts = "a";
                   s.consecutive_failures = 1;
                   s.recovered_aborts = 2;
                   s.last_failure_ts = "f";
                   s.last_failure_reason = "r";
                   s.next_retry_after_ts = "n";
                 })},
        ReadCase{
            "ArrayElevenElements",
            R"(["declined", "u", "p", "m", "a", 1, 2, "f", "r", "n", null])",
            kInvalid},
        ReadCase{"ArrayWrongTypeAtPosition", R"(["unset", 3])", kInvalid},
        ReadCase{"Null", "null", kInvalid},
        ReadCase{"Boolean", "true", kInvalid},
        ReadCase{"Number", "0", kInvalid},
        ReadCase{"String", R"("enabled")", kInvalid}),
    [](const auto& info) { return info.param.name; });

}  // namespace
