// sync_pull_push run as a user would: its report, exit status and what it
// leaves behind, with the real git, without git, and with faults injected
// through the test-only git.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.h"
#include "scenario_test_support.h"

namespace {

namespace fs = std::filesystem;
using scenario_test::entries_of;
using scenario_test::EnvRestore;
using scenario_test::ScratchDir;
using scenario_test::Shim;

struct ProgramRun {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

// Runs the executable with `args`, TMPDIR set to `tmpdir` and ZUN_HOME set
// to `home` (unset when none); the rest of the environment is this
// process's, without the runner's own settings.
ProgramRun run_program(const fs::path& tmpdir,
                       const std::optional<std::string>& home,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-u",
                                "SCENARIO_NOCAPTURE",
                                "-u",
                                "SCENARIO_TEST_THREADS",
                                "-u",
                                "SCENARIO_BACKTRACE",
                                "-u",
                                "ZUN_HOME",
                                "TMPDIR=" + tmpdir.string()};
  if (home) argv.push_back("ZUN_HOME=" + *home);
  argv.push_back(SYNC_PULL_PUSH_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::Child::spawn("/usr/bin/env", argv, {});
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto output = child->read_to_end();
  auto code = child->wait();
  EXPECT_TRUE(output && code);
  if (!output || !code) return {};
  return ProgramRun{*code, output->out, output->err};
}

std::string mask_elapsed(const std::string& report) {
  static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
  return std::regex_replace(report, elapsed, "finished in X.XXs");
}

const std::string kPassReport =
    "\nrunning 1 test\n"
    "test sync_pull_push_round_trip ... ok\n"
    "\n"
    "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
    "out; finished in X.XXs\n\n";

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = scenario_test::find_real_git();
    if (!git) GTEST_SKIP() << "git is not on PATH";
    real_git_ = *git;
  }
  ScratchDir tmp_;      // the program's TMPDIR: must be left empty
  ScratchDir scratch_;  // the shim, its log and a user's home
  EnvRestore env_;
  fs::path real_git_;
};

struct HomeCase {
  const char* name;
  bool set;
  std::string value;  // "{H}": an existing directory standing for the user's
};

// Test names show the case, not its bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class ExecutablePassTest : public ExecutableTest,
                           public ::testing::WithParamInterface<HomeCase> {};

TEST_P(ExecutablePassTest, PassesAndLeavesNothingBehind) {
  const fs::path user_home = scratch_.path() / "user-home";
  fs::create_directories(user_home);
  std::optional<std::string> home;
  if (GetParam().set) {
    home = GetParam().value == "{H}" ? user_home.string() : GetParam().value;
  }
  Shim shim(scratch_.path(), real_git_);

  const ProgramRun run = run_program(tmp_.path(), home, {});
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0u);

  EXPECT_TRUE(entries_of(tmp_.path()).empty());
  EXPECT_TRUE(entries_of(user_home).empty()) << "the user's home was touched";
  // The probe saw the caller's ZUN_HOME; every later git the temporary
  // directory, which was inside TMPDIR.
  const auto calls = shim.calls();
  ASSERT_EQ(calls.size(), 21u);
  EXPECT_EQ(calls[0][0], home.value_or("-"));
  EXPECT_EQ(fs::path(calls[1][0]).parent_path(), tmp_.path());
  for (const auto& call : calls) {
    if (&call != &calls[0]) {
      EXPECT_EQ(call[0], calls[1][0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HomeBefore, ExecutablePassTest,
    ::testing::Values(HomeCase{"Unset", false, ""},
                      HomeCase{"Text", true, "{H}"},
                      HomeCase{"NotUtf8", true, "/nonexistent/\xff\xfe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutableTest, WithoutGitShowsTheSkipLineAndPasses) {
  fs::create_directories(scratch_.path() / "empty-bin");
  env_.set("PATH", (scratch_.path() / "empty-bin").string());
  const ProgramRun run =
      run_program(tmp_.path(), "/nonexistent/home", {"--nocapture"});
  EXPECT_EQ(run.err, "skip sync_pull_push_round_trip: git not on PATH\n");
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.code, 0u);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());

  // Captured by default: a pass doesn't show it.
  const ProgramRun quiet = run_program(tmp_.path(), std::nullopt, {});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(mask_elapsed(quiet.out), kPassReport);
  EXPECT_EQ(quiet.code, 0u);
}

TEST_F(ExecutableTest, PassesWithLineEndConversionOnCheckout) {
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "core.autocrlf");
  env_.set("GIT_CONFIG_VALUE_0", "true");
  const ProgramRun run = run_program(tmp_.path(), std::nullopt, {});
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.code, 0u);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

struct Fault {
  const char* name;
  const char* match;
  const char* action;
  const char* text;
  const char* file_to_write;
  std::string message;   // "{T}": the temporary directory
  const char* position;  // "{file}:" of the failure report
};

// Test names show the case, not its bytes.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class ExecutableFaultTest : public ExecutableTest,
                            public ::testing::WithParamInterface<Fault> {};

TEST_P(ExecutableFaultTest, FailsWithTheMessageAndCleansUp) {
  const Fault& fault = GetParam();
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, fault.match, fault.action, fault.text, fault.file_to_write);

  const ProgramRun run = run_program(tmp_.path(), "/nonexistent/home", {});
  EXPECT_EQ(run.code, 101u);
  const auto calls = shim.calls();
  ASSERT_GE(calls.size(), 2u);
  std::string message = fault.message;
  if (const auto at = message.find("{T}"); at != std::string::npos) {
    message.replace(at, 3, calls.back()[0]);
  }
  EXPECT_NE(run.out.find("test sync_pull_push_round_trip ... FAILED\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("thread 'sync_pull_push_round_trip' ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string(") panicked at ") + fault.position),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":\n" + message + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test result: FAILED. 0 passed; 1 failed;"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExecutableFaultTest,
    ::testing::Values(
        Fault{"EnginePushFails", "/clone-a push origin", "fail",
              "fatal: could not read from remote\n", "",
              "push_branch from clone A must succeed: Nonzero { stderr: "
              "\"fatal: could not read from remote\\n\" }",
              "scenario/sync_pull_push/round_trip.cpp:"},
        Fault{"RemoteLogLacksTheCommit", "fake-remote.git log", "print",
              "0123abc add something else\n", "",
              "bare remote main must show the pushed commit; got: 0123abc add "
              "something else",
              "scenario/sync_pull_push/round_trip.cpp:"},
        Fault{"BetaAlreadyInA", "/clone-a symbolic-ref", "write-after",
              "stray\n", "beta.txt",
              "precondition: A must not have beta.txt before pull",
              "scenario/sync_pull_push/round_trip.cpp:"},
        Fault{"AlphaDiffersInB", "/clone-b config user.name", "write-after",
              "tampered\n", "alpha.txt",
              "assertion `left == right` failed: alpha.txt content must match "
              "what A pushed\n  left: \"tampered\\n\"\n right: \"from A\\n\"",
              "scenario/sync_pull_push/round_trip.cpp:"},
        Fault{"FixturePushFails", "/clone-b push origin", "fail",
              "fatal: denied\n", "",
              "git [\"push\", \"origin\", \"main\"] failed in "
              "\"{T}/clone-b\": fatal: denied\n",
              "scenario/common/sync_fixtures/git_runner.cpp:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
