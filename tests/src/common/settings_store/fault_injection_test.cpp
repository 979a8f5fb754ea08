// Every file-system call of a save, and of a load, made to fail in turn:
// whatever fails, settings.json holds exactly the old bytes or exactly the
// new ones, a save that did not write the new ones says so, no temporary
// file or backup stays (so no content lives only in one), a link stays a
// link, owner and mode are kept, and an older kept file (settings.json.bad)
// is never touched. The same table runs over the POSIX calls and errors and
// over the Win32 ones, ReplaceFileW's half-way states included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/sync_settings_json.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::file_faults::Armed;
using platform::file_faults::Plan;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store_test::kPosixHost;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

fs::perms mode(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// "uid:gid" of `path` as the system's stat command prints it.
std::string owner(const fs::path& path) {
  const std::vector<std::string> args{"-L", "-c", "%u:%g", path.string()};
  auto child = platform::Child::spawn("stat", args, {});
  if (!child) return "<no stat>";
  auto out = child->read_to_end();
  (void)child->wait();
  if (!out) return "<no output>";
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto child =
      platform::Child::spawn(program, args,
                             {.stdout_mode = platform::OutputMode::kDiscard,
                              .stderr_mode = platform::OutputMode::kDiscard});
  if (!child) return false;
  const auto code = child->wait();
  return code && *code == 0;
}

SyncSettings new_record() {
  SyncSettings s;
  s.state = SyncState::kEnabled;
  s.remote_url = "https://example.invalid/settings.git";
  s.consecutive_failures = 4;
  s.last_failure_reason = "timeout";
  return s;
}

// A stored document with members around "sync"; `padding` bytes of foreign
// text make it large.
std::string stored_document(std::size_t padding) {
  settings_store::Document doc = settings_store::Document::object();
  doc["before"] = std::string(padding, 'b');
  SyncSettings stored;
  stored.state = SyncState::kDeclined;
  stored.recovered_aborts = 9;
  doc["sync"] = settings_store::sync_settings_to_json(stored);
  doc["after"] = "kept";
  return settings_store::write_document(doc);
}

const std::string kUnusable = "{\"sync\": \"half a document";

// The home at <temp>/home; a link target lives in <temp>/elsewhere.
struct Place {
  fs::path home;
  fs::path elsewhere;
  fs::path file() const { return home / "settings.json"; }
};

struct SaveCase {
  std::string name;
  // Prepares the place; returns where the bytes of settings.json live.
  std::function<fs::path(const Place&)> setup;
  bool link = false;            // settings.json is a symbolic link
  bool older_bad = false;       // settings.json.bad exists with "older"
  bool unusable = false;        // the stored bytes are no document
  bool as_other_owner = false;  // the file belongs to uid/gid 65534
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

std::vector<SaveCase> save_cases() {
  return {
      {.name = "FirstSave", .setup = [](const Place& p) { return p.file(); }},
      {.name = "OverADocumentWithOtherMembers",
       .setup =
           [](const Place& p) {
             put(p.file(), stored_document(16));
             fs::permissions(p.file(), fs::perms::owner_read |
                                           fs::perms::owner_write |
                                           fs::perms::group_read);
             return p.file();
           },
       .as_other_owner = true},
      {.name = "ThroughALink",
       .setup =
           [](const Place& p) {
             const fs::path real = p.elsewhere / "real.json";
             put(real, stored_document(16));
             fs::permissions(real, fs::perms::owner_read |
                                       fs::perms::owner_write |
                                       fs::perms::group_read);
             fs::create_symlink(real, p.file());
             return real;
           },
       .link = true,
       .as_other_owner = true},
      {.name = "OverAnUnusableFile",
       .setup =
           [](const Place& p) {
             put(p.file(), kUnusable);
             put(p.home / "settings.json.bad", "older");
             return p.file();
           },
       .older_bad = true,
       .unusable = true},
      {.name = "OfAMebibyteDocument",
       .setup =
           [](const Place& p) {
             put(p.file(), stored_document(1 << 20));
             return p.file();
           }},
  };
}

// What a save must report when the fault hit one of its calls.
enum class Outcome {
  kSuccess,  // the fault is absorbed (retried, or a short count completed)
  kFailure,  // the fault is the save's error
  kEither,   // a fault some calls wait out and others report
};

struct Fault {
  std::string name;
  int error;
  bool short_count;
  bool persistent;
  Outcome outcome;
  bool same_name = false;  // persistent: that call alone keeps failing
  // What the save must report when the fault hit the replace itself
  // (ReplaceFileW): its documented half-way states and a moment's hold are
  // waited out, a lasting one is the save's error.
  Outcome at_replace = Outcome::kEither;
};

#ifdef _WIN32
// Win32 error codes (the tests include no system header).
constexpr int kAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr int kWriteFault = 29;        // ERROR_WRITE_FAULT
constexpr int kReadFault = 30;         // ERROR_READ_FAULT
constexpr int kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr int kDiskFull = 112;         // ERROR_DISK_FULL
constexpr int kUnableToRemove = 1175;  // ERROR_UNABLE_TO_REMOVE_REPLACED
constexpr int kUnableToMove = 1176;    // ERROR_UNABLE_TO_MOVE_REPLACEMENT
constexpr int kUnableToMove2 = 1177;   // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2

// Faults from which a save goes on: calls whose failure only costs a
// guess or a tidy-up (a size hint, an attribute probe, removing a file that
// is no longer needed).
bool absorbs_failure(const std::string& call) {
  return call == "GetFileSizeEx" || call == "GetFileAttributesW" ||
         call == "DeleteFileW";
}
const std::string kRemoveCall = "DeleteFileW";
const std::string kReadCall = "ReadFile";
const std::vector<int> kReadErrors = {kReadFault, kAccessDenied};

// ReplaceFileW's three half-way states once and for good, and the errors
// of a full disk, a failing device and another program's hold.
const std::vector<Fault> kFaults = {
    {"WriteFault", kWriteFault, false, false, Outcome::kFailure},
    {"DiskFull", kDiskFull, false, false, Outcome::kFailure},
    {"AccessDenied", kAccessDenied, false, false, Outcome::kEither, false,
     Outcome::kSuccess},
    {"SharingViolation", kSharingViolation, false, false, Outcome::kEither,
     false, Outcome::kSuccess},
    {"UnableToRemoveReplaced", kUnableToRemove, false, false, Outcome::kEither,
     false, Outcome::kSuccess},
    {"UnableToMoveReplacement", kUnableToMove, false, false, Outcome::kEither,
     false, Outcome::kSuccess},
    {"UnableToMoveReplacement2", kUnableToMove2, false, false, Outcome::kEither,
     false, Outcome::kSuccess},
    {"LastingUnableToMoveReplacement", kUnableToMove, false, true,
     Outcome::kEither, true, Outcome::kFailure},
    {"LastingUnableToMoveReplacement2", kUnableToMove2, false, true,
     Outcome::kEither, true, Outcome::kSuccess},
    {"ShortCount", 0, true, false, Outcome::kSuccess},
    {"WriteFaultFromHereOn", kWriteFault, false, true, Outcome::kFailure},
};
#else
bool absorbs_failure(const std::string&) { return false; }
const std::string kRemoveCall = "unlink";
const std::string kReadCall = "read";
const std::vector<int> kReadErrors = {EIO, EACCES};

// One fault a line: around the #ifdef clang-format would pack them.
// clang-format off
const std::vector<Fault> kFaults = {
    {"EIO", EIO, false, false, Outcome::kFailure},
    {"ENOSPC", ENOSPC, false, false, Outcome::kFailure},
#ifdef EDQUOT
    {"EDQUOT", EDQUOT, false, false, Outcome::kFailure},
#endif
    {"EACCES", EACCES, false, false, Outcome::kFailure},
    {"EROFS", EROFS, false, false, Outcome::kFailure},
    {"EINTR", EINTR, false, false, Outcome::kSuccess},
    {"ShortCount", 0, true, false, Outcome::kSuccess},
    {"EIOFromHereOn", EIO, false, true, Outcome::kFailure},
};
// clang-format on
#endif

// The temporary files and backups a save makes beside the file.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos ||
        name.find(".bak-") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// The kept copies of the unusable file: settings.json.bad.1, .2, ...
std::vector<std::string> kept_copies(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("settings.json.bad.")) out.push_back(name);
  }
  return out;
}

