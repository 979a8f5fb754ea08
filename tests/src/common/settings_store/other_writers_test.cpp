// settings.json as other programs leave it: documents other tools write,
// an editor that rewrites the file in place, and a power cut at any moment
// of a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_files.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/sync_settings_json.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store_test::kPosixHost;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

std::string contents(const fs::path& path) {
  return platform::read_file(path).value_or("<unreadable>");
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the outcome recording does to the record for an ordinary failure.
void record_failure(SyncSettings& s) {
  ++s.consecutive_failures;
  s.last_failure_reason = "timeout";
}

SyncSettings with(SyncState state, std::optional<std::string> url) {
  SyncSettings s;
  s.state = state;
  s.remote_url = std::move(url);
  return s;
}

struct ToolCase {
  std::string name;
  std::string text;
  // Texts the saved file must hold: the other members, as they were read.
  std::vector<std::string> kept;
  // The record read from the file, or none when its "sync" is one this
  // version can't read.
  std::optional<SyncSettings> stored;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class OtherTools : public testing::TestWithParam<ToolCase> {
 protected:
  TempDir dir_;
  ScopedEnv env_{"ZUN_HOME", dir_.path().string()};
};

TEST_P(OtherTools, ARecordingChangesNothingButSync) {
  const ToolCase& c = GetParam();
  const fs::path file = dir_.path() / "settings.json";
  put(file, c.text);
  EXPECT_EQ(settings_store::load_sync_settings(),
            c.stored.value_or(SyncSettings{}));
  ASSERT_TRUE(settings_store::update_sync_settings(record_failure));
  const std::string saved = contents(file);
  for (const std::string& text : c.kept) {
    EXPECT_NE(saved.find(text), std::string::npos)
        << "missing: " << text << "\nin:\n"
        << saved;
  }
  EXPECT_FALSE(saved.starts_with("\xEF\xBB\xBF"));
  SyncSettings expected = c.stored.value_or(SyncSettings{});
  record_failure(expected);
  EXPECT_EQ(settings_store::load_sync_settings(), expected);
  // The old record is in the new one, or the old document is kept whole.
  const fs::path bad = dir_.path() / "settings.json.bad";
  if (c.stored) {
    EXPECT_FALSE(fs::exists(bad));
  } else {
    EXPECT_EQ(contents(bad), c.text);
  }
  // A second recording changes the counter only.
  ASSERT_TRUE(settings_store::update_sync_settings(record_failure));
  const std::string again = contents(file);
  for (const std::string& text : c.kept) {
    EXPECT_NE(again.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "settings.json.bad.1"));
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, OtherTools,
    testing::Values(
        // Windows PowerShell 5: ConvertTo-Json | Out-File -Encoding utf8.
        ToolCase{"ByteOrderMarkAndCrLf",
                 "\xEF\xBB\xBF{\r\n    \"editor\":  {\r\n"
                 "                   \"font\":  \"Consolas\"\r\n"
                 "               },\r\n    \"sync\":  {\r\n"
                 "                 \"state\":  \"declined\",\r\n"
                 "                 \"remote_url\":  \"https://h/r.git\"\r\n"
                 "             }\r\n}\r\n",
                 {"{\n  \"editor\": {\n    \"font\": \"Consolas\"\n  },\n"},
                 with(SyncState::kDeclined, "https://h/r.git")},
        ToolCase{
            "NumbersOfEveryForm",
            R"({"n": {"big": 18446744073709551617,
                  "neg": -9223372036854775809,
                  "long": 123456789012345678901234567890,
                  "pi": 3.14159265358979323846264338327950288,
                  "negzero": -0, "negzerof": -0.0, "exp": 1E+2,
                  "small": 1e-7, "max": 18446744073709551615,
                  "min": -9223372036854775808, "frac": 1.0, "huge": 1e400,
                  "list": [0.1, -1.5e-300, 100]},
                  "sync": {"state": "enabled"}})",
            {"\"big\": 18446744073709551617,", "\"neg\": -9223372036854775809,",
             "\"long\": 123456789012345678901234567890,",
             "\"pi\": 3.14159265358979323846264338327950288,",
             "\"negzero\": -0,", "\"negzerof\": -0.0,", "\"exp\": 1E+2,",
             "\"small\": 1e-7,", "\"max\": 18446744073709551615,",
             "\"min\": -9223372036854775808,", "\"frac\": 1.0,",
             "\"huge\": 1e400,",
             "\"list\": [\n      0.1,\n      -1.5e-300,\n      100\n"},
            with(SyncState::kEnabled, std::nullopt)},
        // Python's json writes a non-UTF-8 file name as "caf\udce9";
        // JavaScript's JSON.stringify("\ud800") gives "\ud800".
        ToolCase{
            "LoneSurrogateEscapes",
            R"({"python": "caf\udce9", "js": "\ud800", "upper": "\uDCE9x",
                  "pair": "\ud83d\ude00", "mixed": "a\/b\u00e9\udc80\n",
                  "key\udc80": 1, "sync": {"state": "enabled"}})",
            {"\"python\": \"caf\\udce9\",", "\"js\": \"\\ud800\",",
             "\"upper\": \"\\uDCE9x\",", "\"pair\": \"\xF0\x9F\x98\x80\",",
             "\"mixed\": \"a/b\xC3\xA9\\udc80\\n\",", "\"key\\udc80\": 1,"},
            with(SyncState::kEnabled, std::nullopt)},
        ToolCase{
            "NewerVersionsState",
            R"({"sync": {"state": "paused", "remote_url": "https://h/r.git",
                  "consecutive_failures": 3}, "ui": [1, 2.50]})",
            {"\"ui\": [\n    1,\n    2.50\n  ]"},
            std::nullopt},
        ToolCase{"CounterPast32Bits",
                 R"({"ui": true, "sync": {"state": "enabled",
                  "recovered_aborts": 4294967296}})",
                 {"\"ui\": true,"},
                 std::nullopt},
        ToolCase{"LoneSurrogateInSync",
                 R"({"sync": {"state": "enabled", "remote_url": "caf\udce9"},
                  "ui": "caf\udce9"})",
                 {"\"ui\": \"caf\\udce9\""},
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// An editor that rewrites settings.json in place (truncates it, then writes
// it) while recordings run: a recording that catches the file empty or half
// written must neither keep it aside nor reset the record.
TEST(InPlaceEditor, ATornReadIsNeverJudged) {
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  const std::string text =
      R"({"ui": {"x": 1}, "sync": {"state": "declined", "remote_url": "r"}})";
  put(file, text);
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    while (!stop) {
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.flush();
        std::this_thread::sleep_for(std::chrono::microseconds(150));
        out << text.substr(0, text.size() / 2) << std::flush;
        std::this_thread::sleep_for(std::chrono::microseconds(150));
        out << text.substr(text.size() / 2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int recorded = 0;
  for (int i = 0; i < 100; ++i) {
    if (settings_store::update_sync_settings([](SyncSettings& s) {
          EXPECT_EQ(s.state, SyncState::kDeclined);
          EXPECT_EQ(s.remote_url, "r");
        })) {
      ++recorded;
    }
  }
  stop = true;
  editor.join();
  EXPECT_GT(recorded, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bad"));
}

// A power cut at any moment of a save, under a model of what a strict
// POSIX file system keeps: an entry made, renamed or removed in a directory
// only once that directory is synced; the data of a file only once that
// file is synced. The save's file calls are recorded by the fault seam and
// every prefix of them is replayed on the model.
class PowerCut {
 public:
  // The model starts with what is under `root`, all of it on the device.
  explicit PowerCut(const fs::path& root) : root_(root) {
    nodes_.push_back(node_of(true, ""));
    add_existing(root, 0);
  }

  // The content `path` names after a power cut now: "absent", "partial",
  // or the label of the file (what its complete data is). With
  // `early_entries`, every directory change made so far has reached the
  // device although its directory was not synced, as a file system that
  // writes directory changes in its own order may leave it.
  std::string after_cut(const fs::path& path,
                        bool early_entries = false) const {
    const auto node = resolve(path, /*durable=*/!early_entries);
    if (!node) return "absent";
    const Node& n = nodes_[*node];
    if (n.dirty) return "partial";
    return n.label;
  }

  // Applies one recorded call.
  void apply(const std::string& call, const std::string& subject) {
    if (call == "open") {
      const bool create =
          !subject.empty() && (subject[0] == '+' || subject[0] == '!');
      const bool exclusive = !subject.empty() && subject[0] == '!';
      const fs::path path = create ? subject.substr(1) : subject;
      auto node = resolve(path, false);
      if (node && exclusive) return;  // refused: nothing opened
      if (!node) {
        if (!create) return;  // failed
        node = make(path, false);
      }
      open_.push_back(*node);
    } else if (call == "close") {
      if (!open_.empty()) open_.pop_back();
    } else if (call == "write") {
      Node& n = nodes_[open_.back()];
      n.dirty = true;
    } else if (call == "fsync") {
      Node& n = nodes_[open_.back()];
      if (n.dir) {
        n.durable = n.entries;
      } else {
        n.dirty = false;
      }
    } else if (call == "mkdir") {
      if (!resolve(subject, false)) make(subject, true);
    } else if (call == "rename" || call == "link") {
      const auto cut = subject.find('\n');
      const fs::path from = subject.substr(0, cut),
                     to = subject.substr(cut + 1);
      const auto node = resolve(from, false);
      if (!node) return;
      entries_of(to.parent_path())[to.filename().string()] = *node;
      if (call == "rename") {
        entries_of(from.parent_path()).erase(from.filename().string());
      }
    } else if (call == "unlink") {
      entries_of(fs::path(subject).parent_path())
          .erase(fs::path(subject).filename().string());
    }
  }

 private:
  struct Node {
    bool dir = false;
    std::map<std::string, std::size_t> entries;  // as the system shows them
    std::map<std::string, std::size_t> durable;  // as the device holds them
    bool dirty = false;                          // written since its last sync
    std::string label;
  };

  static Node node_of(bool dir, std::string label) {
    Node n;
    n.dir = dir;
    n.label = std::move(label);
    return n;
  }

  static std::string label_for(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.starts_with(".settings.json.tmp-")) return "new";
    if (name.starts_with("settings.json.bad")) return "old";
    return name;
  }

  void add_existing(const fs::path& dir, std::size_t node) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::size_t child = nodes_.size();
      nodes_.push_back(
          node_of(e.is_directory(), e.is_directory() ? "" : "old"));
      nodes_[node].entries[e.path().filename().string()] = child;
      nodes_[node].durable[e.path().filename().string()] = child;
      if (e.is_directory()) add_existing(e.path(), child);
    }
  }

  std::optional<std::size_t> resolve(const fs::path& path, bool durable) const {
    const fs::path rel = path.lexically_relative(root_);
    std::size_t at = 0;
    for (const auto& part : rel) {
      if (part == ".") continue;
      const auto& names = durable ? nodes_[at].durable : nodes_[at].entries;
      const auto it = names.find(part.string());
      if (it == names.end()) return std::nullopt;
      at = it->second;
    }
    return at;
  }

  std::map<std::string, std::size_t>& entries_of(const fs::path& dir) {
    return nodes_[resolve(dir, false).value()].entries;
  }

  std::size_t make(const fs::path& path, bool dir) {
    const std::size_t node = nodes_.size();
    nodes_.push_back(node_of(dir, dir ? "" : label_for(path)));
    entries_of(path.parent_path())[path.filename().string()] = node;
    return node;
  }

  fs::path root_;
  std::vector<Node> nodes_;
  std::vector<std::size_t> open_;
};

