#include "sync/run_git.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"
#include "text/text.h"

namespace sync_test {
namespace {

using zun::sync::debug_string;
using zun::sync::GitRunError;
using zun::sync::run_git;
using zun::sync::watcher_threads_started;
using Clock = std::chrono::steady_clock;
using test_support::kLoadedMachineSlack;

constexpr auto kLong = std::chrono::seconds(60);

// Tests that run the stand-in git found first (and alone) on PATH.
class RunGitFake : public ::testing::Test {
 protected:
  TempDir temp_;
  ScopedEnv path_{"PATH", make_fake_git_dir(temp_.path()).string()};
  ScopedEnv script_{"FAKE_GIT_COMMANDS", std::nullopt};
};

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> input;
  // Either the success output or the debug form of the error.
  bool ok;
  std::string expected;
};

TEST_F(RunGitFake, OutputAndErrorsFollowTheExitCode) {
  const std::vector<OutcomeCase> cases = {
      {"branch name and line end", {"out", "6d61696e0a"}, {}, true, "main"},
      {"unicode white space trimmed at both ends",
       {"out", "20c2a0e280836d61696ee380800d0a"},
       {},
       true,
       "main"},
      {"only white space", {"out", "200a09e38080"}, {}, true, ""},
      {"inner white space kept", {"out", "6120200a62"}, {}, true, "a  \nb"},
      {"invalid utf-8 replaced",
       {"out", "66ff6fc0"},
       {},
       true,
       "f\xEF\xBF\xBDo\xEF\xBF\xBD"},
      {"stderr dropped on success", {"err", "7761726e0a"}, {}, true, ""},
      {"nonzero keeps final line end",
       {"out", "6f7574", "err", "6661696c0a", "exit", "3"},
       {},
       false,
       "Nonzero { stderr: \"fail\\n\" }"},
      {"nonzero with empty stderr",
       {"exit", "1"},
       {},
       false,
       "Nonzero { stderr: \"\" }"},
      {"nonzero stderr not trimmed",
       {"err", "20200a", "exit", "128"},
       {},
       false,
       "Nonzero { stderr: \"  \\n\" }"},
      {"nonzero stderr invalid utf-8 replaced",
       {"err", "61fe", "exit", "2"},
       {},
       false,
       "Nonzero { stderr: \"a\xEF\xBF\xBD\" }"},
      {"input reaches stdin", {"stdin"}, "hello there\n", true, "hello there"},
      {"empty input gives end of input", {"stdin"}, "", true, ""},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_git(c.args, c.input, kLong);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << debug_string(result.error());
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(debug_string(result.error()), c.expected);
    }
  }
}

