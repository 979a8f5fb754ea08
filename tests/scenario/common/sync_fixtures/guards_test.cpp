#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
  EXPECT_EQ(fs::status(first.path()).permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
}

TEST_F(TempDirTest, ReleaseRemovesEverythingInIt) {
  fs::path path;
  {
    sync_fixtures::TempDir dir;
    path = dir.path();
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

// SCENARIO_KEEP_TEMP keeps the directory of a failed run, with what is in
// it, and says where; a run that ends normally removes it all the same, and
// so does a failure without the setting or with it set to "0".
TEST_F(TempDirTest, KeptAfterAFailureOnlyWhenAskedFor) {
  struct Case {
    const char* label;
    std::optional<std::string> setting;
    bool fails;
    bool kept;
  };
  const Case cases[] = {
      {"failure, set", "1", true, true},
      {"failure, set to any other value", "yes", true, true},
      {"failure, set to 0", "0", true, false},
      {"failure, unset", std::nullopt, true, false},
      {"no failure, set", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    env_.set(sync_fixtures::kKeepTempVariable, c.setting);
    fs::path path;
    testing::internal::CaptureStderr();
    try {
      sync_fixtures::TempDir dir;
      path = dir.path();
      ASSERT_TRUE(platform::write_file(path / "settings.json", "{}"));
      if (c.fails) throw std::runtime_error("scenario failed");
    } catch (const std::runtime_error&) {
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(path / "settings.json"), c.kept);
    EXPECT_EQ(err, c.kept ? "note: SCENARIO_KEEP_TEMP is set: the temporary "
                            "directory is kept at " +
                                path.string() + "\n"
                          : "");
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

// A directory made while a failure is already unwinding (in a destructor
// on the way out) is removed when it ends normally within that unwinding.
TEST_F(TempDirTest, MadeDuringUnwindingIsRemovedWhenItEndsNormally) {
  env_.set(sync_fixtures::kKeepTempVariable, "1");
  fs::path path;
  struct MakesOneOnTheWayOut {
    fs::path* path;
    ~MakesOneOnTheWayOut() {
      sync_fixtures::TempDir dir;
      *path = dir.path();
    }
  };
  testing::internal::CaptureStderr();
  try {
    MakesOneOnTheWayOut guard{&path};
    throw std::runtime_error("scenario failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDirTest, MovedFromHandleRemovesNothing) {
  sync_fixtures::TempDir outer;
  {
    sync_fixtures::TempDir moved(std::move(outer));
    EXPECT_TRUE(fs::is_directory(moved.path()));
  }
  EXPECT_TRUE(entries_of(base_.path()).empty());
}

TEST_F(TempDirTest, FailureToRemoveIsIgnored) {
  fs::path locked;
  auto scope = [&] {
    sync_fixtures::TempDir dir;
    locked = dir.path() / "locked";
    fs::create_directories(locked);
    ASSERT_TRUE(platform::write_file(locked / "file", "x"));
    // Removal of the file in it fails (except for a privileged user).
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  };
  EXPECT_NO_THROW(scope());
  std::error_code ignored;
  fs::permissions(locked, fs::perms::owner_all, ignored);
}

TEST_F(TempDirTest, FailureToCreateEndsWithTheSystemsMessage) {
  test_support::set_temp_directory(env_, base_.path() / "missing");
  const std::string message = fatal_message([] { sync_fixtures::TempDir dir; });
  EXPECT_TRUE(message.starts_with("unexpected I/O error: ")) << message;
  EXPECT_NE(message.find("(os error "), std::string::npos) << message;
}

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
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

TEST_P(HomeEnvGuardTest, RestoresWhenTheScenarioFails) {
  const std::string message = fatal_message([] {
    sync_fixtures::HomeEnvGuard guard("/tmp/home");
    fatal::raise("a check failed");
  });
  EXPECT_EQ(message, "a check failed");
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
}

TEST_P(HomeEnvGuardTest, NestedGuardsUnwindInOrder) {
  {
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

// What the user's environment may hold before a run: each isolated
// variable and each variable the guard sets, in every state a variable can
// be in.
struct GitEnvCase {
  const char* name;
  std::optional<std::string> value;  // for every variable of the case
};

void PrintTo(const GitEnvCase& c, std::ostream* os) { *os << c.name; }

// The variables the guard removes for its lifetime, written out here rather
// than taken from the guard's own list, so that a name dropped from that list
// shows as a variable left in place.
const std::vector<std::string> kRemoved = {
    // git rev-parse --local-env-vars
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
    // Configuration beside the repository's own.
    "GIT_CONFIG_SYSTEM", "GIT_ATTR_SOURCE", "XDG_CONFIG_HOME",
    // Discovery and namespace.
    "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_QUARANTINE_PATH",
    "GIT_NO_LAZY_FETCH",
    // New repositories.
    "GIT_TEMPLATE_DIR", "GIT_DEFAULT_HASH", "GIT_INDEX_VERSION",
    // Transports.
    "GIT_ALLOW_PROTOCOL", "GIT_PROTOCOL_FROM_USER",
    // Identity and dates.
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
    "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
    // The configuration pairs git would read, up to the first gap.
    "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_1",
    "GIT_CONFIG_VALUE_1", "GIT_CONFIG_VALUE_2"};

// The variables the guard sets, to "1" or to a path.
const std::vector<std::string> kSet = {
    "GIT_CONFIG_NOSYSTEM", "GIT_ATTR_NOSYSTEM", "GIT_CONFIG_GLOBAL", "HOME"};

// Every variable the guard touches, and one configuration pair past a gap
// that git would never read.
std::vector<std::string> touched_variables() {
  std::vector<std::string> names = kRemoved;
  names.insert(names.end(), kSet.begin(), kSet.end());
  names.emplace_back("GIT_CONFIG_KEY_4");
  return names;
}

class GitEnvGuardTest : public ::testing::TestWithParam<GitEnvCase> {
 protected:
  void SetUp() override {
    for (const std::string& name : touched_variables()) {
      env_.set(name, GetParam().value);
    }
    before_ = scenario_test::environment_dump();
  }
  ScratchDir dir_;
  EnvRestore env_;
  std::string before_;
};

TEST_P(GitEnvGuardTest, IsolatesGitForItsLifetimeAndPutsEverythingBack) {
  {
    sync_fixtures::GitEnvGuard guard(dir_.path());
    const fs::path config =
        sync_fixtures::GitEnvGuard::global_config(dir_.path());
    for (const std::string& name : kRemoved) {
      EXPECT_EQ(raw_env(name), std::nullopt) << name;
    }
    EXPECT_EQ(raw_env("GIT_CONFIG_NOSYSTEM"), "1");
    EXPECT_EQ(raw_env("GIT_ATTR_NOSYSTEM"), "1");
    EXPECT_EQ(raw_env("GIT_CONFIG_GLOBAL"), config.string());
    EXPECT_EQ(raw_env("HOME"), dir_.path().string());
    EXPECT_EQ(scenario_test::contents_of(config), "");
    // Past the gap git reads nothing, so it is left alone.
    EXPECT_EQ(raw_env("GIT_CONFIG_KEY_4"), GetParam().value);
  }
  EXPECT_EQ(scenario_test::environment_dump(), before_);
  for (const std::string& name : touched_variables()) {
    EXPECT_EQ(raw_env(name), GetParam().value) << name;
  }
}

TEST_P(GitEnvGuardTest, PutsEverythingBackWhenTheScenarioFails) {
  const std::string message = fatal_message([&] {
    sync_fixtures::GitEnvGuard guard(dir_.path());
    fatal::raise("a check failed");
  });
  EXPECT_EQ(message, "a check failed");
  EXPECT_EQ(scenario_test::environment_dump(), before_);
}

TEST_P(GitEnvGuardTest, FailingToWriteTheConfigChangesNothing) {
  const std::string message = fatal_message(
      [&] { sync_fixtures::GitEnvGuard guard(dir_.path() / "missing"); });
  EXPECT_TRUE(message.starts_with("unexpected I/O error: ")) << message;
  EXPECT_EQ(scenario_test::environment_dump(), before_);
}

TEST_P(GitEnvGuardTest, FailingHalfwayPutsBackWhatItChanged) {
  // The system refuses a value holding NUL, so the guard fails when it sets
  // GIT_CONFIG_GLOBAL, after removing every variable of the list.
  const fs::path dir = dir_.path() / std::string("a\0b", 3);
  const std::string message =
      fatal_message([&] { sync_fixtures::GitEnvGuard guard(dir); });
  EXPECT_TRUE(message.starts_with("set environment variable ")) << message;
  EXPECT_EQ(scenario_test::environment_dump(), before_);
}

TEST(GitEnvGuard, GitStartedMeanwhileSeesNoOutsideConfiguration) {
  if (!scenario_test::find_real_git()) GTEST_SKIP() << "git is not on PATH";
  ScratchDir dir_;
  EnvRestore env_;
  for (const std::string& name : touched_variables()) {
    env_.set(name, std::nullopt);
  }
  // Every source of configuration that git would otherwise read.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / ".config" / "git");
  ASSERT_TRUE(platform::write_file(outside / "global",
                                   "[user]\n\tname = from-global\n"));
  ASSERT_TRUE(platform::write_file(outside / "system",
                                   "[user]\n\temail = from-system\n"));
  ASSERT_TRUE(platform::write_file(outside / ".config" / "git" / "config",
                                   "[core]\n\tfrom = xdg\n"));
  env_.set("GIT_CONFIG_GLOBAL", (outside / "global").string());
  env_.set("GIT_CONFIG_SYSTEM", (outside / "system").string());
  env_.set("XDG_CONFIG_HOME", (outside / ".config").string());
  env_.set("HOME", outside.string());
  env_.set("GIT_CONFIG_PARAMETERS", "'core.from'='parameters'");
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "core.from");
  env_.set("GIT_CONFIG_VALUE_0", "count");
  const std::string unguarded =
      sync_fixtures::git_in(dir_.path(), {"config", "--list"}).out;
  for (const char* from : {"from-global", "from-system", "parameters"}) {
    EXPECT_NE(unguarded.find(from), std::string::npos) << unguarded;
  }

  const fs::path inside = dir_.path() / "inside";
  fs::create_directories(inside);
  sync_fixtures::GitEnvGuard guard(inside);
  const auto listed = sync_fixtures::git_in(
      inside, {"config", "--list", "--show-origin", "--show-scope"});
  EXPECT_EQ(listed.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Before, GitEnvGuardTest,
    ::testing::Values(GitEnvCase{"Unset", std::nullopt},
                      GitEnvCase{"Text", "/somewhere/else"},
                      GitEnvCase{"Empty", ""},
                      GitEnvCase{"NotUtf8",
                                 std::string("/bytes/") +
                                     test_support::kNotUnicodeValue}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
