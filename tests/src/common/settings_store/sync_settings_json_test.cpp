/*
 * Checks how a SyncSettings record is turned into JSON and back, how it is found in the text of a
 * whole settings file, and how it is stored in such a text. Fixed tests cover the written layout
 * and the round trip, and three tables of cases drive the rest. The reading tables give the record
 * expected for a JSON value or a settings text. The storing table holds no expected texts: each
 * result is compared with one computed by a simple rewrite of the whole document. The tests share
 * only constants and helper functions, so they can run in any order.
 */
#include "settings_store/sync_settings_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "settings_store/document.h"

namespace {

using settings_store::Document;
using settings_store::read_document;
using settings_store::sync_settings_from_json;
using settings_store::sync_settings_to_json;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store::write_document;

// The names are part of the stored format, so renaming one here would make files already written
// unreadable.
TEST(SyncState, TextFormsBothWays) {
  const std::pair<SyncState, std::string> forms[] = {
      {SyncState::kUnset, "unset"},
      {SyncState::kEnabled, "enabled"},
      {SyncState::kDeclined, "declined"},
      {SyncState::kRemindLater, "remind-later"},
      {SyncState::kFailing, "failing"}};
  // The same table drives both directions, so a name that is written but not read back fails here.
  for (const auto& [state, text] : forms) {
    EXPECT_EQ(settings_store::to_text(state), text);
    EXPECT_EQ(settings_store::sync_state_from_text(text), state);
  }
  // Near misses: the match is exact in case, separator and length, with no trimming of a trailing
  // space or newline.
  for (const char* other :
       {"", "Enabled", "remind_later", "unset ", "FAILING", "declined\n"}) {
    EXPECT_EQ(settings_store::sync_state_from_text(other), std::nullopt)
        << other;
  }
}

// Absent texts are written as null rather than left out. The order matters beyond looks, as the
// array form read further down assigns its elements to fields by this same order.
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

// Sets each field to a value that is awkward to write or read, so that the round trip below covers
// escaping and limits.
SyncSettings full_record() {
  SyncSettings s;
  s.state = SyncState::kRemindLater;
  // Present but empty, which must stay distinct from an absent text.
  s.remote_url = "";
  s.last_prompted_ts = "2024-03-01T14:30:02Z";
  // The time fields are plain texts to the converter, so a value that is no date must survive too.
  s.remind_after_ts = "not a date";
  // Covers what a JSON writer has to escape (quotes, backslash, control characters) next to UTF-8
  // sequences of two and four bytes.
  s.acked_ts = "\"quoted\" \\ \x01\x1f\n\t \xC3\xA9 \xF0\x9F\x98\x80";
  // The largest 32-bit value; a signed or narrower type on the way would change it.
  s.consecutive_failures = 4294967295u;
  s.recovered_aborts = 7;
  s.last_failure_ts = "2024-03-01T14:30:02Z";
  s.last_failure_reason = "remote-404";
  s.next_retry_after_ts = "2024-03-01T14:31:02Z";
  return s;
}

// Goes through text and not just through the Document, so that errors in escaping show as well as
// errors in the mapping of fields.
TEST(SyncSettingsJson, RecordSurvivesWritingAndReading) {
  const SyncSettings s = full_record();
  const Document json = sync_settings_to_json(s);
  EXPECT_EQ(json["remote_url"], "");  // present and empty, not null
  const auto text = write_document(json);
  const auto doc = read_document(text);
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_EQ(sync_settings_from_json(*doc), s);
}

TEST(SyncSettingsJson, InvalidUtf8InATextIsWrittenAsReplacementCharacters) {
  SyncSettings s;
  // The literal is split because a hex escape takes in all hex digits that follow: written in one
  // piece, the b would become part of the escape.
  s.remote_url =
      "a\xFF"
      "b";
  const auto doc = read_document(write_document(sync_settings_to_json(s)));
  ASSERT_TRUE(doc.has_value());
  // The one bad byte becomes one U+FFFD, three bytes in UTF-8, and its neighbours stay. The record
  // therefore does not survive unchanged, but the written document can still be read.
  EXPECT_EQ((*doc)["remote_url"],
            "a\xEF\xBF\xBD"
            "b");
}

struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold only
  // letters and digits.
  std::string name;
  std::string json;
  // The record read, or none for an invalid value.
  std::optional<SyncSettings> expected;
};

