// The round trip run in this process, with the real git behind the test-only
// git, so that the environment can be inspected after the body returns or
// fails.
#include "sync_pull_push/round_trip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fatal/fatal.h"
#include "faults.h"
#include "platform/files.h"
#include "scenario_test_support.h"
#include "sync_fixtures/sync_fixtures.h"

namespace {

namespace fs = std::filesystem;
using scenario_test::entries_of;
using scenario_test::EnvRestore;
using scenario_test::Fault;
using scenario_test::kFaults;
using scenario_test::line_of;
using scenario_test::raw_env;
using scenario_test::replace_all;
using scenario_test::ScratchDir;
using scenario_test::Shim;

// Base fixture of the tests below. SetUp leaves each test with a git it found and a temporary
// directory of its own, which the assertions can list after the run.
class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked up here, before a test changes PATH. GTEST_SKIP returns from SetUp and the test body
    // doesn't run, so real_git_ is set wherever a body uses it.
    auto git = scenario_test::find_real_git();
    if (!git) GTEST_SKIP() << "git is not on PATH";
    real_git_ = *git;
    test_support::set_temp_directory(env_, tmp_.path());
    for (const char* name :
         {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) {
      env_.remember(name);
    }
  }
  // The temporary directory the run used: ZUN_HOME as the last git saw it.
  std::string run_dir(const Shim& shim) const {
    // Each logged call holds ZUN_HOME first and git's arguments after it. The last call is used
    // because the first is the `--version` probe, which runs before the home is switched. No calls
    // at all give an empty string.
    const auto calls = shim.calls();
    return calls.empty() ? std::string() : calls.back().front();
  }

  ScratchDir tmp_;      // the run's TMPDIR: must be left empty
  ScratchDir scratch_;  // the shim and its log
  // Declared after the two directories, so it is destroyed before them.
  EnvRestore env_;
  fs::path real_git_;
};

struct HomeCase {
  const char* name;
  // ZUN_HOME before the run; nullopt means unset, which is not the same as set to an empty string.
  std::optional<std::string> before;
};

// Test names show the case, not its bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class RoundTripPassTest : public RoundTripTest,
                          public ::testing::WithParamInterface<HomeCase> {};

