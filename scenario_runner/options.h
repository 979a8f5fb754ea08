#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scenario_runner/scenario_runner.h"
#include "scenario_runner/time_limits.h"

// The runner's command line: the option table, the parser and the checks
// that turn parsed options into the runner's configuration.
namespace scenario_runner {

// Reads an unsigned 64-bit decimal number: an optional single leading "+",
// then digits only. On success returns the value ("01" is 1). On failure
// returns the reason: "cannot parse integer from empty string", "invalid
// digit found in string", or "number too large to fit in target type"
// (digits are read left to right, so the first of these met wins).
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// One option of the command line.
struct OptionSpec {
  std::string_view long_name;  // empty for a short-only option
  char short_name = 0;         // 0 when the option has no short name
  bool takes_argument = false;
  bool may_repeat = false;
  std::string_view hint;         // the argument's hint in the usage text
  std::string_view description;  // one line for the usage text
  bool listed = true;            // shown in the usage text
};

// Every option the runner knows, in usage-text order. Repeats are judged
// in this order too.
std::span<const OptionSpec> option_table();

// The command line split into options and free arguments.
struct ParsedArgs {
  // Keyed by the option's long name, or its short name for a short-only
  // option; one value per occurrence (empty for a flag).
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> free;  // name filters, in the order given

  bool has(std::string_view key) const;
  // The value of the last occurrence, or nothing when not given.
  std::optional<std::string> value(std::string_view key) const;
  // Every value given, in order.
  std::vector<std::string> values(std::string_view key) const;
};

// Splits `args` (without the program name) into options and free
// arguments, left to right. Long options are written "--name value" or
// "--name=value", without abbreviations; short ones "-q", grouped ("-qh"),
// and a short option with an argument takes the rest of its group or the
// next argument. A one-letter name after two dashes is the short option of
// that letter: "--h", "--Z unstable-options", "--Z=unstable-options". A
// value may begin with "-". A lone "-" and the empty string are free
// arguments, and so is everything after "--". On success returns the
// split. On failure returns the message of the first error met while
// reading, naming the option as it was written: "Unrecognized option:
// '{name}'", "Argument to option '{name}' missing" or "Option '{name}' does
// not take an argument". Only when the whole line has been read are repeats
// judged: "Option '{name}' given more than once" for the first option of
// the table given twice that may not be, named by its long name (its short
// one when it has no other).
std::expected<ParsedArgs, std::string> parse_args(
    std::span<const std::string> args);

enum class Format { kPretty, kTerse, kJson, kJunit };
enum class Color { kAuto, kAlways, kNever };

// The runner's configuration from the command line.
struct Config {
  bool help = false;
  bool list = false;
  bool exact = false;
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool ignored = false;
  bool include_ignored = false;
  bool no_capture = false;  // by option; the environment may add to it
  bool show_output = false;
  std::optional<std::uint64_t> test_threads;
  Format format = Format::kPretty;
  Color color = Color::kAuto;
  std::optional<std::string> logfile;
  bool test = false;
  bool bench = false;
  bool unstable = false;  // the unstable switch was given
  bool fail_fast = false;
  bool force_run_in_process = false;
  bool exclude_should_panic = false;
  bool report_time = false;
  bool ensure_time = false;
  // By option, or with the unstable switch by SCENARIO_SHUFFLE (any value
  // but "0").
  bool shuffle = false;
  // By option, or with the unstable switch and without the option by
  // SCENARIO_SHUFFLE_SEED.
  std::optional<std::uint64_t> shuffle_seed;
  // The defaults, or with report-time or ensure-time what SCENARIO_TIME_UNIT,
  // SCENARIO_TIME_INTEGRATION and SCENARIO_TIME_DOCTEST set.
  TimeThresholds thresholds;
};

// An environment setting's value as text; a value that is not Unicode comes
// back decoded with replacements and `unicode` false.
struct SettingValue {
  std::string text;
  bool unicode = true;
};

// Looks up an environment setting by name: nothing when it is not set.
using SettingLookup =
    std::function<std::optional<SettingValue>(std::string_view name)>;

// An environment setting read for the options given whose value it can't
// take: its name, its value and what the value should be ("a number").
struct BadSetting {
  std::string name;
  std::string value;
  std::string should_be;
};

// Why a command line gives no configuration: the message of an option error,
// or a bad setting (which the runner reports as a failure of its main
// thread, not as an option error).
using ConfigError = std::variant<std::string, BadSetting>;

// Checks parsed options and builds the configuration, reading through
// `settings` the environment settings that go with the options given and
// only those. With `help` it returns at once with only `help` set, before
// any other check. Otherwise, in this order: the unstable switch (refused
// unless `unstable_allowed`, and its only value is "unstable-options");
// the unstable options up to `ensure-time`; with `report-time` or
// `ensure-time` the time settings (unit, integration, documentation);
// `shuffle` (and with the unstable switch SCENARIO_SHUFFLE); `shuffle-seed`
// and its number (and with the unstable switch, when the option is not
// given, SCENARIO_SHUFFLE_SEED); `ignored` with `include-ignored`;
// `test-threads`; `color`; `format`. On success returns the configuration.
// On failure returns the first failing check's message or bad setting.
std::expected<Config, ConfigError> make_config(const ParsedArgs& parsed,
                                               bool unstable_allowed,
                                               const SettingLookup& settings);

// The usage text for the program named `program`: the line "Usage:
// {program} [OPTIONS] [FILTERS...]", the listed options with their hints
// and descriptions, then the general notes: `about` (what the program
// checks), how scenarios are selected, run and captured, the environment
// settings (the runner's and then `settings`, those the program's scenarios
// read) and the exit statuses.
std::string usage_text(std::string_view program, std::string_view about = {},
                       std::span<const SettingNote> settings = {});

}  // namespace scenario_runner
