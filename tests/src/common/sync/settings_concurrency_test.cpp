// Several processes recording outcomes, counting rebase aborts and saving a
// member of their own in one product home at the same time, through the
// product's public calls (the settings_worker program), while another reads
// the file throughout; and a process holding the settings lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using sync_test::ScopedHome;
using sync_test::TempDir;

// Uses counters as evidence: each writer adds one per step, so a final total matches the steps
// asked for only if no update overwrote another. The helpers start a worker, collect its output
// and exit status, and list a directory. Each test points ZUN_HOME at a fresh directory before it
// starts a child or calls settings_store, so that both work on the same settings.json. Marker
// files order the processes: one ends the reader, another tells that the lock is held.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

platform::Child start(const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(SETTINGS_WORKER_PATH, args, {});
  EXPECT_TRUE(child.has_value()) << child.error().message();
  return std::move(*child);
}

// Every worker's output, and whether it ended with status 0.
struct Finished {
  std::string out;
  std::string err;
  bool ok = false;
};

Finished finish(platform::Child& child) {
  Finished f;
  // Output is drained before the wait, since a child blocked on a full pipe would never exit.
  auto output = child.read_to_end();
  if (output) {
    f.out = output->out;
    f.err = output->err;
  }
  const auto status = child.wait();
  f.ok = output.has_value() && status.has_value() && *status == 0;
  return f;
}

TEST(SettingsConcurrency, NoUpdateOfAnyProcessIsLost) {
  TempDir temp;
  // Declared after temp and so destroyed first: ZUN_HOME is restored before the directory is
  // removed.
  ScopedHome home(temp.path());
  const fs::path file = home.settings_file();
  // A member of another part of the product.
  ASSERT_TRUE(
      platform::write_file(file,
                           "{\"ui\": {\"theme\": \"dark\"}, \"sync\": "
                           "{\"state\": \"declined\", \"remote_url\": \"r\"}}")
          .has_value());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kRecords = 60, kAborts = 40, kForeign = 40;
#else
  // 2 * 250 + 2 * 125 + 125 gives 875 updates in all, against 240 in the sanitizer builds, which
  // run slower.
  constexpr int kRecords = 250, kAborts = 125, kForeign = 125;
#endif
  const fs::path stop = temp.path() / "stop-reading";
  platform::Child reader = start({"read", stop.string()});
  std::vector<platform::Child> writers;
  for (int i = 0; i < 2; ++i) {
    writers.push_back(start({"record", std::to_string(kRecords)}));
    writers.push_back(start({"abort", std::to_string(kAborts)}));
  }
  writers.push_back(start({"foreign", std::to_string(kForeign)}));
  // All five writers are running before the first wait; waiting inside the start loop would run
  // them one after another, with no contention.
  for (auto& writer : writers) {
    const Finished f = finish(writer);
    EXPECT_TRUE(f.ok) << f.err;
  }
  // The reader loops until this file exists, so it is created only after the last writer has
  // ended, and without it finish(reader) would not return.
  ASSERT_TRUE(platform::write_file(stop, "").has_value());
  const Finished read = finish(reader);
  ASSERT_TRUE(read.ok) << read.err;
  long reads = -1, torn = -1;
  ASSERT_EQ(std::sscanf(read.out.c_str(), "%ld %ld", &reads, &torn), 2)
      << read.out;
  std::cout << "counts: " << 2 * kRecords << " recordings, " << 2 * kAborts
            << " aborts, " << kForeign << " foreign saves; " << reads
            << " reads, " << torn << " torn\n";
  // Zero torn reads would prove nothing if the reader had read nothing.
  EXPECT_GT(reads, 0);
  // Torn counts text that does not parse to an object and read errors other than a missing file.
  EXPECT_EQ(torn, 0);

  const auto stored = settings_store::read_sync_settings();
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The record and abort workers exit with 0 whatever their calls did, so only these totals, 500
  // and 250 in a full run, reveal a lost update.
  EXPECT_EQ(stored->consecutive_failures, 2u * kRecords);
  EXPECT_EQ(stored->recovered_aborts, 2u * kAborts);
  EXPECT_EQ(stored->state, settings_store::SyncState::kDeclined);
  EXPECT_EQ(stored->remote_url, "r");
  const std::string text = platform::read_file(file).value_or("");
  const auto doc = settings_store::read_document(text);
  ASSERT_TRUE(doc.has_value());
  // The sync updates must carry along a member they know nothing of.
  EXPECT_EQ((*doc)["ui"], settings_store::Document({{"theme", "dark"}}));
  EXPECT_EQ(doc->value("foreign", 0u), static_cast<unsigned>(kForeign));
  // Nothing left over: no temporary file, no kept copy; the lock file stays.
  EXPECT_EQ(entries(temp.path()),
            (std::vector<std::string>{"settings.json", "settings.json.lock",
                                      "stop-reading"}));
}

TEST(SettingsConcurrency, AHolderOfTheLockMakesASaverWaitThenFail) {
  TempDir temp;
  ScopedHome home(temp.path());
  const fs::path file = home.settings_file();
  ASSERT_TRUE(platform::write_file(file, "{\"sync\": [\"enabled\"]}"));
  const fs::path mark = temp.path() / "held";
  // Held far longer than a saver waits.
  platform::Child holder = start({"hold", mark.string(), "60"});
  // The worker gives up on the lock after 10 seconds, so 30 leaves room for it to start and
  // report.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The worker creates the mark only once it has the lock; saving earlier could win the lock and
  // succeed.
  while (!fs::exists(mark)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  settings_store::SyncSettings record;
  record.consecutive_failures = 9;
  const auto began = std::chrono::steady_clock::now();
  const auto saved = settings_store::save_sync_settings(record);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(platform::is_lock_timeout(saved.error()));
  EXPECT_NE(saved.error().message().find("settings.json.lock"),
            std::string::npos)
      << saved.error().message();
  // The wait is spelled out here, so changing the limit means changing this text, while the check
  // on the elapsed time follows the constant.
  EXPECT_NE(saved.error().message().find("held it for longer than 5000 ms"),
            std::string::npos)
      << saved.error().message();
  // It waited for the holder rather than failing at once.
  EXPECT_GE(waited, settings_store::kSettingsLockWait);
  // The failed save must leave the file byte for byte as it was, even though its sync member is an
  // array rather than an object.
  EXPECT_EQ(platform::read_file(file).value_or(""),
            "{\"sync\": [\"enabled\"]}");

  // The system lets go of the lock of a process that is killed.
  ASSERT_TRUE(platform::terminate_process(holder.id()));
  (void)holder.wait();
  // The holder would have slept for 60 seconds, so success within the saver's own limit shows that
  // the kill freed the lock.
  ASSERT_TRUE(settings_store::save_sync_settings(record).has_value());
  EXPECT_EQ(settings_store::load_sync_settings(), record);
}

// Threads of one process exclude each other as processes do.
TEST(SettingsConcurrency, ThreadsOfOneProcessLoseNoUpdate) {
  TempDir temp;
  // No settings file exists yet, so the threads also race to create it and the count starts from
  // zero.
  ScopedHome home(temp.path());
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // The result of each update is dropped: one that failed leaves the total short of 4 * 50 =
      // 200, which the final check reports.
      for (int i = 0; i < kEach; ++i) {
        (void)settings_store::update_sync_settings(
            [](settings_store::SyncSettings& s) { ++s.consecutive_failures; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures,
            static_cast<unsigned>(kThreads * kEach));
}

}  // namespace
