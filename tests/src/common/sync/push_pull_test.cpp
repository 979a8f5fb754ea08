#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "settings_store/settings_store.h"
#include "sync/sync.h"
#include "test_support.h"
#include "text/text.h"

namespace sync_test {
namespace {

using settings_store::SyncSettings;
using settings_store::SyncState;
using zun::sync::debug_string;
using zun::sync::GitRunError;

// A bare remote whose HEAD is main and working clones of it, all below a
// directory whose name holds a space, with git's user and system
// configuration kept out and the product home in the same directory.
class Remote : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path root_ = temp_.path() / "sync world";
  ScopedHome home_{temp_.path() / "home"};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_global_{"GIT_CONFIG_GLOBAL",
                       (temp_.path() / "gitconfig").string()};
  fs::path remote_ = root_ / "remote.git";

  void SetUp() override {
    write_file(temp_.path() / "gitconfig", "");
    git({"init", "-q", "--bare", remote_.string()});
    git({"--git-dir", remote_.string(), "symbolic-ref", "HEAD",
         "refs/heads/main"});
  }

  fs::path clone(const std::string& name) {
    const fs::path dir = root_ / name;
    git({"clone", "-q", remote_.string(), dir.string()});
    git({"-C", dir.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    git({"-C", dir.string(), "config", "user.email", "t@example.com"});
    git({"-C", dir.string(), "config", "user.name", "T"});
    return dir;
  }

  static void commit(const fs::path& dir, const std::string& file,
                     const std::string& contents) {
    write_file(dir / file, contents);
    git({"-C", dir.string(), "add", "-A"});
    git({"-C", dir.string(), "commit", "-q", "-m", "change " + file});
  }

  std::string remote_log() {
    return git({"--git-dir", remote_.string(), "log", "--format=%s", "main"});
  }

  // A clone A with one pushed commit, and a clone B that pushed one more.
  std::pair<fs::path, fs::path> diverged() {
    const fs::path a = clone("clone a");
    commit(a, "alpha.txt", "alpha\n");
    git({"-C", a.string(), "push", "-q", "origin", "main"});
    const fs::path b = clone("clone b");
    commit(b, "beta.txt", "beta\n");
    git({"-C", b.string(), "push", "-q", "origin", "main"});
    return {a, b};
  }

  static SyncSettings failing_before() {
    SyncSettings s;
    s.state = SyncState::kEnabled;
    s.remote_url = "kept";
    s.consecutive_failures = 3;
    s.last_failure_ts = "2020-01-01T00:00:00Z";
    s.last_failure_reason = "timeout";
    s.next_retry_after_ts = "2020-01-01T00:15:00Z";
    return s;
  }

  static void expect_cleared(const SyncSettings& s) {
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_EQ(s.last_failure_reason, std::nullopt);
    EXPECT_EQ(s.last_failure_ts, std::nullopt);
    EXPECT_EQ(s.next_retry_after_ts, std::nullopt);
    EXPECT_EQ(s.state, SyncState::kEnabled);
    EXPECT_EQ(s.remote_url, "kept");
  }
};

TEST_F(Remote, PushPublishesTheBranchAndClearsTheBookkeeping) {
  const fs::path a = clone("clone a");
  commit(a, "alpha.txt", "alpha\n");
  ASSERT_TRUE(settings_store::save_sync_settings(failing_before()));
  auto pushed = zun::sync::push_branch("main", a);
  ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
  EXPECT_EQ(remote_log(), "change alpha.txt");
  expect_cleared(settings_store::load_sync_settings());
}

TEST_F(Remote, PushOfAMissingBranchIsRecordedAsAFailure) {
  const fs::path a = clone("clone a");
  commit(a, "alpha.txt", "alpha\n");
  auto pushed = zun::sync::push_branch("no-such-branch", a);
  ASSERT_FALSE(pushed.has_value());
  const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(pushed.error());
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos);
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: "));
  EXPECT_TRUE(s.next_retry_after_ts.has_value());
}

TEST_F(Remote, PullBringsTheRemoteCommitsIn) {
  const auto [a, b] = diverged();
  ASSERT_TRUE(settings_store::save_sync_settings(failing_before()));
  auto pulled = zun::sync::pull_branch("main", a);
  ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
  EXPECT_EQ(read_file(a / "beta.txt"), "beta\n");
  EXPECT_EQ(read_file(a / "alpha.txt"), "alpha\n");
  expect_cleared(settings_store::load_sync_settings());
  EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts, 0u);
}

TEST_F(Remote, PullPutsLocalChangesInTheStash) {
  const auto [a, b] = diverged();
  write_file(a / "alpha.txt", "edited\n");
  write_file(a / "untracked.txt", "new\n");
  auto pulled = zun::sync::pull_branch("main", a);
  ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
  EXPECT_EQ(read_file(a / "beta.txt"), "beta\n");
  EXPECT_EQ(read_file(a / "alpha.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(a / "untracked.txt"));
  const std::string stash = git({"-C", a.string(), "stash", "list"});
  EXPECT_EQ(std::count(stash.begin(), stash.end(), '\n'), 0) << stash;
  EXPECT_FALSE(stash.empty());
  const std::string stashed = git(
      {"-C", a.string(), "show", "--name-only", "--format=", "stash@{0}^3"});
  EXPECT_EQ(stashed, "untracked.txt");
}

TEST_F(Remote, FetchFailureLeavesTheSettingsFileUntouched) {
  const auto [a, b] = diverged();
  ASSERT_TRUE(settings_store::save_sync_settings(failing_before()));
  const std::string before = read_file(home_.settings_file());
  auto pulled = zun::sync::pull_branch("no-such-branch", a);
  ASSERT_FALSE(pulled.has_value());
  const auto* nonzero = pulled.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(pulled.error());
  EXPECT_NE(nonzero->stderr_text.find("no-such-branch"), std::string::npos);
  EXPECT_EQ(read_file(home_.settings_file()), before);
  EXPECT_FALSE(fs::exists(a / "beta.txt"));
}

TEST_F(Remote, ConflictIsRecordedThenAbortedAndCountedByTheNextPull) {
  // The remote deletes a file that the clone changes: a conflict that the
  // local-side strategy option cannot settle.
  const fs::path a = clone("clone a");
  commit(a, "shared.txt", "one\n");
  git({"-C", a.string(), "push", "-q", "origin", "main"});
  const fs::path b = clone("clone b");
  git({"-C", b.string(), "rm", "-q", "shared.txt"});
  git({"-C", b.string(), "commit", "-q", "-m", "remove"});
  git({"-C", b.string(), "push", "-q", "origin", "main"});
  commit(a, "shared.txt", "two\n");

  auto first = zun::sync::pull_branch("main", a);
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(first.error().is<GitRunError::Nonzero>())
      << debug_string(first.error());
  // The rebase left behind is marked as the engine's, which lets the next
  // pull abort it.
  EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge" / "sync-engine-rebase"));
  SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.recovered_aborts, 0u);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: "));

  auto second = zun::sync::pull_branch("main", a);
  ASSERT_FALSE(second.has_value());
  s = settings_store::load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, 1u);
  EXPECT_EQ(s.consecutive_failures, 2u);
}

TEST_F(Remote, OptionLikeOrEmptyBranchesAreRefusedBeforeAnyProcess) {
  const fs::path a = clone("clone a");
  fs::create_directories(a / ".git" / "rebase-merge");
  const std::uint64_t watchers = zun::sync::watcher_threads_started();
  for (const std::string branch :
       {"", "-", "--upload-pack=touch pwned", "-f", "+main", "+", ":main",
        "main:other", "ma*", "^main", "@", "HEAD"}) {
    SCOPED_TRACE(branch);
    for (auto* operation : {&zun::sync::push_branch, &zun::sync::pull_branch}) {
      auto result = (*operation)(branch, a);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(debug_string(result.error()),
                "InvalidBranch { branch: \"" + branch + "\" }");
    }
  }
  EXPECT_EQ(zun::sync::watcher_threads_started(), watchers);
  EXPECT_FALSE(fs::exists(home_.settings_file()));
  EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
}

// A repository path that no argument can carry exactly is refused before
// any git starts, never handed over as some other text: on POSIX a path
// holding NUL, which would reach git cut at the NUL (here: clone A, whose
// new commit and untracked file would go); on Windows also one holding an
// unpaired surrogate, which U+FFFD would stand in for.
TEST_F(Remote, PathsThatCannotReachGitAreRefusedBeforeAnyProcess) {
  const fs::path a = clone("clone a");
  commit(a, "alpha.txt", "alpha\n");
  git({"-C", a.string(), "push", "-q", "origin", "main"});
  commit(a, "beta.txt", "beta\n");
  write_file(a / "untracked.txt", "stays\n");
  const std::string before = remote_log();

  std::vector<fs::path> refused;
  fs::path::string_type cut = a.native();
  cut.push_back(0);
  cut.push_back('x');
  refused.emplace_back(cut);
  if (!test_support::kPosixHost) {
    fs::path::string_type lone = a.native();
    lone.push_back(static_cast<fs::path::value_type>(0xD800));
    refused.emplace_back(lone);
  }
  const std::uint64_t watchers = zun::sync::watcher_threads_started();
  for (const fs::path& path : refused) {
    for (auto* operation : {&zun::sync::push_branch, &zun::sync::pull_branch}) {
      auto result = (*operation)("main", path);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is<GitRunError::InvalidPath>())
          << debug_string(result.error());
    }
    EXPECT_FALSE(zun::sync::recover_interrupted_rebase(path));
  }
  EXPECT_EQ(zun::sync::watcher_threads_started(), watchers);
  EXPECT_EQ(remote_log(), before);
  EXPECT_EQ(read_file(a / "untracked.txt"), "stays\n");
  EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
  EXPECT_FALSE(fs::exists(home_.settings_file()));
}