// The failures the running test has recorded so far: a run of a table
// that adds to them is a violation, however many failed before it.
int failures_so_far() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++failed;
  }
  return failed;
}

// What a file a save left beside settings.json (a temporary file or a
// backup whose removal was made to fail) may hold: the old bytes, or what
// was written of the new ones. Whatever it holds is also at the path, or
// the save said it failed: no content lives only there.
void expect_leftovers_hold_no_other_content(
    const fs::path& dir, const std::optional<std::string>& old_bytes,
    const std::string& new_bytes, const std::string& where) {
  for (const std::string& name : temp_files(dir)) {
    const std::optional<std::string> left = contents(dir / name);
    ASSERT_TRUE(left.has_value()) << where << ": " << name;
    EXPECT_TRUE(left == old_bytes || new_bytes.starts_with(*left))
        << where << ": " << name << " holds other bytes";
  }
}

class SaveFaults : public testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    if (GetParam().link && !kPosixHost) {
      GTEST_SKIP() << "symbolic links: Wine's C++ library can't make them";
    }
  }

  // A fresh place with the case set up in it; returns the bytes' path.
  fs::path fresh(const TempDir& dir, Place& place) const {
    place = {dir.path() / "home", dir.path() / "elsewhere"};
    fs::create_directory(place.home);
    fs::create_directory(place.elsewhere);
    const fs::path bytes = GetParam().setup(place);
    if (GetParam().as_other_owner && as_root_) {
      EXPECT_TRUE(run_ok("chown", {"65534:65534", bytes.string()}));
    }
    return bytes;
  }

  bool as_root_ = kPosixHost && owner_is_root();

  static bool owner_is_root() {
    TempDir probe;
    put(probe.path() / "mine", "");
    return owner(probe.path() / "mine") == "0:0";
  }
};

