// The consistent read of a file that other programs rewrite: another
// program changes the file at a chosen moment of the read (through the
// fault seam's hook), and the read must notice it, read again, and refuse
// a file over its limit.
#include "platform/durable_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// The names of the seam for the calls that open a file and read from it.
#ifdef _WIN32
constexpr std::string_view kOpen = "CreateFileW";
constexpr std::string_view kRead = "ReadFile";
#else
constexpr std::string_view kOpen = "open";
constexpr std::string_view kRead = "read";
#endif

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class ConsistentFileRead : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::create_private_temp_directory("durable-files-test-");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    file_ = dir_ / "settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Reads file_ with `change` run before each call of the read; counts the
  // opens of the file.
  std::expected<std::string, platform::SystemError> read(
      platform::ConsistentRead how,
      std::function<void(std::string_view, int)> change = {}) {
    platform::file_faults::Armed armed({.before_call = std::move(change)});
    auto bytes = platform::read_consistent_file(file_, how);
    opens_ = 0;
    for (const auto& call : armed.calls()) opens_ += call == kOpen ? 1 : 0;
    return bytes;
  }

  fs::path dir_;
  fs::path file_;
  int opens_ = 0;
};

constexpr platform::ConsistentRead kSettings{.max_bytes = 1 << 20,
                                             .attempts = 3};

// Another program rewrites the file between the first read call, which got
// the whole old text, and the next one: the bytes read are torn or stale,
// and only the file's size or times show it.
TEST_F(ConsistentFileRead, AFileRewrittenWhileItIsReadIsReadAgain) {
  const std::string old_text = R"({"sync": {"state": "declined"}})";
  struct Case {
    const char* name;
    std::string new_text;
  };
  const std::vector<Case> cases = {
      {"Longer", R"({"sync": {"state": "declined"}, "ui": {"theme": 1}})"},
      {"Shorter", R"({"ui": 1})"},
      // The same size: only the modification time tells.
      {"SameSize", R"({"sync": {"state": "accepted"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.name == std::string_view("SameSize"),
              c.new_text.size() == old_text.size());
    put(file_, old_text);
    // Written long ago, so that the rewrite shows a new time whatever the
    // granularity of the file system's clock.
    fs::last_write_time(
        file_, fs::file_time_type::clock::now() - std::chrono::hours(1));
    int reads = 0;
    const auto bytes = read(kSettings, [&](std::string_view call, int) {
      if (call == kRead && ++reads == 2) put(file_, c.new_text);
    });
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(*bytes, c.new_text);
    EXPECT_EQ(opens_, 2);
  }
}

TEST_F(ConsistentFileRead, AFileThatChangesAtEveryReadIsAnError) {
  put(file_, R"({"sync": {}})");
  bool opened = false;
  const auto bytes = read(kSettings, [&](std::string_view call, int) {
    if (call == kOpen) opened = true;
    // Once in each read of the whole file: another program appends.
    if (call == kRead && opened) {
      opened = false;
      std::ofstream(file_, std::ios::binary | std::ios::app) << ' ';
    }
  });
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(platform::is_changing(bytes.error()));
  EXPECT_FALSE(platform::is_too_large(bytes.error()));
  EXPECT_NE(bytes.error().message().find("changed while it was read, 3 times"),
            std::string::npos)
      << bytes.error().message();
  EXPECT_EQ(opens_, kSettings.attempts);
}

TEST_F(ConsistentFileRead, AFileOverTheLimitIsRefused) {
  constexpr platform::ConsistentRead kSmall{.max_bytes = 16, .attempts = 3};
  struct Case {
    const char* name;
    std::string text;
    std::string appended;  // by another program before the first read call
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Empty", "", "", false},
      {"AtTheLimit", std::string(16, 'x'), "", false},
      {"OneBytePast", std::string(17, 'x'), "", true},
      {"GrowsPastItWhileRead", std::string(10, 'x'), std::string(10, 'y'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(file_, c.text);
    bool appended = false;
    const auto bytes = read(kSmall, [&](std::string_view call, int) {
      if (call == kRead && !appended && !c.appended.empty()) {
        appended = true;
        std::ofstream(file_, std::ios::binary | std::ios::app) << c.appended;
      }
    });
    if (!c.refused) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(*bytes, c.text);
      continue;
    }
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(platform::is_too_large(bytes.error()));
    EXPECT_NE(bytes.error().message().find("larger than the limit of 16 bytes"),
              std::string::npos)
        << bytes.error().message();
    // Refused at once, not read again.
    EXPECT_EQ(opens_, 1);
  }
}

}  // namespace