// A work tree whose .git is a file naming the git directory: the recovery
// looks for the rebase where git itself reads the file to lead, and only
// there. git takes a file that begins with "gitdir: " and holds the path up
// to its final line ends, or up to a NUL byte (what follows it, such as a
// tool's note, is never read); it refuses every other file, and the engine
// then finds no rebase to abort and pulls nothing.
TEST_F(Remote, RecoveryFindsTheRebaseWhereGitReadsAGitFileToLead) {
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path work = root_ / "work";
  git({"init", "-q", "--bare", elsewhere.string()});
  write_file(elsewhere / "mark", "elsewhere\n");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string dot_git;  // contents of work/.git
    bool git_reads;       // git takes it for `elsewhere`
  };
  std::vector<Case> cases = {
      {"relative path, line end", "gitdir: ../elsewhere\n", true},
      {"no line end", "gitdir: ../elsewhere", true},
      {"CRLF", "gitdir: ../elsewhere\r\n", true},
      {"several line ends", "gitdir: ../elsewhere\n\r\n\n", true},
      {"a NUL and a note after the path",
       "gitdir: ../elsewhere" + nul + " written by a tool\n", true},
      {"a NUL right after the path", "gitdir: ../elsewhere" + nul, true},
      {"no space after the key", "gitdir:../elsewhere\n", false},
      {"white space before the key", " gitdir: ../elsewhere\n", false},
      {"a space after the path", "gitdir: ../elsewhere \n", false},
      {"a line before", "# note\ngitdir: ../elsewhere\n", false},
      {"a line after", "gitdir: ../elsewhere\nmore\n", false},
      {"key in capitals", "GITDIR: ../elsewhere\n", false},
      {"empty file", "", false},
      {"no git directory there", "gitdir: ../nowhere\n", false},
  };
  if (test_support::kPosixHost) {
    cases.push_back(
        {"absolute path", "gitdir: " + elsewhere.string() + "\n", true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.settings_file());
    fs::remove_all(work);
    fs::remove_all(elsewhere / "rebase-merge");
    fs::create_directories(elsewhere / "rebase-merge");  // no state in it
    write_file(work / ".git", c.dot_git);

    const auto found = zun::sync::find_git_directory(work);
    EXPECT_EQ(found.has_value(), c.git_reads)
        << (found ? found->string() : debug_string(found.error()));
    if (found) {
      // Compared by content: under Wine, git's answer is the host's path.
      EXPECT_EQ(platform::read_file(*found / "mark").value_or("<none>"),
                "elsewhere\n");
    } else {
      EXPECT_TRUE(found.error().is<GitRunError::Nonzero>())
          << debug_string(found.error());
    }
    EXPECT_EQ(zun::sync::recover_interrupted_rebase(work), c.git_reads);
    EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts,
              c.git_reads ? 1u : 0u);
    if (!c.git_reads) {
      // A pull there does nothing but return git's refusal, unrecorded.
      auto pulled = zun::sync::pull_branch("main", work);
      ASSERT_FALSE(pulled.has_value());
      EXPECT_TRUE(pulled.error().is<GitRunError::Nonzero>())
          << debug_string(pulled.error());
      EXPECT_TRUE(fs::exists(elsewhere / "rebase-merge"));
      EXPECT_EQ(settings_store::load_sync_settings(), SyncSettings{});
      EXPECT_EQ(read_file(work / ".git"), c.dot_git);
    }
  }
}

