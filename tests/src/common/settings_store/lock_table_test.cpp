// The settings lock as other programs and users meet it: what stands in
// place of the lock file, a lock file deleted while it is held, several
// homes linked to one settings.json, and many writers at once. Every writer
// is a process of its own (settings_writer), as the system's lock is taken
// between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "settings_store/settings_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using settings_store_test::kPosixHost;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A stored document with a member of another part of the product and a
// record whose counter is `failures`.
std::string stored(int failures) {
  return "{\"ui\": {\"theme\": \"dark\"}, \"sync\": {\"state\": \"enabled\", "
         "\"consecutive_failures\": " +
         std::to_string(failures) + "}}";
}

std::string contents(const fs::path& file) {
  return platform::read_file(file).value_or("<unreadable>");
}

struct Finished {
  std::string out;
  std::string err;
  std::uint32_t status = 255;
};

platform::Child start(const std::vector<std::string>& args,
                      const fs::path& home) {
  platform::SpawnOptions options;
  options.extra_environment = {"ZUN_HOME=" + home.string()};
  auto child = platform::Child::spawn(SETTINGS_WRITER, args, options);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(*child);
}

Finished finish(platform::Child& child) {
  Finished f;
  if (auto output = child.read_to_end()) {
    f.out = output->out;
    f.err = output->err;
  }
  f.status = child.wait().value_or(255);
  return f;
}

std::vector<long> numbers(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (long n = 0; in >> n;) out.push_back(n);
  return out;
}

bool wait_for_file(const fs::path& file) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LockTable : public testing::Test {
 protected:
  void SetUp() override { fs::create_directory(home_); }

  fs::path file() const { return home_ / "settings.json"; }
  fs::path lock() const { return home_ / "settings.json.lock"; }
  std::uint32_t failures() const {
    return settings_store::load_sync_settings().consecutive_failures;
  }

  TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  ScopedEnv env_{"ZUN_HOME", home_.string()};
};

// What stands in place of the lock file, and what a writer does then.
struct Stand {
  std::string name;
  // Puts it at `lock`; `dir` is a folder beside the home. Returns why the
  // case can't run here, or none.
  std::function<std::optional<std::string>(const fs::path& lock,
                                           const fs::path& dir)>
      put;
  // The writer saves; otherwise it fails at once with an error naming the
  // lock file and holding `says`.
  bool saves;
  std::string says;
  // Checked afterwards.
  std::function<void(const fs::path& lock, const fs::path& dir)> after;
};

void PrintTo(const Stand& s, std::ostream* os) { *os << s.name; }

class LockFileKinds : public LockTable,
                      public testing::WithParamInterface<Stand> {};

std::optional<std::string> run_tool(const std::string& tool,
                                    const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(tool, args, {});
  if (!child) return tool + " could not run: " + child.error().message();
  (void)child->read_to_end();
  if (child->wait().value_or(1) != 0) return tool + " failed";
  return std::nullopt;
}

TEST_P(LockFileKinds, AWriterSavesOrFailsAtOnceNamingTheLockFile) {
  const Stand& s = GetParam();
  if (!kPosixHost) GTEST_SKIP() << "named pipes, links and owners of POSIX";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_TRUE(platform::write_file(file(), stored(4)).has_value());
  if (const auto why = s.put(lock(), elsewhere)) GTEST_SKIP() << *why;

  platform::Child writer = start({"update", "1"}, home_);
  const Finished f = finish(writer);
  if (s.saves) {
    EXPECT_EQ(f.status, 0u) << f.err;
    EXPECT_EQ(failures(), 5u);
  } else {
    // Failed by itself (1), not ended by its own limit (3), and at once,
    // not after waiting for a lock nobody holds.
    EXPECT_EQ(f.status, 1u) << f.err;
    EXPECT_NE(f.err.find(lock().string()), std::string::npos) << f.err;
    EXPECT_NE(f.err.find(s.says), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("held it for longer"), std::string::npos) << f.err;
    EXPECT_EQ(contents(file()), stored(4));
  }
  // A load takes no lock.
  EXPECT_EQ(failures(), s.saves ? 5u : 4u);
  if (s.after) s.after(lock(), elsewhere);
}

