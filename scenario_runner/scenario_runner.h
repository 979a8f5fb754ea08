#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The scenario runner: reads the command line, selects scenarios by name,
// runs each selected scenario on a thread of its own with its output
// captured, prints the report and gives the process exit status.
namespace scenario_runner {

enum class Kind { kUnit, kIntegration, kDocumentation, kUnknown };

struct ExpectedFailure {
  enum class Mode { kNone, kAny, kContaining };
  Mode mode = Mode::kNone;
  std::string_view containing;  // for kContaining
};

// What a scenario's entry returns: success, or an error text (a failure).
using EntryResult = std::expected<void, std::string>;
using Entry = EntryResult (*)();

// One entry of a scenario table, fixed when the program is built.
struct Descriptor {
  std::string_view name;
  bool ignored = false;
  std::optional<std::string_view> ignore_message;
  // Relative to the project root, with the platform's separator: the source
  // file that declares the scenario, and the span of its name there.
  std::string_view source_path;
  unsigned start_line = 0;
  unsigned start_column = 0;
  unsigned end_line = 0;
  unsigned end_column = 0;
  ExpectedFailure expected_failure;
  Kind kind = Kind::kUnknown;
  bool compile_fail = false;
  bool no_run = false;
  Entry entry = nullptr;
};

// An environment setting that a program's scenarios read, for the usage
// text: its name and what it does, in one short line.
struct SettingNote {
  std::string_view name;
  std::string_view meaning;
};

// What a program may change of the runner beyond its command line and
// environment; the defaults are what users get.
struct RunnerSettings {
  // With several runner threads, a scenario still running this long after
  // its start is named once in a timeout notice. It is not stopped.
  std::chrono::seconds notice_after{60};
  // When given, called on the runner's main thread right after the timeout
  // notice of `name` has been written.
  void (*after_notice)(std::string_view name) = nullptr;
  // For the usage text: what the program checks, a few lines ending in a
  // line feed (nothing when empty), and the environment settings its
  // scenarios read besides the runner's own.
  std::string_view about;
  std::span<const SettingNote> settings;
};

// Runs the runner over `table` with the process arguments (`args[0]` is the
// program). Returns the process exit status: 0 when no selected scenario
// failed (also for help and listing), 101 for a failed scenario, a bad
// option, a bad environment setting or an output error.
int run(std::span<const Descriptor> table, std::span<const std::string> args,
        const RunnerSettings& settings = {});

// The same with main's arguments, for a program's entry. Before scenarios
// run (not for the usage text, the listing or a bad option), it installs
// the stop handling (platform/interrupt.h), so that Ctrl-C, a termination
// request or a hang-up ends every child the scenarios started and removes
// their temporary directories before the program ends by that request.
int run_main(std::span<const Descriptor> table, int argc, char** argv,
             const RunnerSettings& settings = {});

}  // namespace scenario_runner