// The engine against the user's own clones, each case in a world of its
// own (a bare remote and clones, below `root`): it must neither damage them
// nor report something other than what git did.
class UserClones : public Remote {
 protected:
  // Time from `ns_text` (nanoseconds since the epoch, as `date +%s%N`
  // writes them) to now.
  static std::chrono::nanoseconds since(const std::string& ns_text) {
    const std::chrono::system_clock::time_point then{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(std::stoll(ns_text)))};
    return std::chrono::system_clock::now() - then;
  }

 public:  // the cases, named in the table below
  // `dir`'s log of main, one subject a line, newest first.
  static std::string log_of(const fs::path& dir) {
    return git({"-C", dir.string(), "log", "--format=%s", "main"});
  }

  static void make_executable(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::others_read);
  }

  // A branch name that git reads as a forced refspec, as a deletion or as
  // the branch checked out is never pushed: the remote's main stays where
  // it was.
  void forced_refspec_is_never_pushed() {
    const auto [a, b] = diverged();  // origin's main: alpha, then beta
    git({"-C", a.string(), "branch", "+main"});  // a valid branch name
    const std::string before = remote_log();
    for (const std::string branch : {"+main", ":main", "+main:main"}) {
      SCOPED_TRACE(branch);
      auto pushed = zun::sync::push_branch(branch, a);
      EXPECT_EQ(remote_log(), before);
      ASSERT_FALSE(pushed.has_value());
      EXPECT_TRUE(pushed.error().is<GitRunError::InvalidBranch>())
          << debug_string(pushed.error());
    }
    EXPECT_EQ(before, "change beta.txt\nchange alpha.txt");

    // "@" is a valid branch name too, yet git pushes the branch checked out
    // for it: clone B's main, one commit ahead of origin's.
    git({"-C", b.string(), "branch", "@"});
    commit(b, "gamma.txt", "gamma\n");
    auto at = zun::sync::push_branch("@", b);
    EXPECT_EQ(remote_log(), before);
    ASSERT_FALSE(at.has_value());
    EXPECT_TRUE(at.error().is<GitRunError::InvalidBranch>())
        << debug_string(at.error());
  }

  // The user is in the middle of their own rebase, stopped at a conflict
  // that they have resolved in the file but not yet added. A pull leaves
  // it all as it is and fails, saying a rebase is in progress; the user
  // then finishes the rebase with their resolution.
  // Clone A, up to date with origin, on a branch topic whose change to
  // alpha.txt conflicts with that of its main: `git rebase main` stops.
  std::pair<fs::path, fs::path> topic_that_conflicts_with_main() {
    const auto [a, b] = diverged();
    git({"-C", a.string(), "pull", "-q", "--rebase", "origin", "main"});
    git({"-C", a.string(), "checkout", "-q", "-b", "topic"});
    commit(a, "alpha.txt", "topic's alpha\n");
    git({"-C", a.string(), "checkout", "-q", "main"});
    commit(a, "alpha.txt", "main's alpha\n");
    git({"-C", a.string(), "checkout", "-q", "topic"});
    return {a, b};
  }

  void users_rebase_keeps_its_resolution() {
    const auto [a, b] = topic_that_conflicts_with_main();
    const std::vector<std::string> rebase = {"-C", a.string(), "rebase",
                                             "main"};
    auto conflict = zun::sync::run_git(rebase, std::nullopt, kGitLimit);
    ASSERT_FALSE(conflict.has_value()) << "the rebase must stop at a conflict";
    ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
    write_file(a / "alpha.txt", "resolved by hand\n");

    auto pulled = zun::sync::pull_branch("main", a);
    EXPECT_EQ(read_file(a / "alpha.txt"), "resolved by hand\n");
    EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
    ASSERT_FALSE(pulled.has_value());
    const auto* nonzero = pulled.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr) << debug_string(pulled.error());
    EXPECT_NE(nonzero->stderr_text.find("in the middle of another rebase"),
              std::string::npos)
        << nonzero->stderr_text;
    EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, 0u);
    EXPECT_EQ(s.consecutive_failures, 1u);
    ASSERT_TRUE(s.last_failure_reason.has_value());
    EXPECT_TRUE(s.last_failure_reason->starts_with("nonzero: "))
        << *s.last_failure_reason;

    git({"-C", a.string(), "add", "alpha.txt"});
    git({"-C", a.string(), "-c", "core.editor=true", "rebase", "--continue"});
    EXPECT_EQ(git({"-C", a.string(), "show", "topic:alpha.txt"}),
              "resolved by hand");
  }