TEST_P(SaveFaults, EveryFailedCallLeavesTheOldFileOrTheNewOne) {
  const SaveCase& c = GetParam();
  // One save without faults: the calls it makes, and the bytes it writes.
  std::size_t call_count = 0;
  std::string new_bytes;
  {
    TempDir dir;
    Place place;
    const fs::path bytes = fresh(dir, place);
    ScopedEnv env("ZUN_HOME", place.home.string());
    {
      Armed counting(Plan{});
      ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
      call_count = counting.calls().size();
    }
    new_bytes = contents(bytes).value();
  }
  ASSERT_GT(call_count, 0u);

  int runs = 0;
  int violations = 0;
  for (const Fault& fault : kFaults) {
    for (std::size_t n = 1; n <= call_count; ++n) {
      TempDir dir;
      Place place;
      const fs::path bytes = fresh(dir, place);
      const std::optional<std::string> old_bytes = contents(bytes);
      // Owners differ only where the case gave the file to another user.
      const bool check_owner = c.as_other_owner && as_root_;
      const std::string old_owner = check_owner ? owner(bytes) : "";
      const auto old_mode = old_bytes ? mode(bytes) : fs::perms::none;
      ScopedEnv env("ZUN_HOME", place.home.string());

      std::vector<std::string> injected;
      std::vector<std::string> calls;
      std::expected<void, platform::SystemError> saved;
      {
        Armed armed(Plan{.fail_at = static_cast<int>(n),
                         .error = fault.error,
                         .short_count = fault.short_count,
                         .persistent = fault.persistent,
                         .same_name = fault.same_name});
        saved = settings_store::save_sync_settings(new_record());
        injected = armed.injected();
        calls = armed.calls();
      }
      const std::string where = fault.name + " at call " + std::to_string(n) +
                                " (" + calls[std::min(n, calls.size()) - 1] +
                                ")";
      ++runs;
      const int failed_before = failures_so_far();
      const std::optional<std::string> now = contents(bytes);
      const bool holds_new = now == new_bytes;
      const bool holds_old = now == old_bytes;
      EXPECT_TRUE(holds_new || holds_old) << where;
      if (!holds_new) {
        EXPECT_FALSE(saved.has_value()) << where << ": success reported";
      }
      const bool absorbed =
          !injected.empty() && absorbs_failure(injected.front());
      const Outcome outcome = !injected.empty() &&
                                      injected.front() == "ReplaceFileW" &&
                                      fault.at_replace != Outcome::kEither
                                  ? fault.at_replace
                                  : fault.outcome;
      if (outcome == Outcome::kSuccess && !injected.empty()) {
        EXPECT_TRUE(saved.has_value())
            << where << ": " << saved.error().message();
      } else if (outcome == Outcome::kFailure && !injected.empty() &&
                 !absorbed) {
        // Every call of a save matters, the directory's sync included.
        EXPECT_FALSE(saved.has_value()) << where << ": the failure was lost";
      }
      // Removing the temporary file is itself a call that may be failed.
      if (std::find(injected.begin(), injected.end(), kRemoveCall) ==
          injected.end()) {
        EXPECT_EQ(temp_files(place.home), std::vector<std::string>{}) << where;
        EXPECT_EQ(temp_files(place.elsewhere), std::vector<std::string>{})
            << where;
      } else {
        expect_leftovers_hold_no_other_content(bytes.parent_path(), old_bytes,
                                               new_bytes, where);
      }
      if (c.link) {
        EXPECT_TRUE(fs::is_symlink(place.file())) << where;
      }
      if (old_bytes) {
        EXPECT_EQ(mode(bytes), old_mode) << where;
      }
      if (check_owner) {
        EXPECT_EQ(owner(bytes), old_owner) << where;
      }
      if (c.older_bad) {
        EXPECT_EQ(contents(place.home / "settings.json.bad"), "older") << where;
      }
      const std::vector<std::string> kept = kept_copies(place.home);
      if (c.unusable && holds_new) {
        ASSERT_EQ(kept.size(), 1u) << where;
        EXPECT_EQ(contents(place.home / kept[0]), kUnusable) << where;
      }
      if (!c.unusable) {
        EXPECT_TRUE(kept.empty()) << where;
      }
      if (!c.older_bad) {
        EXPECT_FALSE(fs::exists(place.home / "settings.json.bad")) << where;
      }
      if (failures_so_far() > failed_before) ++violations;
      if (violations > 5) return;
    }
  }
  std::cout << "[ table    ] " << c.name << ": " << runs << " runs over "
            << call_count << " calls, " << violations << " violations\n";
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveFaults, testing::ValuesIn(save_cases()),
                         [](const testing::TestParamInfo<SaveCase>& info) {
                           return info.param.name;
                         });

