// push_branch and pull_branch against real git servers on 127.0.0.1: git
// daemon (git://), git http-backend behind lighttpd (smart HTTP, also with
// a password), a server that never answers and one that dies in the middle
// of a push. A test whose server program is missing is skipped with the
// reason, never passed.
#include "servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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

// Variables of the user's setup that would change what git does against a
// server: a password helper or prompt setting, proxies, and configuration.
constexpr const char* kUnsetForServers[] = {"GIT_ASKPASS",
                                            "SSH_ASKPASS",
                                            "GIT_TERMINAL_PROMPT",
                                            "http_proxy",
                                            "https_proxy",
                                            "HTTP_PROXY",
                                            "HTTPS_PROXY",
                                            "all_proxy",
                                            "ALL_PROXY",
                                            "GIT_DIR",
                                            "GIT_CONFIG_PARAMETERS",
                                            "GIT_CONFIG_COUNT",
                                            "XDG_CONFIG_HOME"};

// The served repositories live in `served_`; clones, the product home and
// git's own configuration (empty) in the test's directory.
class ServerTest : public ::testing::Test {
 protected:
  TempDir temp_;
  ScopedHome home_{temp_.path() / "product home"};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_global_{"GIT_CONFIG_GLOBAL",
                       (temp_.path() / "gitconfig").string()};
  ScopedEnv user_home_{"HOME", (temp_.path() / "user").string()};
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  fs::path served_ = temp_.path() / "served";
  fs::path remote_ = served_ / "repo.git";

  void SetUp() override {
    for (const char* name : kUnsetForServers) {
      unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    if (!find_program("git")) GTEST_SKIP() << "git is not on PATH";
    write_file(temp_.path() / "gitconfig", "");
    git({"init", "-q", "--bare", remote_.string()});
    git({"--git-dir", remote_.string(), "symbolic-ref", "HEAD",
         "refs/heads/main"});
    // Smart HTTP takes pushes only from authenticated users unless told.
    git({"--git-dir", remote_.string(), "config", "http.receivepack", "true"});
  }

  // A working clone of `url`, on branch main, with an identity.
  fs::path clone(const std::string& url, const std::string& name) {
    const fs::path dir = temp_.path() / name;
    git({"clone", "-q", url, dir.string()});
    git({"-C", dir.string(), "symbolic-ref", "HEAD", "refs/heads/main"});
    git({"-C", dir.string(), "config", "user.email", "t@example.com"});
    git({"-C", dir.string(), "config", "user.name", "T"});
    return dir;
  }

  // A clone with one commit of `file`, its origin set to `url`.
  fs::path clone_with_commit(const std::string& url, const std::string& name,
                             const std::string& file) {
    const fs::path dir = clone(remote_.string(), name);
    git({"-C", dir.string(), "remote", "set-url", "origin", url});
    write_file(dir / file, file + "\n");
    git({"-C", dir.string(), "add", file});
    git({"-C", dir.string(), "commit", "-q", "-m", "add " + file});
    return dir;
  }

  std::string remote_log() {
    auto log = zun::sync::run_git(
        std::vector<std::string>{"--git-dir", remote_.string(), "log",
                                 "--format=%s", "main"},
        std::nullopt, std::chrono::seconds(30));
    return log.value_or("<no main>");
  }

  // Every process whose command line names the port is gone.
  static void expect_no_process_for(std::uint16_t port) {
    if (!can_list_processes()) return;
    const std::string text = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(
        wait_until([&] { return processes_mentioning(text).empty(); }, 5s))
        << "a process for " << text << " is left";
  }
};

enum class Kind { kDaemon, kHttp };

struct ServerCase {
  const char* name;
  Kind kind;
  // What real git prints when the repository is missing there.
  const char* missing_says;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

// A test against one kind of server, started for the test.
class RealServerTest : public ServerTest,
                       public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam().kind == Kind::kDaemon) {
      if (!has_git_daemon()) GTEST_SKIP() << "git daemon is not installed";
      ASSERT_TRUE(start_daemon(server_, served_, port_))
          << "git daemon did not start";
      base_ = "git://127.0.0.1:" + std::to_string(port_) + "/";
      return;
    }
    const auto lighttpd = lighttpd_program();
    if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
    const auto backend = http_backend();
    if (!backend) GTEST_SKIP() << "this git has no http-backend";
    ASSERT_TRUE(start_lighttpd(server_, *lighttpd, *backend, served_,
                               temp_.path() / "lighttpd", port_))
        << "lighttpd did not start";
    base_ = "http://127.0.0.1:" + std::to_string(port_) + "/git/";
  }
  void TearDown() override {
    EXPECT_TRUE(server_.stop()) << "processes of the server are left";
    if (port_ != 0) {
      EXPECT_FALSE(platform::LoopbackSocket::connect(port_).has_value())
          << "port " << port_ << " still answers";
    }
  }
  Server server_;
  std::uint16_t port_ = 0;
  std::string base_;
};