#ifndef _WIN32
  // A clone whose path is not UTF-8 is the one synced, never the clone
  // whose path spells the same name with U+FFFD in place of the byte.
  void path_that_is_not_utf8_reaches_git_exactly() {
    const auto [a, b] = diverged();
    const fs::path latin1 = root_ / platform::path_from_utf8("caf\xE9");
    const fs::path decoy = root_ / platform::path_from_utf8("caf\xEF\xBF\xBD");
    git({"clone", "-q", remote_.string(), latin1.string()});
    git({"clone", "-q", remote_.string(), decoy.string()});
    for (const fs::path& dir : {latin1, decoy}) {
      git({"-C", dir.string(), "config", "user.email", "t@example.com"});
      git({"-C", dir.string(), "config", "user.name", "T"});
    }
    write_file(decoy / "untracked.txt", "stays\n");
    commit(b, "gamma.txt", "gamma\n");
    git({"-C", b.string(), "push", "-q", "origin", "main"});
    const std::string decoy_log = log_of(decoy);

    auto pulled = zun::sync::pull_branch("main", latin1);
    EXPECT_FALSE(fs::exists(decoy / "gamma.txt"));
    EXPECT_TRUE(fs::exists(decoy / "untracked.txt"));
    ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
    ASSERT_TRUE(fs::exists(latin1 / "gamma.txt"));
    EXPECT_EQ(read_file(latin1 / "gamma.txt"), "gamma\n");
    commit(latin1, "delta.txt", "delta\n");
    auto pushed = zun::sync::push_branch("main", latin1);
    ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
    EXPECT_TRUE(remote_log().starts_with("change delta.txt\n"));

    EXPECT_EQ(log_of(decoy), decoy_log);
    EXPECT_FALSE(fs::exists(decoy / "gamma.txt"));
    EXPECT_EQ(read_file(decoy / "untracked.txt"), "stays\n");
    EXPECT_EQ(git({"-C", decoy.string(), "stash", "list"}), "");
  }

  // The user starts their rebase while a pull fetches (the engine's pull
  // runs in the background), and resolves its conflict in the file. The
  // engine's own rebase, refused because of it, leaves the user's rebase
  // as the user's: the next pull aborts nothing and the resolution stays.
  void rebase_begun_during_the_fetch_stays_the_users() {
    const auto [a, b] = topic_that_conflicts_with_main();
    const fs::path upload_pack = root_ / "upload-pack";
    write_file(upload_pack, "#!/bin/sh\ngit -C '" + a.string() +
                                "' rebase main >/dev/null 2>&1\n"
                                "echo 'resolved by hand' > '" +
                                (a / "alpha.txt").string() +
                                "'\nexec git-upload-pack \"$@\"\n");
    make_executable(upload_pack);
    // A command line that git gives the shell: quoted for the space.
    git({"-C", a.string(), "config", "remote.origin.uploadpack",
         "'" + upload_pack.string() + "'"});

    auto during = zun::sync::pull_branch("main", a);
    ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge"))
        << "the user's rebase must have started during the fetch";
    ASSERT_FALSE(during.has_value());
    EXPECT_FALSE(
        fs::exists(a / ".git" / "rebase-merge" / "sync-engine-rebase"));
    EXPECT_TRUE(zun::sync::user_rebase_in_progress(a));

    git({"-C", a.string(), "config", "--unset", "remote.origin.uploadpack"});
    auto next = zun::sync::pull_branch("main", a);
    EXPECT_EQ(read_file(a / "alpha.txt"), "resolved by hand\n");
    EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
    ASSERT_FALSE(next.has_value());
    const auto* nonzero = next.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr) << debug_string(next.error());
    EXPECT_NE(nonzero->stderr_text.find("in the middle of another rebase"),
              std::string::npos)
        << nonzero->stderr_text;
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, 0u);
    EXPECT_EQ(s.consecutive_failures, 2u);
  }

  // A hook that leaves a daemon behind, which holds git's pipes open for
  // 40 s: the pull succeeds as soon as git is done, not after a timeout,
  // nor once the daemon has ended.
  void daemon_of_a_hook_does_not_turn_success_into_timeout() {
    const auto [a, b] = diverged();
    const fs::path daemon_pid = root_ / "daemon.pid";
    const fs::path hook_end = root_ / "hook.end";
    const fs::path hook = a / ".git" / "hooks" / "post-checkout";
    write_file(hook, "#!/bin/sh\nsetsid sleep 40 &\necho $! > '" +
                         daemon_pid.string() + "'\ndate +%s%N > '" +
                         hook_end.string() + "'\n");
    make_executable(hook);
    commit(a, "local.txt", "local\n");  // the rebase has a commit to replay

    auto pulled = zun::sync::pull_branch("main", a);
    const auto after_hook = since(read_file(hook_end));
    const platform::ProcessId daemon = std::stoll(read_file(daemon_pid));
    const bool daemon_ran = platform::process_running(daemon);
    if (daemon_ran) platform::terminate_process(daemon);
    ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
    EXPECT_TRUE(daemon_ran) << "the daemon must still hold the pipes";
    EXPECT_EQ(read_file(a / "beta.txt"), "beta\n");
    EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0u);
    // From the hook's end (git ends right after it) to the pull's return:
    // the grace after git's exit, on a busy machine with time to spare, far
    // from the daemon's 40 s. (The figure is measured by the benchmarks.)
    EXPECT_LT(after_hook, zun::sync::OUTPUT_AFTER_EXIT_GRACE +
                              test_support::kLoadedMachineSlack);
    std::cout << "from the hook's end to the pull's return: "
              << std::chrono::duration<double, std::milli>(after_hook).count()
              << " ms\n";
  }

  // A push that passes its limit while the remote holds the pushed objects
  // in quarantine (its pre-receive hook hangs): git is asked to end, so the
  // remote's git removes its temporary object directory, also where a busy
  // machine makes that clean-up slow; the call ends within the limit and
  // the grace, not after the hook's 30 s.
  void timed_out_push_leaves_no_temporary_objects() {
    const fs::path a = clone("clone a");
    const fs::path started = root_ / "pre-receive.started";
    const fs::path hook = remote_ / "hooks" / "pre-receive";
    write_file(hook,
               "#!/bin/sh\n: > '" + started.string() + "'\nexec sleep 30\n");
    make_executable(hook);
    std::string big;
    for (int n = 0; n < 20000; ++n) big += std::to_string(n * 7919) + "\n";
    commit(a, "big.txt", big);

    const std::vector<std::string> push = {"-C", a.string(), "push", "origin",
                                           "main"};
    constexpr auto kLimit = std::chrono::seconds(3);
    const auto start = std::chrono::steady_clock::now();
    auto pushed = zun::sync::run_git(push, std::nullopt, kLimit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(debug_string(pushed.error()), "Timeout");
    EXPECT_LT(elapsed, kLimit + zun::sync::TERMINATE_GRACE +
                           test_support::kLoadedMachineSlack);
    ASSERT_TRUE(fs::exists(started)) << "the push must reach the remote's hook";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(remote_ / "objects")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tmp_objdir-incoming-")) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(fs::exists(remote_ / "refs" / "heads" / "main"));
  }

  // Makes the next pull of `dir` (a work tree whose branch follows origin's
  // main) stop at a conflict: `b` removes shared.txt on origin's main,
  // which `dir`'s branch changes.
  void conflict_ahead(const fs::path& dir, const fs::path& b) {
    git({"-C", b.string(), "pull", "-q", "--rebase", "origin", "main"});
    commit(b, "shared.txt", "one\n");
    git({"-C", b.string(), "push", "-q", "origin", "main"});
    git({"-C", dir.string(), "fetch", "-q", "origin"});
    git({"-C", dir.string(), "reset", "-q", "--hard", "origin/main"});
    commit(dir, "shared.txt", "two\n");
    git({"-C", b.string(), "rm", "-q", "shared.txt"});
    git({"-C", b.string(), "commit", "-q", "-m", "remove"});
    git({"-C", b.string(), "push", "-q", "origin", "main"});
  }

  // A pull of `repo` that stops at the conflict conflict_ahead made, and
  // marks the rebase in `git_dir`.
  static void pull_stops(const fs::path& repo, const fs::path& git_dir) {
    auto stopped = zun::sync::pull_branch("main", repo);
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(fs::exists(git_dir / "rebase-merge" / "sync-engine-rebase"))
        << git_dir;
  }

  // The next pull aborts the engine's stopped rebase, counts it, and is
  // not stuck: its own rebase runs again (and stops at the same conflict).
  static void next_pull_recovers(const fs::path& repo) {
    const std::uint32_t before =
        settings_store::load_sync_settings().recovered_aborts;
    auto next = zun::sync::pull_branch("main", repo);
    EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts,
              before + 1);
    ASSERT_FALSE(next.has_value());
    const auto* nonzero = next.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr) << debug_string(next.error());
    EXPECT_EQ(nonzero->stderr_text.find("another rebase"), std::string::npos)
        << nonzero->stderr_text;
  }

  // Whether the engine finds the git directory that git itself reports.
  static void expect_git_directory_as_git_says(const fs::path& dir) {
    SCOPED_TRACE(dir.string());
    const auto found = zun::sync::find_git_directory(dir);
    ASSERT_TRUE(found.has_value());
    const std::string gits =
        git({"-C", dir.string(), "rev-parse", "--absolute-git-dir"});
    EXPECT_TRUE(fs::equivalent(*found, platform::path_from_utf8(gits)))
        << found->string() << " vs " << gits;
  }

  // GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE of another repository in this
  // process's environment: the clone given is the one pushed and pulled;
  // the other repository, its remote and the other directory are left as
  // they were.
  void another_repository_in_the_environment() {
    const auto [a, b] = diverged();
    git({"-C", a.string(), "pull", "-q", "--rebase", "origin", "main"});
    const fs::path other_remote = root_ / "other.git";
    git({"init", "-q", "--bare", other_remote.string()});
    const fs::path other = root_ / "other";
    git({"clone", "-q", other_remote.string(), other.string()});
    git({"-C", other.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    git({"-C", other.string(), "config", "user.email", "t@example.com"});
    git({"-C", other.string(), "config", "user.name", "T"});
    commit(other, "secret.txt", "not to be published\n");
    write_file(other / "draft.txt", "unsaved\n");
    const fs::path elsewhere = root_ / "elsewhere";
    write_file(elsewhere / "thesis.tex", "my thesis\n");
    const std::string other_log = log_of(other);
    const std::vector<std::pair<std::string, fs::path>> variables = {
        {"GIT_DIR", other / ".git"},
        {"GIT_WORK_TREE", elsewhere},
        {"GIT_INDEX_FILE", other / ".git" / "index"},
    };
    int round = 0;
    for (const auto& [name, value] : variables) {
      SCOPED_TRACE(name);
      const std::string n = std::to_string(++round);
      commit(a, "from-a-" + n + ".txt", "a\n");
      commit(b, "from-b-" + n + ".txt", "b\n");
      ScopedEnv set(name, value.string());
      auto pushed = zun::sync::push_branch("main", a);
      ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
      EXPECT_TRUE(remote_log().starts_with("change from-a-" + n + ".txt"));
      git({"-C", b.string(), "pull", "-q", "--rebase", "origin", "main"});
      git({"-C", b.string(), "push", "-q", "origin", "main"});
      auto pulled = zun::sync::pull_branch("main", a);
      ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
      EXPECT_EQ(read_file(a / ("from-b-" + n + ".txt")), "b\n");
      EXPECT_EQ(log_of(other), other_log);
      EXPECT_EQ(git({"--git-dir", other_remote.string(), "for-each-ref"}), "");
      EXPECT_EQ(git({"-C", other.string(), "stash", "list"}), "");
      EXPECT_EQ(read_file(other / "draft.txt"), "unsaved\n");
      EXPECT_EQ(git({"-C", other.string(), "status", "--porcelain"}),
                "?? draft.txt");
      std::vector<std::string> in_elsewhere;
      for (const auto& entry : fs::directory_iterator(elsewhere)) {
        in_elsewhere.push_back(entry.path().filename().string());
      }
      EXPECT_EQ(in_elsewhere, std::vector<std::string>{"thesis.tex"});
      EXPECT_EQ(read_file(elsewhere / "thesis.tex"), "my thesis\n");
    }
  }

  // The user goes on working in the clone after the engine's rebase
  // stopped: the next pull leaves that rebase, and the work, to the user,
  // and reports git's refusal; without such work it is aborted as before.
  void work_after_the_engines_rebase_stopped_survives() {
    const auto [a, b] = diverged();
    conflict_ahead(a, b);
    pull_stops(a, a / ".git");
    write_file(a / "alpha.txt", "edited after the stop\n");
    write_file(a / "staged.txt", "staged after the stop\n");
    git({"-C", a.string(), "add", "staged.txt"});

    auto next = zun::sync::pull_branch("main", a);
    EXPECT_EQ(read_file(a / "alpha.txt"), "edited after the stop\n");
    EXPECT_EQ(git({"-C", a.string(), "show", ":staged.txt"}),
              "staged after the stop");
    EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge"));
    EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
    EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts, 0u);
    ASSERT_FALSE(next.has_value());
    const auto* nonzero = next.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr) << debug_string(next.error());
    EXPECT_NE(nonzero->stderr_text.find("in the middle of another rebase"),
              std::string::npos)
        << nonzero->stderr_text;
    EXPECT_TRUE(zun::sync::user_rebase_in_progress(a));

    // Once the user's work is gone again (here: the user aborts and the
    // engine's next conflict is left untouched), the engine recovers.
    git({"-C", a.string(), "rebase", "--abort"});
    git({"-C", a.string(), "reset", "-q", "--hard"});
    pull_stops(a, a / ".git");
    next_pull_recovers(a);
  }

  // The repository directory is a subdirectory of the work tree: the
  // engine's stopped rebase is marked and recovered; the user's rebase,
  // with its staged resolution, is seen and left alone.
  void subdirectory_of_a_work_tree() {
    const auto [a, b] = diverged();
    git({"-C", a.string(), "pull", "-q", "--rebase", "origin", "main"});
    commit(a, "d/keep.txt", "keep\n");
    git({"-C", a.string(), "push", "-q", "origin", "main"});
    const fs::path d = a / "d";
    expect_git_directory_as_git_says(d);
    conflict_ahead(a, b);
    pull_stops(d, a / ".git");
    next_pull_recovers(d);

    git({"-C", a.string(), "rebase", "--abort"});
    git({"-C", a.string(), "reset", "-q", "--hard", "origin/main"});
    git({"-C", a.string(), "checkout", "-q", "-b", "topic"});
    commit(a, "d/keep.txt", "topic's\n");
    git({"-C", a.string(), "checkout", "-q", "main"});
    commit(a, "d/keep.txt", "main's\n");
    git({"-C", a.string(), "checkout", "-q", "topic"});
    auto conflict = zun::sync::run_git(
        std::vector<std::string>{"-C", a.string(), "rebase", "main"},
        std::nullopt, kGitLimit);
    ASSERT_FALSE(conflict.has_value()) << "the rebase must stop at a conflict";
    write_file(d / "keep.txt", "resolved\n");
    git({"-C", a.string(), "add", "d/keep.txt"});
    auto pulled = zun::sync::pull_branch("main", d);
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(git({"-C", a.string(), "show", ":d/keep.txt"}), "resolved");
    EXPECT_EQ(read_file(d / "keep.txt"), "resolved\n");
    EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
    EXPECT_TRUE(zun::sync::user_rebase_in_progress(d));
  }

  // A linked worktree and a submodule keep their rebase state in git
  // directories of their own, which the engine finds as git does.
  void linked_worktree_and_submodule() {
    const auto [a, b] = diverged();
    const fs::path wt = root_ / "worktree";
    git({"-C", a.string(), "fetch", "-q", "origin"});
    git({"-C", a.string(), "worktree", "add", "-q", "-b", "wt-branch",
         wt.string(), "origin/main"});
    expect_git_directory_as_git_says(wt);
    conflict_ahead(wt, b);
    pull_stops(wt, a / ".git" / "worktrees" / "worktree");
    next_pull_recovers(wt);

    const fs::path super = root_ / "super";
    git({"init", "-q", super.string()});
    git({"-C", super.string(), "-c", "protocol.file.allow=always", "submodule",
         "add", "-q", remote_.string(), "sub"});
    const fs::path sub = super / "sub";
    git({"-C", sub.string(), "config", "user.email", "t@example.com"});
    git({"-C", sub.string(), "config", "user.name", "T"});
    git({"-C", sub.string(), "checkout", "-q", "-B", "main", "origin/main"});
    fs::create_directories(sub / "deeper");
    for (const fs::path& dir : {super, sub, sub / "deeper"}) {
      expect_git_directory_as_git_says(dir);
    }
    conflict_ahead(sub, b);
    pull_stops(sub, super / ".git" / "modules" / "sub");
    next_pull_recovers(sub);
  }
  // A .git file that a tool wrote with a note after a NUL, which git never
  // reads: git works in the clone, so the engine's stopped rebase is marked
  // in the git directory git names and the next pull recovers it, instead
  // of every later pull failing on a rebase that nobody marked.
  void git_file_read_up_to_a_nul() {
    const auto [a, b] = diverged();
    const fs::path git_dir = root_ / "a's git directory";
    fs::rename(a / ".git", git_dir);
    write_file(a / ".git", "gitdir: " + git_dir.string() +
                               std::string(1, '\0') + " written by a tool\n");
    conflict_ahead(a, b);
    pull_stops(a, git_dir);
    next_pull_recovers(a);
  }

  // The user's GIT_CEILING_DIRECTORIES names the top of the work tree, so
  // git run in its subdirectory finds no repository. A pull there does
  // nothing: the engine's stopped rebase stays as it was, no abort is
  // counted, nothing is stashed, and git's refusal is returned, unrecorded.
  // Without the ceiling the same pull recovers.
  void ceiling_above_the_repository_directory() {
    const auto [a, b] = diverged();
    git({"-C", a.string(), "pull", "-q", "--rebase", "origin", "main"});
    commit(a, "d/keep.txt", "keep\n");
    git({"-C", a.string(), "push", "-q", "origin", "main"});
    conflict_ahead(a, b);
    pull_stops(a, a / ".git");
    const SyncSettings before = settings_store::load_sync_settings();
    {
      ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", a.string());
      auto pulled = zun::sync::pull_branch("main", a / "d");
      ASSERT_FALSE(pulled.has_value());
      const auto* nonzero = pulled.error().get_if<GitRunError::Nonzero>();
      ASSERT_NE(nonzero, nullptr) << debug_string(pulled.error());
      EXPECT_NE(nonzero->stderr_text.find("not a git repository"),
                std::string::npos)
          << nonzero->stderr_text;
      EXPECT_FALSE(zun::sync::recover_interrupted_rebase(a / "d"));
    }
    EXPECT_EQ(settings_store::load_sync_settings(), before);
    EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge" / "sync-engine-rebase"));
    EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
    next_pull_recovers(a / "d");
  }

  // A clone that git refuses to work in (safe.directory: owned by someone
  // else, which git's own switch GIT_TEST_ASSUME_DIFFERENT_OWNER makes it
  // believe): a pull returns git's refusal, unrecorded, and leaves the
  // engine's stopped rebase and the user's files as they were. Once the
  // user trusts the directory (safe.directory in the global
  // configuration), the next pull recovers.
  void clone_that_git_refuses_to_work_in() {
    const auto [a, b] = diverged();
    conflict_ahead(a, b);
    pull_stops(a, a / ".git");
    const SyncSettings before = settings_store::load_sync_settings();
    ScopedEnv other_owner("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");
    auto pulled = zun::sync::pull_branch("main", a);
    ASSERT_FALSE(pulled.has_value());
    const auto* nonzero = pulled.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr) << debug_string(pulled.error());
    EXPECT_NE(nonzero->stderr_text.find("dubious ownership"), std::string::npos)
        << nonzero->stderr_text;
    EXPECT_FALSE(zun::sync::user_rebase_in_progress(a));
    EXPECT_EQ(settings_store::load_sync_settings(), before);
    EXPECT_TRUE(fs::exists(a / ".git" / "rebase-merge" / "sync-engine-rebase"));
    EXPECT_EQ(read_file(a / "shared.txt"), "two\n");

    write_file(temp_.path() / "gitconfig", "[safe]\n\tdirectory = *\n");
    next_pull_recovers(a);
    EXPECT_EQ(git({"-C", a.string(), "stash", "list"}), "");
  }

  // The git directory itself given as the repository directory, its work
  // tree elsewhere (core.worktree, as dotfile managers set it up): the
  // rebase state is in that git directory, where the engine marks and
  // recovers it.
  void git_directory_with_its_work_tree_elsewhere() {
    const auto [a, b] = diverged();
    conflict_ahead(a, b);
    const fs::path git_dir = root_ / "dotfiles.git";
    fs::rename(a / ".git", git_dir);
    git({"--git-dir", git_dir.string(), "config", "core.worktree", a.string()});
    pull_stops(git_dir, git_dir);
    next_pull_recovers(git_dir);
    EXPECT_EQ(read_file(a / "shared.txt"), "two\n");
  }