TEST_F(RunGitFake, ArgumentsArriveOneByOneInOrder) {
  const std::vector<std::string> args = {"echo", "a dir/with spaces", "", "-C",
                                         "x\ty"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  EXPECT_EQ(*result, "5\necho\na dir/with spaces\n\n-C\nx\ty");
}

// git gets GIT_TERMINAL_PROMPT=0 and GCM_INTERACTIVE=never, whatever this
// process holds, and this process's own environment stays as it was.
TEST_F(RunGitFake, GitMayNotPromptAndThisProcessIsLeftAlone) {
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv gcm("GCM_INTERACTIVE", std::nullopt);
  const std::vector<std::string> args = {"env", "GIT_TERMINAL_PROMPT", "env",
                                         "GCM_INTERACTIVE"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  EXPECT_EQ(*result, "0\nnever");
  EXPECT_EQ(platform::get_env("GIT_TERMINAL_PROMPT").value_or("?"), "1");
  EXPECT_FALSE(platform::get_env("GCM_INTERACTIVE").has_value());
}

// git works on the repository that "-C" names: the variables that would
// point it elsewhere are not passed on, and nothing else of the user's
// environment is lost on the way (the ssh command, the -c settings,
// credentials, proxies). The askpass program this process inherited for
// ssh is not passed on either; git is told to ask none unless GIT_ASKPASS
// is set, which is then kept as it is.
TEST_F(RunGitFake, GitGetsTheRepositoryItIsGivenAndTheUsersOtherSettings) {
  std::vector<std::unique_ptr<ScopedEnv>> set;
  std::vector<std::string> removed(std::begin(zun::sync::REPOSITORY_VARIABLES),
                                   std::end(zun::sync::REPOSITORY_VARIABLES));
  removed.emplace_back("SSH_ASKPASS");
  removed.emplace_back("SSH_ASKPASS_REQUIRE");
  for (const std::string& name : removed) {
    set.push_back(std::make_unique<ScopedEnv>(name, "/elsewhere/" + name));
  }
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"GIT_SSH_COMMAND", "ssh -i my key"},
      {"GIT_CONFIG_PARAMETERS", "'core.sshcommand'='my-ssh'"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "http.proxy"},
      {"GIT_CONFIG_VALUE_0", "http://proxy:3128"},
      {"GIT_NAMESPACE", "ns"},
      {"GIT_CEILING_DIRECTORIES", "/ceiling"},
      {"GIT_TRACE", "0"},
      {"HTTPS_PROXY", "http://proxy:3128"},
      {"GCM_CREDENTIAL_STORE", "secretservice"},
  };
  for (const auto& [name, value] : kept) {
    set.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  struct Case {
    const char* name;
    std::optional<std::string> askpass;  // this process's GIT_ASKPASS
    std::string expected;                // git's
  };
  const Case cases[] = {
      {"no GIT_ASKPASS: git asks none", std::nullopt, ""},
      {"the user's GIT_ASKPASS is kept", "/home/me/token-printer",
       "/home/me/token-printer"},
      {"an empty one stays empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv askpass("GIT_ASKPASS", c.askpass);
    // Bracketed, as the output is trimmed.
    std::vector<std::string> args = {"outtext", "[", "env", "GIT_ASKPASS"};
    std::string expected = "[" + c.expected + "\n";
    for (const std::string& name : removed) {
      args.insert(args.end(), {"env", name});
      expected += "<unset>\n";
    }
    for (const auto& [name, value] : kept) {
      args.insert(args.end(), {"env", name});
      expected += value + "\n";
    }
    auto result = run_git(args, std::nullopt, kLong);
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
    EXPECT_EQ(*result + "\n", expected);
    EXPECT_EQ(platform::get_env("GIT_DIR").value_or("?"), "/elsewhere/GIT_DIR");
  }
}

// What is added for ssh, from the user's settings as git reads them.
TEST(NoPromptSsh, FollowsTheUsersChoiceAsGitDoes) {
  using zun::sync::SshSettings;
  const std::vector<std::string> batch = {
      "GIT_SSH_COMMAND=ssh -o BatchMode=yes", "GIT_SSH_VARIANT=ssh"};
  const std::vector<std::string> plink = {"GIT_SSH_VARIANT=tortoiseplink"};
  const std::vector<std::string> none;
  struct Case {
    const char* name;
    SshSettings settings;
    std::vector<std::string> expected;
  };
  const std::string program_files_plink = "C:\\Program Files\\PuTTY\\PLINK.EXE";
  const Case cases[] = {
      {"nothing chosen", {}, batch},
      // The variant names how git calls the user's program, and ours is
      // OpenSSH.
      {"a variant alone", {.variant_config = "plink"}, batch},
      {"a variant alone, in the environment", {.variant_env = "putty"}, batch},
      {"GIT_SSH_COMMAND", {.ssh_command_env = "my-ssh -v"}, none},
      {"GIT_SSH_COMMAND set empty", {.ssh_command_env = ""}, none},
      {"core.sshCommand",
       {.ssh_command_config = "C:/Windows/System32/OpenSSH/ssh.exe"},
       none},
      {"GIT_SSH", {.ssh_env = "C:/tools/ssh.exe"}, none},
      {"GIT_SSH=plink", {.ssh_env = "plink"}, plink},
      {"GIT_SSH, plink's full path in capitals",
       {.ssh_env = program_files_plink},
       plink},
      {"a quoted plink command line",
       {.ssh_command_config = "'C:/Program Files/PuTTY/plink.exe' -agent"},
       plink},
      {"plink's name inside another word",
       {.ssh_command_config = "myplink -x"},
       none},
      {"tortoiseplink, which git gives -batch itself",
       {.ssh_env = "TortoisePlink.exe"},
       none},
      {"ssh.variant=plink for another program",
       {.ssh_env = "wrapper.exe", .variant_config = "plink"},
       plink},
      {"ssh.variant=putty",
       {.ssh_env = "wrapper.exe", .variant_config = "putty"},
       plink},
      {"ssh.variant=auto, plink by name",
       {.ssh_env = "plink", .variant_config = "auto"},
       plink},
      {"GIT_SSH_VARIANT over ssh.variant and the name",
       {.ssh_env = "plink", .variant_env = "ssh", .variant_config = "plink"},
       none},
      {"GIT_SSH_VARIANT=plink over ssh.variant=ssh",
       {.ssh_env = "x", .variant_env = "plink", .variant_config = "ssh"},
       plink},
      {"simple", {.ssh_env = "plink", .variant_env = "simple"}, none},
      {"GIT_SSH_COMMAND before GIT_SSH",
       {.ssh_command_env = "ssh -v", .ssh_env = "plink"},
       none},
      {"core.sshCommand before GIT_SSH",
       {.ssh_env = "plink", .ssh_command_config = "ssh -i key"},
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zun::sync::no_prompt_ssh_environment(c.settings), c.expected);
  }
}

// A program on PATH, as this process finds it, or an empty path.
fs::path find_on_path(const std::string& name) {
  const std::string path = platform::get_env("PATH").value_or("");
  const char separator = test_support::kPosixHost ? ':' : ';';
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(separator, start), path.size());
    const fs::path dir =
        platform::path_from_utf8(path.substr(start, end - start));
    for (const std::string& file : {name, name + ".exe"}) {
      std::error_code ec;
      if (!dir.empty() && fs::is_regular_file(dir / file, ec))
        return dir / file;
    }
    start = end + 1;
  }
  return {};
}