struct CutCase {
  std::string name;
  std::string home;                   // under the temporary directory
  std::optional<std::string> stored;  // settings.json before the save
  bool unusable = false;
  bool home_exists = false;  // when there is no settings.json
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PowerCuts : public testing::TestWithParam<CutCase> {};

TEST_P(PowerCuts, EveryStateHoldsTheOldOrTheNewDocument) {
  if (!kPosixHost) GTEST_SKIP() << "the fault seam covers the POSIX file calls";
  const CutCase& c = GetParam();
  TempDir dir;
  const fs::path home = dir.path() / c.home;
  if (c.home_exists) fs::create_directories(home);
  if (c.stored) {
    fs::create_directories(home);
    put(home / "settings.json", *c.stored);
  }
  PowerCut model(dir.path());
  ScopedEnv env("ZUN_HOME", home.string());
  std::vector<std::string> calls, subjects;
  {
    platform::file_faults::Armed recording(platform::file_faults::Plan{});
    SyncSettings record;
    record.consecutive_failures = 5;
    ASSERT_TRUE(settings_store::save_sync_settings(record).has_value());
    calls = recording.calls();
    subjects = recording.subjects();
  }
  const std::string old = c.stored ? "old" : "absent";
  const fs::path file = home / "settings.json";
  int states = 0;
  for (std::size_t k = 0; k <= calls.size(); ++k) {
    if (k > 0) model.apply(calls[k - 1], subjects[k - 1]);
    const std::string now = model.after_cut(file);
    const std::string where = "after " + std::to_string(k) + " of " +
                              std::to_string(calls.size()) + " calls";
    if (k == calls.size()) {
      EXPECT_EQ(now, "new") << where << ": success was returned";
    } else {
      EXPECT_TRUE(now == old || now == "new") << where << ": " << now;
    }
    // The rename may reach the device before the directory is synced: the
    // new file's data must be there already.
    const std::string early = model.after_cut(file, /*early_entries=*/true);
    EXPECT_TRUE(early == old || early == "new") << where << ": " << early;
    // And the kept copy must be there before any rename of the new file.
    if (c.unusable && early == "new") {
      EXPECT_EQ(model.after_cut(home / "settings.json.bad"), "old") << where;
    }
    ++states;
  }
  std::cout << c.name << ": " << states << " crash states\n";
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, PowerCuts,
    testing::Values(
        CutCase{"FirstSaveIntoAHomeThatDoesNotExist", "a/b/home", std::nullopt},
        CutCase{"FirstSaveIntoAnEmptyHome", "home", std::nullopt, false, true},
        CutCase{"OverADocument", "home", R"({"ui": 1, "sync": {}})"},
        CutCase{"OverAnUnusableDocument", "home", R"({"ui": 1,})", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