#endif

  static constexpr auto kGitLimit = std::chrono::seconds(120);
};

TEST_F(UserClones, TheEngineNeverDamagesThemAndReportsWhatGitDid) {
  struct Case {
    const char* name;
    void (UserClones::*run)();
  };
  const std::vector<Case> cases = {
      {"+main, :main and @ leave the remote's main where it was",
       &UserClones::forced_refspec_is_never_pushed},
      {"a user's conflicted rebase keeps its edit through a pull",
       &UserClones::users_rebase_keeps_its_resolution},
#ifndef _WIN32
      {"a rebase the user starts during a pull's fetch stays the user's",
       &UserClones::rebase_begun_during_the_fetch_stays_the_users},
      {"a clone at a path that is not UTF-8 is the clone synced",
       &UserClones::path_that_is_not_utf8_reaches_git_exactly},
      {"a hook's daemon holding the pipes: success within a second",
       &UserClones::daemon_of_a_hook_does_not_turn_success_into_timeout},
      {"a timed-out push leaves no temporary objects in the remote",
       &UserClones::timed_out_push_leaves_no_temporary_objects},
      {"GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE of another repository",
       &UserClones::another_repository_in_the_environment},
      {"work done after the engine's rebase stopped survives the next pull",
       &UserClones::work_after_the_engines_rebase_stopped_survives},
      {"a subdirectory of a work tree",
       &UserClones::subdirectory_of_a_work_tree},
      {"a linked worktree and a submodule",
       &UserClones::linked_worktree_and_submodule},
      {"a .git file that git reads up to a NUL",
       &UserClones::git_file_read_up_to_a_nul},
      {"GIT_CEILING_DIRECTORIES above the repository directory",
       &UserClones::ceiling_above_the_repository_directory},
      {"a clone that git refuses to work in (safe.directory)",
       &UserClones::clone_that_git_refuses_to_work_in},
      {"a git directory with its work tree elsewhere (core.worktree)",
       &UserClones::git_directory_with_its_work_tree_elsewhere},
#endif
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A world of its own for each case: remote, clones and settings. Each
    // stays until the test ends: on Windows git's read-only object files
    // are removed only by the temporary directory's end.
    root_ = temp_.path() / ("case " + std::to_string(++number));
    remote_ = root_ / "remote.git";
    fs::remove(home_.settings_file());
    write_file(temp_.path() / "gitconfig", "");
    git({"init", "-q", "--bare", remote_.string()});
    git({"--git-dir", remote_.string(), "symbolic-ref", "HEAD",
         "refs/heads/main"});
    (this->*c.run)();
  }
}