// GoogleTest finds this overload through the parameter's namespace. Without it, a failing case
// would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Applies `change` to a default record, so that a case states only the fields that differ from the
// defaults.
SyncSettings with(auto change) {
  SyncSettings s;
  change(s);
  return s;
}

class ReadRecord : public testing::TestWithParam<ReadCase> {};

// Runs each value through two entry points: alone, where an invalid value is told apart from a
// default record, and inside a settings text, where it is not. The nested members named "sync" in
// that text are decoys that must not be picked up.
TEST_P(ReadRecord, GivesTheRecordOrInvalid) {
  const auto& c = GetParam();
  const auto doc = read_document(c.json);
  ASSERT_TRUE(doc.has_value()) << c.json;
  EXPECT_EQ(sync_settings_from_json(*doc), c.expected) << c.json;
  // The same value as the member "sync" of a settings text, between other
  // members: an invalid one gives the default record.
  const std::string text =
      R"({"a": {"sync": 1}, "sync": )" + c.json + R"(, "b": [{"sync": null}]})";
  // This function returns a bare record with no sign of failure, so an invalid value is expected
  // as the default record.
  EXPECT_EQ(settings_store::sync_settings_from_text(text),
            c.expected.value_or(SyncSettings{}))
      << text;
}

// A whole settings text and the record it must give. The expected record is not optional, since
// reading from text falls back to the default record instead of reporting an error.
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

// Differs from the default record, so a case expecting it proves that the member was really read.
const SyncSettings kEnabled =
    with([](auto& s) { s.state = SyncState::kEnabled; });

// The array ["enabled"] is the short form that sets only the state. One byte-order mark is passed
// over, and only at the very start. The text must be valid to its end, even after a good "sync".
// In NulAtEnd the length 22 is the 21 visible characters plus the NUL, which a plain C string
// would lose. For the depth, the outer object counts as one level: with 126 arrays it makes 127,
// which is accepted, and with 127 arrays 128, which is not.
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
        // Written by Windows PowerShell 5 and older Notepad.
        TextCase{"ByteOrderMark", "\xEF\xBB\xBF{\"sync\": [\"enabled\"]}",
                 kEnabled},
        TextCase{"ByteOrderMarkTwice",
                 "\xEF\xBB\xBF\xEF\xBB\xBF{\"sync\": [\"enabled\"]}",
                 SyncSettings{}},
        TextCase{"ByteOrderMarkAfterWhiteSpace",
                 " \xEF\xBB\xBF{\"sync\": [\"enabled\"]}", SyncSettings{}},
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

// As an expected value this means accepted with nothing set, unlike kInvalid, which means refused.
const SyncSettings kDefault{};
const std::optional<SyncSettings> kInvalid;

// A record with every field set, in `state`: the texts "u", "p", "m", "a",
// "f", "r" and "n" in field order, the counters 1 and 2.
SyncSettings every_field(SyncState state) {
  // No two fields share a value, so a reader that swaps two fields of the same type fails the
  // comparison.
  return with([state](auto& s) {
    s.state = state;
    s.remote_url = "u";
    s.last_prompted_ts = "p";
    s.remind_after_ts = "m";
    s.acked_ts = "a";
    s.consecutive_failures = 1;
    s.recovered_aborts = 2;
    s.last_failure_ts = "f";
    s.last_failure_reason = "r";
    s.next_retry_after_ts = "n";
  });
}

