/*
 * Builds the human-readable report as strings: the opening line, run times, long-run notices,
 * listing lines, result sections and the summary. Most functions here only return text, and the
 * caller writes it. The closing sections go to the Output directly, one write per section and one
 * for the summary. A failed write is not returned from here; it stays in the Output, which the
 * runner checks once the report is finished.
 */
#include "scenario_runner/report_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "text/text.h"

namespace scenario_runner {
namespace {

// Takes the vector by value because it sorts it, so the caller's order stays as it was. Names
// compare character by character, so "a10" comes before "a2".
void write_section(Output& out, std::string_view word,
                   std::vector<const ScenarioResult*> results) {
  std::sort(results.begin(), results.end(),
            [](const ScenarioResult* a, const ScenarioResult* b) {
              return a->descriptor->name < b->descriptor->name;
            });
  std::string s = "\n";
  s += word;
  s += ":\n";
  bool any_output = false;
  for (const ScenarioResult* r : results) {
    if (r->captured.empty()) continue;
    // Only the first block gets this blank line; when no scenario has output, the second heading
    // follows the first directly.
    if (!any_output) s += '\n';
    any_output = true;
    s += "---- ";
    s += r->descriptor->name;
    s += " stdout ----\n";
    // Captured output can hold arbitrary bytes, so it is decoded before it joins the report text.
    s += text::decode_utf8_lossy(r->captured);
    s += '\n';
  }
  s += "\n";
  s += word;
  s += ":\n";
  for (const ScenarioResult* r : results) {
    s += "    ";
    s += r->descriptor->name;
    s += '\n';
  }
  out.write(s);
}

}  // namespace

bool decide_color(Color option, platform::ColourSupport support, bool capture,
                  bool no_color) {
  if (option == Color::kNever) return false;
  // Has to come before the test for kAlways, or `always` would send colour sequences where the
  // system allows none.
  if (!support.allowed) return false;
  if (option == Color::kAlways) return true;
  return support.shown && capture && !no_color;
}

std::string paint(std::string_view text, Paint colour, bool on) {
  if (!on) return std::string(text);
  std::string s;
  switch (colour) {
    case Paint::kGreen:
      s = "\x1b[32m";
      break;
    case Paint::kRed:
      s = "\x1b[31m";
      break;
    case Paint::kYellow:
      s = "\x1b[33m";
      break;
  }
  s += text;
  s += "\x1b[0m";
  return s;
}

std::string count_text(std::size_t n, std::string_view noun) {
  std::string out = std::to_string(n);
  out += ' ';
  out += noun;
  // Zero takes the plural: "0 tests", "1 test", "2 tests".
  if (n != 1) out += 's';
  return out;
}

std::string run_start_text(const RunStart& start) {
  std::string s = "\nrunning ";
  s += count_text(start.count, "test");
  // Tests whether a seed is present, not its value, so a seed of 0 is shown too.
  if (start.shuffle_seed) {
    s += " (shuffle seed: ";
    s += std::to_string(*start.shuffle_seed);
    s += ')';
  }
  s += '\n';
  return s;
}

std::string time_text(std::chrono::nanoseconds time,
                      const std::optional<TimeThreshold>& threshold,
                      bool color) {
  char seconds[64];
  // 1234567890 ns becomes " <1.235s>". Even the largest 64-bit nanosecond count, about 9.2e9
  // seconds, fits the buffer.
  std::snprintf(seconds, sizeof seconds, " <%.3fs>",
                std::chrono::duration<double>(time).count());
  switch (time_level(time, threshold)) {
    case TimeLevel::kCritical:
      return paint(seconds, Paint::kRed, color);
    case TimeLevel::kWarn:
      return paint(seconds, Paint::kYellow, color);
    case TimeLevel::kNormal:
      break;
  }
  return seconds;
}

std::string notice_text(std::string_view name, std::chrono::seconds limit) {
  std::string s = "test ";
  s += name;
  s += " has been running for over ";
  s += std::to_string(limit.count());
  s += " seconds\n";
  return s;
}

void write_sections_and_summary(Output& out, const RunEnd& end,
                                bool show_output, bool color) {
  // These point at results the Run object owns, so it must still be alive here. Ignored scenarios
  // get no section and appear only in the summary's count.
  std::vector<const ScenarioResult*> passed, failed, too_slow;
  for (const ScenarioResult* r : end.results) {
    switch (r->outcome) {
      case Outcome::kPassed:
        passed.push_back(r);
        break;
      case Outcome::kFailed:
        failed.push_back(r);
        break;
      case Outcome::kTimeLimitExceeded:
        too_slow.push_back(r);
        break;
      case Outcome::kIgnored:
        break;
    }
  }
  if (show_output) write_section(out, "successes", passed);
  if (!failed.empty()) write_section(out, "failures", failed);
  if (!too_slow.empty()) {
    write_section(out, "failures (time limit exceeded)", too_slow);
  }

  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f",
                std::chrono::duration<double>(end.elapsed).count());
  std::string summary = "\ntest result: ";
  // The runner counts a scenario over its time limit in `failed` too, so three passes and one such
  // scenario give "FAILED. 3 passed; 1 failed; ...".
  summary += end.failed == 0 ? paint("ok", Paint::kGreen, color)
                             : paint("FAILED", Paint::kRed, color);
  summary += ". " + std::to_string(end.passed) + " passed; " +
             std::to_string(end.failed) + " failed; " +
             std::to_string(end.ignored) + " ignored; 0 measured; " +
             std::to_string(end.filtered_out) + " filtered out; finished in " +
             elapsed + "s\n\n";
  out.write(summary);
}

std::string listed_line(const Descriptor& scenario) {
  std::string line(scenario.name);
  line += ": test\n";
  return line;
}

std::string pretty_listing_tail(std::span<const Descriptor* const> listed) {
  // Two scenarios give "\n2 tests, 0 benchmarks\n"; an empty listing gives "0 tests, 0
  // benchmarks\n" without the blank line.
  std::string tail = listed.empty() ? "" : "\n";
  tail += count_text(listed.size(), "test");
  tail += ", ";
  tail += count_text(0, "benchmark");
  tail += '\n';
  return tail;
}

}  // namespace scenario_runner