// Tests that run the stand-in git, which logs each command line.
class ScriptedGit : public ::testing::Test {
 protected:
  TempDir temp_;
  ScopedHome home_{temp_.path()};
  ScopedEnv path_{"PATH", make_fake_git_dir(temp_.path()).string()};
  fs::path log_ = temp_.path() / "git.log";
  ScopedEnv log_env_{"FAKE_GIT_LOG", log_.string()};
  ScopedEnv script_{"FAKE_GIT_COMMANDS", std::nullopt};
  fs::path repo_ = temp_.path() / "my repo";
  // The git directory that the stand-in names for the repository, as git
  // would for one whose .git is a directory.
  ScopedEnv git_dir_{"FAKE_GIT_GIT_DIR",
                     platform::path_to_utf8(repo_ / ".git").value()};

  void SetUp() override { fs::create_directories(repo_); }

  // The engine's question for the git directory, as logged.
  std::string git_dir_question() const {
    return "-C|" + repo_.string() + "|rev-parse|--absolute-git-dir";
  }

  // Makes `dir` a git directory as git judges one (HEAD, objects, refs),
  // with nothing in it.
  static void make_git_dir(const fs::path& dir) {
    fs::create_directories(dir / "objects");
    fs::create_directories(dir / "refs");
    write_file(dir / "HEAD", "ref: refs/heads/main\n");
  }

  // The logged command lines, without the question for the ssh settings
  // that the engine asks before a push or a fetch on Windows (tested by
  // SshDecision).
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    if (!fs::exists(log_)) return lines;
    const std::string all = read_file(log_);
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      lines.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    std::erase_if(lines, [](const std::string& line) {
      return line.find("|config|-z|--get-regexp|") != std::string::npos;
    });
    return lines;
  }
};

