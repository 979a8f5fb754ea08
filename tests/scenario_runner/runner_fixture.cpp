// A program built on the scenario runner with scenario tables made for the
// runner's own tests. RUNNER_FIXTURE_TABLE chooses the table ("main", the
// default; "many"; "terminate"; "formats"; "slow"; "skips"; "stop";
// "single" and "single_fail", of one scenario each);
// RUNNER_FIXTURE_STDOUT, when set, names a file that standard output is
// reopened on first (e.g. /dev/full); RUNNER_FIXTURE_NOTICE_SECONDS, when
// set, is the time after
// which the runner gives its timeout notice; RUNNER_FIXTURE_SLOW_MS bounds
// how long slow_until_notice waits for that notice (default 20000).
// The "stop" table's hold_a_child starts a copy of this program that sleeps
// ("--sleep-ms MS" as its only arguments) and writes the copy's id to the
// file RUNNER_FIXTURE_IDS names; RUNNER_FIXTURE_STOP_DELAY_MS, when set,
// makes every stop last that long before it ends the children.
// RUNNER_FIXTURE_AT_EXIT, when set, names a file that gets, as the program
// ends normally, the number of its threads ("threads N") and the signals it
// catches ("caught HEX", /proc/self/status's SigCgt) (Linux).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "scenario_runner/checks.h"
#include "scenario_runner/scenario_runner.h"
#include "scenario_runner/skip.h"

// A named function with external linkage, so a stack trace can name it.
[[gnu::noinline]] void fixture_deep_failure();
void fixture_deep_failure() { scenario_runner::fail("failure deep down"); }

namespace {

using scenario_runner::Descriptor;
using scenario_runner::EntryResult;

struct FixtureError {
  int code = 0;
};

std::string debug_string(const FixtureError& e) {
  return "FixtureError { code: " + std::to_string(e.code) + " }";
}

EntryResult pass_quietly() { return {}; }

EntryResult pass_writes_output() {
  std::cout << "out line\n";
  std::cerr << "err line\n";
  std::clog << "log line\n";
  std::cout << "out again" << std::endl;
  return {};
}

EntryResult fail_plain() {
  std::cout << "before failing\n";
  scenario_runner::fail("plain failure text");
}

EntryResult fail_expectation() {
  std::expected<int, FixtureError> result = std::unexpected(FixtureError{7});
  scenario_runner::expect_ok(result, "could not open the thing");
  return {};
}

EntryResult fail_equality() {
  scenario_runner::check_eq(std::string("a\nb\"c"), std::string("a\r\nb"),
                            "texts must match");
  return {};
}

EntryResult fail_count() {
  scenario_runner::check_eq(3, 0, "count must be zero");
  return {};
}

EntryResult fail_condition() {
  scenario_runner::check(false, "assertion failed: list.is_empty()");
  return {};
}

EntryResult fail_std_exception() { throw std::runtime_error("disk on fire"); }

EntryResult fail_error_text() { return std::unexpected("entry gave up"); }

EntryResult ignored_but_runs() {
  std::cout << "ignored scenario ran\n";
  return {};
}

// order_first ends only after order_second has ended, so with two runner
// threads their result lines come in the opposite of table order.
std::atomic<bool> second_done{false};

EntryResult order_first() {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!second_done.load()) {
    scenario_runner::check(std::chrono::steady_clock::now() < give_up,
                           "order_second never ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Gives the runner time to take order_second's result first.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return {};
}

EntryResult order_second() {
  second_done.store(true);
  return {};
}

EntryResult fail_deep() {
  fixture_deep_failure();
  return {};
}

EntryResult terminate_after_output() {
  std::cout << "captured before terminate\n";
  std::terminate();
}

EntryResult many_fails() { scenario_runner::fail("one of many failed"); }

// Output that every format has to carry faithfully: quotes, backslashes,
// control characters, DEL, non-ASCII text, an empty line, the CDATA end
// marker and a byte that is not UTF-8.
EntryResult pass_noisy() {
  std::cout << "quote \" back\\ tab\t cr\r bell\x07 del\x7f caf\xC3\xA9 "
               "]]> end\n\nafter <b>&amp; blank\nbad \xFF byte";
  return {};
}

EntryResult fail_noisy() {
  std::cout << "partial\n";
  scenario_runner::fail("broken");
}

EntryResult panics_expected() { scenario_runner::fail("as planned"); }

// Set on the runner's main thread once the timeout notice is written.
std::atomic<bool> notice_written{false};

void on_notice(std::string_view) { notice_written.store(true); }

EntryResult slow_until_notice() {
  const char* bound = std::getenv("RUNNER_FIXTURE_SLOW_MS");
  const auto give_up =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(bound == nullptr ? 20000 : std::atoi(bound));
  while (!notice_written.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::cout << (notice_written.load() ? "notice seen\n" : "no notice\n");
  return {};
}

// A scenario that finds a tool it needs missing: it says so and passes.
EntryResult checks_nothing() {
  std::cerr << "skip checks_nothing: git not on PATH\n";
  scenario_runner::mark_skipped("git not on PATH");
  return {};
}

// One that marks itself skipped and then fails: the failure counts.
EntryResult skips_then_fails() {
  scenario_runner::mark_skipped("nothing to do");
  scenario_runner::fail("failed after all");
}

// This program, as it was started.
std::string own_program;

// Starts a sleeping copy of this program (with a tree of its own, as the
// scenarios' git has), writes its id, and waits for it: a stop must end it.
EntryResult hold_a_child() {
  const std::vector<std::string> args = {"--sleep-ms", "600000"};
  auto child =
      platform::Child::spawn(own_program, args,
                             {.stdout_mode = platform::OutputMode::kDiscard,
                              .stderr_mode = platform::OutputMode::kDiscard});
  scenario_runner::check(child.has_value(), "the sleeper did not start");
  if (const char* ids = std::getenv("RUNNER_FIXTURE_IDS")) {
    std::ofstream(ids) << child->id() << '\n';
  }
  (void)child->wait();
  return {};
}

// For RUNNER_FIXTURE_AT_EXIT.
void report_at_exit() {
  const char* path = std::getenv("RUNNER_FIXTURE_AT_EXIT");
  if (path == nullptr) return;
  std::size_t threads = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  std::string caught = "?";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) caught = line.substr(7);
  }
  const auto first = caught.find_first_not_of(" \t");
  std::ofstream(path) << "threads " << threads << "\ncaught "
                      << (first == std::string::npos ? caught
                                                     : caught.substr(first))
                      << '\n';
}

Descriptor scenario(std::string_view name, scenario_runner::Entry entry) {
  Descriptor d;
  d.name = name;
  d.source_path = "tests/scenario_runner/runner_fixture.cpp";
  d.kind = scenario_runner::Kind::kIntegration;
  d.entry = entry;
  return d;
}

Descriptor ignored(std::string_view name,
                   std::optional<std::string_view> message) {
  Descriptor d = scenario(name, ignored_but_runs);
  d.ignored = true;
  d.ignore_message = message;
  return d;
}

std::vector<Descriptor> main_table() {
  // Deliberately not in name order.
  return {
      scenario("pass_writes_output", pass_writes_output),
      scenario("pass_quietly", pass_quietly),
      scenario("fail_plain", fail_plain),
      scenario("fail_expectation", fail_expectation),
      scenario("fail_equality", fail_equality),
      scenario("fail_count", fail_count),
      scenario("fail_condition", fail_condition),
      scenario("fail_std_exception", fail_std_exception),
      scenario("fail_error_text", fail_error_text),
      ignored("ignored_plain", std::nullopt),
      ignored("ignored_with_reason", "needs a network"),
      scenario("order_first", order_first),
      scenario("order_second", order_second),
      scenario("deep_fail", fail_deep),
  };
}

std::vector<std::string> many_names() {
  std::vector<std::string> names;
  for (int k = 0; k < 90; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "many_%02d", k);
    names.emplace_back(name);
  }
  return names;
}