// On Windows, the stand-in git shows the environment that a fetch gets;
// `git config` is answered by the real git, which reads every file git
// reads, as git itself finds them.
class SshDecision : public ::testing::Test {
 protected:
  fs::path real_git_ = find_on_path("git");
  TempDir temp_;
  ScopedEnv path_{"PATH", make_fake_git_dir(temp_.path()).string()};
  ScopedEnv script_{"FAKE_GIT_COMMANDS",
                    "env|GIT_SSH_COMMAND|env|GIT_SSH_VARIANT"};
  ScopedEnv config_by_{"FAKE_GIT_CONFIG_BY", real_git_.string()};

  // The real git, with a generous limit; fails the test when it fails.
  void real_git(const std::vector<std::string>& args) {
    auto result =
        zun::sync::run_program(real_git_.string(), args, std::nullopt, kLong);
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  }
};

TEST_F(SshDecision, IsGitsOwnReadingOfItsConfiguration) {
  if (test_support::kPosixHost) {
    GTEST_SKIP() << "the engine's git has no terminal on POSIX, so nothing "
                    "is added for ssh there";
  }
  ASSERT_FALSE(real_git_.empty()) << "no git on PATH";
  const std::string kBatch = "ssh -o BatchMode=yes\nssh";
  const std::string kNothing = "<unset>\n<unset>";
  struct Case {
    const char* name;
    std::string repo_config;      // git config lines in the repository
    std::string worktree_config;  // in config.worktree
    std::string global_config;    // in HOMEDRIVE+HOMEPATH's .gitconfig
    std::string system_config;    // in the file GIT_CONFIG_SYSTEM names
    std::optional<std::string> git_ssh;
    std::string expected;  // GIT_SSH_COMMAND, GIT_SSH_VARIANT
  };
  const Case cases[] = {
      {"no configuration anywhere", "", "", "", "", std::nullopt, kBatch},
      {"core.sshCommand in the repository's config",
       "[core]\n\tsshCommand = C:/Windows/System32/OpenSSH/ssh.exe\n", "", "",
       "", std::nullopt, kNothing},
      {"core.sshCommand in config.worktree",
       "[extensions]\n\tworktreeConfig = true\n",
       "[core]\n\tsshCommand = my-ssh\n", "", "", std::nullopt, kNothing},
      {"core.sshCommand in the global config of HOMEDRIVE+HOMEPATH", "", "",
       "[core]\n\tSSHCommand = my-ssh\n", "", std::nullopt, kNothing},
      {"core.sshCommand in the system config", "", "", "",
       "[core]\n\tsshcommand = my-ssh\n", std::nullopt, kNothing},
      {"a remote URL with include and sshcommand in it",
       "[remote \"origin\"]\n\turl = "
       "https://example.com/include-what-you-use-sshcommand.git\n",
       "", "[include]\n\tpath = nothing-here\n", "", std::nullopt, kBatch},
      {"ssh.variant=plink from the installer, no command", "", "", "",
       "[ssh]\n\tvariant = plink\n", std::nullopt, kBatch},
      {"GIT_SSH=plink", "", "", "", "[ssh]\n\tvariant = plink\n", "plink.exe",
       "<unset>\ntortoiseplink"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = temp_.path() / ("case " + std::to_string(++number));
    const fs::path repo = place / "repo";
    const fs::path home = place / "home by drive";
    fs::create_directories(home);
    fs::create_directories(place / "profile");
    fs::create_directories(place / "xdg");
    real_git({"init", "-q", repo.string()});
    const auto append = [](const fs::path& file, const std::string& text) {
      std::ofstream(file, std::ios::binary | std::ios::app) << text;
    };
    append(repo / ".git" / "config", c.repo_config);
    if (!c.worktree_config.empty()) {
      append(repo / ".git" / "config.worktree", c.worktree_config);
    }
    append(home / ".gitconfig", c.global_config);
    append(place / "system config", c.system_config);
    const std::string home_text = platform::path_to_utf8(home).value();
    ASSERT_GT(home_text.size(), 2u);
    ASSERT_EQ(home_text[1], ':') << home_text;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                             "GIT_SSH_COMMAND", "GIT_SSH_VARIANT"}) {
      env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    env.push_back(std::make_unique<ScopedEnv>("GIT_SSH", c.git_ssh));
    env.push_back(
        std::make_unique<ScopedEnv>("HOMEDRIVE", home_text.substr(0, 2)));
    env.push_back(std::make_unique<ScopedEnv>("HOMEPATH", home_text.substr(2)));
    env.push_back(std::make_unique<ScopedEnv>("USERPROFILE",
                                              (place / "profile").string()));
    env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME",
                                              (place / "xdg").string()));
    env.push_back(std::make_unique<ScopedEnv>(
        "GIT_CONFIG_SYSTEM", (place / "system config").string()));
    const std::vector<std::string> args = {"-C", repo.string(), "fetch"};
    auto result = run_git(args, std::nullopt, kLong);
    ASSERT_TRUE(result.has_value()) << debug_string(result.error());
    EXPECT_EQ(*result, c.expected);
  }
}

