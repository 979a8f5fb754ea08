#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

// The number of the record in `file`, or 0 when there is none to read.
std::uint32_t stored_number(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text) return 0;
  return settings_store::sync_settings_from_text(*text).consecutive_failures;
}

// A child saving in a loop is killed at random moments; every time the file
// must still be a whole document holding one of the records being saved
// and the foreign member that was there before.
TEST(CrashSafety, KilledSaverLeavesACompleteFile) {
#ifdef _WIN32
  {
    // Wine's ReplaceFileW removes the old file before it moves the new one
    // in, so a kill between the two leaves no file at all (seen under Wine
    // 8); the property can only be shown where the replace is one step.
    std::vector<std::string> args{"wine", "-"};
    auto probe = platform::Child::spawn(WINDOWS_FILE_TOOL, args, {});
    ASSERT_TRUE(probe.has_value());
    auto answer = probe->read_to_end();
    (void)probe->wait();
    if (answer && answer->out == "yes") {
      GTEST_SKIP() << "Wine's ReplaceFileW is not atomic: a kill inside it "
                      "can leave no settings.json; only real Windows shows "
                      "a kill at any moment of a save";
    }
  }
#endif
  TempDir dir;
  ScopedEnv env("ZUN_HOME", dir.path().string());
  const fs::path file = dir.path() / "settings.json";
  // A large foreign member makes each save write some 64 KiB.
  const std::string foreign(64 * 1024, 'f');
  ASSERT_TRUE(platform::replace_file_atomically(
                  file, "{\"other\": \"" + foreign + "\"}")
                  .has_value());
  ASSERT_TRUE(
      settings_store::save_sync_settings(settings_store_test::saver_record(1))
          .has_value());

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  std::uint32_t last = 1;  // the record in the file
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int kKills = 100;  // an instrumented saver takes long to start
#else
  const int kKills = 300;
#endif
  for (int kill = 0; kill < kKills; ++kill) {
    // Each child saves records numbered from its own range upwards.
    const std::uint32_t first = static_cast<std::uint32_t>(kill + 1) * 100000;
    const std::vector<std::string> args{std::to_string(first)};
    auto child =
        platform::Child::spawn(SETTINGS_SAVER, args,
                               {.stdout_mode = platform::OutputMode::kDiscard,
                                .stderr_mode = platform::OutputMode::kDiscard});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Kill only once the saver is at work: its first save is in the file.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stored_number(file) < first) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "the saver never saved";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(platform::terminate_process(child->id()));
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
#ifdef _WIN32
    constexpr std::uint32_t kKilled = 1;  // TerminateProcess(.., 1)
#else
    constexpr std::uint32_t kKilled = 128u + 9u;  // SIGKILL
#endif
    ASSERT_EQ(*status, kKilled) << "the saver ended before it was killed";

    auto text = platform::read_file(file);
    ASSERT_TRUE(text.has_value())
        << "after kill " << kill << ": " << text.error().message();
    const auto doc = settings_store::read_document(*text);
    ASSERT_TRUE(doc.has_value()) << "after kill " << kill;
    ASSERT_TRUE(doc->contains("other"));
    ASSERT_EQ((*doc)["other"], foreign);
    const auto loaded = settings_store::load_sync_settings();
    const std::uint32_t n = loaded.consecutive_failures;
    ASSERT_EQ(loaded, settings_store_test::saver_record(n))
        << "after kill " << kill;
    // Either the record that was there before, or one this child saved.
    ASSERT_TRUE(n == last || (n >= first && n < first + 100000))
        << "after kill " << kill << ": record " << n;
    last = n;
  }
}

}  // namespace
