// What load and save do with each kind of entry at settings.json, and what
// stands on disk afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "settings_saver_records.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/sync_settings_json.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using settings_store::load_sync_settings;
using settings_store::save_sync_settings;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store_test::kPosixHost;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

SyncSettings stored_record() {
  SyncSettings s;
  s.state = SyncState::kEnabled;
  s.consecutive_failures = 7;
  return s;
}

SyncSettings saved_record() {
  SyncSettings s;
  s.state = SyncState::kFailing;
  s.consecutive_failures = 2;
  s.last_failure_reason = "remote-404";
  return s;
}

// A usable document holding stored_record() and a foreign member.
std::string stored_text() {
  settings_store::Document doc = settings_store::Document::object();
  doc["other"] = "kept";
  doc["sync"] = settings_store::sync_settings_to_json(stored_record());
  return settings_store::write_document(doc);
}

const std::string kUnusable = "{\"sync\": [\"enabled\"],}";

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string contents(const fs::path& path) {
  return platform::read_file(path).value_or("<unreadable>");
}

fs::perms mode(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// The product home at <temp>/home, with <temp>/elsewhere beside it for link
// targets.
struct Place {
  fs::path home;
  fs::path elsewhere;
  fs::path file() const { return home / "settings.json"; }

  // The entries of `dir`, but for the lock file that a save leaves beside
  // settings.json (see SettingsLock for that one).
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // The settings lock is beside the file a save writes (the target of
      // a link); the tests of the lock say where.
      if (!name.ends_with(".lock")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The saved document is at `path`: the saved record and the foreign
  // member of the stored one when it was there.
  void expect_saved(const fs::path& path, bool with_foreign) const {
    const auto doc = settings_store::read_document(contents(path));
    ASSERT_TRUE(doc.has_value()) << path;
    ASSERT_TRUE(doc->is_object());
    EXPECT_EQ(settings_store::sync_settings_from_json(doc->at("sync")),
              saved_record());
    EXPECT_EQ(doc->contains("other"), with_foreign);
  }
};

struct KindCase {
  std::string name;
  bool posix_only;
  std::function<void(const Place&)> setup;
  bool loads_stored;  // else the default record
  int save_error;     // 0 for success, else the expected error number
  std::function<void(const Place&)> after;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class FileKinds : public testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    fs::create_directory(place_.home);
    fs::create_directory(place_.elsewhere);
  }

  TempDir dir_;
  Place place_{dir_.path() / "home", dir_.path() / "elsewhere"};
  ScopedEnv env_{"ZUN_HOME", place_.home.string()};
};

TEST_P(FileKinds, LoadSaveAndWhatStandsAfterwards) {
  const KindCase& c = GetParam();
  if (c.posix_only && !kPosixHost) GTEST_SKIP() << "POSIX file kinds and modes";
  c.setup(place_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(load_sync_settings(),
            c.loads_stored ? stored_record() : SyncSettings{});
  const auto saved = save_sync_settings(saved_record());
  if (c.save_error == 0) {
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
  } else {
    ASSERT_FALSE(saved.has_value());
    if (kPosixHost) {
      EXPECT_EQ(saved.error().code, c.save_error);
    }
    EXPECT_NE(saved.error().message().find(place_.file().string()),
              std::string::npos)
        << saved.error().message();
  }
  c.after(place_);
}

// A link at settings.json stays a link; the file it names was written.
void expect_link_written_through(const Place& p, const fs::path& link_text,
                                 const fs::path& target, bool with_foreign) {
  ASSERT_TRUE(fs::is_symlink(p.file()));
  EXPECT_EQ(fs::read_symlink(p.file()), link_text);
  EXPECT_FALSE(fs::is_symlink(target));
  p.expect_saved(target, with_foreign);
  EXPECT_EQ(load_sync_settings(), saved_record());
}

// An unusable settings.json beside earlier entries in the home: the
// directories `dirs` and the files `files` (path in the home and text). A load
// gives the default record; the save keeps the unusable file as `aside`, the
// free name it takes, leaves every earlier file as it was and writes the saved
// record. When `names` is given, the home holds just those names afterwards.
KindCase unusable(std::string name, std::vector<std::string> dirs,
                  std::vector<std::pair<fs::path, std::string>> files,
                  std::string aside,
                  std::optional<std::vector<std::string>> names) {
  return KindCase{std::move(name),
                  false,
                  [dirs, files](const Place& p) {
                    put(p.file(), kUnusable);
                    for (const auto& dir : dirs) {
                      fs::create_directory(p.home / dir);
                    }
                    for (const auto& [file, text] : files) {
                      put(p.home / file, text);
                    }
                  },
                  false,
                  0,
                  [files, aside, names](const Place& p) {
                    EXPECT_EQ(contents(p.home / aside), kUnusable);
                    for (const auto& [file, text] : files) {
                      EXPECT_EQ(contents(p.home / file), text) << file;
                    }
                    p.expect_saved(p.file(), false);
                    if (names) {
                      EXPECT_EQ(p.names(p.home), *names);
                    }
                  }};
}

INSTANTIATE_TEST_SUITE_P(
    SettingsFile, FileKinds,
    testing::Values(
        KindCase{"Regular", true,
                 [](const Place& p) {
                   put(p.file(), stored_text());
                   fs::permissions(p.file(), fs::perms::owner_read |
                                                 fs::perms::owner_write |
                                                 fs::perms::group_read);
                 },
                 true, 0,
                 [](const Place& p) {
                   EXPECT_FALSE(fs::is_symlink(p.file()));
                   p.expect_saved(p.file(), true);
                   EXPECT_EQ(mode(p.file()), fs::perms::owner_read |
                                                 fs::perms::owner_write |
                                                 fs::perms::group_read);
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{"Link", true,
                 [](const Place& p) {
                   put(p.elsewhere / "real.json", stored_text());
                   fs::create_symlink(p.elsewhere / "real.json", p.file());
                 },
                 true, 0,
                 [](const Place& p) {
                   expect_link_written_through(p, p.elsewhere / "real.json",
                                               p.elsewhere / "real.json", true);
                   // The temporary file went beside the target.
                   EXPECT_EQ(p.names(p.elsewhere),
                             std::vector<std::string>{"real.json"});
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                   // The lock is beside the file written, not the link.
                   EXPECT_TRUE(fs::exists(p.elsewhere / "real.json.lock"));
                   EXPECT_FALSE(fs::exists(p.home / "settings.json.lock"));
                 }},
        KindCase{"ChainOfRelativeLinks", true,
                 [](const Place& p) {
                   put(p.elsewhere / "real.json", stored_text());
                   fs::create_symlink("../elsewhere/real.json",
                                      p.home / "second");
                   fs::create_symlink("second", p.file());
                 },
                 true, 0,
                 [](const Place& p) {
                   expect_link_written_through(p, "second",
                                               p.elsewhere / "real.json", true);
                   EXPECT_TRUE(fs::is_symlink(p.home / "second"));
                   EXPECT_EQ(p.names(p.elsewhere),
                             std::vector<std::string>{"real.json"});
                 }},
        KindCase{"DanglingLink", true,
                 [](const Place& p) {
                   fs::create_symlink("../elsewhere/new.json", p.file());
                 },
                 false, 0,
                 [](const Place& p) {
                   expect_link_written_through(p, "../elsewhere/new.json",
                                               p.elsewhere / "new.json", false);
                 }},
        KindCase{"LinkToADirectory", true,
                 [](const Place& p) {
                   put(p.elsewhere / "inside", "keep");
                   fs::create_symlink(p.elsewhere, p.file());
                 },
                 false, EISDIR,
                 [](const Place& p) {
                   EXPECT_TRUE(fs::is_symlink(p.file()));
                   EXPECT_EQ(p.names(p.elsewhere),
                             std::vector<std::string>{"inside"});
                   EXPECT_EQ(contents(p.elsewhere / "inside"), "keep");
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{"Directory", false,
                 [](const Place& p) {
                   fs::create_directory(p.file());
                   put(p.file() / "inside", "keep");
                 },
                 false, EISDIR,
                 [](const Place& p) {
                   EXPECT_TRUE(fs::is_directory(p.file()));
                   EXPECT_EQ(contents(p.file() / "inside"), "keep");
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{"NamedPipe", true,
                 [](const Place& p) {
                   const std::vector<std::string> args = {p.file().string()};
                   auto mkfifo = platform::Child::spawn("mkfifo", args, {});
                   ASSERT_TRUE(mkfifo.has_value());
                   ASSERT_EQ(mkfifo->wait().value_or(1), 0u);
                   ASSERT_TRUE(fs::is_fifo(p.file()));
                 },
                 false, EINVAL,
                 [](const Place& p) {
                   EXPECT_TRUE(fs::is_fifo(p.file()));
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{"LinkToADevice", true,
                 [](const Place& p) {
                   // A device is refused before anything is read from it.
                   // Checked first on /dev/null, which ends either way, so
                   // that a read that takes devices stops the case here
                   // instead of reading /dev/zero until memory runs out.
                   ASSERT_FALSE(platform::read_file("/dev/null").has_value());
                   fs::create_symlink("/dev/zero", p.file());
                 },
                 false, EINVAL,
                 [](const Place& p) {
                   ASSERT_TRUE(fs::is_symlink(p.file()));
                   EXPECT_EQ(fs::read_symlink(p.file()), "/dev/zero");
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{"WriteProtected", true,
                 [](const Place& p) {
                   put(p.file(), stored_text());
                   fs::permissions(p.file(), fs::perms::owner_read |
                                                 fs::perms::group_read |
                                                 fs::perms::others_read);
                 },
                 true, EACCES,
                 [](const Place& p) {
                   EXPECT_EQ(contents(p.file()), stored_text());
                   EXPECT_EQ(mode(p.file()), fs::perms::owner_read |
                                                 fs::perms::group_read |
                                                 fs::perms::others_read);
                   EXPECT_EQ(p.names(p.home),
                             std::vector<std::string>{"settings.json"});
                 }},
        KindCase{
            "LinkToAWriteProtectedFile", true,
            [](const Place& p) {
              put(p.elsewhere / "real.json", stored_text());
              fs::permissions(p.elsewhere / "real.json", fs::perms::owner_read);
              fs::create_symlink(p.elsewhere / "real.json", p.file());
            },
            true, EACCES,
            [](const Place& p) {
              EXPECT_TRUE(fs::is_symlink(p.file()));
              EXPECT_EQ(contents(p.elsewhere / "real.json"), stored_text());
              EXPECT_EQ(p.names(p.elsewhere),
                        std::vector<std::string>{"real.json"});
            }},
        unusable("UnusableWithoutBad", {}, {}, "settings.json.bad",
                 {{"settings.json", "settings.json.bad"}}),
        unusable("UnusableWithAnOlderBad", {}, {{"settings.json.bad", "older"}},
                 "settings.json.bad.1",
                 {{"settings.json", "settings.json.bad",
                   "settings.json.bad.1"}}),
        unusable("UnusableWithBadADirectory", {"settings.json.bad"},
                 {{fs::path("settings.json.bad") / "inside", "keep"}},
                 "settings.json.bad.1",
                 {{"settings.json", "settings.json.bad",
                   "settings.json.bad.1"}}),
        unusable("UnusableWithBadADirectoryAndBad1Taken", {"settings.json.bad"},
                 {{"settings.json.bad.1", "first"}}, "settings.json.bad.2",
                 std::nullopt),
        KindCase{
            "UnusableBehindALink", true,
            [](const Place& p) {
              put(p.elsewhere / "real.json", kUnusable);
              fs::create_symlink(p.elsewhere / "real.json", p.file());
            },
            false, 0,
            [](const Place& p) {
              expect_link_written_through(p, p.elsewhere / "real.json",
                                          p.elsewhere / "real.json", false);
              EXPECT_EQ(contents(p.elsewhere / "real.json.bad"), kUnusable);
              EXPECT_EQ(p.names(p.home),
                        std::vector<std::string>{"settings.json"});
            }}),
    [](const auto& info) { return info.param.name; });

// The cases that need a second user: this process, as the superuser, runs
// settings_probe as the user nobody through setpriv. When that can't be
// done, each case reports itself skipped with what it would have checked.
class AnotherUser : public testing::Test {
 protected:
  void SetUp() override {
    if (!kPosixHost) {
      unavailable_ = "Windows has no POSIX users and modes";
      return;
    }
    // Everyone may enter the temporary directory and write in the home.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec |
                                     fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directory(home_);
    fs::permissions(home_, fs::perms::all);
    const auto noop = as_nobody({"noop"});
    if (noop != "ok") {
      unavailable_ =
          "needs to run as the superuser to act as the user nobody (uid "
          "65534) through setpriv: " +
          noop.value_or("setpriv could not run settings_probe as nobody");
    }
  }

  // Why a case that checks `what` as the user nobody can't run here, or
  // none when it can.
  std::optional<std::string> cannot_check(std::string_view what) const {
    if (unavailable_.empty()) return std::nullopt;
    return "would check " + std::string(what) + "; " + unavailable_;
  }

  // settings_probe's output when run as nobody with `args`, or none when it
  // could not be run or failed.
  std::optional<std::string> as_nobody(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534",
                                    "--clear-groups", SETTINGS_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    auto child = platform::Child::spawn("setpriv", all, {});
    if (!child) return std::nullopt;
    auto output = child->read_to_end();
    const auto status = child->wait();
    if (!output || !status || *status != 0) return std::nullopt;
    return output->out;
  }

  fs::path file() const { return home_ / "settings.json"; }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  ScopedEnv env_{"ZUN_HOME", home_.string()};
  std::string unavailable_;  // empty when nobody can be acted as
};

// A save by the superuser over another user's private file leaves it that
// user's file with its mode, so they can still read and write it.
TEST_F(AnotherUser, OwnerAndModeAreKeptWhenTheSuperuserSaves) {
  if (const auto why = cannot_check(
          "that a save by the superuser over another user's private file "
          "leaves it theirs, with its mode")) {
    GTEST_SKIP() << *why;
  }
  ASSERT_EQ(as_nobody({"save", "5"}), "saved");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_sync_settings(), settings_store_test::saver_record(5));
  ASSERT_TRUE(save_sync_settings(saved_record()).has_value());
  EXPECT_EQ(mode(file()), fs::perms::owner_read | fs::perms::owner_write);
  // Only its owner could read a file of this mode.
  EXPECT_EQ(as_nobody({"load"}), "failing 2");
  EXPECT_EQ(as_nobody({"save", "6"}), "saved");
  EXPECT_EQ(load_sync_settings(), settings_store_test::saver_record(6));
}

// Another user's file that this user may not write is not replaced, even
// though the directory would let a rename through.
TEST_F(AnotherUser, AFileThisUserMayNotWriteIsNotReplaced) {
  if (const auto why = cannot_check(
          "that another user's file which this user may not write is not "
          "replaced, though the directory would let a rename through")) {
    GTEST_SKIP() << *why;
  }
  put(file(), stored_text());
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(as_nobody({"load"}), "enabled 7");
  const auto saved = as_nobody({"save", "3"});
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->starts_with("error " + std::to_string(EACCES) + " "))
      << *saved;
  EXPECT_EQ(contents(file()), stored_text());
}

// A home that can't be searched: the save reports that error, not a failure
// to keep the file aside.
TEST_F(AnotherUser, AHomeThatCantBeSearchedGivesItsOwnError) {
  if (const auto why = cannot_check(
          "that a save into a home this user can't search returns that "
          "error, not a failure to keep the file aside")) {
    GTEST_SKIP() << *why;
  }
  put(file(), stored_text());
  fs::permissions(file(), fs::perms::all);
  // Readable and writable, but nobody may look up a name in it.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::group_write |
                             fs::perms::others_read | fs::perms::others_write);
  EXPECT_EQ(as_nobody({"load"}), "unset 0");
  const auto saved = as_nobody({"save", "3"});
  fs::permissions(home_, fs::perms::all);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->starts_with("error " + std::to_string(EACCES) + " "))
      << *saved;
  EXPECT_EQ(saved->find(".bad"), std::string::npos) << *saved;
  EXPECT_EQ(contents(file()), stored_text());
}

// A save through a link whose target lies in another directory goes
// wholly into the target's directory: the temporary file is made beside
// the target, so the save needs no right to write beside the link, and the
// rename stays within the target's file system.
TEST_F(AnotherUser, ASaveThroughALinkWritesOnlyBesideItsTarget) {
  if (const auto why = cannot_check(
          "that a save through a link into a directory where only the "
          "target's directory is writable succeeds and leaves no temporary "
          "file in either directory")) {
    GTEST_SKIP() << *why;
  }
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  // The target is nobody's own, made by nobody's first save through the
  // link, so that a save can give the new file the old one's owner.
  fs::create_symlink(elsewhere / "real.json", file());
  ASSERT_EQ(as_nobody({"save", "2"}), "saved");
  ASSERT_EQ(load_sync_settings(), settings_store_test::saver_record(2));
  // Nobody may add a name to the home, only to the target's directory.
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  EXPECT_EQ(as_nobody({"save", "3"}), "saved");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_sync_settings(), settings_store_test::saver_record(3));
  const Place place{home_, elsewhere};
  EXPECT_EQ(place.names(home_), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(place.names(elsewhere), std::vector<std::string>{"real.json"});
  // The lock is beside the file written, where every writer through any
  // link looks for it; the home, where nobody may add a name, has none.
  EXPECT_FALSE(fs::exists(home_ / "settings.json.lock"));
  EXPECT_TRUE(fs::exists(elsewhere / "real.json.lock"));
}

}  // namespace

namespace {

// A home this user may not write (one shared read-only, say) whose
// settings.json links to a file they may write: the lock goes beside that
// file, so the save needs nothing of the home and succeeds.
TEST_F(AnotherUser, AReadOnlyHomeLinkedToAWritableFileSaves) {
  if (const auto why = cannot_check(
          "that a save into a read-only home through a link to a writable "
          "file succeeds")) {
    GTEST_SKIP() << *why;
  }
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_symlink(elsewhere / "real.json", file());
  // Nobody may add a name to the home, from the start.
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  EXPECT_EQ(as_nobody({"save", "2"}), "saved");
  EXPECT_EQ(as_nobody({"save", "3"}), "saved");
  EXPECT_EQ(load_sync_settings(), settings_store_test::saver_record(3));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_FALSE(fs::exists(home_ / "settings.json.lock"));
  EXPECT_TRUE(fs::exists(elsewhere / "real.json.lock"));
}

}  // namespace
