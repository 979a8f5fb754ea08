#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "settings_store/settings_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using settings_store::load_sync_settings;
using settings_store::save_sync_settings;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

// Compared byte for byte, so member order, two-space indents and the lack of a newline after the
// last brace all count.
const char kDefaultFile[] =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

// The product home at a fresh directory for the length of a test.
class SettingsFile : public testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  fs::path file() const { return dir_.path() / "settings.json"; }

  // Binary mode keeps line endings as given. The temporary stream closes at the end of the
  // statement, so the text is on file before the next call reads it.
  void put(const std::string& text) const {
    std::ofstream(file(), std::ios::binary) << text;
  }
  // An unreadable file fails the test here but still yields an empty string, so a comparison with
  // "" can't pass unnoticed for a file that is missing.
  std::string contents(const fs::path& path) const {
    auto text = platform::read_file(path);
    EXPECT_TRUE(text.has_value()) << path;
    return text.value_or("");
  }
  // The entries of the home, but for the lock file that a save leaves
  // beside settings.json.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home())) {
      const std::string name = e.path().filename().string();
      if (name != "settings.json.lock") names.push_back(name);
    }
    // Directory iteration has no fixed order, so the names are sorted before tests compare them
    // with a literal list. A leftover temporary file would show up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }
  static SyncSettings sample() {
    SyncSettings s;
    s.state = SyncState::kFailing;
    s.consecutive_failures = 2;
    s.last_failure_reason = "remote-404";
    return s;
  }
  // The default file's "sync" member, indented as a member of the top level,
  // with `state` written instead of "unset" and two failures.
  static std::string sample_member() {
    // The first line has no indent because callers put it after their own "{\n  " or ",\n  ".
    return "\"sync\": {\n"
           "    \"state\": \"failing\",\n"
           "    \"remote_url\": null,\n"
           "    \"last_prompted_ts\": null,\n"
           "    \"remind_after_ts\": null,\n"
           "    \"acked_ts\": null,\n"
           "    \"consecutive_failures\": 2,\n"
           "    \"recovered_aborts\": 0,\n"
           "    \"last_failure_ts\": null,\n"
           "    \"last_failure_reason\": \"remote-404\",\n"
           "    \"next_retry_after_ts\": null\n"
           "  }";
  }

  // Must be declared before env_, whose initializer reads its path. Destruction runs in reverse,
  // so env_ ends while the directory still exists.
  TempDir dir_;
  ScopedEnv env_{"ZUN_HOME", dir_.path().string()};
};

TEST_F(SettingsFile, LoadWithoutFileGivesDefaultAndWritesNothing) {
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(entries().empty());
}

TEST_F(SettingsFile, LoadCreatesAMissingHome) {
  const fs::path nested = home() / "x" / "y";
  // Overrides the fixture's ZUN_HOME for this test, while home() and file() still name the outer
  // directory.
  ScopedEnv env("ZUN_HOME", nested.string());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(fs::exists(nested / "settings.json"));
}

TEST_F(SettingsFile, SaveOfDefaultWritesTheFourteenLines) {
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
  EXPECT_EQ(contents(file()), kDefaultFile);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
  // The lock file stays, empty, for the next writer.
  EXPECT_EQ(contents(home() / "settings.json.lock"), "");
}

TEST_F(SettingsFile, TwoSavesOfOneRecordWriteIdenticalFiles) {
  // The first save lays this one-line document out afresh; the second reads that output and must
  // reproduce it exactly.
  put(R"({"x": [1.5, 1e300, "\u00e9"], "sync": {}, "y": {"z": null}})");
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  const std::string first = contents(file());
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(file()), first);
}