// The variables the engine keeps from git are exactly those the installed
// git lists as naming a repository, but the -c settings.
TEST(RunGit, RepositoryVariablesAreThoseTheInstalledGitLists) {
  auto listed =
      run_git(std::vector<std::string>{"rev-parse", "--local-env-vars"},
              std::nullopt, kLong);
  ASSERT_TRUE(listed.has_value()) << debug_string(listed.error());
  const std::set<std::string> ours(std::begin(zun::sync::REPOSITORY_VARIABLES),
                                   std::end(zun::sync::REPOSITORY_VARIABLES));
  std::set<std::string> gits;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string name(rest.substr(0, end));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    if (!name.empty()) gits.insert(name);
  }
  ASSERT_TRUE(gits.contains("GIT_DIR")) << *listed;
  ASSERT_TRUE(gits.contains("GIT_CONFIG_PARAMETERS")) << *listed;
  for (const std::string& name : gits) {
    const bool setting =
        name == "GIT_CONFIG_PARAMETERS" || name == "GIT_CONFIG_COUNT";
    EXPECT_EQ(ours.contains(name), !setting) << name;
  }
  // Ours may hold names of other versions of git; none of them is a -c one.
  EXPECT_FALSE(ours.contains("GIT_CONFIG_PARAMETERS"));
  EXPECT_FALSE(ours.contains("GIT_CONFIG_COUNT"));
  for (const std::string& name : ours) EXPECT_TRUE(name.starts_with("GIT_"));
}