// An invalid member makes the whole record invalid instead of being defaulted. Counters must be
// written as plain unsigned integers up to 4294967295: -0, 1.0 and 1e0 are refused although their
// values are whole. Null means absent for a text but is invalid for the state and the counters. Of
// repeated members only the last is judged, so "bogus" followed by "declined" is valid. An array
// may be shorter than ten elements, leaving the rest at their defaults, but an eleventh is refused
// even when it is null.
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
                 every_field(SyncState::kEnabled)},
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
                   // Elements count from 0 in field order: element 0 is the state, 4 is acked_ts
                   // and 5 is consecutive_failures. The nulls at 1 to 3 leave their texts absent.
                   s.state = SyncState::kFailing;
                   s.acked_ts = "a";
                   s.consecutive_failures = 5;
                 })},
        ReadCase{"ArrayTenElements",
                 R"(["declined", "u", "p", "m", "a", 1, 2, "f", "r", "n"])",
                 every_field(SyncState::kDeclined)},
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

// What storing `settings` in `text` must give: the whole document read (a
// leading byte-order mark passed over), its "sync" replaced or added, and
// the document written again.
std::optional<std::string> rewritten_whole(std::string_view text,
                                           const SyncSettings& settings) {
  // Removes a single mark, so a second one is left for read_document to judge. The mark is not put
  // back in the result.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = read_document(text);
  // A text that cannot be read and a document that is no object both give no result, so there is
  // nothing to store into.
  if (!doc || !doc->is_object()) return std::nullopt;
  (*doc)["sync"] = sync_settings_to_json(settings);
  return write_document(*doc);
}

// Only an input text: the expected result comes from rewritten_whole. The flag comes last and has
// a default, so that a case names it only when its numbers would be rewritten differently.
struct StoreCase {
  std::string name;
  std::string text;
  // Its numbers are written as the layout writes their values, so the
  // text of the whole document rewritten is the expected text, byte for
  // byte; otherwise only the values must agree (the numbers keep their own
  // text, which SettingsFile's other-tools table checks).
  bool numbers_in_layout_form = true;
};

// An object of `members` members named m0, m1, ...; when `again` is given,
// one more member repeats that member's name.
std::string large_object(int members, std::optional<int> again) {
  // For example, large_object(2, 0) gives {"m0": [0], "m1": [1], "m0": "again", "sync": 1}. Each
  // member can end with a comma because "sync" follows as the last one.
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    text += "\"m" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
  }
  // The repeated member holds a string where the first holds an array, so the result shows which
  // of the two values was kept.
  if (again) text += "\"m" + std::to_string(*again) + "\": \"again\", ";
  return text + "\"sync\": 1}";
}

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class TextWithSync : public testing::TestWithParam<StoreCase> {};