#ifdef _WIN32
// A fault of a call made after ReplaceFileW stopped half-way with 1177 (the
// old file under the backup name, the new one still under its temporary
// name), once or for good.
struct LaterFault {
  std::string name;
  int error;
  bool lasting;
};

// After a 1177 every later call of the save fails in turn: the new file is
// moved in or the old one moved back; where neither move can be made, the
// error names the two files that hold the old content and the new. Nothing
// is lost, and nothing is left that the error does not name.
TEST(SaveFaults, AHalfWayReplaceEndsWithTheOldFileOrTheNewOne) {
  const std::vector<LaterFault> faults = {
      {"DiskFull", kDiskFull, false},
      {"SharingViolation", kSharingViolation, false},
      {"LastingDiskFull", kDiskFull, true},
  };
  const std::string old_bytes = stored_document(16);
  std::string new_bytes;
  int replace_at = 0;
  std::vector<std::string> calls;
  {
    TempDir dir;
    ScopedEnv env("ZUN_HOME", dir.path().string());
    put(dir.path() / "settings.json", old_bytes);
    {
      Armed counting(Plan{});
      ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
      const auto& made = counting.calls();
      const auto at = std::find(made.begin(), made.end(), "ReplaceFileW");
      ASSERT_NE(at, made.end());
      replace_at = static_cast<int>(at - made.begin()) + 1;
    }
    new_bytes = contents(dir.path() / "settings.json").value();
    put(dir.path() / "settings.json", old_bytes);
    Armed half_way(Plan{.fail_at = replace_at, .error = kUnableToMove2});
    const auto saved = settings_store::save_sync_settings(new_record());
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    calls = half_way.calls();
  }
  ASSERT_GT(calls.size(), static_cast<std::size_t>(replace_at));

  int runs = 0;
  int violations = 0;
  for (const LaterFault& fault : faults) {
    for (std::size_t n = static_cast<std::size_t>(replace_at) + 1;
         n <= calls.size(); ++n) {
      TempDir dir;
      ScopedEnv env("ZUN_HOME", dir.path().string());
      const fs::path file = dir.path() / "settings.json";
      put(file, old_bytes);
      std::expected<void, platform::SystemError> saved;
      std::vector<std::string> injected;
      {
        Armed armed(Plan{.fail_at = replace_at,
                         .error = kUnableToMove2,
                         .also_at = static_cast<int>(n),
                         .also_error = fault.error,
                         .also_lasting = fault.lasting});
        saved = settings_store::save_sync_settings(new_record());
        injected = armed.injected();
      }
      const std::string where = fault.name + " at call " + std::to_string(n) +
                                " (" + calls[n - 1] + ")";
      ++runs;
      const int failed_before = failures_so_far();
      const std::optional<std::string> now = contents(file);
      const std::vector<std::string> left = temp_files(dir.path());
      if (saved) {
        EXPECT_EQ(now, new_bytes) << where << ": success reported";
      }
      if (now == new_bytes || now == old_bytes) {
        if (std::find(injected.begin(), injected.end(), kRemoveCall) ==
            injected.end()) {
          EXPECT_EQ(left, std::vector<std::string>{}) << where;
        } else {
          expect_leftovers_hold_no_other_content(dir.path(), old_bytes,
                                                 new_bytes, where);
        }
      } else {
        // Neither in place: the error names where each is.
        EXPECT_EQ(now, std::nullopt) << where;
        ASSERT_FALSE(saved.has_value()) << where;
        ASSERT_EQ(left.size(), 2u) << where;
        const std::string message = saved.error().message();
        for (const std::string& name : left) {
          EXPECT_NE(message.find(name), std::string::npos)
              << where << ": " << name << " not named in: " << message;
          const bool backup = name.find(".bak-") != std::string::npos;
          EXPECT_EQ(contents(dir.path() / name), backup ? old_bytes : new_bytes)
              << where << ": " << name;
        }
      }
      if (failures_so_far() > failed_before) ++violations;
    }
  }
  std::cout << "[ table    ] after 1177: " << runs << " runs over "
            << calls.size() - static_cast<std::size_t>(replace_at) << " calls, "
            << violations << " violations\n";
}
#endif

