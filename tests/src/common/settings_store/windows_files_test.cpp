// The settings file on Windows as other programs treat it: held open for a
// moment, hidden, or closed to writing by its DACL. The changes are made by
// windows_file_tool, a separate program, as another program would make them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "settings_store/document.h"
#include "settings_store/settings_store.h"
#include "settings_store/sync_settings_json.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;
using settings_store::SyncState;
using settings_store_test::ScopedEnv;
using settings_store_test::TempDir;

#ifdef _WIN32
// The tool's path, which the build has to define as a string literal.
constexpr const char* kTool = WINDOWS_FILE_TOOL;
#endif

// windows_file_tool's standard output, or none when it failed.
std::optional<std::string> tool(const std::vector<std::string>& args) {
#ifdef _WIN32
  // Output is read to its end before waiting, since a child blocked on a full pipe would not exit.
  auto child = platform::Child::spawn(kTool, args, {});
  if (!child) return std::nullopt;
  auto out = child->read_to_end();
  const auto code = child->wait();
  // Output from a run that failed counts as none, so a comparison with an expected text also
  // checks the exit code.
  if (!out || !code || *code != 0) return std::nullopt;
  return out->out;
#else
  (void)args;
  return std::nullopt;
#endif
}

// Differs from the default record in stored_text(), so loading it back proves that the save took
// effect.
SyncSettings record() {
  SyncSettings s;
  s.state = SyncState::kEnabled;
  s.consecutive_failures = 2;
  return s;
}

// The extra member "other" shows whether a save keeps what it does not own.
std::string stored_text() {
  settings_store::Document doc = settings_store::Document::object();
  doc["other"] = "kept";
  doc["sync"] = settings_store::sync_settings_to_json(SyncSettings{});
  return settings_store::write_document(doc);
}

class WindowsSettingsFile : public testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // Skipping in SetUp also keeps the test body from running.
    GTEST_SKIP() << "Windows sharing modes, attributes and DACLs";
#endif
    // The temporary stream closes at the end of this statement, so the test itself holds no handle
    // on the file. Binary mode keeps the bytes equal to stored_text(), which a later comparison
    // relies on.
    std::ofstream(file(), std::ios::binary) << stored_text();
  }
  fs::path file() const { return dir_.path() / "settings.json"; }

  // Must stay declared before env_, whose initialiser uses its path.
  TempDir dir_;
  ScopedEnv env_{"ZUN_HOME", dir_.path().string()};
};

// A program holds settings.json open without FILE_SHARE_DELETE for 300 ms,
// as a virus scanner does after a change: the save waits it out.
TEST_F(WindowsSettingsFile, ASaveWaitsOutAProgramHoldingTheFile) {
#ifdef _WIN32
  auto holder = platform::Child::spawn(
      kTool, std::vector<std::string>{"hold", file().string(), "300"},
      {.stdout_mode = platform::OutputMode::kDiscard});
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The tool creates the .held file only after it has opened settings.json, so its presence means
  // that the hold has begun. Saving earlier could finish before the hold and test nothing.
  while (!fs::exists(fs::path(file()) += ".held")) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto saved = settings_store::save_sync_settings(record());
  // Waits before checking the save, so that the holder has ended even if the test stops at a
  // failed assertion below.
  const auto held = holder->wait();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, 0u) << "the holder could not keep the file open";
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(settings_store::load_sync_settings(), record());
  const auto doc =
      settings_store::read_document(platform::read_file(file()).value());
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->contains("other"));
#endif
}

TEST_F(WindowsSettingsFile, AHiddenFileStaysHidden) {
  // Hiding prints nothing, so the empty text means success and a failed run would compare unequal.
  ASSERT_EQ(tool({"hide", file().string()}), "");
  ASSERT_EQ(tool({"attributes", file().string()}), "hidden");
  ASSERT_TRUE(settings_store::save_sync_settings(record()).has_value());
  EXPECT_EQ(settings_store::load_sync_settings(), record());
  // A save that put a new file in place without carrying the attribute over would give "plain"
  // here.
  EXPECT_EQ(tool({"attributes", file().string()}), "hidden");
}

TEST_F(WindowsSettingsFile, AFileWhoseDaclDeniesWritingIsRefused) {
  ASSERT_EQ(tool({"deny-write", file().string()}), "");
  if (tool({"can-write", file().string()}) == "yes") {
    GTEST_SKIP() << "this system does not enforce file DACLs (Wine maps "
                    "access to the host's permission bits): only real "
                    "Windows shows a save that a DACL refuses";
  }
  const auto saved = settings_store::save_sync_settings(record());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(platform::read_file(file()).value(), stored_text());
}

}  // namespace
