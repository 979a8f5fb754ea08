/*
 * Checks two scoped helpers of sync_fixtures: a temporary directory that deletes itself, and a
 * guard that sets ZUN_HOME while it lives. The directory tests first point the system's temporary
 * directory at a scratch directory, so what was created or left behind can be read from the file
 * system there. The guard tests run once for each starting state of ZUN_HOME and compare its raw
 * value after the guard has ended with that state. Fatal errors are caught by fatal_message, which
 * hands back their text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "scenario_test_support.h"
#include "sync_fixtures/sync_fixtures.h"

namespace {

using scenario_test::entries_of;
using scenario_test::EnvRestore;
using scenario_test::fatal_message;
using scenario_test::raw_env;
using scenario_test::ScratchDir;

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so env_ puts the environment back before base_ removes
// the directory that the environment pointed to.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::set_temp_directory(env_, base_.path());
  }
  ScratchDir base_;
  EnvRestore env_;
};

TEST_F(TempDirTest, FreshPrivateAndInsideTmpdir) {
  sync_fixtures::TempDir first;
  sync_fixtures::TempDir second;
  EXPECT_TRUE(first.path().is_absolute());
  EXPECT_EQ(first.path().parent_path(), base_.path());
  EXPECT_NE(first.path(), second.path());
  EXPECT_TRUE(fs::is_directory(first.path()));
  EXPECT_TRUE(entries_of(first.path()).empty());
#ifndef _WIN32  // Windows files carry no POSIX permission bits
  // Exactly 0700: a bit for the group or others, or a set-id or sticky bit, fails the comparison.
  EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
}

TEST_F(TempDirTest, ReleaseRemovesEverythingInIt) {
  fs::path path;
  {
    sync_fixtures::TempDir dir;
    path = dir.path();
    // Nested directories and files at two levels make sure that the removal is recursive.
    fs::create_directories(path / "repo" / ".git" / "objects");
    ASSERT_TRUE(platform::write_file(path / "repo" / "file.txt", "x"));
    ASSERT_TRUE(platform::write_file(path / "settings.json", "{}"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entries_of(base_.path()).empty());
}

TEST_F(TempDirTest, ReleaseOnUnwindingRemovesItToo) {
  fs::path path;
  EXPECT_THROW(
      {
        sync_fixtures::TempDir dir;
        path = dir.path();
        throw std::runtime_error("scenario failed");
      },
      std::runtime_error);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDirTest, MovedFromHandleRemovesNothing) {
  // The move hands over the directory: it must be gone once `moved` ends, although `outer` is
  // still alive at the check.
  sync_fixtures::TempDir outer;
  {
    sync_fixtures::TempDir moved(std::move(outer));
    EXPECT_TRUE(fs::is_directory(moved.path()));
  }
  EXPECT_TRUE(entries_of(base_.path()).empty());
}

TEST_F(TempDirTest, FailureToRemoveIsIgnored) {
  fs::path locked;
  // The directory's destructor runs at the closing brace, thus inside EXPECT_NO_THROW. `locked`
  // lives outside so that its permissions can be put back later.
  auto scope = [&] {
    sync_fixtures::TempDir dir;
    locked = dir.path() / "locked";
    fs::create_directories(locked);
    ASSERT_TRUE(platform::write_file(locked / "file", "x"));
    // Removal of the file in it fails (except for a privileged user).
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  };
  EXPECT_NO_THROW(scope());
  // Without write permission, base_ could not remove the leftovers either. The error is ignored
  // because a privileged user's run has already removed the directory.
  std::error_code ignored;
  fs::permissions(locked, fs::perms::owner_all, ignored);
}

TEST_F(TempDirTest, FailureToCreateEndsWithTheSystemsMessage) {
  test_support::set_temp_directory(env_, base_.path() / "missing");
  const std::string message = fatal_message([] { sync_fixtures::TempDir dir; });
  EXPECT_TRUE(message.starts_with("unexpected I/O error: ")) << message;
  EXPECT_NE(message.find("(os error "), std::string::npos) << message;
}

// In `before`, nullopt means unset, which is a different state from an empty value.
struct HomeCase {
  const char* name;
  std::optional<std::string> before;
};

// Test names show the case, not its bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class HomeEnvGuardTest : public ::testing::TestWithParam<HomeCase> {
 protected:
  void SetUp() override { env_.set("ZUN_HOME", GetParam().before); }
  EnvRestore env_;
};

TEST_P(HomeEnvGuardTest, SetsTheDirectoryAndPutsThePreviousStateBack) {
  {
    sync_fixtures::HomeEnvGuard guard("/tmp/some home/dir");
    EXPECT_EQ(raw_env("ZUN_HOME"), "/tmp/some home/dir");
  }
  // raw_env hands back bytes that are not Unicode too, so NotUtf8 is compared byte for byte and
  // Unset stays distinct from Empty.
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

TEST_P(HomeEnvGuardTest, RestoresWhenTheScenarioFails) {
  // The error is caught outside the lambda, so unwinding has destroyed the guard before ZUN_HOME
  // is read below.
  const std::string message = fatal_message([] {
    sync_fixtures::HomeEnvGuard guard("/tmp/home");
    fatal::raise("a check failed");
  });
  EXPECT_EQ(message, "a check failed");
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

TEST_P(HomeEnvGuardTest, NestedGuardsUnwindInOrder) {
  {
    // Each guard has to save the value it finds at its own start: the inner one "/outer", the
    // outer one the parameter's state.
    sync_fixtures::HomeEnvGuard outer("/outer");
    {
      sync_fixtures::HomeEnvGuard inner("/inner");
      EXPECT_EQ(raw_env("ZUN_HOME"), "/inner");
    }
    EXPECT_EQ(raw_env("ZUN_HOME"), "/outer");
  }
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

TEST_P(HomeEnvGuardTest, AValueThatCannotBeSetEndsTheScenarioUntouched) {
  const std::string message = fatal_message([] {
    // The length of 8 counts the six bytes of "/tmp/a", the NUL and "b". Without it the string
    // would end at the NUL and name a valid value.
    sync_fixtures::HomeEnvGuard guard(fs::path(std::string("/tmp/a\0b", 8)));
  });
  // The message stops at the NUL it names.
  EXPECT_TRUE(
      message.starts_with("set environment variable ZUN_HOME to /tmp/a"))
      << message;
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(
    Previous, HomeEnvGuardTest,
    ::testing::Values(HomeCase{"Unset", std::nullopt},
                      HomeCase{"Text", "/home/user/.zun"},
                      HomeCase{"Empty", ""},
                      HomeCase{"NotUtf8", std::string("/home/") +
                                              test_support::kNotUnicodeValue +
                                              "/zun"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