INSTANTIATE_TEST_SUITE_P(
    SettingsLock, LockFileKinds,
    testing::Values(
        Stand{"NamedPipe",
              [](const fs::path& lock, const fs::path&) {
                return run_tool("mkfifo", {lock.string()});
              },
              false, "not a regular file",
              [](const fs::path& lock, const fs::path&) {
                EXPECT_TRUE(fs::is_fifo(lock));
              }},
        Stand{"Directory",
              [](const fs::path& lock, const fs::path&) {
                fs::create_directory(lock);
                return std::optional<std::string>();
              },
              false, "directory",
              [](const fs::path& lock, const fs::path&) {
                EXPECT_TRUE(fs::is_directory(lock));
              }},
        // A link is not followed: the lock is the file itself, beside the
        // settings, wherever a link would lead.
        Stand{"SymbolicLink",
              [](const fs::path& lock, const fs::path& dir) {
                EXPECT_TRUE(
                    platform::write_file(dir / "other", "").has_value());
                fs::create_symlink(dir / "other", lock);
                return std::optional<std::string>();
              },
              false, "symbolic link",
              [](const fs::path& lock, const fs::path& dir) {
                EXPECT_TRUE(fs::is_symlink(lock));
                EXPECT_EQ(contents(dir / "other"), "");
              }},
        Stand{"DanglingSymbolicLink",
              [](const fs::path& lock, const fs::path& dir) {
                fs::create_symlink(dir / "missing", lock);
                return std::optional<std::string>();
              },
              false, "symbolic link",
              [](const fs::path&, const fs::path& dir) {
                EXPECT_FALSE(fs::exists(dir / "missing"));
              }},
        // Another user's lock file that this user may read is locked all
        // the same (flock needs no more), and stays theirs and empty.
        Stand{"AnotherUsersFile",
              [](const fs::path& lock, const fs::path&) {
                EXPECT_TRUE(platform::write_file(lock, "").has_value());
                fs::permissions(
                    lock, fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read);
                if (run_tool("chown", {"65534:65534", lock.string()})) {
                  return std::optional<std::string>(
                      "needs the superuser to give the lock file to the "
                      "user nobody");
                }
                return std::optional<std::string>();
              },
              true, "",
              [](const fs::path& lock, const fs::path&) {
                EXPECT_EQ(contents(lock), "");
                const auto mine = fs::status(lock).permissions();
                EXPECT_EQ(mine, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read |
                                    fs::perms::others_read);
              }}),
    [](const testing::TestParamInfo<Stand>& info) { return info.param.name; });

// Users delete stale lock files. One deleted while a writer holds it, with
// writers waiting on it and others coming after the deletion: the waiters
// find that the file they locked is gone and lock the one at the path,
// where the newcomers are, so every update counts.
TEST_F(LockTable, ALockFileDeletedWhileHeldLosesNoUpdate) {
  ASSERT_TRUE(platform::write_file(file(), stored(0)).has_value());
  const fs::path mark = dir_.path() / "held";
  platform::Child holder = start({"slow", mark.string(), "1500"}, home_);
  ASSERT_TRUE(wait_for_file(mark)) << "the holder never held the lock";
  std::vector<platform::Child> writers;
  for (int i = 0; i < 4; ++i) writers.push_back(start({"update", "1"}, home_));
  // The waiters open the file before it goes (they may not all be waiting
  // yet; the count must hold either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(fs::remove(lock()));
  for (int i = 0; i < 4; ++i) writers.push_back(start({"update", "1"}, home_));
  const Finished held = finish(holder);
  EXPECT_EQ(held.status, 0u) << held.err;
  for (auto& w : writers) {
    const Finished f = finish(w);
    EXPECT_EQ(f.status, 0u) << f.err;
  }
  EXPECT_EQ(failures(), 9u);
  EXPECT_NE(contents(file()).find("\"theme\": \"dark\""), std::string::npos);
}

