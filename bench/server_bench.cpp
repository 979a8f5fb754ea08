// The engine against servers on 127.0.0.1: how long after its limit
// run_git returns Timeout when the server never answers, and how long a
// push to a password-protected server takes to fail.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "servers.h"
#include "sync/sync.h"
#include "sync_fixtures/sync_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private directory for one benchmark, with git and the product home
// kept inside it.
struct World {
  sync_fixtures::TempDir temp;
  sync_fixtures::HomeEnvGuard home{temp.path()};
  sync_fixtures::GitEnvGuard git_env{temp.path()};
  sync_fixtures::SavedEnv no_helpers;
  World() {
    for (const char* name :
         {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_TERMINAL_PROMPT", "http_proxy",
          "HTTP_PROXY"}) {
      no_helpers.set(name, std::nullopt);
    }
  }
};

bool git_ok(const std::vector<std::string>& args) {
  return zun::sync::run_git(args, std::nullopt, std::chrono::seconds(60))
      .has_value();
}

// From the limit to the return of Timeout, with `git ls-remote` against a
// server that accepts the connection and never answers.
void BM_SilentServerTimeout(benchmark::State& state) {
  constexpr auto kLimit = std::chrono::milliseconds(200);
  World world;
  const fs::path dir = world.temp.path() / "silent";
  fs::create_directories(dir);
  sync_test::Server server;
  if (!server.start(SILENT_SERVER_PATH, {dir.string()})) {
    state.SkipWithError("the silent server did not start");
    return;
  }
  const std::uint16_t port = sync_test::port_written_to(dir);
  const std::vector<std::string> args = {
      "ls-remote", "git://127.0.0.1:" + std::to_string(port) + "/repo.git"};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = zun::sync::run_git(args, std::nullopt, kLimit);
    const auto after_limit = Clock::now() - start - kLimit;
    if (result || !result.error().is<zun::sync::GitRunError::Timeout>()) {
      state.SkipWithError("no Timeout");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(after_limit).count());
  }
  server.stop();
}
BENCHMARK(BM_SilentServerTimeout)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// A whole push_branch (recording included) to a server that asks for a
// password, from the start to the Nonzero failure.
void BM_PasswordServerFailure(benchmark::State& state) {
  World world;
  const auto lighttpd = sync_test::lighttpd_program();
  const auto backend = sync_test::http_backend();
  if (!lighttpd || !backend) {
    state.SkipWithError("lighttpd or git-http-backend is missing");
    return;
  }
  const fs::path served = world.temp.path() / "served";
  const fs::path clone = world.temp.path() / "clone";
  sync_test::Server server;
  std::uint16_t port = 0;
  if (!git_ok({"init", "-q", "--bare", (served / "repo.git").string()}) ||
      !git_ok({"init", "-q", clone.string()}) ||
      !git_ok({"-C", clone.string(), "-c", "user.name=b", "-c",
               "user.email=b@example.invalid", "commit", "-q", "--allow-empty",
               "-m", "one"}) ||
      !sync_test::start_lighttpd(server, *lighttpd, *backend, served,
                                 world.temp.path() / "lighttpd", port) ||
      !git_ok(
          {"-C", clone.string(), "remote", "add", "origin",
           "http://127.0.0.1:" + std::to_string(port) + "/private/repo.git"})) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string branch =
      zun::sync::run_git(std::vector<std::string>{"-C", clone.string(),
                                                  "branch", "--show-current"},
                         std::nullopt, std::chrono::seconds(60))
          .value_or("main");
  for (auto _ : state) {
    const auto start = Clock::now();
    auto pushed = zun::sync::push_branch(branch, clone);
    const auto took = Clock::now() - start;
    if (pushed || !pushed.error().is<zun::sync::GitRunError::Nonzero>()) {
      state.SkipWithError("the push did not fail with Nonzero");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  server.stop();
}
BENCHMARK(BM_PasswordServerFailure)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
