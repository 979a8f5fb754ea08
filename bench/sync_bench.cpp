// Costs of the git command runner: its overhead over a bare start and wait,
// how soon a hung command returns after its limit, and the capture of a
// large output against moving the same bytes through a pipe with cat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "sync/run_git.h"
#include "sync/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMiB = 1 << 20;

const std::vector<std::string> kVersionArgs = {"--version"};

// run_git of a trivial command; false when it failed.
bool run_git_version() {
  auto result =
      zun::sync::run_git(kVersionArgs, std::nullopt, std::chrono::seconds(30));
  benchmark::DoNotOptimize(result);
  return result.has_value();
}

// The same command started, read and waited for without limit or watcher;
// false when it could not start.
bool bare_spawn_git_version() {
  auto child = platform::Child::spawn("git", kVersionArgs, {});
  if (!child) return false;
  auto out = child->read_to_end();
  auto code = child->wait();
  benchmark::DoNotOptimize(out);
  benchmark::DoNotOptimize(code);
  return true;
}

void BM_RunGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_git_version()) state.SkipWithError("git --version failed");
  }
}
BENCHMARK(BM_RunGitVersion)->Unit(benchmark::kMillisecond);

void BM_BareSpawnGitVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_spawn_git_version()) {
      state.SkipWithError("spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnGitVersion)->Unit(benchmark::kMillisecond);

// Runs `first` and `second` in alternation, paired: each iteration runs
// both, the one first that went second last time, so drift on a shared
// machine and any effect of going first touch both alike. Reports the
// median of the per-pair ratios (first over second) and each side's median
// in microseconds, under the names given.
void run_paired(benchmark::State& state, bool (*first)(), bool (*second)(),
                const char* first_name, const char* second_name) {
  // Microseconds taken by `run`, or nothing when it failed.
  const auto timed = [](bool (*run)()) -> std::optional<double> {
    const auto start = Clock::now();
    if (!run()) return std::nullopt;
    return std::chrono::duration<double, std::micro>(Clock::now() - start)
        .count();
  };
  std::vector<double> first_us, second_us, ratios;
  bool first_goes_first = true;
  for (auto _ : state) {
    std::optional<double> a, b;
    if (first_goes_first) {
      a = timed(first);
      b = timed(second);
    } else {
      b = timed(second);
      a = timed(first);
    }
    first_goes_first = !first_goes_first;
    if (!a || !b) {
      state.SkipWithError("git --version failed");
      break;
    }
    first_us.push_back(*a);
    second_us.push_back(*b);
    ratios.push_back(*a / *b);
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio_median"] = median(ratios);
  state.counters[first_name] = median(first_us);
  state.counters[second_name] = median(second_us);
}

// run_git against a bare start, read and wait.
void BM_RunGitVsBareSpawnPaired(benchmark::State& state) {
  run_paired(state, run_git_version, bare_spawn_git_version, "run_git_us",
             "bare_us");
}
BENCHMARK(BM_RunGitVsBareSpawnPaired)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

// The bare start, read and wait of `git --version`, its output read with
// run_git's end-of-output rule: to the end, or a grace after git's exit.
bool bare_spawn_with_exit_grace() {
  auto child = platform::Child::spawn("git", kVersionArgs, {});
  if (!child) return false;
  auto out =
      child->read_to_end(nullptr, {}, zun::sync::OUTPUT_AFTER_EXIT_GRACE);
  auto code = child->wait();
  benchmark::DoNotOptimize(out);
  benchmark::DoNotOptimize(code);
  return true;
}

// What the end-of-output rule costs: the same bare start, read and wait,
// with the rule against without it, paired.
void BM_ExitGraceVsBareSpawnPaired(benchmark::State& state) {
  run_paired(state, bare_spawn_with_exit_grace, bare_spawn_git_version,
             "with_grace_us", "bare_us");
}
BENCHMARK(BM_ExitGraceVsBareSpawnPaired)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond);

// A repository of its own, for as long as the benchmarks run: a clone's
// top and a subdirectory, with an origin that is never contacted; and a
// clone of a local bare remote, up to date with it, for whole pulls, whose
// outcomes go to a product home of its own.
struct BenchRepository {
  std::filesystem::path top;
  std::filesystem::path subdirectory;
  std::filesystem::path pull_clone;
  BenchRepository() {
    top = std::filesystem::temp_directory_path() /
          ("sync-bench-" + std::to_string(platform::current_process_id()));
    subdirectory = top / "a" / "b";
    std::filesystem::create_directories(subdirectory);
    const auto git = [](std::vector<std::string> args) {
      (void)zun::sync::run_git(args, std::nullopt, std::chrono::seconds(30));
    };
    git({"init", "-q", top.string()});
    git({"-C", top.string(), "remote", "add", "origin",
         "https://example.invalid/repo.git"});

    const std::filesystem::path remote = top / "pull-remote.git";
    pull_clone = top / "pull-clone";
    git({"init", "-q", "--bare", remote.string()});
    git({"--git-dir", remote.string(), "symbolic-ref", "HEAD",
         "refs/heads/main"});
    git({"clone", "-q", remote.string(), pull_clone.string()});
    const std::string c = pull_clone.string();
    git({"-C", c, "symbolic-ref", "HEAD", "refs/heads/main"});
    (void)platform::write_file(pull_clone / "file.txt", "text\n");
    git({"-C", c, "add", "file.txt"});
    git({"-C", c, "-c", "user.email=b@example.invalid", "-c", "user.name=B",
         "commit", "-q", "-m", "one"});
    git({"-C", c, "push", "-q", "origin", "main"});
    (void)platform::set_env("ZUN_HOME", (top / "product-home").string());
  }
  ~BenchRepository() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
};
const BenchRepository& bench_repository() {
  static const BenchRepository repository;
  return repository;
}

// A command that git counts as reaching a remote (and so, on Windows, has
// the engine ask git for the ssh settings first), that itself reaches
// nothing: the cost of a push's git call beside what git does.
std::vector<std::string> remote_command() {
  return {"-C", bench_repository().top.string(), "ls-remote", "--get-url",
          "origin"};
}

bool run_git_remote_command() {
  auto result = zun::sync::run_git(remote_command(), std::nullopt,
                                   std::chrono::seconds(30));
  benchmark::DoNotOptimize(result);
  return result.has_value();
}

bool bare_spawn_remote_command() {
  auto child = platform::Child::spawn("git", remote_command(), {});
  if (!child) return false;
  auto out = child->read_to_end();
  auto code = child->wait();
  benchmark::DoNotOptimize(out);
  return code && *code == 0;
}

// What the engine's environment for git costs a push: the variables left
// out, the askpass and prompt settings and, on Windows, the question for
// the ssh settings, against a bare start of the same command.
void BM_PushCommandVsBareSpawnPaired(benchmark::State& state) {
  run_paired(state, run_git_remote_command, bare_spawn_remote_command,
             "run_git_us", "bare_us");
}
BENCHMARK(BM_PushCommandVsBareSpawnPaired)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);

// What a pull adds to find the git directory: the engine's question to git
// (from a subdirectory, two levels down), against a bare start of the same
// `git rev-parse --absolute-git-dir` and against a whole pull that has
// nothing to bring (its question, stash, fetch from a local remote and
// rebase, and the recording), the three in each iteration, the order
// turning. Reports each one's median in microseconds and the medians of the
// per-iteration ratios of the question to each of the others.
bool find_git_directory_from_subdirectory() {
  auto found = zun::sync::find_git_directory(bench_repository().subdirectory);
  benchmark::DoNotOptimize(found);
  return found.has_value();
}

bool bare_spawn_git_directory_question() {
  const std::vector<std::string> args = {
      "-C", bench_repository().subdirectory.string(), "rev-parse",
      "--absolute-git-dir"};
  auto child = platform::Child::spawn("git", args, {});
  if (!child) return false;
  auto out = child->read_to_end();
  auto code = child->wait();
  benchmark::DoNotOptimize(out);
  return code && *code == 0;
}

bool whole_pull() {
  auto pulled = zun::sync::pull_branch("main", bench_repository().pull_clone);
  benchmark::DoNotOptimize(pulled);
  return pulled.has_value();
}

void BM_PullGitDirectoryQuestionVsBareAndPull(benchmark::State& state) {
  bool (*const runs[])() = {find_git_directory_from_subdirectory,
                            bare_spawn_git_directory_question, whole_pull};
  constexpr std::size_t kRuns = std::size(runs);
  std::vector<double> us[kRuns];
  std::vector<double> to_bare, to_pull;
  std::size_t first = 0;
  for (auto _ : state) {
    double taken[kRuns] = {};
    for (std::size_t k = 0; k < kRuns; ++k) {
      const std::size_t which = (first + k) % kRuns;
      const auto start = Clock::now();
      if (!runs[which]()) {
        state.SkipWithError("a question, bare start or pull failed");
        return;
      }
      taken[which] =
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count();
    }
    first = (first + 1) % kRuns;
    for (std::size_t k = 0; k < kRuns; ++k) us[k].push_back(taken[k]);
    to_bare.push_back(taken[0] / taken[1]);
    to_pull.push_back(taken[0] / taken[2]);
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  state.counters["question_us"] = median(us[0]);
  state.counters["bare_us"] = median(us[1]);
  state.counters["pull_us"] = median(us[2]);
  state.counters["question_to_bare"] = median(to_bare);
  state.counters["question_to_pull"] = median(to_pull);
}
BENCHMARK(BM_PullGitDirectoryQuestionVsBareAndPull)
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond);

// Time from the limit to the return of Timeout for a hung child, alone
// (arg 0) or with a grandchild that keeps the pipes open (arg 1).
void BM_TimeoutReturn(benchmark::State& state) {
  constexpr auto kLimit = std::chrono::milliseconds(50);
  const std::string script =
      state.range(0) == 0 ? "exec sleep 5" : "sleep 3 & exec sleep 5";
  const std::vector<std::string> args = {"-c", script};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = zun::sync::run_program("sh", args, std::nullopt, kLimit);
    const auto after_limit = Clock::now() - start - kLimit;
    if (result || !result.error().is<zun::sync::GitRunError::Timeout>()) {
      state.SkipWithError("no Timeout");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(after_limit).count());
  }
}
BENCHMARK(BM_TimeoutReturn)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Standard output of the given size captured by the runner.
void BM_Capture(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0) * kMiB);
  const std::vector<std::string> args = {"-c", std::to_string(bytes),
                                         "/dev/zero"};
  for (auto _ : state) {
    auto result = zun::sync::run_program("head", args, std::nullopt,
                                         std::chrono::seconds(60));
    if (!result || result->size() != bytes) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  const double peak = static_cast<double>(platform::peak_resident_bytes());
  state.counters["peak_rss_MiB"] = peak / kMiB;
  state.counters["peak_per_output"] = peak / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          state.range(0) * kMiB);
}
// 256 MiB, and 300 MiB, which lands just past a step of the buffer's growth
// and so pays its largest copy. Peak memory is the process's largest so far,
// so the smaller size runs first.
BENCHMARK(BM_Capture)->Arg(256)->Arg(300)->Unit(benchmark::kMillisecond);

// The same bytes through a pipe into cat, which throws them away.
void BM_CatPipe(benchmark::State& state) {
  const std::vector<std::string> args = {
      "-c",
      "head -c " + std::to_string(state.range(0) * kMiB) + " /dev/zero | cat"};
  platform::SpawnOptions options;
  options.stdout_mode = platform::OutputMode::kDiscard;
  options.stderr_mode = platform::OutputMode::kDiscard;
  for (auto _ : state) {
    auto child = platform::Child::spawn("sh", args, options);
    if (!child || child->wait().value_or(1) != 0) {
      state.SkipWithError("pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          state.range(0) * kMiB);
}
BENCHMARK(BM_CatPipe)->Arg(256)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