// Two homes whose settings.json are links to one file (one relative, one
// absolute) take one lock, the one beside that file: no update is lost.
TEST_F(LockTable, TwoHomesLinkedToOneFileLoseNoUpdate) {
  if (!kPosixHost) GTEST_SKIP() << "symbolic links need POSIX here";
  const fs::path shared = dir_.path() / "shared";
  const fs::path other_home = dir_.path() / "other-home";
  fs::create_directory(shared);
  fs::create_directory(other_home);
  ASSERT_TRUE(
      platform::write_file(shared / "settings.json", stored(0)).has_value());
  fs::create_symlink("../shared/settings.json", file());
  fs::create_symlink(shared / "settings.json", other_home / "settings.json");
  const int per_writer = kSanitized ? 40 : 200;
  std::vector<platform::Child> writers;
  for (const fs::path& home : {home_, other_home, home_, other_home}) {
    writers.push_back(start({"update", std::to_string(per_writer)}, home));
  }
  for (auto& w : writers) {
    const Finished f = finish(w);
    EXPECT_EQ(f.status, 0u) << f.err;
  }
  EXPECT_EQ(failures(), static_cast<std::uint32_t>(4 * per_writer));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_symlink(other_home / "settings.json"));
  EXPECT_TRUE(fs::exists(shared / "settings.json.lock"));
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(other_home / "settings.json.lock"));
}

// Many writers at once, with a reader throughout: every update counts, no
// read is torn, and the writers are served in the order they came, so no
// update waits near the lock's limit while the others take their turns.
// The waits are reported (the time of each update, its write included).
TEST_F(LockTable, ManyWritersAreServedInTurnAndLoseNothing) {
  // On Windows the lock is waited for in the system's queue alone, with no
  // queue of processes, and a save under Wine takes ten times as long: 8
  // writers there.
  const int kWriters = kPosixHost ? 32 : 8;
  const int per_writer = kSanitized ? 25 : kPosixHost ? 200 : 100;
  ASSERT_TRUE(platform::write_file(file(), stored(0)).has_value());
  const fs::path stop = dir_.path() / "stop-reading";
  platform::Child reader = start({"read", stop.string()}, home_);
  std::vector<platform::Child> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(start({"update", std::to_string(per_writer)}, home_));
  }
  std::vector<long> waits;
  for (auto& w : writers) {
    const Finished f = finish(w);
    EXPECT_EQ(f.status, 0u) << f.err;
    const auto mine = numbers(f.out);
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(per_writer));
    waits.insert(waits.end(), mine.begin(), mine.end());
  }
  ASSERT_TRUE(platform::write_file(stop, "").has_value());
  const Finished read = finish(reader);
  ASSERT_EQ(read.status, 0u) << read.err;
  const auto counts = numbers(read.out);
  ASSERT_EQ(counts.size(), 2u) << read.out;
  EXPECT_GT(counts[0], 0) << "the reader read nothing";
  EXPECT_EQ(counts[1], 0) << "torn reads";
  EXPECT_EQ(failures(), static_cast<std::uint32_t>(kWriters * per_writer));
  EXPECT_NE(contents(file()).find("\"theme\": \"dark\""), std::string::npos);

  ASSERT_FALSE(waits.empty());
  std::sort(waits.begin(), waits.end());
  const double median_ms = waits[waits.size() / 2] / 1000.0;
  const double longest_ms = waits.back() / 1000.0;
  std::cout << "[ waits    ] " << waits.size() << " updates by " << kWriters
            << " processes: median " << median_ms << " ms, longest "
            << longest_ms << " ms, reads " << counts[0] << '\n';
  RecordProperty("median_wait_ms", std::to_string(median_ms));
  RecordProperty("longest_wait_ms", std::to_string(longest_ms));
  // No update ran into the limit (each one would have failed above); the
  // order keeps the longest well inside it.
  EXPECT_LT(waits.back(), std::chrono::duration_cast<std::chrono::microseconds>(
                              settings_store::kSettingsLockWait)
                              .count());
}

}  // namespace