TEST_F(SettingsFile, RecordsRoundTrip) {
  SyncSettings texts;
  texts.state = SyncState::kRemindLater;
  texts.remote_url = "https://h/\"q\"\\r\\";
  // The explicit length of 9 is needed because the text starts with a zero byte, which would
  // otherwise end it at once.
  texts.last_prompted_ts = std::string("\x00\x01\x1f\x7f\b\f\n\r\t", 9);
  texts.remind_after_ts = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 /\\/";
  // An empty text has to come back as a text, distinct from the null written for an unset field.
  texts.acked_ts = "";
  // The largest 32-bit value, so a signed or narrower counter would not survive the trip.
  texts.consecutive_failures = 4294967295u;
  texts.recovered_aborts = 1;
  texts.last_failure_ts = "2024-03-01T14:30:02Z";
  texts.last_failure_reason = "spawn-failed";
  texts.next_retry_after_ts = "\u2028 line separator";
  for (const SyncSettings& record : {SyncSettings{}, sample(), texts}) {
    ASSERT_TRUE(save_sync_settings(record).has_value());
    EXPECT_EQ(load_sync_settings(), record);
  }
}

TEST_F(SettingsFile, ForeignMembersKeepTheirPlaceAroundSync) {
  // The array form of "sync" is readable too: its first element gives the state. The save turns it
  // into an object in the same place, between "a" and "b", and writes the escaped slash as a plain
  // one.
  put("{\"a\": 1, \"sync\": [\"enabled\"], \"b\": {\"c\": [true, \"\\/\"]}}  "
      "\n");
  EXPECT_EQ(load_sync_settings().state, SyncState::kEnabled);
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(file()),
            "{\n  \"a\": 1,\n  " + sample_member() +
                ",\n  \"b\": {\n    \"c\": [\n      true,\n      \"/\"\n"
                "    ]\n  }\n}");
  EXPECT_EQ(load_sync_settings(), sample());
}

TEST_F(SettingsFile, SyncIsAppendedAfterOtherMembers) {
  // "z" stands before "a" to show that members keep their file order and are not sorted.
  put(R"({"z": "last?", "a": []})");
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(file()), "{\n  \"z\": \"last?\",\n  \"a\": [],\n  " +
                                  sample_member() + "\n}");
}

TEST_F(SettingsFile, DuplicateSyncLoadsLastAndIsWrittenOnceAtFirstPlace) {
  // The two states differ so that the load shows which one wins: "failing", the later. The save
  // puts the record before "a" and drops the second copy.
  put(R"({"sync": {"state": "declined"}, "a": 1, "sync": {"state": "failing"}})");
  EXPECT_EQ(load_sync_settings().state, SyncState::kFailing);
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(file()), "{\n  " + sample_member() + ",\n  \"a\": 1\n}");
}

// A "sync" this version can't read may be a newer version's: the document
// is kept aside before the record replaces it.
TEST_F(SettingsFile, InvalidSyncMemberLoadsDefaultAndSaveKeepsItAside) {
  // The capital in "Enabled" makes the state unknown, and that rejects the whole record: the
  // remote_url "u" isn't loaded either.
  const std::string text =
      R"({"a": 1, "sync": {"state": "Enabled", "remote_url": "u"}})";
  put(text);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(file()), "{\n  \"a\": 1,\n  " + sample_member() + "\n}");
  EXPECT_EQ(contents(home() / "settings.json.bad"), text);
  // The next save finds a readable record and keeps nothing more.
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"settings.json", "settings.json.bad"}));
}

struct UnusableCase {
  std::string name;
  std::string text;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

// SettingsFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class UnusableFile : public SettingsFile,
                     public testing::WithParamInterface<UnusableCase> {};

// Such a file loads as the default record; a save keeps it, byte for byte,
// under the first free name (an older settings.json.bad stays as it is) and
// then writes the record.
TEST_P(UnusableFile, LoadsDefaultAndIsKeptAsBadOnSave) {
  const std::string text = GetParam().text;
  put(text);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(contents(file()), text);  // load never writes
  // Takes the first name for a kept copy, which forces the save on to settings.json.bad.1.
  std::ofstream(home() / "settings.json.bad") << "older";
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(contents(home() / "settings.json.bad"), "older");
  EXPECT_EQ(contents(home() / "settings.json.bad.1"), text);
  EXPECT_EQ(contents(file()), "{\n  " + sample_member() + "\n}");
  EXPECT_EQ(load_sync_settings(), sample());
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"settings.json", "settings.json.bad",
                                      "settings.json.bad.1"}));
}

