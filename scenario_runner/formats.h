#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scenario_runner/output.h"
#include "scenario_runner/scenario_runner.h"
#include "scenario_runner/time_limits.h"

// The runner's report as a stream of events, and one formatter per report
// format that turns the events into text. The run loop knows no format;
// each format lives in a file of its own (format_*.cpp).
namespace scenario_runner {

enum class Outcome { kPassed, kFailed, kTimeLimitExceeded, kIgnored };

// A scenario that has ended, or been reported as ignored.
struct ScenarioResult {
  const Descriptor* descriptor = nullptr;
  Outcome outcome = Outcome::kPassed;
  std::chrono::nanoseconds time{0};  // the entry's run time (0 if ignored)
  std::string captured;              // raw bytes; empty without capture
  // For a failure: why it failed in one message (the failed check's
  // message, or the time limit it exceeded), and the failure report the
  // failure path wrote (empty for a time-limit failure). Both empty for
  // other outcomes.
  std::string failure_message;
  std::string failure_report;
  // For a pass: why the scenario checked nothing, when it said so
  // (mark_skipped). The console formats show the pass as any other; the
  // junit one marks the case skipped.
  std::optional<std::string> skip_reason;
};

struct RunStart {
  std::size_t count = 0;  // scenarios selected
  std::optional<std::uint64_t> shuffle_seed;
};

struct RunEnd {
  std::size_t passed = 0;
  std::size_t failed = 0;  // time-limit failures included
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  std::chrono::nanoseconds elapsed{0};  // wall time of the whole run
  // Every result, in the order it was reported.
  std::vector<const ScenarioResult*> results;
};

// What every formatter is given besides the events.
struct FormatSettings {
  bool color = false;        // ANSI colours on the result words and times
  bool show_output = false;  // captured output of passed scenarios too
  bool report_time = false;  // scenarios' run times in their results
  // With one runner thread a pretty result line is begun when its scenario
  // starts.
  bool one_thread = true;
  TimeThresholds thresholds;
  // The limit named in the timeout notice.
  std::chrono::seconds notice_limit{60};
};

// The events of one run or listing, in this order: run_started, then for
// each scenario scenario_started and later scenario_finished (with several
// threads, other scenarios' events in between; a long runner gets
// scenario_running_long in between), then run_finished. A listing is
// listing_started, scenario_listed for each listed scenario, then
// listing_finished with all of them. The formatter writes to its Output; a
// failed write is kept there and ends nothing by itself. The runner sends
// no more events once the Output (or the log file) has failed.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void run_started(const RunStart& start) = 0;
  virtual void scenario_started(const Descriptor& scenario) = 0;
  virtual void scenario_running_long(const Descriptor& scenario) = 0;
  virtual void scenario_finished(const ScenarioResult& result) = 0;
  virtual void run_finished(const RunEnd& end) = 0;
  virtual void listing_started() = 0;
  virtual void scenario_listed(const Descriptor& scenario) = 0;
  virtual void listing_finished(std::span<const Descriptor* const> listed) = 0;
};

std::unique_ptr<Formatter> make_pretty_formatter(Output& out,
                                                 const FormatSettings& s);
std::unique_ptr<Formatter> make_terse_formatter(Output& out,
                                                const FormatSettings& s);
std::unique_ptr<Formatter> make_json_formatter(Output& out,
                                               const FormatSettings& s);
std::unique_ptr<Formatter> make_junit_formatter(Output& out,
                                                const FormatSettings& s);

// A JSON string: in double quotes, with \", \\, \n, \t, \r, \b and \f, other
// control characters and U+007F as \u00xx (lower-case hex), everything else
// as it stands. `s` must be valid UTF-8.
std::string json_string(std::string_view s);

// A number of seconds as the shortest decimal (no exponent) that reads back
// as the same double.
std::string seconds_text(std::chrono::nanoseconds time);

// Text as XML character data on one line: CDATA sections, each line feed
// written "&#xA;" between two sections, the sections between two line feeds
// left out when empty, "]]>" split across two sections, and characters XML
// does not allow replaced by U+FFFD. `s` must be valid UTF-8 and not empty.
std::string xml_cdata(std::string_view s);

}  // namespace scenario_runner