#ifdef _WIN32
// The number of the first ReplaceFileW call of a save over `bytes`, and of
// the first MoveFileExW after it when that ReplaceFileW stops with 1177.
struct HalfWayCalls {
  int replace_at = 0;
  int move_at = 0;
};

HalfWayCalls half_way_calls(const std::string& bytes) {
  HalfWayCalls found;
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  put(dir.path() / "settings.json", bytes);
  {
    Armed counting(Plan{});
    EXPECT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
    const auto& made = counting.calls();
    const auto at = std::find(made.begin(), made.end(), "ReplaceFileW");
    if (at != made.end())
      found.replace_at = static_cast<int>(at - made.begin()) + 1;
  }
  put(dir.path() / "settings.json", bytes);
  Armed half_way(Plan{.fail_at = found.replace_at, .error = kUnableToMove2});
  EXPECT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
  const auto& made = half_way.calls();
  const auto move =
      std::find(made.begin() + found.replace_at, made.end(), "MoveFileExW");
  if (move != made.end())
    found.move_at = static_cast<int>(move - made.begin()) + 1;
  return found;
}

// After a replace stopped half-way (the old document under the backup
// name, none at settings.json), the next load returns the last complete
// document and the next save starts from it: every other member stays, and
// nothing is left beside the file.
void expect_found_again(const fs::path& home, const std::string& old_bytes) {
  const fs::path file = home / "settings.json";
  SyncSettings old_record;
  old_record.state = SyncState::kDeclined;
  old_record.recovered_aborts = 9;
  EXPECT_EQ(settings_store::load_sync_settings(), old_record);
  ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
  EXPECT_EQ(settings_store::load_sync_settings(), new_record());
  const auto doc = settings_store::read_document(contents(file).value_or(""));
  ASSERT_TRUE(doc.has_value());
  auto expected = settings_store::read_document(old_bytes);
  ASSERT_TRUE(expected.has_value());
  (*expected)["sync"] = settings_store::sync_settings_to_json(new_record());
  EXPECT_EQ(*doc, *expected);
  EXPECT_EQ(temp_files(home), std::vector<std::string>{});
}

// Both moves refused after the 1177: the save fails naming the backup, and
// what it left is found again.
TEST(SaveFaults, AReplaceLeftHalfWayIsFoundAgainByTheNextLoadAndSave) {
  const std::string old_bytes = stored_document(16);
  const HalfWayCalls calls = half_way_calls(old_bytes);
  ASSERT_GT(calls.replace_at, 0);
  ASSERT_GT(calls.move_at, calls.replace_at);
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  put(file, old_bytes);
  {
    Armed armed(Plan{.fail_at = calls.replace_at,
                     .error = kUnableToMove2,
                     .also_at = calls.move_at,
                     .also_error = kDiskFull,
                     .also_lasting = true});
    const auto saved = settings_store::save_sync_settings(new_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find(".bak-"), std::string::npos)
        << saved.error().message();
  }
  ASSERT_FALSE(fs::exists(file));
  ASSERT_EQ(temp_files(dir.path()).size(), 2u);
  expect_found_again(dir.path(), old_bytes);
}