TEST_F(RunGitFake, LargeOutputOnBothStreamsAtOnce) {
  constexpr std::size_t kSize = 4 << 20;
  const std::vector<std::string> ok = {"both", std::to_string(kSize)};
  auto out = run_git(ok, std::nullopt, kLong);
  ASSERT_TRUE(out.has_value()) << debug_string(out.error());
  EXPECT_EQ(*out, std::string(kSize, 'o'));

  const std::vector<std::string> failing = {"both", std::to_string(kSize),
                                            "exit", "1"};
  auto err = run_git(failing, std::nullopt, kLong);
  ASSERT_FALSE(err.has_value());
  const auto* nonzero = err.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr);
  EXPECT_EQ(nonzero->stderr_text, std::string(kSize, 'e'));
}

// Megabytes of multi-byte characters arrive over many reads that split
// characters; the check that follows the arrival must agree with a check
// of the whole output, wherever the invalid bytes sit.
TEST_F(RunGitFake, LargeMultiByteOutputIsCheckedAsOneText) {
  constexpr std::size_t kCount = 1 << 20;
  std::string euros;
  for (std::size_t n = 0; n < kCount; ++n) euros += "\xE2\x82\xAC";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"repeat", std::to_string(kCount), "E282AC"}, euros},
      {{"repeat", std::to_string(kCount), "E282AC", "out", "E282"},
       euros + replacement},
      {{"out", "C3", "repeat", std::to_string(kCount), "E282AC"},
       replacement + euros},
      {{"repeat", std::to_string(kCount / 2), "E282AC", "out", "80", "repeat",
        std::to_string(kCount / 2), "E282AC"},
       euros.substr(0, euros.size() / 2) + replacement +
           euros.substr(0, euros.size() / 2)},
  };
  for (const Case& c : cases) {
    auto out = run_git(c.args, std::nullopt, kLong);
    ASSERT_TRUE(out.has_value()) << debug_string(out.error());
    EXPECT_TRUE(*out == c.expected)
        << "sizes " << out->size() << " and " << c.expected.size() << " for "
        << text::debug_list(c.args);
  }
}

// The hung cases sleep far longer than any bound checked here; a runner
// that waited for them would fail the bound, not just be slow.
TEST_F(RunGitFake, HungChildGivesTimeoutNeverNonzero) {
  const std::vector<std::string> args = {"out",   "61",    "err",  "62",
                                         "sleep", "20000", "exit", "0"};
  const auto start = Clock::now();
  auto result = run_git(args, std::nullopt, std::chrono::milliseconds(300));
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_string(result.error()), "Timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(RunGitFake, TimeoutReturnsWhileAGrandchildHoldsThePipes) {
  const std::vector<std::string> args = {"grandchild", "60000", "sleep",
                                         "60000"};
  constexpr auto kLimit = std::chrono::milliseconds(300);
  const auto start = Clock::now();
  auto result = run_git(args, std::nullopt, kLimit);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_string(result.error()), "Timeout");
  EXPECT_LT(elapsed, kLimit + zun::sync::TERMINATE_GRACE + kLoadedMachineSlack);
}