TEST_P(RoundTripPassTest, RunsTheWholeRoundTripAndLeavesNothingBehind) {
  env_.set("ZUN_HOME", GetParam().before);
  Shim shim(scratch_.path(), real_git_);

  sync_pull_push::sync_pull_push_round_trip();

  // Compared as optionals, so a variable that was unset must be unset again, not merely empty.
  EXPECT_EQ(raw_env("ZUN_HOME"), GetParam().before);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());

  // Every step in its order, with the one branch clone A reported, and
  // every git after the probe seeing the temporary directory as home.
  const auto calls = shim.calls();
  ASSERT_FALSE(calls.empty());
  const std::string t = run_dir(shim);
  // The run must make its own directory directly inside the temporary directory, not use that one
  // itself.
  EXPECT_EQ(fs::path(t).parent_path(), tmp_.path());
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string line;
    // Starts at 1 to leave out the home. With t as the run's directory, the arguments "clone",
    // t/fake-remote.git and t/clone-a become "clone T/fake-remote.git T/clone-a". Joining with
    // spaces hides where arguments end: "add alpha" after -m is a single one.
    for (std::size_t k = 1; k < calls[i].size(); ++k) {
      line += (k > 1 ? " " : "") + replace_all(calls[i][k], t, "T");
    }
    seen.push_back(line);
    // Call 0 is the probe, which still sees the caller's home.
    if (i > 0) {
      EXPECT_EQ(calls[i][0], t) << line;
    }
  }
  // In order: the remote and clone A, A's push of alpha, a look at the remote's log, clone B's
  // push of beta, and A's pull by stash, fetch and rebase. The comparison is exact, so a git
  // command added, dropped or moved anywhere in the round trip needs the same change here.
  std::vector<std::string> expected{
      "--version",
      "init --bare --initial-branch=main T/fake-remote.git",
      "clone T/fake-remote.git T/clone-a",
      "-C T/clone-a config user.email zun-test@example.invalid",
      "-C T/clone-a config user.name zun-test",
      "-C T/clone-a symbolic-ref --short HEAD",
      "-C T/clone-a add alpha.txt",
      "-C T/clone-a -c user.email=zun-test@example.invalid -c "
      "user.name=zun-test commit -m add alpha",
      "-C T/clone-a rev-parse --short HEAD",
      "-C T/clone-a push origin main",
      "-C T/fake-remote.git log main --oneline",
      "clone T/fake-remote.git T/clone-b",
      "-C T/clone-b config user.email zun-test@example.invalid",
      "-C T/clone-b config user.name zun-test",
      "-C T/clone-b add beta.txt",
      "-C T/clone-b -c user.email=zun-test@example.invalid -c "
      "user.name=zun-test commit -m add beta",
      "-C T/clone-b rev-parse --short HEAD",
      "-C T/clone-b push origin main",
      "-C T/clone-a rev-parse --absolute-git-dir",
      "-C T/clone-a stash --include-untracked",
      "-C T/clone-a fetch origin main",
      "-C T/clone-a rebase -X theirs origin/main",
  };
  // On Windows the engine asks git for the user's ssh settings before each
  // command that may reach the remote (its push and its fetch).
  if (!test_support::kPosixHost) {
    const std::string question =
        " config -z --get-regexp ^(core\\.sshcommand|ssh\\.variant)$";
    // Only clone A's push and fetch go through the engine. Clone B's push is made by the fixtures,
    // so no question comes before it.
    for (const char* before :
         {"-C T/clone-a push origin main", "-C T/clone-a fetch origin main"}) {
      // Searched afresh for each command, because insert invalidates the vector's iterators. This
      // must also run before the separators are changed below, while the texts still hold "T/".
      const auto at = std::find(expected.begin(), expected.end(), before);
      ASSERT_NE(at, expected.end());
      expected.insert(at, "-C T/clone-a" + question);
    }
  }
  // Paths inside T are joined with the platform's separator.
  const char separator = static_cast<char>(fs::path::preferred_separator);
  // Only the slash right after T changes: on Windows "T/clone-a" becomes "T\clone-a", while
  // "origin/main" stays. Searching on from at + 2 keeps the loop moving where the separator is '/'
  // and the replaced text still matches.
  for (std::string& line : expected) {
    for (std::size_t at = line.find("T/"); at != std::string::npos;
         at = line.find("T/", at + 2)) {
      line[at + 1] = separator;
    }
  }
  EXPECT_EQ(seen, expected);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. NotUtf8 shows that the old value comes back byte for byte.
