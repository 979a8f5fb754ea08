// Start-up cost of sync_pull_push: `sync_pull_push --list` against its
// floor, a statically linked C++ program that prints the same listing with
// stdio (startup_floor.cpp), started and waited for the same way, paired: each
// iteration runs both, the one first that went second last time. Reports the
// median of the per-pair ratios and each side's median. The same for a
// dynamically linked build of the program, to show what static linking saves,
// and, on request, for another build of the program beside this one (see main).
//
// Each program is measured as a copy in a temporary directory of its own,
// made as an installation makes it, rather than where the linker wrote it:
// the same bytes freshly linked start about a tenth slower (on Linux,
// ext4), the floor as much as the program, which is a property of how the
// file was written and not of the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// The copies that are measured, made by main.
struct Programs {
  std::string program;
  std::string dynamic_program;
  std::string floor;
  std::string before;
};
Programs g_programs;

using Clock = std::chrono::steady_clock;

// Microseconds from starting `program` with `args` to having reaped it, or
// nothing when it could not start or did not exit with 0.
std::optional<double> timed_run(const char* program,
                                const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.stdout_mode = platform::OutputMode::kDiscard;
  options.stderr_mode = platform::OutputMode::kDiscard;
  const auto start = Clock::now();
  auto child = platform::Child::spawn(program, args, options);
  if (!child) return std::nullopt;
  auto status = child->wait();
  const auto end = Clock::now();
  if (!status || *status != 0) return std::nullopt;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// With `before` (another build of the program, say the one before a
// change), each iteration runs it too, in turn with the other two, and its
// figures come beside the program's.
void paired(benchmark::State& state, const char* program,
            const char* before = nullptr) {
  const std::vector<std::string> list = {"--list"};
  const std::vector<std::string> none;
  std::vector<double> program_us, floor_us, before_us, ratios, before_ratios;
  unsigned turn = 0;
  for (auto _ : state) {
    std::optional<double> p, f, b;
    const unsigned sides = before != nullptr ? 3 : 2;
    for (unsigned k = 0; k < sides; ++k) {
      switch ((turn + k) % sides) {
        case 0:
          p = timed_run(program, list);
          break;
        case 1:
          f = timed_run(g_programs.floor.c_str(), none);
          break;
        default:
          b = timed_run(before, list);
      }
    }
    ++turn;
    if (!p || !f || (before != nullptr && !b)) {
      state.SkipWithError("a program failed to run");
      break;
    }
    program_us.push_back(*p);
    floor_us.push_back(*f);
    ratios.push_back(*p / *f);
    if (b) {
      before_us.push_back(*b);
      before_ratios.push_back(*b / *f);
    }
  }
  state.counters["ratio_median"] = median(ratios);
  state.counters["program_us"] = median(program_us);
  state.counters["floor_us"] = median(floor_us);
  if (before != nullptr) {
    state.counters["before_ratio_median"] = median(before_ratios);
    state.counters["before_us"] = median(before_us);
  }
}

void BM_ListVsFloorPaired(benchmark::State& state) {
  paired(state, g_programs.program.c_str());
}
BENCHMARK(BM_ListVsFloorPaired)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

void BM_DynamicListVsFloorPaired(benchmark::State& state) {
  paired(state, g_programs.dynamic_program.c_str());
}
BENCHMARK(BM_DynamicListVsFloorPaired)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

// Copies `from` into `dir` as `name`, with its permissions; the copy's
// path, or nothing when it could not be made.
std::optional<std::string> copy_into(const fs::path& dir, const char* from,
                                     const char* name) {
  std::error_code ec;
  const fs::path to = dir / name;
  fs::copy_file(from, to, ec);
  if (ec) {
    std::fprintf(stderr, "startup_bench: copy %s: %s\n", from,
                 ec.message().c_str());
    return std::nullopt;
  }
  return to.string();
}

}  // namespace

// STARTUP_BENCH_BEFORE, when set, names another build of sync_pull_push,
// measured in the same iterations as this one and the floor
// (BM_ListVsFloorAndBefore).
int main(int argc, char** argv) {
  auto dir = platform::create_private_temp_directory("startup_bench-");
  if (!dir) {
    std::fprintf(stderr, "startup_bench: %s\n", dir.error().message().c_str());
    return 1;
  }
  const char* before = std::getenv("STARTUP_BENCH_BEFORE");
  auto program = copy_into(*dir, SYNC_PULL_PUSH_PATH, "sync_pull_push");
  auto dynamic_program =
      copy_into(*dir, SYNC_PULL_PUSH_DYNAMIC_PATH, "sync_pull_push_dynamic");
  auto floor = copy_into(*dir, STARTUP_FLOOR_PATH, "startup_floor");
  std::optional<std::string> before_copy;
  if (before != nullptr) before_copy = copy_into(*dir, before, "before");
  int status = 1;
  if (program && dynamic_program && floor &&
      (before == nullptr || before_copy)) {
    g_programs = {*program, *dynamic_program, *floor,
                  before_copy.value_or(std::string())};
    if (before != nullptr) {
      benchmark::RegisterBenchmark("BM_ListVsFloorAndBefore",
                                   [](benchmark::State& state) {
                                     paired(state, g_programs.program.c_str(),
                                            g_programs.before.c_str());
                                   })
          ->Iterations(1000)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (!benchmark::ReportUnrecognizedArguments(argc, argv)) {
      benchmark::RunSpecifiedBenchmarks();
      status = 0;
    }
    benchmark::Shutdown();
  }
  std::error_code ec;
  fs::remove_all(*dir, ec);
  return status;
}