// Nearly all of these texts contain an "enabled" state, so a load that salvaged part of a broken
// document would differ from the default. TooDeep has one object around 127 arrays, 128 levels in
// all.
INSTANTIATE_TEST_SUITE_P(
    SettingsFile, UnusableFile,
    testing::Values(
        UnusableCase{"TrailingComma", R"({"sync": {"state": "enabled"},})"},
        UnusableCase{"Comment", "{\"sync\": [\"enabled\"]} // c"},
        UnusableCase{"ByteOrderMarkTwice",
                     "\xEF\xBB\xBF\xEF\xBB\xBF{\"sync\": [\"enabled\"]}"},
        UnusableCase{"TrailingCharacter", "{\"sync\": [\"enabled\"]}\n."},
        UnusableCase{"NotUtf8", "{\"sync\": [\"enabled\"], \"x\": \"\xFF\"}"},
        UnusableCase{"TopLevelArray", R"([{"sync": ["enabled"]}])"},
        UnusableCase{"Empty", ""},
        UnusableCase{"TooDeep", "{\"sync\": [\"enabled\"], \"x\": " +
                                    std::string(127, '[') +
                                    std::string(127, ']') + "}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsFile, NestingOf127LevelsIsKept) {
  // The object is level 1 and the 126 arrays bring it to 127, one below the TooDeep case. The
  // missing settings.json.bad is what proves acceptance, since a save over an unusable file
  // succeeds as well.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  put("{\"x\": " + deep + "}");
  ASSERT_TRUE(save_sync_settings(sample()).has_value());
  EXPECT_EQ(load_sync_settings(), sample());
  EXPECT_FALSE(fs::exists(home() / "settings.json.bad"));
}

TEST_F(SettingsFile, DirectoryInPlaceOfTheFileIsLeftAlone) {
  fs::create_directory(file());
  // A file inside makes the directory non-empty and shows afterwards that its contents weren't
  // touched.
  std::ofstream(file() / "inside") << "keep";
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const auto saved = save_sync_settings(sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().code, 0);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(contents(file() / "inside"), "keep");
  // No temporary file and no kept copy remain.
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFile, HomeThatIsARegularFileLoadsDefaultAndFailsToSave) {
  const fs::path plain = home() / "plain";
  std::ofstream(plain) << "not a directory";
  // No directory can be created or opened at this path, so the load must absorb the error and the
  // save must return it.
  ScopedEnv env("ZUN_HOME", plain.string());
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const auto saved = save_sync_settings(sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(contents(plain), "not a directory");
}

}  // namespace

// One reader judges a document and every member of "sync", for the load,
// the save and the bookkeeping alike: a value the document's reader
// accepts is a value like any other in a member the record ignores, and no
// valid text or counter in a field.
struct SyncValueCase {
  std::string name;
  std::string value;  // as written in the file
};

void PrintTo(const SyncValueCase& c, std::ostream* os) { *os << c.name; }

class ValueInSync : public SettingsFile,
                    public testing::WithParamInterface<SyncValueCase> {
 protected:
  std::vector<std::string> bad_files() const {
    std::vector<std::string> bad;
    for (const auto& name : entries()) {
      if (name.find(".bad") != std::string::npos) bad.push_back(name);
    }
    return bad;
  }
};

TEST_P(ValueInSync, IsIgnoredInAnUnknownMemberAndRefusedInAField) {
  const SyncValueCase& c = GetParam();
  // In a member this version does not know: the record is read, and a
  // recording keeps it, the other fields and the value's own text.
  put("{\"sync\": {\"state\": \"enabled\", \"remote_url\": \"u\", \"x\": " +
      c.value + "}, \"after\": " + c.value + "}");
  SyncSettings expected;
  expected.state = SyncState::kEnabled;
  expected.remote_url = "u";
  EXPECT_EQ(load_sync_settings(), expected);
  ASSERT_TRUE(settings_store::update_sync_settings([](SyncSettings& s) {
                ++s.consecutive_failures;
              }).has_value());
  expected.consecutive_failures = 1;
  EXPECT_EQ(load_sync_settings(), expected);
  // A scalar keeps its text on its line (an array takes the layout).
  if (c.value.front() != '[') {
    EXPECT_NE(contents(file()).find("\"after\": " + c.value), std::string::npos)
        << contents(file());
  }
  EXPECT_EQ(bad_files(), std::vector<std::string>{});

  // In a field: no valid value, so the stored "sync" is no record; the
  // bookkeeping starts from the default record and keeps the document
  // aside, as the load judged it.
  for (const std::string field : {"remote_url", "consecutive_failures"}) {
    fs::remove(file());
    for (const auto& name : bad_files()) fs::remove(home() / name);
    const std::string text = "{\"sync\": {\"state\": \"enabled\", \"" + field +
                             "\": " + c.value + "}}";
    put(text);
    EXPECT_EQ(load_sync_settings(), SyncSettings{}) << field;
    ASSERT_TRUE(settings_store::update_sync_settings([](SyncSettings& s) {
                  ++s.consecutive_failures;
                }).has_value());
    SyncSettings after;
    after.consecutive_failures = 1;
    EXPECT_EQ(load_sync_settings(), after) << field;
    EXPECT_EQ(bad_files(), std::vector<std::string>{"settings.json.bad"})
        << field;
    EXPECT_EQ(contents(home() / "settings.json.bad"), text) << field;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, ValueInSync,
    testing::Values(
        SyncValueCase{"ExponentPastADouble", "1E400"},
        SyncValueCase{"NegativeExponentPastADouble", "-1E400"},
        SyncValueCase{"JustPastTheLargestDouble", "1.7976931348623159e308"},
        SyncValueCase{"FourHundredDigits", std::string(400, '7')},
        SyncValueCase{"PastSixtyFourBits", "18446744073709551616"},
        SyncValueCase{"LoneSurrogateEscape", "\"caf\\udce9\""},
        SyncValueCase{"NestedDeep",
                      std::string(100, '[') + "1E400" + std::string(100, ']')}),
    [](const auto& info) { return info.param.name; });

// A document whose layout would be larger than any read accepts (an array
// nested 100 deep holding 400,000 numbers, one a line at 200 spaces) is
// written on one line instead: the file stays within the limit and reads
// back with every value.
TEST_F(SettingsFile, ADocumentWhoseLayoutWouldPassTheLimitIsWrittenOnOneLine) {
  std::string zeros;
  for (int i = 0; i < 400000; ++i) zeros += i == 0 ? "0" : ",0";
  const std::string deep =
      std::string(100, '[') + zeros + std::string(100, ']');
  put("{\"deep\":" + deep + ",\"sync\":{\"state\":\"declined\"}}");
  SyncSettings record = sample();
  ASSERT_TRUE(save_sync_settings(record).has_value());
  const std::string text = contents(file());
  EXPECT_LE(text.size(), settings_store::kMaxSettingsBytes);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"deep\":" + deep), std::string::npos);
  EXPECT_EQ(load_sync_settings(), record);
  // And the next save finds it whole.
  record.consecutive_failures = 3;
  ASSERT_TRUE(save_sync_settings(record).has_value());
  EXPECT_EQ(load_sync_settings(), record);
  EXPECT_NE(contents(file()).find("\"deep\":" + deep), std::string::npos);
}

// A document so large that even on one line the record would take it past
// the limit: the save fails and says so, and nothing changes.
TEST_F(SettingsFile, ASaveThatWouldPassTheLimitFailsAndChangesNothing) {
  const std::size_t limit = settings_store::kMaxSettingsBytes;
  const std::string text = "{\"big\":\"" + std::string(limit - 12, 'x') + "\"}";
  ASSERT_LE(text.size(), limit);
  put(text);
  const auto saved = save_sync_settings(sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message().find("more than the limit of " +
                                         std::to_string(limit) + " bytes"),
            std::string::npos)
      << saved.error().message();
  EXPECT_EQ(contents(file()), text);
  EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}