TEST_P(RealServerTest, PushAndPullGoThroughTheServer) {
  const std::string url = base_ + "repo.git";
  const fs::path a = clone_with_commit(url, "clone a", "alpha.txt");
  auto pushed = zun::sync::push_branch("main", a);
  ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
  EXPECT_EQ(remote_log(), "add alpha.txt");

  const fs::path b = clone(url, "clone b");
  write_file(b / "beta.txt", "beta\n");
  git({"-C", b.string(), "add", "beta.txt"});
  git({"-C", b.string(), "commit", "-q", "-m", "add beta.txt"});
  git({"-C", b.string(), "push", "-q", "origin", "main"});

  auto pulled = zun::sync::pull_branch("main", a);
  ASSERT_TRUE(pulled.has_value()) << debug_string(pulled.error());
  EXPECT_EQ(read_file(a / "beta.txt"), "beta\n");
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_failure_reason, std::nullopt);
  expect_no_process_for(port_);
}

// No server's answer for a missing repository holds a marker of a missing
// remote, so it is recorded as an ordinary failure with git's words.
TEST_P(RealServerTest, MissingRepositoryIsAnOrdinaryFailure) {
  const std::string url = base_ + "missing.git";
  const fs::path a = clone_with_commit(url, "clone a", "alpha.txt");
  auto pushed = zun::sync::push_branch("main", a);
  ASSERT_FALSE(pushed.has_value());
  const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(pushed.error());
  std::string says = GetParam().missing_says;
  if (const auto at = says.find("{url}"); at != std::string::npos) {
    says.replace(at, 5, url);
  }
  EXPECT_NE(nonzero->stderr_text.find(says), std::string::npos)
      << nonzero->stderr_text;
  EXPECT_FALSE(zun::sync::is_missing_remote(nonzero->stderr_text));

  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::kUnset);
  EXPECT_EQ(s.consecutive_failures, 1u);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_EQ(*s.last_failure_reason,
            "nonzero: " + std::string(text::trim_unicode_whitespace(
                              nonzero->stderr_text)));

  // A pull of it fails at the fetch, which is not recorded.
  auto pulled = zun::sync::pull_branch("main", a);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().is<GitRunError::Nonzero>())
      << debug_string(pulled.error());
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerTest,
    ::testing::Values(
        ServerCase{"GitDaemon", Kind::kDaemon,
                   "fatal: remote error: access denied or repository not "
                   "exported: /missing.git"},
        ServerCase{"SmartHttp", Kind::kHttp,
                   "fatal: repository '{url}/' not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// A password-protected server: the engine's git may not prompt
// (GIT_TERMINAL_PROMPT=0, and it has no terminal in a session of its own)
// and has no password helper, so the push fails at once, with git's own
// word for it, instead of waiting for an answer until the time limit.
TEST_F(ServerTest, PasswordProtectedPushFailsAtOnceWithoutAPrompt) {
  const auto lighttpd = lighttpd_program();
  if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
  const auto backend = http_backend();
  if (!backend) GTEST_SKIP() << "this git has no http-backend";
  Server server;
  std::uint16_t port = 0;
  ASSERT_TRUE(start_lighttpd(server, *lighttpd, *backend, served_,
                             temp_.path() / "lighttpd", port));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const fs::path a =
      clone_with_commit(origin + "/private/repo.git", "clone a", "alpha.txt");

  const auto started = std::chrono::steady_clock::now();
  auto pushed = zun::sync::push_branch("main", a);
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(pushed.has_value());
  const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(pushed.error());
  EXPECT_EQ(nonzero->stderr_text, "fatal: could not read Username for '" +
                                      origin +
                                      "': terminal prompts disabled\n");
  // Far from the time limit: nothing waited for an answer. (The figure
  // itself is measured by the benchmarks.)
  EXPECT_LT(took, zun::sync::GIT_TIMEOUT / 3);
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(s.last_failure_reason,
            "nonzero: fatal: could not read Username for '" + origin +
                "': terminal prompts disabled");
  EXPECT_EQ(remote_log(), "<no main>");
  expect_no_process_for(port);
  EXPECT_TRUE(server.stop()) << "processes of lighttpd are left";
}

// A password-protected server with askpass programs about: one that this
// process merely inherited (SSH_ASKPASS, as Git Bash sets it; core.askPass
// in the configuration), which would wait for an answer nobody gives, is
// never asked, so the push fails at once as without it; the user's own
// GIT_ASKPASS, a program that prints the password at once, is used.
TEST_F(ServerTest, OnlyTheUsersOwnAskpassIsAskedForAPassword) {
  const auto lighttpd = lighttpd_program();
  if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
  const auto backend = http_backend();
  if (!backend) GTEST_SKIP() << "this git has no http-backend";
  if (!test_support::kPosixHost)
    GTEST_SKIP() << "the askpass programs are shell scripts";
  Server server;
  std::uint16_t port = 0;
  ASSERT_TRUE(start_lighttpd(server, *lighttpd, *backend, served_,
                             temp_.path() / "lighttpd", port));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const fs::path asked = temp_.path() / "asked";
  const fs::path waiting = temp_.path() / "waiting-askpass";
  write_file(waiting, "#!/bin/sh\necho \"$1\" >> '" + asked.string() +
                          "'\nexec sleep 60\n");
  const fs::path token = temp_.path() / "token-askpass";
  write_file(token, "#!/bin/sh\necho \"$1\" >> '" + asked.string() +
                        "'\ncase \"$1\" in Username*) echo user;; "
                        "*) echo secret;; esac\n");
  for (const fs::path& script : {waiting, token}) {
    fs::permissions(script, fs::perms::owner_all);
  }
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string config;  // the clone's own configuration, added
    bool pushed;         // else it fails at once, asking nobody
  };
  const Case cases[] = {
      {"SSH_ASKPASS that waits",
       {{"SSH_ASKPASS", waiting.string()}, {"DISPLAY", ":0"}},
       "",
       false},
      {"core.askPass that waits",
       {},
       "[core]\n\taskPass = " + waiting.string() + "\n",
       false},
      {"the user's GIT_ASKPASS, which prints the password at once",
       {{"GIT_ASKPASS", token.string()}, {"SSH_ASKPASS", waiting.string()}},
       "",
       true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(asked);
    fs::remove(home_.settings_file());
    const std::string n = std::to_string(++number);
    const fs::path a = clone_with_commit(origin + "/private/repo.git",
                                         "clone " + n, "file" + n);
    {
      std::ofstream(a / ".git" / "config", std::ios::binary | std::ios::app)
          << c.config;
    }
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    const auto started = std::chrono::steady_clock::now();
    auto pushed = zun::sync::push_branch("main", a);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string asked_for = platform::read_file(asked).value_or("");
    if (c.pushed) {
      ASSERT_TRUE(pushed.has_value()) << debug_string(pushed.error());
      EXPECT_EQ(asked_for, "Username for '" + origin +
                               "': \nPassword for 'http://user@127.0.0.1:" +
                               std::to_string(port) + "': \n");
      EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0u);
    } else {
      ASSERT_FALSE(pushed.has_value());
      const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
      ASSERT_NE(nonzero, nullptr) << debug_string(pushed.error());
      EXPECT_EQ(nonzero->stderr_text, "fatal: could not read Username for '" +
                                          origin +
                                          "': terminal prompts disabled\n");
      EXPECT_EQ(asked_for, "") << "an askpass program was asked";
      // Nothing waited: git gave up at once. (The figure is measured by
      // the benchmarks.)
      EXPECT_LT(took, zun::sync::GIT_TIMEOUT / 3);
    }
    std::cout << c.name << ": "
              << std::chrono::duration<double, std::milli>(took).count()
              << " ms\n";
  }
  EXPECT_EQ(remote_log(), "add file3");
  expect_no_process_for(port);
  EXPECT_TRUE(server.stop()) << "processes of lighttpd are left";
}

// The user's own GIT_ASKPASS is kept (a program that prints a token answers
// at once), and one that waits instead (a window nobody sees, or a helper
// that it starts) runs in git's tree: at the call's limit it is ended with
// git, and the call returns Timeout within the limit, the grace git's tree
// has to end, and the slack a busy machine needs. The limit is run_git's,
// the engine's runner, with the engine's environment for git (push_branch's
// own limit is 30 s). A limit that passes before git has asked the program
// is tried again, longer, a few times.
TEST_F(ServerTest, UsersWaitingAskpassEndsWithGitAtTheLimit) {
  const auto lighttpd = lighttpd_program();
  if (!lighttpd) GTEST_SKIP() << "lighttpd is not installed";
  const auto backend = http_backend();
  if (!backend) GTEST_SKIP() << "this git has no http-backend";
  Server server;
  std::uint16_t port = 0;
  ASSERT_TRUE(start_lighttpd(server, *lighttpd, *backend, served_,
                             temp_.path() / "lighttpd", port));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const fs::path a =
      clone_with_commit(origin + "/private/repo.git", "clone a", "alpha.txt");
  const fs::path pids = temp_.path() / "askpass.pids";
  ScopedEnv askpass("GIT_ASKPASS", WAITING_ASKPASS_PATH);
  ScopedEnv pid_file("WAITING_ASKPASS_PIDS", pids.string());
  constexpr auto kSlack = 2s;  // a busy two-core machine
  struct Case {
    const char* name;
    const char* helper;  // WAITING_ASKPASS_HELPER
    std::size_t processes;
  };
  const Case cases[] = {
      {"an askpass that waits", "0", 1},
      {"an askpass that waits with a helper it started", "1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv helper("WAITING_ASKPASS_HELPER", c.helper);
    const std::vector<std::string> push = {"-C", a.string(), "push", "origin",
                                           "main"};
    std::vector<platform::ProcessId> asked;
    for (const auto limit : {1000ms, 3000ms, 9000ms}) {
      fs::remove(pids);
      const auto started = std::chrono::steady_clock::now();
      auto pushed = zun::sync::run_git(push, std::nullopt, limit);
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(debug_string(pushed.error()), "Timeout");
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit + zun::sync::TERMINATE_GRACE + kSlack);
      std::cout
          << c.name << ", limit " << limit.count() << " ms: returned "
          << std::chrono::duration<double, std::milli>(took - limit).count()
          << " ms after it\n";
      asked.clear();
      std::istringstream lines(platform::read_file(pids).value_or(""));
      for (std::string line; std::getline(lines, line);) {
        asked.push_back(std::stoll(line));
      }
      // Whatever had started is gone by the return.
      for (const platform::ProcessId id : asked) {
        EXPECT_FALSE(platform::process_running(id)) << "askpass " << id;
        if (platform::process_running(id)) platform::terminate_process(id);
      }
      if (asked.size() == c.processes) break;
    }
    EXPECT_EQ(asked.size(), c.processes)
        << "git never asked the askpass within the longest limit";
  }
  EXPECT_EQ(remote_log(), "<no main>");
  expect_no_process_for(port);
  EXPECT_TRUE(server.stop()) << "processes of lighttpd are left";
}

// The server that accepts connections and never answers, started for a
// test; its connection count tells when every client has gone.
class SilentServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.start(SILENT_SERVER_PATH, {dir_.string()}));
    port_ = port_written_to(dir_);
    ASSERT_NE(port_, 0) << "the silent server did not listen";
    url_ = "git://127.0.0.1:" + std::to_string(port_) + "/repo.git";
  }
  std::string connections() const {
    return platform::read_file(dir_ / "connections").value_or("?");
  }
  // Every client that connected has closed its connection, so the git
  // that held it is gone, and there was at least one.
  void expect_every_client_gone() {
    const auto all_closed = [&] {
      unsigned accepted = 0, closed = 0;
      return std::sscanf(connections().c_str(), "accepted %u closed %u",
                         &accepted, &closed) == 2 &&
             accepted > 0 && accepted == closed;
    };
    EXPECT_TRUE(wait_until(all_closed, 5s)) << connections();
    expect_no_process_for(port_);
  }
  void TearDown() override { EXPECT_TRUE(server_.stop()); }
  fs::path dir_ = temp_.path() / "silent";
  Server server_;
  std::uint16_t port_ = 0;
  std::string url_;
};