// 90 passing scenarios with one failing one after the first 45.
std::vector<Descriptor> many_table() {
  static const std::vector<std::string> names = many_names();
  std::vector<Descriptor> table;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k == 45) table.push_back(scenario("many_x_fails", many_fails));
    table.push_back(scenario(names[k], pass_quietly));
  }
  return table;
}

// One scenario of each kind among the passing ones: pass_plain is an
// integration scenario, pass_noisy a documentation one, unit_pass a unit
// one and panics_expected of the unknown kind.
std::vector<Descriptor> formats_table() {
  Descriptor plain = scenario("pass_plain", pass_quietly);
  plain.start_line = 12;
  plain.start_column = 4;
  plain.end_line = 12;
  plain.end_column = 14;
  Descriptor noisy = scenario("pass_noisy", pass_noisy);
  noisy.kind = scenario_runner::Kind::kDocumentation;
  Descriptor unit = scenario("unit_pass", pass_quietly);
  unit.kind = scenario_runner::Kind::kUnit;
  Descriptor expected = scenario("panics_expected", panics_expected);
  expected.kind = scenario_runner::Kind::kUnknown;
  expected.expected_failure.mode = scenario_runner::ExpectedFailure::Mode::kAny;
  return {
      plain,
      noisy,
      scenario("fail_noisy", fail_noisy),
      ignored("skip_me", "not today"),
      unit,
      expected,
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sleep-ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  own_program = argv[0];
  std::atexit(report_at_exit);
  if (const char* delay = std::getenv("RUNNER_FIXTURE_STOP_DELAY_MS")) {
    platform::delay_stops_for_testing(
        std::chrono::milliseconds(std::atoi(delay)));
  }
  if (const char* path = std::getenv("RUNNER_FIXTURE_STDOUT")) {
    if (std::freopen(path, "w", stdout) == nullptr) return 2;
  }
  const char* which = std::getenv("RUNNER_FIXTURE_TABLE");
  const std::string table_name = which == nullptr ? "main" : which;
  std::vector<Descriptor> table;
  if (table_name == "main") {
    table = main_table();
  } else if (table_name == "many") {
    table = many_table();
  } else if (table_name == "terminate") {
    table = {scenario("terminate_after_output", terminate_after_output)};
  } else if (table_name == "formats") {
    table = formats_table();
  } else if (table_name == "skips") {
    table = {scenario("checks_nothing", checks_nothing),
             scenario("pass_quietly", pass_quietly),
             scenario("skips_then_fails", skips_then_fails)};
  } else if (table_name == "stop") {
    table = {scenario("hold_a_child", hold_a_child)};
  } else if (table_name == "single") {
    // One scenario, as this system's program has.
    table = {scenario("single_pass", pass_writes_output)};
  } else if (table_name == "single_fail") {
    table = {scenario("fail_plain", fail_plain)};
  } else if (table_name == "slow") {
    table = {scenario("slow_until_notice", slow_until_notice),
             scenario("quick_one", pass_quietly)};
  } else {
    return 2;
  }
  scenario_runner::RunnerSettings settings;
  settings.after_notice = &on_notice;
  if (const char* notice = std::getenv("RUNNER_FIXTURE_NOTICE_SECONDS")) {
    settings.notice_after = std::chrono::seconds(std::atoi(notice));
  }
  return scenario_runner::run_main(table, argc, argv, settings);
}