// The ids recorded in a FAKE_GIT_PIDS file, each once.
std::set<platform::ProcessId> recorded_ids(const fs::path& file) {
  std::set<platform::ProcessId> ids;
  std::ifstream in(file);
  for (long long id = 0; in >> id;) ids.insert(id);
  return ids;
}

// A timed-out git is ended with its whole tree: git started directly or
// through a launcher (which starts the real git and waits for it, as Git
// for Windows' cmd\git.exe does), with a process of its own that holds
// git's standard output, its standard error or neither. The call ends
// within the limit and its grace (not after the minute the tree would
// sleep), and then none of those processes runs any more. A machine too
// busy to start the whole tree within the limit gets the case again with a
// longer one: a tree that was not all there shows nothing.
TEST(RunGitTree, TimeoutEndsEveryProcessOfTheTree) {
  struct Case {
    const char* name;
    bool launcher;
    const char* holding;
  };
  const Case cases[] = {
      {"direct, grandchild holds stdout", false, "out"},
      {"direct, grandchild holds stderr", false, "err"},
      {"direct, grandchild holds neither", false, "none"},
      {"launcher, grandchild holds stdout", true, "out"},
      {"launcher, grandchild holds stderr", true, "err"},
      {"launcher, grandchild holds neither", true, "none"},
  };
  // Long enough for every process of the tree to have started (four starts
  // in a row with a launcher, each taking up to a few hundred milliseconds
  // under Wine), short for a test.
#ifdef _WIN32
  constexpr auto kFirstLimit = std::chrono::milliseconds(2000);
#else
  constexpr auto kFirstLimit = std::chrono::milliseconds(1000);
#endif
  for (const Case& c : cases) {
    for (auto limit = kFirstLimit;; limit *= 4) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(std::to_string(limit.count()) + " ms");
      TempDir temp;
      const fs::path bin = temp.path() / "bin";
      fs::create_directories(bin);
      test_support::install_program(c.launcher ? LAUNCHER_PATH : FAKE_GIT_PATH,
                                    bin, "git");
      const fs::path pids = temp.path() / "pids";
      ScopedEnv path("PATH", bin.string());
      ScopedEnv target("LAUNCHER_TARGET", FAKE_GIT_PATH);
      ScopedEnv record("FAKE_GIT_PIDS", pids.string());
      ScopedEnv script("FAKE_GIT_COMMANDS", std::nullopt);

      const std::vector<std::string> args = {"holding", c.holding, "60000",
                                             "sleep", "60000"};
      const auto start = Clock::now();
      auto result = run_git(args, std::nullopt, limit);
      const auto elapsed = Clock::now() - start;
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(debug_string(result.error()), "Timeout");
      EXPECT_GE(elapsed, limit);
      EXPECT_LT(elapsed,
                limit + zun::sync::TERMINATE_GRACE + kLoadedMachineSlack)
          << std::chrono::duration<double>(elapsed).count() << " s";

      // git and the process it started (recorded by git as soon as it has
      // started it), and the launcher in front of git; the process behind the
      // second launcher when it got as far as recording itself, which a
      // loaded machine under Wine does not always manage within the limit.
      const auto ids = recorded_ids(pids);
      for (platform::ProcessId id : ids) {
        EXPECT_FALSE(platform::process_running(id)) << "process " << id;
        if (platform::process_running(id)) platform::terminate_process(id);
      }
      const std::size_t at_least = c.launcher ? 3u : 2u;
      if (ids.size() < at_least && limit < kFirstLimit * 16) continue;
      EXPECT_GE(ids.size(), at_least);
      EXPECT_LE(ids.size(), c.launcher ? 4u : 2u);
      break;
    }
  }
}

