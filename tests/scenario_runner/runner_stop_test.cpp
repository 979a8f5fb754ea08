// The runner's stop handling as a program built on it shows it: what a run
// sets up for it, and how further requests during a stop that lasts end
// the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_run.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace runner_test;
using Clock = std::chrono::steady_clock;
using platform::StopRequest;

constexpr const char* kNoSignals =
    "the requests are POSIX signals, and the fixture's state is read from "
    "/proc; a Windows console event ends a stop at once on its second "
    "delivery (no same-stop window there)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The signals of SigCgt's hexadecimal mask (signal n is bit n - 1) among
// SIGHUP (1), SIGINT (2) and SIGTERM (15), as "HUP INT TERM" would name
// them.
std::string stop_signals_in(const std::string& mask) {
  const unsigned long long bits = std::stoull(mask, nullptr, 16);
  std::string names;
  for (const auto& [number, name] :
       {std::pair<int, const char*>{1, "HUP"}, {2, "INT"}, {15, "TERM"}}) {
    if ((bits >> (number - 1)) & 1u) {
      if (!names.empty()) names += ' ';
      names += name;
    }
  }
  return names;
}

// Only a run of scenarios sets up the stop handling. The usage text, the
// listing and a bad option start no thread (the stop thread would stay to
// the end) and catch no stop signal.
TEST(RunnerStartUp, OnlyARunSetsUpTheStopHandling) {
  if (!kPosixHost) GTEST_SKIP() << kNoSignals;
  struct Case {
    std::vector<std::string> args;
    std::uint32_t status;
    bool handled;
  };
  const Case cases[] = {
      {{"--list"}, 0, false},
      {{"--list", "--format", "terse", "pass"}, 0, false},
      {{"--help"}, 0, false},
      {{"--bogus"}, 101, false},
      {{"--test-threads", "1", "pass_quietly"}, 0, true},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "at-exit";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    fs::remove(report);
    const Outcome got =
        run_fixture(c.args, {"RUNNER_FIXTURE_AT_EXIT=" + report.string()});
    EXPECT_EQ(got.status, c.status) << got.err;
    const std::string text = read_text(report);
    const auto threads = text.find("threads ");
    const auto caught = text.find("\ncaught ");
    ASSERT_NE(threads, std::string::npos) << text;
    ASSERT_NE(caught, std::string::npos) << text;
    const int thread_count = std::stoi(text.substr(threads + 8));
    const std::string signals = stop_signals_in(text.substr(caught + 8));
    if (c.handled) {
      EXPECT_GT(thread_count, 1);
      EXPECT_EQ(signals, "HUP INT TERM");
    } else {
      EXPECT_EQ(thread_count, 1);
      EXPECT_EQ(signals, "");
    }
  }
}

// A stop that lasts (the fixture makes each stop wait before it ends the
// children) while a scenario's child runs, and a further request. The same
// signal soon after the first is part of the same stop: the program ends
// once the stop is done, by that signal. The same signal later, or another
// signal, ends it at once, by that signal, the child ended first.
struct FurtherCase {
  const char* name;
  StopRequest first;
  std::chrono::milliseconds gap;  // from the first request to the second
  StopRequest second;
  int end_signal;
  bool at_once;  // ends within a second of the second request
};

void PrintTo(const FurtherCase& c, std::ostream* os) { *os << c.name; }

class RunnerStop : public ::testing::TestWithParam<FurtherCase> {};

TEST_P(RunnerStop, FurtherRequestDuringALastingStop) {
  if (!kPosixHost) GTEST_SKIP() << kNoSignals;
  const FurtherCase& c = GetParam();
  // A stop part of which the second request is lasts this long; one that
  // the second request cuts short would last a minute.
  const auto delay = c.at_once ? std::chrono::milliseconds(60000)
                               : std::chrono::milliseconds(2000);
  // A case of "soon" shows something only when the two requests were sent
  // well inside the window; a machine that held this test back for longer
  // between them gets the case again, a few times at most.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    test_support::TempDir dir;
    const fs::path ids = dir.path() / "ids";
    auto program = platform::Child::spawn(
        RUNNER_FIXTURE_PATH, {{"--test-threads", "1"}},
        {.environment = std::vector<std::string>{
             "RUNNER_FIXTURE_TABLE=stop", "RUNNER_FIXTURE_IDS=" + ids.string(),
             "RUNNER_FIXTURE_STOP_DELAY_MS=" + std::to_string(delay.count())}});
    ASSERT_TRUE(program.has_value()) << program.error().message();
    platform::ProcessId sleeper = 0;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (sleeper == 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::string text = read_text(ids);
      if (text.ends_with("\n")) sleeper = std::stoll(text);
    }
    if (sleeper == 0) program->kill_tree();
    ASSERT_NE(sleeper, 0) << "the scenario never started its child";

    const auto first_at = Clock::now();
    ASSERT_TRUE(
        platform::send_stop_request(program->id(), c.first).has_value());
    std::this_thread::sleep_for(c.gap);
    const auto second_at = Clock::now();
    ASSERT_TRUE(
        platform::send_stop_request(program->id(), c.second).has_value());
    // The program saw at most this gap between the two (a busy machine may
    // stretch the sleep).
    const auto gap = Clock::now() - first_at;
    const auto output = program->read_to_end();
    const auto code = program->wait();
    const auto ended_at = Clock::now();
    ASSERT_TRUE(output.has_value());
    ASSERT_TRUE(code.has_value());
    // The child was ended (with a lasting stop cut short, by the request
    // that cut it short); the kill may take a moment to land.
    for (int i = 0; i < 400 && platform::process_running(sleeper); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool sleeper_ran = platform::process_running(sleeper);
    if (sleeper_ran) platform::terminate_process(sleeper);
    if (c.gap < platform::kSameStopWindow &&
        gap >= platform::kSameStopWindow / 2 && attempt < 3) {
      continue;
    }
    if (c.gap < platform::kSameStopWindow) {
      ASSERT_LT(gap, platform::kSameStopWindow)
          << "this machine held the test back for longer than the window "
             "between the two requests, each time";
    }
    EXPECT_EQ(program->end_signal(), c.end_signal)
        << output->out << output->err;
    EXPECT_EQ(*code, 128u + static_cast<unsigned>(c.end_signal));
    if (c.at_once) {
      // At once: not after the minute that the stop would last, counted
      // from the request that cut it short.
      EXPECT_LT(ended_at - second_at, test_support::kLoadedMachineSlack);
    } else {
      // The stop ran its course: the delay, counted from the first
      // request.
      EXPECT_GE(ended_at - first_at, delay);
    }
    EXPECT_FALSE(sleeper_ran);
    break;
  }
}

// The gaps that stand for "soon" and "later": well inside and well outside
// platform::kSameStopWindow.
static_assert(platform::kSameStopWindow > std::chrono::milliseconds(100));
static_assert(platform::kSameStopWindow < std::chrono::milliseconds(1000));

INSTANTIATE_TEST_SUITE_P(
    Requests, RunnerStop,
    ::testing::Values(
        FurtherCase{"SameSignalLaterEndsAtOnce", StopRequest::kInterrupt,
                    std::chrono::milliseconds(1500), StopRequest::kInterrupt, 2,
                    true},
        FurtherCase{"OtherSignalSoonEndsAtOnce", StopRequest::kInterrupt,
                    std::chrono::milliseconds(20), StopRequest::kTerminate, 15,
                    true},
        FurtherCase{"SameSignalSoonIsTheSameStop", StopRequest::kHangUp,
                    std::chrono::milliseconds(20), StopRequest::kHangUp, 1,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