// The process killed between the 1177 and the move-in (the backup holds
// the old document, the temporary file the new one): the same.
TEST(SaveFaults, AReplaceCutShortByAKillIsFoundAgainByTheNextLoadAndSave) {
  const std::string old_bytes = stored_document(16);
  const HalfWayCalls calls = half_way_calls(old_bytes);
  ASSERT_GT(calls.replace_at, 0);
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  put(file, old_bytes);
  auto child = platform::Child::spawn(
      SETTINGS_PROBE,
      std::vector<std::string>{"stop-after-1177",
                               std::to_string(calls.replace_at), "4"},
      {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  (void)child->read_to_end();
  ASSERT_EQ(child->wait().value_or(0), 9u) << "not stopped at the move-in";
  ASSERT_FALSE(fs::exists(file));
  ASSERT_EQ(temp_files(dir.path()).size(), 2u);
  expect_found_again(dir.path(), old_bytes);
}

// A backup that could not be removed after a good replace is removed by
// the next save.
TEST(SaveFaults, ABackupLeftAfterAGoodReplaceIsRemovedNextTime) {
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  put(file, stored_document(16));
  // Every DeleteFileW of the save refused: the backup stays.
  {
    Armed counting(Plan{});
    ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
    const auto& made = counting.calls();
    const auto del = std::find(made.begin(), made.end(), "DeleteFileW");
    ASSERT_NE(del, made.end());
    put(file, stored_document(16));
    const int at = static_cast<int>(del - made.begin()) + 1;
    Armed refusing(Plan{.fail_at = at,
                        .error = kAccessDenied,
                        .persistent = true,
                        .same_name = true});
    ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
  }
  ASSERT_EQ(temp_files(dir.path()).size(), 1u);
  ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(settings_store::load_sync_settings(), new_record());
}

// A volume that grants writing but not WRITE_DAC refuses ReplaceFileW's
// merge of the access list with access denied: the replace is made again
// at once without the merge, and the save succeeds.
TEST(SaveFaults, AReplaceRefusedItsAccessListMergeIsMadeWithoutIt) {
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  put(file, stored_document(16));
  const HalfWayCalls calls = half_way_calls(stored_document(16));
  ASSERT_GT(calls.replace_at, 0);
  Armed armed(Plan{.fail_at = calls.replace_at, .error = kAccessDenied});
  ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
  const auto& made = armed.calls();
  ASSERT_GT(made.size(), static_cast<std::size_t>(calls.replace_at));
  EXPECT_EQ(made[static_cast<std::size_t>(calls.replace_at)], "ReplaceFileW");
  EXPECT_EQ(armed.subjects()[static_cast<std::size_t>(calls.replace_at)],
            "ignore merge errors");
  EXPECT_EQ(settings_store::load_sync_settings(), new_record());
  EXPECT_EQ(temp_files(dir.path()), std::vector<std::string>{});
}
#endif

// A read that fails while a save looks at the stored document changes
// nothing: the document is not taken for an unusable one.
TEST(SaveFaults, AFailedReadIsTheSavesErrorAndKeepsNothingAside) {
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  put(file, stored_document(16));
  std::vector<std::string> calls;
  {
    Armed counting(Plan{});
    ASSERT_TRUE(settings_store::save_sync_settings(new_record()).has_value());
    calls = counting.calls();
  }
  const auto first_read = std::find(calls.begin(), calls.end(), kReadCall);
  ASSERT_NE(first_read, calls.end());
  const int read_at = static_cast<int>(first_read - calls.begin()) + 1;
  for (const int error : kReadErrors) {
    put(file, stored_document(16));
    std::expected<void, platform::SystemError> saved;
    {
      Armed failing(Plan{.fail_at = read_at, .error = error});
      saved = settings_store::save_sync_settings(new_record());
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().code, error);
    EXPECT_EQ(contents(file), stored_document(16));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bad"));
  }
}

// What a read that can't be done gives: the load's default record, and the
// error for a caller that must not save over what it has not seen.
TEST(SaveFaults, ReadSettingsTellsAFailedReadFromAMissingFile) {
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  EXPECT_EQ(settings_store::read_sync_settings(), SyncSettings{});
  put(dir.path() / "settings.json", stored_document(16));
  const auto stored = settings_store::read_sync_settings();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->state, SyncState::kDeclined);
  const int error = kReadErrors.front();
  {
    Armed failing(Plan{.fail_at = 1, .error = error, .persistent = true});
    const auto read = settings_store::read_sync_settings();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, error);
  }
  {
    Armed failing(Plan{.fail_at = 1, .error = error, .persistent = true});
    EXPECT_EQ(settings_store::load_sync_settings(), SyncSettings{});
  }
}

}  // namespace