TEST_F(SilentServerTest, RunGitReturnsTimeoutAtItsLimitAndLeavesNoProcess) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls-remote", url_}, {"fetch", url_, "main"}}) {
    SCOPED_TRACE(args.front());
    const fs::path repo = temp_.path() / "empty repo";
    git({"init", "-q", repo.string()});
    std::vector<std::string> full = {"-C", repo.string()};
    full.insert(full.end(), args.begin(), args.end());
    const auto limit = 500ms;
    const auto started = std::chrono::steady_clock::now();
    auto result = zun::sync::run_git(full, std::nullopt, limit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(debug_string(result.error()), "Timeout");
    // Not before the limit, and not stuck after it (within its grace, on a
    // busy machine with time to spare); how soon after is measured by the
    // benchmarks.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + zun::sync::TERMINATE_GRACE +
                        test_support::kLoadedMachineSlack);
    expect_every_client_gone();
  }
}

// Waits the engine's whole limit (GIT_TIMEOUT, 30 seconds): labelled slow.
TEST_F(SilentServerTest, SlowPushWaitsTheWholeLimitAndRecordsTimeout) {
  const fs::path a = clone_with_commit(url_, "clone a", "alpha.txt");
  const auto started = std::chrono::steady_clock::now();
  auto pushed = zun::sync::push_branch("main", a);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(debug_string(pushed.error()), "Timeout");
  EXPECT_GE(took, zun::sync::GIT_TIMEOUT);
  EXPECT_LT(took, zun::sync::GIT_TIMEOUT + zun::sync::TERMINATE_GRACE +
                      test_support::kLoadedMachineSlack);
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.last_failure_reason, "timeout");
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_TRUE(s.next_retry_after_ts.has_value());
  expect_every_client_gone();
}