TEST_F(ScriptedGit, PullRunsAbortStashFetchRebaseInOrder) {
  make_git_dir(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-merge");
  fs::create_directories(repo_ / ".git" / "rebase-apply");
  auto pulled = zun::sync::pull_branch("feature/x", repo_);
  ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
  const std::string dir = repo_.string();
  const std::vector<std::string> expected = {
      git_dir_question(),
      "-C|" + dir + "|rebase|--abort",
      "-C|" + dir + "|stash|--include-untracked",
      "-C|" + dir + "|fetch|origin|feature/x",
      "-C|" + dir + "|rebase|-X|theirs|origin/feature/x",
  };
  EXPECT_EQ(logged(), expected);
  EXPECT_EQ(settings_store::load_sync_settings().recovered_aborts, 1u);
}

// Which rebases the recovery aborts: the engine's (its mark in the state
// directory) and entries holding no rebase's state; a complete state
// without the mark, or a `git am` session, is the user's, and the pull then
// runs nothing but the rebase that git refuses, recording its failure.
TEST_F(ScriptedGit, OnlyTheEnginesOwnOrHalfWrittenRebasesAreAborted) {
  struct Case {
    const char* name;
    const char* entry;  // rebase-merge or rebase-apply
    std::vector<std::pair<std::string, std::string>> files;  // inside it
    bool directory;
    bool users;
  };
  const std::vector<Case> cases = {
      {"empty directory", "rebase-merge", {}, true, false},
      {"a file, not a directory", "rebase-apply", {}, false, false},
      {"half-written: no onto",
       "rebase-merge",
       {{"head-name", "refs/heads/main\n"}},
       true,
       false},
      {"half-written: empty head-name",
       "rebase-merge",
       {{"head-name", ""}, {"onto", "0123abcd\n"}},
       true,
       false},
      // git can't report the work tree here (every command fails), so
      // whether anything changed since the engine's rebase stopped can't
      // be told: the rebase is left to the user.
      {"complete, the engine's mark with a state git can't confirm",
       "rebase-merge",
       {{"head-name", "refs/heads/main\n"},
        {"onto", "0123abcd\n"},
        {"sync-engine-rebase", "x\nstate 0123456789abcdef\n"}},
       true,
       true},
      {"complete, the engine's mark without a state",
       "rebase-merge",
       {{"head-name", "refs/heads/main\n"},
        {"onto", "0123abcd\n"},
        {"sync-engine-rebase", "x\n"}},
       true,
       true},
      {"complete, no mark",
       "rebase-merge",
       {{"head-name", "refs/heads/topic\n"}, {"onto", "0123abcd\n"}},
       true,
       true},
      {"complete apply backend, no mark",
       "rebase-apply",
       {{"head-name", "refs/heads/topic\n"}, {"onto", "0123abcd\n"}},
       true,
       true},
      {"git am", "rebase-apply", {{"applying", ""}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_ / ".git");
    fs::remove(log_);
    fs::remove(home_.settings_file());
    make_git_dir(repo_ / ".git");
    const fs::path entry = repo_ / ".git" / c.entry;
    if (c.directory) {
      fs::create_directories(entry);
      for (const auto& [name, contents] : c.files)
        write_file(entry / name, contents);
    } else {
      write_file(entry, "");
    }
    ScopedEnv refusing("FAKE_GIT_COMMANDS", "errtext|in progress|exit|128");
    auto pulled = zun::sync::pull_branch("main", repo_);
    ASSERT_FALSE(pulled.has_value());
    const std::string dir = repo_.string();
    std::vector<std::string> expected =
        c.users ? std::vector<std::string>{"-C|" + dir +
                                           "|rebase|-X|theirs|origin/main"}
                : std::vector<std::string>{
                      "-C|" + dir + "|rebase|--abort",
                      "-C|" + dir + "|stash|--include-untracked",
                      "-C|" + dir + "|fetch|origin|main"};
    // A mark with a state has git asked for the work tree's, by the
    // recovery and by the pull's look for the user's rebase; the first
    // question fails here.
    bool asks = false;
    for (const auto& [name, contents] : c.files) {
      asks = asks || contents.find("state ") != std::string::npos;
    }
    if (asks) {
      const std::string question = "-C|" + dir + "|rev-parse|--show-toplevel";
      expected.insert(expected.begin(), {question, question});
    }
    // Before anything else, git is asked for the git directory.
    expected.insert(expected.begin(), git_dir_question());
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(zun::sync::user_rebase_in_progress(repo_), c.users);
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, c.users ? 0u : 1u);
    // The refused rebase is recorded; a failed fetch is not.
    EXPECT_EQ(s.consecutive_failures, c.users ? 1u : 0u);
    if (c.users) {
      EXPECT_EQ(s.last_failure_reason, "nonzero: in progress");
      for (const auto& [name, contents] : c.files) {
        EXPECT_EQ(read_file(entry / name), contents) << name;
      }
    }
  }
}

TEST_F(ScriptedGit, PushRunsOnePushCommand) {
  ASSERT_TRUE(zun::sync::push_branch("main", repo_).has_value());
  const std::vector<std::string> expected = {"-C|" + repo_.string() +
                                             "|push|origin|main"};
  EXPECT_EQ(logged(), expected);
}

TEST_F(ScriptedGit, FailingStashIsIgnoredAndAFailingAbortStillCounted) {
  make_git_dir(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-apply");
  ScopedEnv failing("FAKE_GIT_COMMANDS", "errtext|boom|exit|1");
  auto pulled = zun::sync::pull_branch("main", repo_);
  ASSERT_FALSE(pulled.has_value());
  // The abort and the stash failed too; the fetch's error is the answer.
  const std::string dir = repo_.string();
  const std::vector<std::string> expected = {
      git_dir_question(), "-C|" + dir + "|rebase|--abort",
      "-C|" + dir + "|stash|--include-untracked",
      "-C|" + dir + "|fetch|origin|main"};
  EXPECT_EQ(logged(), expected);
  EXPECT_EQ(debug_string(pulled.error()), "Nonzero { stderr: \"boom\" }");
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.recovered_aborts, 1u);
  EXPECT_EQ(s.consecutive_failures, 0u);  // a fetch failure is not recorded
}

TEST_F(ScriptedGit, MissingRemoteMakesThePushFailing) {
  const std::string stderr_text =
      "remote: Repository not found.\nfatal: repository "
      "'https://user:token@example.com/r.git/' not found\n";
  {
    ScopedEnv script("FAKE_GIT_COMMANDS",
                     "errtext|" + stderr_text + "|exit|128");
    auto pushed = zun::sync::push_branch("main", repo_);
    ASSERT_FALSE(pushed.has_value());
    const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
    ASSERT_NE(nonzero, nullptr);
    EXPECT_EQ(nonzero->stderr_text, stderr_text);  // the error is not redacted
  }
  SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::kFailing);
  EXPECT_EQ(s.last_failure_reason, "remote-404");
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.next_retry_after_ts, std::nullopt);

  ASSERT_TRUE(zun::sync::push_branch("main", repo_).has_value());
  s = settings_store::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::kFailing);
  EXPECT_EQ(s.last_failure_reason, std::nullopt);
  EXPECT_EQ(s.last_failure_ts, std::nullopt);
}

// Without a git to ask where the git directory is, nothing is aborted or
// counted, and the pull does nothing but fail with SpawnFailed, unrecorded.
TEST_F(ScriptedGit, WithoutGitNothingIsAbortedOrCounted) {
  make_git_dir(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-merge");
  const fs::path empty = temp_.path() / "empty";
  fs::create_directories(empty);
  ScopedEnv no_git("PATH", empty.string());
  EXPECT_FALSE(zun::sync::recover_interrupted_rebase(repo_));
  EXPECT_FALSE(zun::sync::user_rebase_in_progress(repo_));
  auto pulled = zun::sync::pull_branch("main", repo_);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(debug_string(pulled.error()), "SpawnFailed");
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "rebase-merge"));
  EXPECT_FALSE(fs::exists(home_.settings_file()));
}

