/*
 * Checks the sync_fixtures helpers that run git: a probe for git on PATH, a call that hands back
 * the whole result, and two calls that raise a fatal error on a nonzero exit. The fixture finds
 * the real git before a test changes PATH, because the shim forwards to it. Tests then hide git,
 * use the real one, or put a Shim first on PATH with a rule that matches part of the arguments.
 * They compare the returned text, the fatal message or the shim's call log.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "scenario_test_support.h"
#include "sync_fixtures/sync_fixtures.h"

namespace {

using scenario_test::EnvRestore;
using scenario_test::fatal_message;
using scenario_test::ScratchDir;
using scenario_test::Shim;

// env_ is declared after scratch_ and so destroyed first: PATH is restored before the directory it
// may name is removed.
class GitRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = scenario_test::find_real_git();
    // A skip in SetUp keeps the test body from running, so each body can rely on real_git_ being
    // set.
    if (!git) GTEST_SKIP() << "git is not on PATH";
    real_git_ = *git;
  }
  // PATH without any git.
  void hide_git() {
    // The only entry on PATH is an existing but empty directory, so the search for git finds
    // nothing.
    std::filesystem::create_directories(scratch_.path() / "empty-bin");
    env_.set("PATH", (scratch_.path() / "empty-bin").string());
  }

  ScratchDir scratch_;
  EnvRestore env_;
  std::filesystem::path real_git_;
};

TEST_F(GitRunnerTest, ProbeAnswersTrueWithGit) {
  EXPECT_TRUE(sync_fixtures::git_on_path());
}

TEST_F(GitRunnerTest, ProbeAnswersFalseWithoutGitAndPrintsNothing) {
  hide_git();
  // GoogleTest captures at the level of file descriptors, so output that a child process writes to
  // inherited streams is caught as well.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const bool found = sync_fixtures::git_on_path();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(found);
}

TEST_F(GitRunnerTest, ProbeAnswersFalseWhenGitFailsAndShowsNothingOfIt) {
  Shim shim(scratch_.path(), real_git_);
  // The shim joins the arguments with a space in front of each, so " --version" matches the
  // probe's first argument. It then writes the text to standard error and exits with 1 unless
  // SHIM_EXIT_0 says otherwise.
  shim.rule(0, " --version", "fail", "broken git\n");
  testing::internal::CaptureStderr();
  const bool found = sync_fixtures::git_on_path();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(found);
  // Guards the index below, and shows that one probe starts git exactly once.
  ASSERT_EQ(shim.calls().size(), 1u);
  // The first field of a log entry is ZUN_HOME, or "-" when unset; the probe passes no -C
  // directory.
  EXPECT_EQ(
      shim.calls()[0],
      (std::vector<std::string>{
          scenario_test::raw_env("ZUN_HOME").value_or("-"), "--version"}));
}

TEST_F(GitRunnerTest, SpawnFailureEndsWithTheStartError) {
  hide_git();
  // The wording comes from the system through not_found_text, but the number is fixed: 2 is the
  // code for a missing file on both POSIX and Windows. The three helpers must report a failed
  // start in the same way.
  EXPECT_EQ(
      fatal_message(
          [&] { sync_fixtures::git_in(scratch_.path(), {"status"}); }),
      "git spawn failed: " + scenario_test::not_found_text() + " (os error 2)");
  EXPECT_EQ(
      fatal_message(
          [&] { sync_fixtures::git_ok(scratch_.path(), {"status"}); }),
      "git spawn failed: " + scenario_test::not_found_text() + " (os error 2)");
  EXPECT_EQ(
      fatal_message(
          [&] { sync_fixtures::git_stdout(scratch_.path(), {"status"}); }),
      "git spawn failed: " + scenario_test::not_found_text() + " (os error 2)");
}

TEST_F(GitRunnerTest, GitInHandsBackEverythingWhateverTheExitCode) {
  // Runs the real git, and needs the scratch directory to lie outside any work tree. The nonzero
  // exit has to come back as data, not as a fatal error.
  const auto output = sync_fixtures::git_in(
      scratch_.path(), {"rev-parse", "--is-inside-work-tree"});
  EXPECT_NE(output.exit_code, 0u);
  EXPECT_NE(output.err.find("not a git repository"), std::string::npos)
      << output.err;

  const auto version = sync_fixtures::git_in(scratch_.path(), {"--version"});
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_TRUE(version.out.starts_with("git version ")) << version.out;
}

TEST_F(GitRunnerTest, EachArgumentAndTheDirectoryReachGitWhole) {
  const auto dir = scratch_.path() / "a dir with spaces";
  std::filesystem::create_directories(dir);
  Shim shim(scratch_.path(), real_git_);
  // "one two" is no git command, so the shim answers with success itself. The match could not tell
  // one argument from two, since the shim joins them with spaces; the log's separate fields can.
  // The empty argument shows there as an empty field between two tabs.
  shim.rule(0, "one two", "print", "");
  sync_fixtures::git_ok(dir, {"one two", "", "three"});
  const auto calls = shim.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> expected{"-C", dir.string(), "one two", "",
                                          "three"};
  // Skips the leading ZUN_HOME field, leaving just the arguments.
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end()),
            expected);
}

// What a value that is not Unicode (test_support::kNotUnicodeValue) reads
// as once decoded: one replacement character per byte that can't start or
// continue a character.
#ifdef _WIN32
constexpr const char* kNotUnicodeDecoded = "\uFFFD\uFFFD\uFFFD";
#else
constexpr const char* kNotUnicodeDecoded = "\uFFFD\uFFFD";
#endif

// `printed` reaches the shim through an environment variable, so it can't hold a NUL byte.
struct StdoutCase {
  const char* name;
  std::string printed;
  std::string expected;
};

// Test names show the case, not its bytes.
void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added to the existing fixture; TestWithParam would bring in a second
// testing::Test base.
class GitStdoutTest : public GitRunnerTest,
                      public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(GitStdoutTest, DecodesAndTrims) {
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, " show-value", "print", GetParam().printed);
  EXPECT_EQ(sync_fixtures::git_stdout(scratch_.path(), {"show-value"}),
            GetParam().expected);
}

// UnicodeSpaces loses a tab, U+3000 and a space in front, and U+00A0 and LF behind, which leaves
// "main"; trimming ASCII white space alone would fail it. InnerSpaceKept and InvalidUtf8 show that
// spaces within the text stay.
INSTANTIATE_TEST_SUITE_P(
    Outputs, GitStdoutTest,
    ::testing::Values(
        StdoutCase{"Lf", "abc1234\n", "abc1234"},
        StdoutCase{"CrLf", "abc1234\r\n", "abc1234"},
        StdoutCase{"Empty", "", ""},
        StdoutCase{"UnicodeSpaces", "\t\u3000 main\u00a0\n", "main"},
        StdoutCase{"InnerSpaceKept", " two words \n", "two words"},
        StdoutCase{"InvalidUtf8",
                   std::string("a") + test_support::kNotUnicodeValue + " b\n",
                   std::string("a") + kNotUnicodeDecoded + " b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GitRunnerTest, StandardErrorOfASuccessIsIgnored) {
  Shim shim(scratch_.path(), real_git_);
  // A real git that writes a hint to standard error and exits with 0.
  std::filesystem::create_directories(scratch_.path() / "repo");
  EXPECT_EQ(
      sync_fixtures::git_stdout(scratch_.path() / "repo", {"init", "--quiet"}),
      "");
  // Depends on the repository made by the call above: outside one, git would exit with an error
  // and git_stdout would raise.
  EXPECT_EQ(sync_fixtures::git_stdout(scratch_.path() / "repo",
                                      {"rev-parse", "--is-bare-repository"}),
            "false");
}

// The expected message is split around the directory because the scratch path is known only at run
// time. `args` are the caller's own: the "-C" and directory put in front of them for git must not
// show in the message.
struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string dir_name;
  std::string stderr_text;
  std::string expected_prefix;  // before the directory
  std::string expected_suffix;  // after the directory
};

// Test names show the case, not its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RunFailureTest : public GitRunnerTest,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureTest, NamesTheCallersArgumentsDirectoryAndStderr) {
  const auto dir = scratch_.path() / GetParam().dir_name;
  std::filesystem::create_directories(dir);
  Shim shim(scratch_.path(), real_git_);
  // Both helpers pass -C first, so this one rule catches the call whatever arguments the case has.
  shim.rule(0, " -C", "fail", GetParam().stderr_text);
  // Quoted as the messages quote text: each backslash (Windows' separator)
  // doubled.
  std::string quoted_dir = "\"";
  // Doubling backslashes is enough here because the cases' directory names hold no quotes or
  // control characters.
  for (const char c : dir.string()) {
    if (c == '\\') quoted_dir += '\\';
    quoted_dir += c;
  }
  quoted_dir += '"';
  const std::string expected =
      GetParam().expected_prefix + quoted_dir + GetParam().expected_suffix;
  EXPECT_EQ(fatal_message([&] { sync_fixtures::git_ok(dir, GetParam().args); }),
            expected);
  EXPECT_EQ(
      fatal_message([&] { sync_fixtures::git_stdout(dir, GetParam().args); }),
      expected);
}

// Arguments are shown in escaped form, but standard error is appended as it came: EscapedArguments
// turns a tab into \t in the list, yet keeps the real line breaks, CR and final LF after the
// colon. With nothing on standard error the message still ends in ": ".
INSTANTIATE_TEST_SUITE_P(
    Messages, RunFailureTest,
    ::testing::Values(
        FailureCase{"AddFile",
                    {"add", "alpha.txt"},
                    "repo",
                    "fatal: pathspec 'alpha.txt' did not match any files\n",
                    "git [\"add\", \"alpha.txt\"] failed in ",
                    ": fatal: pathspec 'alpha.txt' did not match any "
                    "files\n"},
        FailureCase{"NoStderr",
                    {"status"},
                    "repo",
                    "",
                    "git [\"status\"] failed in ",
                    ": "},
        FailureCase{"EscapedArguments",
                    {"say \"hi\"", "back\\slash", "tab\tnew\nline"},
                    "repo",
                    "multi\nline\r\n",
                    "git [\"say \\\"hi\\\"\", \"back\\\\slash\", "
                    "\"tab\\tnew\\nline\"] failed in ",
                    ": multi\nline\r\n"},
        FailureCase{"InvalidUtf8Stderr",
                    {"push"},
                    "repo",
                    std::string("bad ") + test_support::kNotUnicodeValue + "\n",
                    "git [\"push\"] failed in ",
                    std::string(": bad ") + kNotUnicodeDecoded + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GitRunnerTest, DirectoryInTheMessageIsEscaped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows forbids '\"' in file names";
#endif
  const auto dir = scratch_.path() / "dir \"quoted\"";
  std::filesystem::create_directories(dir);
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, " -C", "fail", "");
  const std::string message =
      fatal_message([&] { sync_fixtures::git_ok(dir, {"status"}); });
  // Looks for the escaped name together with the quote that closes the path, so it must be the
  // last part of the directory.
  EXPECT_NE(message.find("dir \\\"quoted\\\"\""), std::string::npos) << message;
}

TEST_F(GitRunnerTest, NonzeroExitFailsEvenWithAResultOnStdout) {
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, " rev-parse", "fail", "");
  const std::string message = fatal_message([&] {
    sync_fixtures::git_stdout(scratch_.path(), {"rev-parse", "HEAD"});
  });
  EXPECT_TRUE(message.starts_with("git [\"rev-parse\", \"HEAD\"] failed in "))
      << message;
}

TEST_F(GitRunnerTest, DirectoryThatIsNotUnicodeFailsBeforeGitStarts) {
  // The byte 0xFF on POSIX; on Windows an unpaired UTF-16 surrogate, shown
  // in its three-byte form.
#ifdef _WIN32
  const std::filesystem::path dir =
      scratch_.path() / std::wstring(L"bad\xD800");
  // U+D800 splits into the bits 1101, 100000 and 000000, which give the bytes ED, A0 and 80. The
  // message spells each as a backslash, an x and two hex digits.
  const std::string shown = "bad\\xED\\xA0\\x80";
#else
  // 0xFF occurs nowhere in valid UTF-8. The directory is never created, as the path must be
  // rejected before it is used.
  const std::filesystem::path dir = scratch_.path() / "bad\xff";
  const std::string shown = "bad\\xFF";
#endif
  Shim shim(scratch_.path(), real_git_);
  const std::string message =
      fatal_message([&] { sync_fixtures::git_in(dir, {"status"}); });
  EXPECT_TRUE(message.starts_with("path is not valid Unicode: ")) << message;
  EXPECT_NE(message.find(shown), std::string::npos) << message;
  // The shim logs a call before it looks at its rules, so an empty list means that git was not
  // started. A log file that does not exist reads as an empty list too.
  EXPECT_TRUE(shim.calls().empty());
}

}  // namespace