// A git daemon behind the server that dies as the pack of a push starts.
TEST_F(ServerTest, ServerDyingInThePushIsAFailureAndTheSettingsStayWhole) {
  if (!has_git_daemon()) GTEST_SKIP() << "git daemon is not installed";
  Server daemon;
  std::uint16_t daemon_port = 0;
  ASSERT_TRUE(start_daemon(daemon, served_, daemon_port));
  const fs::path dir = temp_.path() / "dying";
  fs::create_directories(dir);
  Server dying;
  ASSERT_TRUE(dying.start(DYING_SERVER_PATH,
                          {dir.string(), std::to_string(daemon_port)}));
  const std::uint16_t port = port_written_to(dir);
  ASSERT_NE(port, 0) << "the dying server did not listen";
  const fs::path a =
      clone_with_commit("git://127.0.0.1:" + std::to_string(port) + "/repo.git",
                        "clone a", "alpha.txt");
  SyncSettings before;
  before.state = SyncState::kEnabled;
  before.remote_url = "kept";
  ASSERT_TRUE(settings_store::save_sync_settings(before));

  auto pushed = zun::sync::push_branch("main", a);

  ASSERT_FALSE(pushed.has_value());
  const auto* nonzero = pushed.error().get_if<GitRunError::Nonzero>();
  ASSERT_NE(nonzero, nullptr) << debug_string(pushed.error());
  EXPECT_EQ(read_file(dir / "died"), "in the pack\n");
  EXPECT_EQ(remote_log(), "<no main>");
  // The record is whole: it reads back with the failure on top of what was
  // there.
  const SyncSettings s = settings_store::load_sync_settings();
  EXPECT_EQ(s.state, SyncState::kEnabled);
  EXPECT_EQ(s.remote_url, "kept");
  EXPECT_EQ(s.consecutive_failures, 1u);
  ASSERT_TRUE(s.last_failure_reason.has_value());
  EXPECT_EQ(*s.last_failure_reason,
            "nonzero: " + std::string(text::trim_unicode_whitespace(
                              nonzero->stderr_text)));
  const std::string json = read_file(home_.settings_file());
  EXPECT_TRUE(json.starts_with("{")) << json;
  EXPECT_TRUE(json.ends_with("}") || json.ends_with("}\n")) << json;
  expect_no_process_for(port);
  EXPECT_TRUE(dying.stop());
  EXPECT_TRUE(daemon.stop()) << "processes of git daemon are left";
}

}  // namespace
}  // namespace sync_test