// Stores one fixed record in the case's text and compares the outcome with the plain rewrite,
// refusals included.
TEST_P(TextWithSync, GivesTheTextOfTheWholeDocumentRewritten) {
  const auto& c = GetParam();
  const SyncSettings record = with([](auto& s) {
    s.state = SyncState::kFailing;
    s.remote_url = "u";
    s.consecutive_failures = 2;
  });
  const auto text = settings_store::settings_text_with_sync(c.text, record);
  const auto whole = rewritten_whole(c.text, record);
  // Compares the optional results themselves, so a text that one side refuses must be refused by
  // the other.
  if (c.numbers_in_layout_form) {
    EXPECT_EQ(text, whole) << c.text;
  } else {
    ASSERT_TRUE(text.has_value() && whole.has_value()) << c.text;
    // Guards the flag: if both texts are equal, the case belongs under the stricter comparison
    // above.
    EXPECT_NE(*text, *whole) << "the case's numbers are in layout form";
    // Reading both texts again removes the difference in how numbers are spelled and leaves the
    // values to compare.
    EXPECT_EQ(read_document(*text), read_document(*whole)) << *text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncSettingsJson, TextWithSync,
    testing::Values(
        StoreCase{"EmptyObject", " {} "},
        StoreCase{"SyncFirst", R"({"sync": ["enabled"], "a": 1})"},
        StoreCase{"SyncBetween",
                  R"({"a": [1, {}], "sync": {}, "b": {"c": []}})"},
        StoreCase{"SyncAbsent", R"({"a": {"sync": 1}, "b": [{"sync": 2}]})"},
        StoreCase{"SyncScalar", R"({"sync": "x", "a": null})"},
        StoreCase{
            "SyncNestedValue",
            R"({"sync": {"sync": [[{"a": 1, "a": 2}]], "b": {}}, "c": 1})"},
        StoreCase{"SyncTwice", R"({"sync": [1], "a": -0, "sync": {"x": 1}})",
                  false},
        StoreCase{"SyncThriceScalars", R"({"sync": 1, "sync": 2, "sync": 3})"},
        StoreCase{"TopLevelDuplicate", R"({"a": 1, "b": 2, "a": {"c": 3}})"},
        StoreCase{"DuplicateAfterSync", R"({"sync": 1, "a": 1, "a": 2})"},
        StoreCase{"NestedDuplicate",
                  R"({"a": [{"x": 1, "y": 2, "x": [3]}], "sync": 0})"},
        StoreCase{"DuplicateByEscape", R"({"k": {"a": 1, "\u0061": 2}})"},
        StoreCase{"EmptyNameTwice", R"({"": 1, "": 2})"},
        StoreCase{"SameNameInSiblings", R"({"a": {"x": 1}, "b": {"x": 2}})"},
        StoreCase{"SameNameAtOtherLevels", R"({"x": {"x": {"x": 1}}})"},
        StoreCase{
            "ScalarsOfEveryKind",
            R"({"a": [true, false, null, 1.5e-7, -12, 18446744073709551615,
                  1E300, "\"\\\/\b\f\n\r\t\u0001\u00e9"]})",
            false},
        StoreCase{"Depth127", "{\"a\": " + std::string(126, '[') +
                                  std::string(126, ']') + "}"},
        StoreCase{"Depth128", "{\"a\": " + std::string(127, '[') +
                                  std::string(127, ']') + "}"},
        StoreCase{"Depth128InSync", "{\"sync\": " + std::string(127, '[') +
                                        std::string(127, ']') + "}"},
        StoreCase{"Depth128AfterDuplicate",
                  "{\"a\": 1, \"a\": " + std::string(127, '[') +
                      std::string(127, ']') + "}"},
        StoreCase{"InvalidAfterDuplicate", R"({"a": 1, "a": 2,})"},
        StoreCase{"TrailingComma", R"({"sync": 1,})"},
        StoreCase{"TopLevelArray", R"([{"sync": 1}])"},
        StoreCase{"TopLevelScalar", "1"}, StoreCase{"Empty", ""},
        StoreCase{"ByteOrderMark", "\xEF\xBB\xBF{}"},
        StoreCase{"NulAfterValue", std::string("{}\0", 3)},
        StoreCase{"InvalidUtf8InName", "{\"\xC0\xAF\": 1}"},
        StoreCase{"InvalidUtf8InSync", "{\"sync\": \"\xED\xA0\x80\"}"},
        StoreCase{"NonAsciiOutsideStrings", "{\"a\": 1}\xC2\xA0"},
        StoreCase{"TrailingGarbage", "{}x"},
        StoreCase{"LargeObject", large_object(300, std::nullopt)},
        StoreCase{"LargeObjectNameAgain", large_object(300, 7)},
        StoreCase{"LargeObjectLastNameAgain", large_object(300, 299)},
        StoreCase{"LargeNestedObjectNameAgain",
                  "{\"m0\": " + large_object(40, 0) + ", \"m1\": 2}"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
