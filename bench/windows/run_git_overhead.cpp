// run_git's overhead on Windows, where Google Benchmark is not built: the
// runner (pipes, watcher thread, time limit) against a bare start and wait
// of the same program through the platform layer (CreateProcessW, reading
// both pipes, WaitForSingleObject), paired: each round runs both, the order
// alternating, so drift on a shared machine touches both alike. The bare
// start is timed twice, plain and detached (DETACHED_PROCESS, as the runner
// starts git), which separates the cost of that flag from the runner's own.
// Prints the median of the per-pair ratios and each side's median.
//
// Usage: run_git_overhead PROGRAM [PAIRS]   (PROGRAM is started with no
// arguments and should end at once; under Wine, the tests' fake git)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "sync/run_git.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each run gives what failed, or an empty text.
std::string with_runner(const std::string& program) {
  auto result = zun::sync::run_program(program, {}, std::nullopt,
                                       std::chrono::seconds(30));
  return result ? ""
                : "run_program: " + zun::sync::debug_string(result.error());
}

std::string bare_start(const std::string& program, bool detach) {
  platform::SpawnOptions options;
  options.detach = detach;
  auto child = platform::Child::spawn(program, {}, options);
  if (!child) return child.error().message();
  auto output = child->read_to_end();
  if (!output) return output.error().message();
  auto code = child->wait();
  if (!code) return code.error().message();
  return *code == 0 ? "" : "exit code " + std::to_string(*code);
}

std::string bare(const std::string& program) {
  return bare_start(program, false);
}

std::string bare_detached(const std::string& program) {
  return bare_start(program, true);
}

// The run's time in microseconds; a failure is reported and ends the
// program.
double timed(std::string (*run)(const std::string&),
             const std::string& program) {
  const auto start = Clock::now();
  const std::string failure = run(program);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s could not be run: %s\n", program.c_str(),
                 failure.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_standard_streams();
  const auto args = platform::program_arguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: run_git_overhead PROGRAM [PAIRS]\n");
    return 2;
  }
  const std::string program = args[1];
  const int pairs = args.size() > 2 ? std::atoi(args[2].c_str()) : 200;
  std::vector<double> runner_us, bare_us, quiet_us, ratios, quiet_ratios;
  for (int k = 0; k < pairs; ++k) {
    double a, b, c;
    if (k % 2 == 0) {
      a = timed(with_runner, program);
      b = timed(bare, program);
      c = timed(bare_detached, program);
    } else {
      c = timed(bare_detached, program);
      b = timed(bare, program);
      a = timed(with_runner, program);
    }
    runner_us.push_back(a);
    bare_us.push_back(b);
    quiet_us.push_back(c);
    ratios.push_back(a / b);
    quiet_ratios.push_back(a / c);
  }
  std::printf(
      "pairs %d: run_program median %.0f us; bare start+wait median %.0f us "
      "(ratio %.3f); bare detached median %.0f us (ratio "
      "%.3f)\n",
      pairs, median(runner_us), median(bare_us), median(ratios),
      median(quiet_us), median(quiet_ratios));
  return 0;
}