// git's answer to the question for the git directory decides what the
// recovery and the pull do: the directory it names is where the rebase is
// looked for, whatever is beside the repository; a failure (here: "not a
// git repository") or an answer that names no directory from the root
// stops the pull before anything else runs, with the error returned and
// not recorded.
TEST_F(ScriptedGit, GitsAnswerIsWhereTheRebaseIsLookedFor) {
  const fs::path elsewhere = temp_.path() / "elsewhere";
  make_git_dir(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-merge");  // not git's
  const std::string not_a_repository =
      "fatal: not a git repository (or any of the parent directories): .git\n";
  const std::string no_path =
      "git rev-parse --absolute-git-dir answered with no absolute path: ";
  struct Case {
    const char* name;
    std::optional<std::string> git_dir;  // FAKE_GIT_GIT_DIR
    std::optional<std::string> script;   // FAKE_GIT_COMMANDS
    std::string error;                   // of the pull; empty: success
  };
  const std::vector<Case> cases = {
      {"git names another directory", platform::path_to_utf8(elsewhere).value(),
       std::nullopt, ""},
      {"git refuses", std::nullopt, "errtext|" + not_a_repository + "|exit|128",
       "Nonzero { stderr: " + text::debug_quoted(not_a_repository) + " }"},
      {"an empty answer", std::nullopt, std::nullopt,
       "Nonzero { stderr: " + text::debug_quoted(no_path + "\"\"\n") + " }"},
      {"a relative answer", "elsewhere", std::nullopt,
       "Nonzero { stderr: " + text::debug_quoted(no_path + "\"elsewhere\"\n") +
           " }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    fs::remove(home_.settings_file());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere / "rebase-apply");
    ScopedEnv git_dir("FAKE_GIT_GIT_DIR", c.git_dir);
    ScopedEnv script("FAKE_GIT_COMMANDS", c.script);
    auto pulled = zun::sync::pull_branch("main", repo_);
    const bool answered = c.error.empty();
    if (answered) {
      ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
    } else {
      ASSERT_FALSE(pulled.has_value());
      EXPECT_EQ(debug_string(pulled.error()), c.error);
    }
    const std::string dir = repo_.string();
    std::vector<std::string> expected = {git_dir_question()};
    if (answered) {
      for (const char* rest :
           {"|rebase|--abort", "|stash|--include-untracked",
            "|fetch|origin|main", "|rebase|-X|theirs|origin/main"}) {
        expected.push_back("-C|" + dir + rest);
      }
    }
    EXPECT_EQ(logged(), expected);
    const SyncSettings s = settings_store::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, answered ? 1u : 0u);
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_EQ(s.last_failure_reason, std::nullopt);
    EXPECT_TRUE(fs::exists(repo_ / ".git" / "rebase-merge"));
    EXPECT_TRUE(fs::exists(elsewhere / "rebase-apply"));  // the stand-in's
  }
}

TEST_F(ScriptedGit, CleanCloneRunsNoAbort) {
  make_git_dir(repo_ / ".git");
  EXPECT_FALSE(zun::sync::recover_interrupted_rebase(repo_));
  EXPECT_EQ(logged(), std::vector<std::string>{git_dir_question()});
  EXPECT_FALSE(fs::exists(home_.settings_file()));
}

TEST_F(ScriptedGit, GitFileLinesLeadToTheGitDirectory) {
  // The name goes beyond ASCII: the .git file is UTF-8, whatever code page
  // the system would read a char path in.
  const std::string dir_name = "elsewhere gd \xC3\xA9\xE4\xB8\xAD";
  const fs::path elsewhere = temp_.path() / platform::path_from_utf8(dir_name);
  struct Case {
    const char* name;
    std::string dot_git;  // contents of repo/.git
    const char* marker;   // made inside `elsewhere`, or none
    bool expected;        // linked_gitdir_rebase_in_progress
  };
  const std::string abs = platform::path_to_utf8(elsewhere).value();
  const std::vector<Case> cases = {
      {"absolute, rebase-apply", "gitdir: " + abs + "\n", "rebase-apply", true},
      {"absolute, rebase-merge", "gitdir: " + abs, "rebase-merge", true},
      {"relative to the repository", "gitdir: ../" + dir_name + "\n",
       "rebase-merge", true},
      {"CRLF", "gitdir: " + abs + "\r\n", "rebase-merge", true},
      {"white space and CRLF", "\r\n \t gitdir:\t " + abs + " \r\n",
       "rebase-apply", true},
      {"second line", "# note\ngitdir: " + abs, "rebase-merge", true},
      {"a marker file counts", "gitdir: " + abs + "\n", "rebase-merge-file",
       true},
      {"no rebase there", "gitdir: " + abs + "\n", nullptr, false},
      {"key is case-sensitive", "GITDIR: " + abs + "\n", "rebase-merge", false},
      {"key must begin the line", "x gitdir: " + abs + "\n", "rebase-merge",
       false},
      {"invalid utf-8", "gitdir: " + abs + "\n\xff\n", "rebase-merge", false},
      {"empty file", "", "rebase-merge", false},
      // The part before the NUL names a directory with a rebase in it; the
      // value as a whole names none.
      {"NUL in the value", "gitdir: " + abs + std::string(1, '\0') + "x\n",
       "rebase-merge", false},
      {"NUL right after the path", "gitdir: " + abs + std::string(1, '\0'),
       "rebase-apply", false},
      {"NUL line, then a good line",
       "gitdir: /nonexistent" + std::string(1, '\0') + "\ngitdir: " + abs,
       "rebase-merge", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(elsewhere);
    make_git_dir(elsewhere);
    if (c.marker != nullptr) {
      const std::string marker = c.marker;
      if (marker == "rebase-merge-file") {
        write_file(elsewhere / "rebase-merge", "");
      } else {
        fs::create_directories(elsewhere / marker);
      }
    }
    write_file(repo_ / ".git", c.dot_git);
    EXPECT_EQ(zun::sync::linked_gitdir_rebase_in_progress(repo_), c.expected);
  }
}

TEST_F(ScriptedGit, GitDirectoryIsNoLinkedGitDir) {
  make_git_dir(repo_ / ".git");
  fs::create_directories(repo_ / ".git" / "rebase-merge");
  EXPECT_FALSE(zun::sync::linked_gitdir_rebase_in_progress(repo_));
  EXPECT_TRUE(zun::sync::recover_interrupted_rebase(repo_));
  fs::remove_all(repo_ / ".git");
  EXPECT_FALSE(zun::sync::linked_gitdir_rebase_in_progress(repo_));
}

// A settings.json far over the size limit (a sparse 100 GiB file) is one
// that can't be read: the load gives the default record, the push still
// returns its own outcome, and nothing is recorded or kept aside.
TEST_F(ScriptedGit, HugeSettingsFileLeavesThePushItsOutcome) {
  const fs::path file = home_.settings_file();
  constexpr std::uintmax_t kSize = std::uintmax_t{100} << 30;
  {
    std::error_code ec;
    std::ofstream(file, std::ios::binary)
        << "{\"sync\": [\"enabled\"], \"x\": \"";
    fs::resize_file(file, kSize, ec);
    if (ec) GTEST_SKIP() << "no sparse 100 GiB file here: " << ec.message();
  }
  EXPECT_EQ(settings_store::load_sync_settings(), SyncSettings{});
  const auto read = settings_store::read_sync_settings();
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message().find("larger than the limit"),
            std::string::npos)
      << read.error().message();
  auto pushed = zun::sync::push_branch("main", repo_);
  EXPECT_TRUE(pushed.has_value());
  {
    ScopedEnv failing("FAKE_GIT_COMMANDS", "errtext|boom|exit|1");
    pushed = zun::sync::push_branch("main", repo_);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(debug_string(pushed.error()), "Nonzero { stderr: \"boom\" }");
  }
  EXPECT_EQ(fs::file_size(file), kSize);
  EXPECT_FALSE(fs::exists(file.string() + ".bad"));
  const auto saved = settings_store::save_sync_settings(SyncSettings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(fs::file_size(file), kSize);
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace
}  // namespace sync_test