// The ids recorded in a FAKE_GIT_PIDS file, each once, in the order they
// were first written.
std::vector<platform::ProcessId> recorded_ids_in_order(const fs::path& file) {
  std::vector<platform::ProcessId> ids;
  std::ifstream in(file);
  for (long long id = 0; in >> id;) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Once git has exited, its exit code is the result: what a process it
// started writes soon after is still part of the output, but one that keeps
// the pipes open for long holds the call up for the grace alone, and the
// exit code still decides. (Speed is not measured here: the bound is far
// below the 30 s a wait for the end of the pipes would take.)
TEST_F(RunGitFake, OutputIsReadToItsEndOrAGraceAfterGitsExit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::string expected;  // the output, or the error's debug form
    // How often the case may be run: what the grandchild writes at once
    // counts only when it comes within the grace after git's exit, which a
    // busy machine that starts the grandchild late does not always give. A
    // runner that stops reading at git's exit fails every run.
    int runs = 1;
  };
  const std::vector<Case> cases = {
#ifndef _WIN32
      // Under Wine a program's start alone can take longer than the grace.
      {"what a grandchild writes at once is read",
       {"outtext", "early", "grandchild", "0"},
       true,
       "early+late",
       5},
#endif
      {"a grandchild holding the pipes does not hold up success",
       {"outtext", "early", "grandchild", "30000"},
       true,
       "early"},
      {"nor a failure",
       {"errtext", "bad", "grandchild", "30000", "exit", "3"},
       false,
       "Nonzero { stderr: \"bad\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pids = temp_.path() / "pids";
    ScopedEnv record("FAKE_GIT_PIDS", pids.string());
    Clock::duration elapsed{};
    std::expected<zun::sync::GitRunOutput, GitRunError> result;
    for (int run = 0; run < c.runs; ++run) {
      fs::remove(pids);
      const auto start = Clock::now();
      result = run_git(c.args, std::nullopt, kLong);
      elapsed = Clock::now() - start;
      if (result.has_value() == c.ok &&
          (c.ok ? *result : debug_string(result.error())) == c.expected) {
        break;
      }
    }
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << debug_string(result.error());
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(debug_string(result.error()), c.expected);
    }
    EXPECT_LT(elapsed, zun::sync::OUTPUT_AFTER_EXIT_GRACE + kLoadedMachineSlack)
        << std::chrono::duration<double>(elapsed).count() << " s";
    // git's own id comes first, then the grandchild's, still running where
    // it holds the pipes (on Windows the job's end took it already).
    const auto ids = recorded_ids_in_order(pids);
    ASSERT_EQ(ids.size(), 2u);
    if (platform::process_running(ids[1])) platform::terminate_process(ids[1]);
  }
}

#ifndef _WIN32
// At its limit git is asked to end before it is killed, so it can remove
// its temporary files: a process whose child ends carries on to its own
// clean-up, one that carries on without its child is asked in turn and
// cleans up on SIGTERM, one that ignores SIGTERM is killed after the grace.
// Either way the call ends within the limit and the grace; the sleep of 30
// s is never waited for. (How soon a tree that ends by itself is seen to
// have ended is measured by the benchmarks.)
TEST(RunGitTerminate, TreeIsAskedToEndBeforeItIsKilled) {
  struct Case {
    const char* name;
    std::string script;  // run by sh, with the file's path as $0
    bool removed;        // whether the file is gone afterwards
  };
  const std::vector<Case> cases = {
      {"cleans up once its child has ended", "sleep 30; rm -f \"$0\"", true},
      {"cleans up when asked itself",
       "trap 'rm -f \"$0\"; exit 143' TERM; while :; do sleep 0.05; done",
       true},
      {"ignores the request", "trap '' TERM; sleep 30", false},
  };
  constexpr auto kLimit = std::chrono::milliseconds(500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path file = temp.path() / "tmp_objdir-like";
    write_file(file, "x");
    const std::vector<std::string> args = {"-c", c.script, file.string()};
    const auto start = Clock::now();
    auto result = zun::sync::run_program("sh", args, std::nullopt, kLimit);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(debug_string(result.error()), "Timeout");
    EXPECT_EQ(!fs::exists(file), c.removed);
    EXPECT_GE(elapsed, kLimit);
    EXPECT_LT(elapsed,
              kLimit + zun::sync::TERMINATE_GRACE + kLoadedMachineSlack)
        << std::chrono::duration<double>(elapsed).count() << " s";
    if (!c.removed) {
      // Killed only once the grace had passed.
      EXPECT_GE(elapsed, kLimit + zun::sync::TERMINATE_GRACE);
    }
  }
}
#endif

