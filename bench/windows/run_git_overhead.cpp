// run_git's overhead on Windows, where Google Benchmark is not built: the
// runner (pipes, watcher thread, time limit) against a bare start and wait
// of the same program through the platform layer (CreateProcessW, reading
// both pipes, WaitForSingleObject), paired: each round runs both, the order
// alternating, so drift on a shared machine touches both alike. Prints the
// median of the per-pair ratios and each side's median.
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

bool with_runner(const std::string& program) {
  return zun::sync::run_program(program, {}, std::nullopt,
                                std::chrono::seconds(30))
      .has_value();
}

bool bare(const std::string& program) {
  auto child = platform::Child::spawn(program, {}, {});
  if (!child) return false;
  auto output = child->read_to_end();
  auto code = child->wait();
  return output && code && *code == 0;
}

std::optional<double> timed(bool (*run)(const std::string&),
                            const std::string& program) {
  const auto start = Clock::now();
  if (!run(program)) return std::nullopt;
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
  std::vector<double> runner_us, bare_us, ratios;
  for (int k = 0; k < pairs; ++k) {
    std::optional<double> a, b;
    if (k % 2 == 0) {
      a = timed(with_runner, program);
      b = timed(bare, program);
    } else {
      b = timed(bare, program);
      a = timed(with_runner, program);
    }
    if (!a || !b) {
      std::fprintf(stderr, "%s could not be run\n", program.c_str());
      return 1;
    }
    runner_us.push_back(*a);
    bare_us.push_back(*b);
    ratios.push_back(*a / *b);
  }
  std::printf(
      "pairs %d: run_program median %.0f us, bare start+wait median %.0f us, "
      "median of per-pair ratios %.3f\n",
      pairs, median(runner_us), median(bare_us), median(ratios));
  return 0;
}