INSTANTIATE_TEST_SUITE_P(
    HomeBefore, RoundTripPassTest,
    ::testing::Values(HomeCase{"Unset", std::nullopt},
                      HomeCase{"Text", "/nonexistent/user home"},
                      HomeCase{"NotUtf8", std::string("/nonexistent/") +
                                              test_support::kNotUnicodeValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoundTripTest, PassesWithLineEndConversionOnCheckout) {
  // Git reads GIT_CONFIG_COUNT numbered key and value pairs from the environment, so the setting
  // reaches each git started here without a configuration file.
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "core.autocrlf");
  env_.set("GIT_CONFIG_VALUE_0", "true");
  env_.set("ZUN_HOME", "/nonexistent/home");
  scenario_test::ignore_users_git_config(env_, scratch_.path());

  // With this setting a clone does check files out with CR LF.
  const fs::path remote = scratch_.path() / "remote.git";
  // A trial outside the scenario: if the setting had no effect, the round trip would pass without
  // having met a CR LF file.
  sync_fixtures::init_bare_remote(remote);
  sync_fixtures::clone_remote(remote, scratch_.path() / "a");
  sync_fixtures::commit_file(scratch_.path() / "a", "alpha.txt", "from A\n",
                             "add alpha");
  sync_fixtures::git_ok(scratch_.path() / "a", {"push", "origin", "HEAD"});
  sync_fixtures::clone_remote(remote, scratch_.path() / "b");
  // Reads the raw bytes. The scenario compares through read_normalized instead, which is why the
  // same files must pass there.
  ASSERT_EQ(scenario_test::contents_of(scratch_.path() / "b" / "alpha.txt"),
            "from A\r\n");

  Shim shim(scratch_.path(), real_git_);
  EXPECT_NO_THROW(sync_pull_push::sync_pull_push_round_trip());
  EXPECT_EQ(raw_env("ZUN_HOME"), "/nonexistent/home");
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

TEST_F(RoundTripTest, WithoutGitWritesOnlyTheSkipLine) {
  env_.set("ZUN_HOME", "/nonexistent/home");
  fs::create_directories(scratch_.path() / "empty-bin");
  // PATH now names a single empty directory, so the scenario's own search finds no git, although
  // SetUp found one.
  env_.set("PATH", (scratch_.path() / "empty-bin").string());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // A missing git must end in a normal return, not in a raised error.
  sync_pull_push::sync_pull_push_round_trip();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "skip sync_pull_push_round_trip: git not on PATH\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(raw_env("ZUN_HOME"), "/nonexistent/home");
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

// A user's git setup that would break the round trip, or make git write
// outside the run's directory, were it let in: files written under a
// directory outside the run ("{O}" in texts) and variables set for the run.
struct Hostile {
  const char* name;
  // Paths relative to the outside directory, each with its contents.
  std::vector<std::pair<std::string, std::string>> files;
  // A nullopt value unsets the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

// Git abandons a commit or push when its pre-commit or pre-push hook exits with a status other
// than 0.
constexpr const char* kRefusingHook = "#!/bin/sh\nexit 1\n";

// Each entry would break a plain run in its own way. A default remote name of upstream leaves no
// "origin" to push to; an ignore rule of *.txt makes `git add alpha.txt` refuse; a required filter
// whose clean command fails stops the add too; the URL rewrite sends paths under the temporary
// directory to a place that doesn't exist.
const Hostile kHostile[] = {
    {"GlobalCommitSigning",
     {{"home/.gitconfig",
       "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = {O}/no-gpg\n"}},
     {}},
    {"GlobalPushSigning",
     {{"home/.gitconfig", "[push]\n\tgpgSign = true\n"}},
     {}},
    {"GlobalHooksPath",
     {{"home/.gitconfig", "[core]\n\thooksPath = {O}/hooks\n"},
      {"hooks/pre-commit", kRefusingHook},
      {"hooks/pre-push", kRefusingHook}},
     {}},
    {"GlobalDefaultRemoteName",
     {{"home/.gitconfig", "[clone]\n\tdefaultRemoteName = upstream\n"}},
     {}},
    {"GlobalTemplateWithRefusingHooks",
     {{"home/.gitconfig", "[init]\n\ttemplateDir = {O}/template\n"},
      {"template/hooks/pre-push", kRefusingHook},
      {"template/hooks/pre-commit", kRefusingHook}},
     {}},
    {"GlobalUrlRewrite",
     {{"home/.gitconfig", "[url \"{O}/nowhere/\"]\n\tinsteadOf = {T}/\n"}},
     {}},
    {"HomeIgnoreAndAttributes",
     {{"home/.config/git/ignore", "*.txt\n"},
      {"home/.config/git/attributes", "* filter=refuse\n"},
      {"home/.gitconfig",
       "[filter \"refuse\"]\n\tclean = false\n\trequired = true\n"}},
     {}},
    {"XdgConfig",
     {{"xdg/git/config", "[commit]\n\tgpgsign = true\n"},
      {"xdg/git/ignore", "*.txt\n"}},
     {{"XDG_CONFIG_HOME", "{O}/xdg"}}},
    {"SystemConfig",
     {{"system-config", "[clone]\n\tdefaultRemoteName = upstream\n"}},
     {{"GIT_CONFIG_SYSTEM", "{O}/system-config"}}},
    {"GlobalConfigVariable",
     {{"global-config", "[commit]\n\tgpgsign = true\n"}},
     {{"GIT_CONFIG_GLOBAL", "{O}/global-config"}}},
    {"ConfigParameters",
     {},
     {{"GIT_CONFIG_PARAMETERS", "'commit.gpgsign'='true'"}}},
    {"ConfigCount",
     {},
     {{"GIT_CONFIG_COUNT", "2"},
      {"GIT_CONFIG_KEY_0", "clone.defaultRemoteName"},
      {"GIT_CONFIG_VALUE_0", "upstream"},
      {"GIT_CONFIG_KEY_1", "push.gpgSign"},
      {"GIT_CONFIG_VALUE_1", "true"}}},
    {"IndexFile", {}, {{"GIT_INDEX_FILE", "{O}/index"}}},
    {"GitDir", {}, {{"GIT_DIR", "{O}/elsewhere.git"}}},
    {"WorkTree", {}, {{"GIT_WORK_TREE", "{O}/work tree"}}},
    {"ObjectDirectory", {}, {{"GIT_OBJECT_DIRECTORY", "{O}/objects"}}},
    {"CommonDir", {}, {{"GIT_COMMON_DIR", "{O}/common"}}},
    {"Namespace", {}, {{"GIT_NAMESPACE", "elsewhere"}}},
    {"TemplateDirVariable",
     {{"template/hooks/pre-push", kRefusingHook}},
     {{"GIT_TEMPLATE_DIR", "{O}/template"}}},
    {"AllowedProtocols", {}, {{"GIT_ALLOW_PROTOCOL", "https"}}},
    {"CommitterDate", {}, {{"GIT_COMMITTER_DATE", "not a date"}}},
    {"EmptyAuthorName", {}, {{"GIT_AUTHOR_NAME", ""}}},
    {"NotUtf8Values",
     {},
     {{"GIT_CEILING_DIRECTORIES",
       std::string("/") + test_support::kNotUnicodeValue},
      {"XDG_CONFIG_HOME", std::string("{O}/") + test_support::kNotUnicodeValue},
      {"GIT_PREFIX", std::string(test_support::kNotUnicodeValue) + "("}}},
};

class RoundTripHostileTest : public RoundTripTest,
                             public ::testing::WithParamInterface<Hostile> {
 protected:
  ScratchDir outside_;  // the user's own files: must stay as they were
};

TEST_P(RoundTripHostileTest, PassesAndLeavesTheUsersSetupAsItWas) {
  const Hostile& c = GetParam();
  // Paths with '/', which git's configuration files take on every system
  // (a backslash there starts an escape).
  const std::string o = outside_.path().generic_string();
  // "{T}" is the directory in which the run will make its own, since the run's directory has no
  // name yet. In the fault table the same mark means the run's directory itself.
  auto fill = [&](const std::string& text) {
    return replace_all(replace_all(text, "{O}", o), "{T}",
                       tmp_.path().generic_string());
  };
  for (const auto& [file, contents] : c.files) {
    const fs::path path = outside_.path() / file;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file(path, fill(contents)));
    // On POSIX systems git ignores a hook that isn't executable, and the case would then test
    // nothing.
    if (file.find("hooks/") != std::string::npos) {
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  env_.set("HOME", o + "/home");
  // Cleared before the case's own variables are set, as a case may set one of them. Left over from
  // the host, GIT_CONFIG_GLOBAL would replace home/.gitconfig and GIT_CONFIG_NOSYSTEM would hide
  // the system file, so the case's files would go unread.
  for (const char* name : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL",
                           "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"}) {
    env_.set(name, std::nullopt);
  }
  for (const auto& [name, value] : c.env) {
    env_.set(name, value ? std::optional(fill(*value)) : std::nullopt);
  }
  env_.set("ZUN_HOME", "/nonexistent/home");
  // Both snapshots are taken once the setup is complete and before the shim exists, so that they
  // hold just what the run must preserve.
  const std::vector<std::string> outside_before = scenario_test::tree_of(o);
  const std::string env_before = scenario_test::environment_dump();
  {
    // The enclosing block destroys the shim before the environment is compared with the snapshot.
    Shim shim(scratch_.path(), real_git_);
    EXPECT_NO_THROW(sync_pull_push::sync_pull_push_round_trip());
    // Every git of the run saw the temporary directory as the product home.
    EXPECT_EQ(fs::path(run_dir(shim)).parent_path(), tmp_.path());
  }
  // Finds anything git wrote through a variable that points here, such as GIT_INDEX_FILE or
  // GIT_OBJECT_DIRECTORY.
  EXPECT_EQ(scenario_test::tree_of(o), outside_before);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
  EXPECT_EQ(scenario_test::environment_dump(), env_before);
}

INSTANTIATE_TEST_SUITE_P(UsersSetup, RoundTripHostileTest,
                         ::testing::ValuesIn(kHostile), [](const auto& info) {
                           return std::string(info.param.name);
                         });

class RoundTripFaultTest : public RoundTripTest,
                           public ::testing::WithParamInterface<Fault> {};

TEST_P(RoundTripFaultTest, EndsAtTheFailingCheckAndCleansUp) {
  const Fault& fault = GetParam();
  env_.set("ZUN_HOME", "/nonexistent/home");
  Shim shim(scratch_.path(), real_git_);
  // One rule per run. For EnginePushFails it picks out `-C T/clone-a push origin main` by the part
  // "/clone-a push origin" and makes that command fail with the given text.
  shim.rule(0, fault.match, fault.action, fault.text, fault.file_to_write);

  // Copied out of the handler, so the checks run after the scenario has unwound and its cleanup
  // can be inspected. Any other exception type isn't caught here and fails the test through
  // GoogleTest.
  std::optional<fatal::Error> raised;
  try {
    sync_pull_push::sync_pull_push_round_trip();
  } catch (const fatal::Error& error) {
    raised = error;
  }
  ASSERT_TRUE(raised.has_value()) << "the scenario passed";
  // The expected text can be built only now, because the run's directory is known from the shim's
  // log.
  EXPECT_EQ(raised->message(), fault_message(fault, run_dir(shim)));
  EXPECT_EQ(std::string(raised->where().file_name()), fault.file);
  // The line number is read from the source at run time, so moving a check needs no change here.
  // The marker must stay on one line and first occur at the intended check, as line_of returns the
  // first match.
  const unsigned line = line_of(fault.file, fault.marker);
  ASSERT_NE(line, 0u) << "marker not found: " << fault.marker;
  EXPECT_EQ(raised->where().line(), line);

  EXPECT_EQ(raw_env("ZUN_HOME"), "/nonexistent/home");
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
  // The stray beta.txt appears before the pull, so the precondition must stop the scenario first.
  // `stash` and `fetch` are steps of the pull alone; finding either as an argument shows that it
  // had begun.
  if (std::string(fault.name) == "BetaAlreadyInA") {
    for (const auto& call : shim.calls()) {
      for (const auto& arg : call) {
        EXPECT_NE(arg, "stash") << "pull_branch ran";
        EXPECT_NE(arg, "fetch") << "pull_branch ran";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, RoundTripFaultTest,
                         ::testing::ValuesIn(kFaults), [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
