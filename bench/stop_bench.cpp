// How soon the work ends when it must: the time from a git command's limit
// to the return of run_git while a process git started holds its pipes,
// and the time from a stop request (SIGINT) to the end of sync_pull_push
// while a git of the run hangs. Each reports the median over its
// iterations (median_ms), beside Google Benchmark's mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "sync/run_git.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2,
                   values.end());
  return values[values.size() / 2];
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// From the limit to the return of Timeout: git hangs, and a process it
// started in the background (arg 1) holds both its pipes, or none does
// (arg 0).
void BM_LimitToReturn(benchmark::State& state) {
  constexpr auto kLimit = std::chrono::milliseconds(100);
  const std::string script =
      state.range(0) == 0 ? "exec sleep 30" : "sleep 30 & exec sleep 30";
  const std::vector<std::string> args = {"-c", script};
  std::vector<double> after_limit_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = zun::sync::run_program("sh", args, std::nullopt, kLimit);
    const auto after_limit = Clock::now() - start - kLimit;
    if (result || !result.error().is<zun::sync::GitRunError::Timeout>()) {
      state.SkipWithError("no Timeout");
      break;
    }
    after_limit_ms.push_back(ms(after_limit));
    state.SetIterationTime(std::chrono::duration<double>(after_limit).count());
  }
  state.counters["median_ms"] = median(after_limit_ms);
}
BENCHMARK(BM_LimitToReturn)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

#if defined(SYNC_PULL_PUSH_PATH) && defined(GIT_SHIM_PATH)

// The first git on `path`, if any.
std::optional<fs::path> find_git(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate =
        fs::path(path.substr(start, end - start)) / "git";
    std::error_code ec;
    if (end > start && fs::is_regular_file(candidate, ec)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<platform::ProcessId> ids_in(const fs::path& file) {
  std::vector<platform::ProcessId> ids;
  std::ifstream in(file);
  for (long long id = 0; in >> id;) ids.push_back(id);
  return ids;
}

// From SIGINT to the end of sync_pull_push, with the test-only git hanging
// in the engine's push (arg 0) or in a fixture's clone (arg 1), having
// started a process that holds its output. The program ends every git of
// the run and removes its temporary directory before it ends.
void BM_StopToEnd(benchmark::State& state) {
  const std::string match = state.range(0) == 0 ? " push origin " : " clone ";
  const auto path = platform::get_env("PATH").value_or("/usr/bin:/bin");
  const auto real_git = find_git(path);
  auto scratch = platform::create_private_temp_directory("stop-bench-");
  if (!real_git || !scratch) {
    state.SkipWithError("no git, or no scratch directory");
    return;
  }
  const fs::path bin = *scratch / "bin";
  const fs::path tmp = *scratch / "tmp";
  const fs::path ids_file = *scratch / "ids";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  fs::create_symlink(GIT_SHIM_PATH, bin / "git");
  const std::vector<std::string> env_args = {
      "PATH=" + bin.string() + ":" + path,
      "SHIM_REAL_GIT=" + real_git->string(),
      "SHIM_MATCH_0=" + match,
      "SHIM_ACTION_0=hang",
      "SHIM_PIDS=" + ids_file.string(),
      "TMPDIR=" + tmp.string(),
      SYNC_PULL_PUSH_PATH};
  platform::SpawnOptions options;
  options.stdout_mode = platform::OutputMode::kDiscard;
  options.stderr_mode = platform::OutputMode::kDiscard;
  std::vector<double> stop_ms;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(ids_file, ignored);
    auto child = platform::Child::spawn("/usr/bin/env", env_args, options);
    if (!child) {
      state.SkipWithError("could not start sync_pull_push");
      break;
    }
    bool hung = false;
    for (int i = 0; i < 3000 && !hung; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      hung = ids_in(ids_file).size() >= 2;
    }
    if (!hung) {
      child->kill_tree();
      (void)child->wait();
      state.SkipWithError("the git call never came");
      break;
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    (void)platform::send_stop_request(child->id(),
                                      platform::StopRequest::kInterrupt);
    (void)child->wait();
    const auto took = Clock::now() - start;
    stop_ms.push_back(ms(took));
    bool left = child->end_signal() != 2 || !fs::is_empty(tmp, ignored);
    for (auto id : ids_in(ids_file)) {
      left = left || platform::process_running(id);
    }
    if (left) {
      state.SkipWithError("the stop left something behind");
      break;
    }
  }
  state.counters["median_ms"] = median(stop_ms);
  std::error_code ignored;
  fs::remove_all(*scratch, ignored);
}
BENCHMARK(BM_StopToEnd)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
