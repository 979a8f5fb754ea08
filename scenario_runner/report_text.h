#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "scenario_runner/formats.h"
#include "scenario_runner/options.h"
#include "scenario_runner/output.h"

// Pieces of the human-readable report shared by the pretty and the terse
// formats (and the pretty listing, which the junit format uses too).
namespace scenario_runner {

// Whether the report is coloured. `never` never colours; neither does
// anything while the system allows no colour sequences (`support.allowed`:
// TERM unset, empty or "dumb" on POSIX, empty or "dumb" on Windows). Otherwise
// `always` colours, and `auto` colours when standard output shows colours
// (`support.shown`: a terminal, or a Windows console that takes colour
// sequences), capture is on and NO_COLOR is not set to a non-empty value
// (`no_color`).
bool decide_color(Color option, platform::ColourSupport support, bool capture,
                  bool no_color);

enum class Paint { kGreen, kRed, kYellow };

// `text` in an ANSI colour ("\x1b[32m" green, "\x1b[31m" red, "\x1b[33m"
// yellow) followed by the reset "\x1b[0m" when `on`; else `text` alone.
std::string paint(std::string_view text, Paint colour, bool on);

// "{n} {noun}s", or "1 {noun}".
std::string count_text(std::size_t n, std::string_view noun);

// "\nrunning {count} {noun}{seed text}\n", the seed text " (shuffle seed:
// {seed})" when shuffling.
std::string run_start_text(const RunStart& start);

// " <{seconds with three decimals}s>", yellow above the warn time and red
// above the critical time of `threshold` when `color`.
std::string time_text(std::chrono::nanoseconds time,
                      const std::optional<TimeThreshold>& threshold,
                      bool color);

// "test {name} has been running for over {limit} seconds\n".
std::string notice_text(std::string_view name, std::chrono::seconds limit);

// The sections after the results: successes (when `show_output`, also with
// no scenario passed), failures, and failures (time limit exceeded); then
// the summary line. Each section: "\n{word}:\n", the output blocks of its
// scenarios that have output ("\n" before the first; "---- {name} stdout
// ----\n", the output decoded, "\n"), "\n{word}:\n" again and "    {name}\n"
// per scenario, sorted by name.
void write_sections_and_summary(Output& out, const RunEnd& end,
                                bool show_output, bool color);

// A listed scenario's line, "{name}: test\n".
std::string listed_line(const Descriptor& scenario);

// What ends the pretty listing: "\n" if anything was listed, then the count
// line "{tests}, {benchmarks}\n".
std::string pretty_listing_tail(std::span<const Descriptor* const> listed);

}  // namespace scenario_runner
