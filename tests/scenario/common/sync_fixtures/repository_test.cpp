/*
 * Runs the fixture helpers that make a bare remote, clone it, commit a file and read text back,
 * mostly against the real git in a scratch directory. Tests that inspect or break a git call first
 * set up a Shim, which logs the calls and can make a matching one fail with a chosen stderr.
 * Failures end in a fatal message, which fatal_message returns as text, so the wording of those
 * messages is fixed here too. The repository tests are skipped when git is missing, while the
 * read_normalized tests at the end need no git.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "scenario_test_support.h"
#include "sync_fixtures/sync_fixtures.h"

namespace {

using scenario_test::contents_of;
using scenario_test::EnvRestore;
using scenario_test::fatal_message;
using scenario_test::ScratchDir;
using scenario_test::Shim;

class RepositoryTest : public ::testing::Test {
 protected:
  // Finds git before a test changes PATH: the Shim needs the real program's path, and hide_git()
  // makes a later search useless. A skip here also keeps the test body from running.
  void SetUp() override {
    auto git = scenario_test::find_real_git();
    if (!git) GTEST_SKIP() << "git is not on PATH";
    real_git_ = *git;
    scenario_test::ignore_users_git_config(env_, scratch_.path());
  }
  std::filesystem::path remote() const {
    return scratch_.path() / "remote.git";
  }
  std::filesystem::path clone() const { return scratch_.path() / "clone"; }
  // A bare remote and one clone of it.
  void make_clone() {
    sync_fixtures::init_bare_remote(remote());
    sync_fixtures::clone_remote(remote(), clone());
  }
  std::string git(const std::filesystem::path& dir,
                  const std::vector<std::string>& args) {
    return sync_fixtures::git_stdout(dir, args);
  }
  // Leaves PATH with a single empty directory, so a helper's attempt to start git fails before any
  // git code runs.
  void hide_git() {
    std::filesystem::create_directories(scratch_.path() / "empty-bin");
    env_.set("PATH", (scratch_.path() / "empty-bin").string());
  }

  // Members are destroyed in reverse order, so env_ goes before the directory that the changed
  // variables may point into.
  ScratchDir scratch_;
  EnvRestore env_;
  std::filesystem::path real_git_;
};

// The call log's arguments only.
std::vector<std::vector<std::string>> arguments(const Shim& shim) {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : shim.calls()) {
    // The first entry of a logged call is the ZUN_HOME that git saw ("-" when unset), not an
    // argument. The + 1 relies on that entry being present.
    out.emplace_back(call.begin() + 1, call.end());
  }
  return out;
}

TEST_F(RepositoryTest, InitMakesABareRemoteOnMainWithOneCommand) {
  Shim shim(scratch_.path(), real_git_);
  // The parent "nested" doesn't exist yet, so the helper has to make the missing directories
  // itself.
  const auto dir = scratch_.path() / "nested" / "remote.git";
  sync_fixtures::init_bare_remote(dir);
  // Compared before the git() checks below, so that the log holds only what the helper ran.
  EXPECT_EQ(arguments(shim),
            (std::vector<std::vector<std::string>>{
                {"init", "--bare", "--initial-branch=main", dir.string()}}));
  EXPECT_EQ(git(dir, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git(dir, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(RepositoryTest, InitFallsBackWhenTheBranchOptionIsRejected) {
  Shim shim(scratch_.path(), real_git_);
  // Only the first init carries the option, so the second one misses this rule and reaches the
  // real git, which makes the repository.
  shim.rule(0, "--initial-branch", "fail",
            "error: unknown option `initial-branch=main'\n");
  sync_fixtures::init_bare_remote(remote());
  // Exactly two calls: nothing sets the branch after the plain init, which is why HEAD isn't
  // checked here.
  EXPECT_EQ(arguments(shim),
            (std::vector<std::vector<std::string>>{
                {"init", "--bare", "--initial-branch=main", remote().string()},
                {"init", "--bare", remote().string()}}));
  EXPECT_EQ(git(remote(), {"rev-parse", "--is-bare-repository"}), "true");
}

TEST_F(RepositoryTest, InitAcceptsAnExistingDirectoryAndRepository) {
  std::filesystem::create_directories(remote());
  sync_fixtures::init_bare_remote(remote());
  // The first call meets an empty directory, this one a finished repository; neither may be fatal.
  sync_fixtures::init_bare_remote(remote());
  EXPECT_EQ(git(remote(), {"rev-parse", "--is-bare-repository"}), "true");
}

TEST_F(RepositoryTest, InitFailureShowsTheSecondRunsStderrOnly) {
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, "--initial-branch", "fail", "first stderr\n");
  // This text is in both init calls, the one above only in the first. Both attempts fail, and the
  // message has to come from the fallback.
  shim.rule(1, " init --bare", "fail", "second stderr\n");
  EXPECT_EQ(fatal_message([&] { sync_fixtures::init_bare_remote(remote()); }),
            "git init --bare failed: second stderr\n");
}

TEST_F(RepositoryTest, InitWithoutGitNamesTheStartError) {
  hide_git();
  // Error 2 means "not found" on POSIX and on Windows alike, so only the text before it comes from
  // a helper.
  EXPECT_EQ(fatal_message([&] { sync_fixtures::init_bare_remote(remote()); }),
            "git init --bare spawn failed: " + scenario_test::not_found_text() +
                " (os error 2)");
}

TEST_F(RepositoryTest, InitFailsWhenTheDirectoryCannotBeMade) {
  // A regular file as the parent makes the directory impossible to create, whatever rights the
  // user has.
  ASSERT_TRUE(platform::write_file(scratch_.path() / "file", "x"));
  const std::string message = fatal_message([&] {
    sync_fixtures::init_bare_remote(scratch_.path() / "file" / "remote.git");
  });
  EXPECT_TRUE(message.starts_with("unexpected I/O error: create directory "))
      << message;
  // The number is left open, since platforms report a file used as a directory differently.
  EXPECT_NE(message.find("(os error "), std::string::npos) << message;
}

TEST_F(RepositoryTest, CloneOfAnEmptyRemoteCarriesTheIdentity) {
  make_clone();
  EXPECT_EQ(git(clone(), {"rev-parse", "--is-inside-work-tree"}), "true");
  EXPECT_TRUE(test_support::names_directory(
      git(clone(), {"remote", "get-url", "origin"}), remote()));
  // --local reads the clone's own configuration alone, so an identity set elsewhere can't satisfy
  // the check.
  EXPECT_EQ(git(clone(), {"config", "--local", "user.name"}), "zun-test");
  EXPECT_EQ(git(clone(), {"config", "--local", "user.email"}),
            "zun-test@example.invalid");
  // The .invalid domain is reserved and never resolves, so the address can't belong to anyone.
  EXPECT_TRUE(sync_fixtures::kFixtureEmail.ends_with("@example.invalid"));
  // No commits yet.
  EXPECT_NE(sync_fixtures::git_in(clone(), {"rev-parse", "HEAD"}).exit_code,
            0u);
}

TEST_F(RepositoryTest, CloneFailureShowsGitsStderr) {
  Shim shim(scratch_.path(), real_git_);
  // The spaces tie the rule to the subcommand; the target path also ends in "clone", but after a
  // separator.
  shim.rule(0, " clone ", "fail", "fatal: no such remote\n");
  EXPECT_EQ(
      fatal_message([&] { sync_fixtures::clone_remote(remote(), clone()); }),
      "git clone failed: fatal: no such remote\n");
}

TEST_F(RepositoryTest, CloneOfAMissingRemoteFails) {
  const std::string message = fatal_message(
      [&] { sync_fixtures::clone_remote(scratch_.path() / "none", clone()); });
  EXPECT_TRUE(message.starts_with("git clone failed: ")) << message;
  // Git's wording isn't fixed, only that some of it follows the prefix.
  EXPECT_GT(message.size(), std::string("git clone failed: ").size());
}

TEST_F(RepositoryTest, CloneWithoutGitNamesTheStartError) {
  hide_git();
  EXPECT_EQ(
      fatal_message([&] { sync_fixtures::clone_remote(remote(), clone()); }),
      "git clone spawn failed: " + scenario_test::not_found_text() +
          " (os error 2)");
}

TEST_F(RepositoryTest, CloneIdentityFailureGivesTheRunFailureMessage) {
  sync_fixtures::init_bare_remote(remote());
  Shim shim(scratch_.path(), real_git_);
  // The clone itself succeeds and the configuration step after it fails. The message then lists
  // the arguments and the directory instead of beginning with "git clone failed".
  shim.rule(0, " config user.name", "fail", "error: locked\n");
  EXPECT_EQ(
      fatal_message([&] { sync_fixtures::clone_remote(remote(), clone()); }),
      "git [\"config\", \"user.name\", \"zun-test\"] failed in " +
          scenario_test::quoted_path(clone()) + ": error: locked\n");
}

TEST_F(RepositoryTest, CommitFileWritesStagesAndCommitsUnderTheIdentity) {
  sync_fixtures::init_bare_remote(remote());
  // A clone without the fixture identity in its configuration: the commit
  // carries it anyway.
  sync_fixtures::git_ok(scratch_.path(),
                        {"clone", remote().string(), clone().string()});
  const std::string id = sync_fixtures::commit_file(
      clone(), "alpha.txt", "from A\r\nno end\r", "add alpha");
  EXPECT_EQ(id, git(clone(), {"rev-parse", "--short", "HEAD"}));
  EXPECT_FALSE(id.empty());
  // The id is returned without git's line end, ready to be compared or put in a message.
  EXPECT_EQ(id.find_first_of(" \r\n"), std::string::npos);
  // The CR LF, the lone CR and the missing final line feed must survive, so the file can't be
  // written in a text mode that converts line ends.
  EXPECT_EQ(contents_of(clone() / "alpha.txt"), "from A\r\nno end\r");
  // Subject, then author name and email, then committer name and email: the identity has to cover
  // both roles.
  EXPECT_EQ(git(clone(), {"log", "-1", "--format=%s|%an|%ae|%cn|%ce"}),
            "add alpha|zun-test|zun-test@example.invalid|zun-test|"
            "zun-test@example.invalid");
  EXPECT_EQ(git(clone(), {"status", "--porcelain"}), "");
}

TEST_F(RepositoryTest, CommitFileTruncatesAndLeavesOtherChangesUnstaged) {
  make_clone();
  sync_fixtures::commit_file(clone(), "one.txt", "first version, long\n",
                             "one");
  sync_fixtures::commit_file(clone(), "two.txt", "two\n", "two");
  ASSERT_TRUE(platform::write_file(clone() / "two.txt", "edited\n"));
  ASSERT_TRUE(platform::write_file(clone() / "loose.txt", "untracked\n"));

  // The 7 new bytes replace 20; without truncation the last 13 old ones would remain.
  sync_fixtures::commit_file(clone(), "one.txt", "second\n", "one again");
  EXPECT_EQ(contents_of(clone() / "one.txt"), "second\n");
  EXPECT_EQ(git(clone(), {"show", "--name-only", "--format=", "HEAD"}),
            "one.txt");
  // Porcelain status prints " M two.txt" for an unstaged edit, and git() trims the leading space.
  // A staged edit would read "M  two.txt", with two spaces, and still fail the check.
  EXPECT_EQ(git(clone(), {"status", "--porcelain"}), "M two.txt\n?? loose.txt");
}

TEST_F(RepositoryTest, CommitWithNothingToCommitFails) {
  make_clone();
  sync_fixtures::commit_file(clone(), "alpha.txt", "same\n", "first");
  const std::string message = fatal_message([&] {
    // The same bytes leave nothing to stage, so git commit exits with an error, which must not
    // pass as success.
    sync_fixtures::commit_file(clone(), "alpha.txt", "same\n", "again");
  });
  EXPECT_TRUE(message.starts_with("git commit failed in " +
                                  scenario_test::quoted_path(clone()) + ": "))
      << message;
}

TEST_F(RepositoryTest, CommitFailureShowsTheCommitsStderrUntrimmed) {
  make_clone();
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, " commit -m", "fail", "hook rejected\n");
  EXPECT_EQ(fatal_message([&] {
              sync_fixtures::commit_file(clone(), "a.txt", "a\n", "msg");
            }),
            "git commit failed in " + scenario_test::quoted_path(clone()) +
                ": hook rejected\n");
  // The commit is the last call, so no id is asked for after it fails. The -c options stand before
  // the subcommand and override the configuration for this run only.
  EXPECT_EQ(
      arguments(shim).back(),
      (std::vector<std::string>{"-C", clone().string(), "-c",
                                "user.email=zun-test@example.invalid", "-c",
                                "user.name=zun-test", "commit", "-m", "msg"}));
}

TEST_F(RepositoryTest, CommitFileFailsWhenTheFileCannotBeWritten) {
  make_clone();
  const std::string message = fatal_message([&] {
    sync_fixtures::commit_file(clone(), "missing-dir/a.txt", "a\n", "msg");
  });
  EXPECT_TRUE(message.starts_with("unexpected I/O error: write ")) << message;
#ifdef _WIN32
  const char* const missing_directory = "(os error 3)";  // path not found
#else
  // POSIX uses error 2 for a missing file and a missing parent alike, while Windows has a separate
  // number for the parent.
  const char* const missing_directory =
      "No such file or directory (os error 2)";
#endif
  EXPECT_TRUE(message.ends_with(missing_directory)) << message;
  // The helper must not create missing parents inside the clone.
  EXPECT_FALSE(std::filesystem::exists(clone() / "missing-dir"));
}

TEST_F(RepositoryTest, CommitFileStagingFailureGivesTheRunFailureMessage) {
  make_clone();
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, " add ", "fail", "fatal: index locked\n");
  EXPECT_EQ(fatal_message([&] {
              sync_fixtures::commit_file(clone(), "a.txt", "a\n", "msg");
            }),
            "git [\"add\", \"a.txt\"] failed in " +
                scenario_test::quoted_path(clone()) +
                ": fatal: index locked\n");
}

struct NormalizedCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// Test names show the case, not its bytes.
void PrintTo(const NormalizedCase& c, std::ostream* os) { *os << c.name; }

class ReadNormalizedTest : public ::testing::TestWithParam<NormalizedCase> {};

TEST_P(ReadNormalizedTest, TurnsCrLfIntoLf) {
  ScratchDir scratch;
  const auto file = scratch.path() / "f.txt";
  ASSERT_TRUE(platform::write_file(file, GetParam().bytes));
  EXPECT_EQ(sync_fixtures::read_normalized(file), GetParam().expected);
}

// Only a CR directly before an LF goes, in one pass: "a\r\r\nb" becomes "a\r\nb", not "a\nb". The
// byte 0xff can't occur in UTF-8, and it empties the whole result, not just its own line.
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadNormalizedTest,
    ::testing::Values(NormalizedCase{"CrLf", "from A\r\n", "from A\n"},
                      NormalizedCase{"Lf", "from A\n", "from A\n"},
                      NormalizedCase{"LoneCr", "a\rb\r", "a\rb\r"},
                      NormalizedCase{"CrCrLf", "a\r\r\nb", "a\r\nb"},
                      NormalizedCase{"Several", "1\r\n2\r\n\r\n", "1\n2\n\n"},
                      NormalizedCase{"Empty", "", ""},
                      NormalizedCase{"NotUtf8", "ok\xff\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadNormalized, UnreadablePathsGiveEmptyText) {
  ScratchDir scratch;
  EXPECT_EQ(sync_fixtures::read_normalized(scratch.path() / "missing"), "");
  // A directory exists but has no text to read. It gives the same result as a missing or an empty
  // file, so callers can't tell these apart.
  EXPECT_EQ(sync_fixtures::read_normalized(scratch.path()), "");
}

}  // namespace
