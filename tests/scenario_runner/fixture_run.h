#pragma once

// Runs the runner fixture program as a user would and compares what it
// writes; shared by the runner's command-line tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace runner_test {

// What some tests need from the host beyond the fixture: a device whose
// every write fails with "no space left" (/dev/full), a pseudo-terminal
// (through `script`) and xmllint. Windows has none of them.
using test_support::kPosixHost;
constexpr const char* kNoFullDevice =
    "needs /dev/full, a device that refuses every write; Windows has none";
constexpr const char* kNoTerminal =
    "needs `script` for a pseudo-terminal; Windows has no such tool";
constexpr const char* kNoXmllint =
    "needs xmllint, a host program that a Windows test can't start";

struct Outcome {
  std::string out;
  std::string err;
  std::uint32_t status = 0;
};

// Runs `program` with `args` and `input` on its standard input, in
// `environment` when one is given (this process's otherwise); returns what
// it wrote and its exit status.
inline Outcome run_program(
    const std::string& program, const std::vector<std::string>& args,
    const std::string& input = "",
    std::optional<std::vector<std::string>> environment = std::nullopt) {
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kPipe;
  options.environment = std::move(environment);
  auto child = platform::Child::spawn(program, args, options);
  EXPECT_TRUE(child.has_value()) << program;
  if (!child) return {};
  EXPECT_TRUE(child->write_input(input).has_value());
  auto output = child->read_to_end();
  EXPECT_TRUE(output.has_value());
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  Outcome outcome;
  if (output) {
    outcome.out = output->out;
    outcome.err = output->err;
  }
  if (status) outcome.status = *status;
  return outcome;
}

// Runs the fixture with exactly the environment `env` (NAME=VALUE entries),
// so the test's own environment never leaks in.
inline Outcome run_fixture(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
  return run_program(RUNNER_FIXTURE_PATH, args, "", env);
}

// Runs the fixture the same way on a pseudo-terminal, through `script`:
// standard output is a terminal then. Standard error goes to the same
// terminal; the terminal's "\r\n" line ends come back as "\n".
inline Outcome run_fixture_on_terminal(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  std::string command = "'" RUNNER_FIXTURE_PATH "'";
  for (const std::string& a : args) command += " '" + a + "'";
  std::vector<std::string> argv = {"-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"script", "-q", "-e", "-c", command, "/dev/null"});
  Outcome got = run_program("env", argv);
  got.out = std::regex_replace(got.out, std::regex("\r\n"), "\n");
  return got;
}

// Masks what changes from run to run: thread ids and source positions of
// failure reports, the elapsed seconds of the summary, the run times of
// report-time in each format (a pretty " <S.SSSs>", a json "exec_time" and
// a junit time other than "0"), and the run time a time-limit failure
// names ("ran S.SSSs").
inline std::string mask(const std::string& s) {
  static const std::regex report(
      R"(thread '([^']*)' \(\d+\) panicked at ([^\n:]+):\d+:\d+:)");
  static const std::regex elapsed(R"(finished in \d+\.\d\ds)");
  static const std::regex pretty_time(R"( <\d+\.\d{3}s>)");
  static const std::regex json_time(R"("exec_time": \d+(\.\d+)?)");
  static const std::regex junit_time(R"( time="\d+\.\d+")");
  static const std::regex limit_time(R"(ran \d+\.\d{3}s)");
  std::string out =
      std::regex_replace(s, report, "thread '$1' (TID) panicked at $2:L:C:");
  out = std::regex_replace(out, elapsed, "finished in Ns");
  out = std::regex_replace(out, pretty_time, " <T>");
  out = std::regex_replace(out, json_time, "\"exec_time\": T");
  out = std::regex_replace(out, limit_time, "ran S");
  return std::regex_replace(out, junit_time, " time=\"T\"");
}

inline const std::string kHint =
    "note: run with `SCENARIO_BACKTRACE=1` environment variable to display a "
    "backtrace\n";

// The failure report of a check in the fixture, without the hint line.
inline std::string report(
    const std::string& name, const std::string& message,
    const std::string& file = "tests/scenario_runner/runner_fixture.cpp") {
  return "\nthread '" + name + "' (TID) panicked at " +
         test_support::native_separators(file) + ":L:C:\n" + message + "\n";
}

inline std::string summary(bool ok, int passed, int failed, int ignored,
                           int filtered) {
  return std::string("\ntest result: ") + (ok ? "ok" : "FAILED") + ". " +
         std::to_string(passed) + " passed; " + std::to_string(failed) +
         " failed; " + std::to_string(ignored) + " ignored; 0 measured; " +
         std::to_string(filtered) + " filtered out; finished in Ns\n\n";
}

// The pretty report of a run of the one scenario `name`, which passed,
// with `filtered` scenarios filtered out.
inline std::string ran_one_ok(const std::string& name, int filtered) {
  return "\nrunning 1 test\ntest " + name + " ... ok\n" +
         summary(true, 1, 0, 0, filtered);
}

// The pretty report of a run that selected nothing.
inline std::string ran_none(int filtered) {
  return "\nrunning 0 tests\n" + summary(true, 0, 0, 0, filtered);
}

// The pretty report's failures section when only `name` failed, having
// left `captured` in its capture.
inline std::string failure_section(const std::string& name,
                                   const std::string& captured) {
  return "\nfailures:\n\n---- " + name + " stdout ----\n" + captured +
         "\n\nfailures:\n    " + name + "\n";
}

// `base` followed by `more`: a command line built on a common start.
inline std::vector<std::string> joined(std::vector<std::string> base,
                                       const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

struct Case {
  std::string label;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string out;
  std::string err;
  std::uint32_t status;
};

// A case whose run writes `out`, nothing to standard error, and ends with
// status 0.
inline Case passes(std::string label, std::vector<std::string> args,
                   std::vector<std::string> env, std::string out) {
  return {
      std::move(label), std::move(args), std::move(env), std::move(out), "", 0};
}

// A case whose run writes `out`, nothing to standard error, and ends with
// status 101, as a run with a failed scenario does.
inline Case fails(std::string label, std::vector<std::string> args,
                  std::vector<std::string> env, std::string out) {
  return {std::move(label),
          std::move(args),
          std::move(env),
          std::move(out),
          "",
          101};
}

inline void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome got = run_fixture(c.args, c.env);
    EXPECT_EQ(mask(got.out), c.out);
    EXPECT_EQ(mask(got.err), c.err);
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace runner_test