TEST_F(RunGitFake, EachCallStartsOneWatcher) {
  const std::uint64_t before = watcher_threads_started();
  const std::vector<std::string> args = {"exit", "0"};
  ASSERT_TRUE(run_git(args, std::nullopt, kLong).has_value());
  ASSERT_TRUE(run_git(args, std::nullopt, kLong).has_value());
  EXPECT_EQ(watcher_threads_started(), before + 2);
}

TEST(RunGit, MissingGitIsSpawnFailedWithoutAWatcher) {
  TempDir temp;
  const fs::path empty = temp.path() / "empty";
  fs::create_directories(empty);
  ScopedEnv path("PATH", empty.string());
  const std::uint64_t before = watcher_threads_started();
  const std::vector<std::string> args = {"--version"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(debug_string(result.error()), "SpawnFailed");
  EXPECT_EQ(watcher_threads_started(), before);
}

TEST(RunGit, RealGitVersionIsTrimmed) {
  const std::vector<std::string> args = {"--version"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  EXPECT_TRUE(result->starts_with("git version ")) << *result;
  EXPECT_FALSE(result->ends_with("\n"));
}

TEST(RunGit, RealGitTakesADirectoryWithSpacesAsOneArgument) {
  TempDir temp;
  const fs::path dir = temp.path() / "a dir with  spaces";
  fs::create_directories(dir);
  git({"init", "-q", dir.string()});
  const std::vector<std::string> args = {"-C", dir.string(), "rev-parse",
                                         "--show-toplevel"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_TRUE(result.has_value()) << debug_string(result.error());
  // Windows git writes the path its own way (C:/x/y); the same directory.
  EXPECT_TRUE(test_support::names_directory(*result, dir)) << *result;
}

TEST(RunGit, RealGitFailureIsNonzeroWithItsLineEnd) {
  TempDir temp;
  const std::vector<std::string> args = {
      "-C", (temp.path() / "missing").string(), "status"};
  auto result = run_git(args, std::nullopt, kLong);
  ASSERT_FALSE(result.has_value());
  const auto* nonzero = result.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(result.error());
  EXPECT_TRUE(nonzero->stderr_text.ends_with("\n"));
  EXPECT_NE(nonzero->stderr_text.find("missing"), std::string::npos);
}

TEST(GitRunErrorDebug, EveryVariantHasItsForm) {
  const platform::SystemError io{"read child output", 5, "Input/output error"};
  const std::vector<std::pair<GitRunError, std::string>> cases = {
      {GitRunError::SpawnFailed{}, "SpawnFailed"},
      {GitRunError::Timeout{}, "Timeout"},
      {GitRunError::Nonzero{"say \"hi\"\\\t\r\n\0\x01"},
       "Nonzero { stderr: \"say \\\"hi\\\"\\\\\\t\\r\\n\" }"},
      {GitRunError::Nonzero{std::string("a\0\x1b", 3)},
       "Nonzero { stderr: \"a\\0\\u{1b}\" }"},
      {GitRunError::Io{io},
       "Io(Os { code: 5, message: \"Input/output error\" })"},
      {GitRunError::InvalidBranch{"--upload-pack=x"},
       "InvalidBranch { branch: \"--upload-pack=x\" }"},
      {GitRunError::InvalidPath{"\"C:\\\\caf\\xED\\xA0\\x80\""},
       "InvalidPath { path: \"C:\\\\caf\\xED\\xA0\\x80\" }"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(debug_string(error), expected);
  }
}

}  // namespace
}  // namespace sync_test
