/*
 * Turns command-line arguments into a Config in two stages, and writes the usage text. parse_args
 * checks only the form of the line against the kOptions table and gathers the given values by key
 * in a ParsedArgs, with the filters apart. make_config then reads that result together with
 * settings looked up by name, checks the meaning in a fixed order and stops at the first error.
 * The usage text is built from the same table, so a new option is parsed and listed from one entry
 * there, but takes effect only once make_config reads its key.
 */
#include "scenario_runner/options.h"

#include <array>

#include "platform/system.h"

namespace scenario_runner {
namespace {

// Every option, in the order of the usage text, which is also the order in
// which repeats are judged.
constexpr std::array<OptionSpec, 24> kOptions{{
    {"include-ignored", 0, false, false, "", "Run ignored scenarios too", true},
    {"ignored", 0, false, false, "", "Run only scenarios marked ignored", true},
    {"force-run-in-process", 0, false, false, "",
     "Unstable: run every scenario inside this process", true},
    {"exclude-should-panic", 0, false, false, "",
     "Unstable: leave out scenarios that expect a failure", true},
    {"test", 0, false, false, "", "Run scenarios, not benchmarks", true},
    {"bench", 0, false, false, "",
     "Run benchmarks instead of scenarios (there are none)", true},
    {"list", 0, false, false, "",
     "List the selected scenarios instead of running them", true},
    {"fail-fast", 0, false, false, "",
     "Unstable: start no further scenario after the first failure", true},
    {"help", 'h', false, false, "", "Print this usage text and exit", true},
    {"logfile", 0, true, false, "PATH",
     "Deprecated: also write each scenario's result to PATH", true},
    {"no-capture", 0, false, false, "",
     "Do not capture scenario output; let it go to the console", true},
    {"test-threads", 0, true, false, "n_threads",
     "Number of scenarios that may run at once (greater than 0)", true},
    {"skip", 0, true, true, "FILTER",
     "Leave out scenarios whose names match FILTER (may be repeated)", true},
    {"quiet", 'q', false, false, "",
     "Terse report: one mark per scenario (unless --format is given)", true},
    {"exact", 0, false, false, "",
     "Filters and skip filters must equal the whole scenario name", true},
    {"color", 0, true, false, "auto|always|never", "When to colour the report",
     true},
    {"format", 0, true, false, "pretty|terse|json|junit",
     "Report format (json and junit are unstable)", true},
    {"show-output", 0, false, false, "",
     "Also show the captured output of scenarios that passed", true},
    {"", 'Z', true, false, "unstable-options",
     "Allow the unstable options (needs SCENARIO_UNSTABLE in the environment)",
     true},
    {"report-time", 0, false, false, "",
     "Unstable: show each scenario's run time", true},
    {"ensure-time", 0, false, false, "",
     "Unstable: fail scenarios over their time limit; show the times", true},
    {"shuffle", 0, false, false, "", "Unstable: run scenarios in random order",
     true},
    {"shuffle-seed", 0, true, false, "SEED",
     "Unstable: random order from the given number", true},
    {"nocapture", 0, false, false, "", "Same as --no-capture", false},
}};

// The options that need the unstable switch, in the order they are checked:
// those before the time settings are read, then those after.
constexpr std::array<std::string_view, 5> kUnstableBeforeTimes{
    "force-run-in-process", "exclude-should-panic", "fail-fast", "report-time",
    "ensure-time"};
constexpr std::array<std::string_view, 2> kUnstableAfterTimes{"shuffle",
                                                              "shuffle-seed"};

// The time settings, each with the kind's threshold it sets, in the order
// they are read.
constexpr std::array<
    std::pair<std::string_view, TimeThreshold TimeThresholds::*>, 3>
    kTimeSettings{{
        {"SCENARIO_TIME_UNIT", &TimeThresholds::unit},
        {"SCENARIO_TIME_INTEGRATION", &TimeThresholds::integration},
        {"SCENARIO_TIME_DOCTEST", &TimeThresholds::documentation},
    }};

// Entries without a long name are passed over. Otherwise the empty name in "--=x" would match the
// entry of -Z.
const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (!spec.long_name.empty() && spec.long_name == name) return &spec;
  }
  return nullptr;
}

// Compares one byte, so a character of several bytes matches nothing. A short_name of 0 means the
// option has none and must not match a zero byte.
const OptionSpec* find_short(std::string_view name) {
  if (name.size() != 1) return nullptr;
  for (const OptionSpec& spec : kOptions) {
    if (spec.short_name != 0 && spec.short_name == name[0]) return &spec;
  }
  return nullptr;
}

// The one key under which an option is stored, whichever spelling was used: "-q" and "--quiet"
// both count as "quiet", so giving both is a repeat. Only an option without a long name is stored
// under its letter, as "Z" is.
std::string key_of(const OptionSpec& spec) {
  if (!spec.long_name.empty()) return std::string(spec.long_name);
  return std::string(1, spec.short_name);
}

// The length of the UTF-8 sequence that begins with `lead` (1 for a byte
// that cannot begin one, so scanning always moves on).
std::size_t utf8_length(unsigned char lead) {
  // For example 0xC3 gives 2 and 0xE2 gives 3. Continuation bytes (0x80 to 0xBF) reach the last
  // return, and bytes from 0xF8 up fail the first test and get 1 from the second.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string unstable_refusal(std::string_view what) {
  std::string out(what);
  out += " is unstable and needs the unstable switch `-Z unstable-options`";
  return out;
}

// The refusal of the first of `names` that is given without the unstable
// switch, if any.
template <std::size_t N>
std::optional<std::string> refuse_unstable(
    const ParsedArgs& parsed, bool unstable,
    const std::array<std::string_view, N>& names) {
  // With the switch on nothing is refused. Without it the order of `names`, not that of the
  // command line, decides which option the message names.
  if (unstable) return std::nullopt;
  for (std::string_view name : names) {
    if (parsed.has(name)) {
      return unstable_refusal("the option `--" + std::string(name) + "`");
    }
  }
  return std::nullopt;
}

}  // namespace

// Reads a decimal number with at most one leading '+'. Blanks, a minus sign and any other
// character are refused, while leading zeros are fine: "007" is 7.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty())
    return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  // "+5" is 5. A lone "+" leaves nothing and is an invalid digit, not an empty string, and in
  // "++5" the second plus fails in the loop.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in string");
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: after its first 19 digits, 1844674407370955161, a final 5 gives the
    // limit 1844674407370955161 and passes, while a final 6 gives a limit one lower and is
    // refused.
    if (value > (kMax - digit) / 10) {
      return std::unexpected("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

std::span<const OptionSpec> option_table() { return kOptions; }

// `key` must be the one key_of gives: has("quiet") also finds "-q", but has("q") finds nothing.
bool ParsedArgs::has(std::string_view key) const {
  return options.find(key) != options.end();
}

// The last value given, or nothing when the option is absent. An option without an argument yields
// an empty string, so has() is the test to use for those.
std::optional<std::string> ParsedArgs::value(std::string_view key) const {
  auto it = options.find(key);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::values(std::string_view key) const {
  auto it = options.find(key);
  if (it == options.end()) return {};
  return it->second;
}

// Goes through the arguments once, with `i` also moving past those taken as values. An unknown
// option or a missing value ends the parse at once, while repeats are looked for only after the
// last argument.
std::expected<ParsedArgs, std::string> parse_args(
    std::span<const std::string> args) {
  ParsedArgs parsed;
  // Options without an argument are recorded too, with an empty string. That entry is what has()
  // finds and what the check for repeats counts.
  auto record = [&](const OptionSpec& spec, std::string value) {
    parsed.options[key_of(spec)].push_back(std::move(value));
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Ends the options: all that follows is a filter, even if it begins with a dash. The "--"
    // itself is dropped.
    if (arg == "--") {
      parsed.free.insert(parsed.free.end(), args.begin() + i + 1, args.end());
      break;
    }
    // An empty argument and a lone "-" are filters as well. The size test also keeps arg[1] below
    // within the string.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.free.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      const std::string_view body = std::string_view(arg).substr(2);
      // Only the first '=' splits, so "--logfile=a=b" has the value "a=b". Without one, `eq` is
      // npos and substr takes the whole body as the name.
      const auto eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      // A name of one byte is a short name, whichever dashes stand before
      // it: "--h" is "-h" and "--Z=x" is "-Zx".
      const OptionSpec* spec =
          name.size() == 1 ? find_short(name) : find_long(name);
      if (spec == nullptr) {
        return std::unexpected("Unrecognized option: '" + std::string(name) +
                               "'");
      }
      std::string value;
      if (spec->takes_argument) {
        // Tests for the sign and not for text after it, so "--skip=" gives an empty value and does
        // not take the next argument.
        if (eq != std::string_view::npos) {
          value = std::string(body.substr(eq + 1));
        } else if (i + 1 < args.size()) {
          // The next argument is the value whatever it looks like: "--skip --list" skips names
          // matching "--list" and lists nothing. Moving `i` keeps it from being parsed again.
          value = args[++i];
        } else {
          return std::unexpected("Argument to option '" + std::string(name) +
                                 "' missing");
        }
      }
      if (!spec->takes_argument && eq != std::string_view::npos) {
        return std::unexpected("Option '" + std::string(name) +
                               "' does not take an argument");
      }
      record(*spec, std::move(value));
      continue;
    }
    // A group of short options.
    std::size_t pos = 1;
    // Each turn takes one option from the group: "-qh" is -q and then -h.
    while (pos < arg.size()) {
      // Takes a whole UTF-8 character, so that the message for an unknown option does not cut one
      // in half. The minimum keeps a sequence broken off at the end of the argument within it.
      const std::size_t len = std::min(
          utf8_length(static_cast<unsigned char>(arg[pos])), arg.size() - pos);
      const std::string name = arg.substr(pos, len);
      pos += len;
      const OptionSpec* spec = find_short(name);
      if (spec == nullptr) {
        return std::unexpected("Unrecognized option: '" + name + "'");
      }
      std::string value;
      if (spec->takes_argument) {
        // The rest of the group is the value, as in "-Zunstable-options". Nothing is stripped from
        // it, so an '=' there becomes part of the value.
        if (pos < arg.size()) {
          value = arg.substr(pos);
          // Ends the loop over the group, or the value's own letters would be read as options.
          pos = arg.size();
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return std::unexpected("Argument to option '" + name + "' missing");
        }
      }
      record(*spec, std::move(value));
    }
  }
  // Only the whole line is judged for repeats.
  for (const OptionSpec& spec : kOptions) {
    // The loop follows the table, so with several repeated options the one listed first is
    // reported, wherever it stood on the line. "no-capture" and "nocapture" are separate entries,
    // and one of each is no repeat.
    if (spec.may_repeat) continue;
    auto it = parsed.options.find(key_of(spec));
    if (it != parsed.options.end() && it->second.size() > 1) {
      return std::unexpected("Option '" + key_of(spec) +
                             "' given more than once");
    }
  }
  return parsed;
}

// The order of the checks decides which error is reported when several apply. An error is returned
// in place of the Config, so a half-filled one never reaches the caller.
std::expected<Config, ConfigError> make_config(const ParsedArgs& parsed,
                                               bool unstable_allowed,
                                               const SettingLookup& settings) {
  Config config;
  // Comes before every check, so --help works next to options that would be refused, such as
  // --fail-fast without the unstable switch.
  if (parsed.has("help")) {
    config.help = true;
    return config;
  }
  const auto option_error = [](std::string message) {
    return std::unexpected(ConfigError(std::move(message)));
  };

  if (parsed.has("Z")) {
    if (!unstable_allowed) {
      return option_error(
          "the unstable switch `-Z` is only accepted while the "
          "SCENARIO_UNSTABLE environment variable is set");
    }
    for (const std::string& value : parsed.values("Z")) {
      if (value != "unstable-options") {
        return option_error("Unrecognized option to `Z`");
      }
    }
    // Set before the calls of refuse_unstable and the reads of the shuffle settings, which all
    // depend on it.
    config.unstable = true;
  }

  if (auto refusal =
          refuse_unstable(parsed, config.unstable, kUnstableBeforeTimes)) {
    return option_error(std::move(*refusal));
  }
  config.force_run_in_process = parsed.has("force-run-in-process");
  config.exclude_should_panic = parsed.has("exclude-should-panic");
  config.fail_fast = parsed.has("fail-fast");
  config.report_time = parsed.has("report-time");
  config.ensure_time = parsed.has("ensure-time");
  // The times are measured against these, so a run or a listing with
  // either option goes no further while one of them is wrong.
  if (config.report_time || config.ensure_time) {
    for (const auto& [name, threshold] : kTimeSettings) {
      auto value = settings(name);
      // A setting that is not there leaves the threshold at the default it has in Config.
      if (!value) continue;
      // Text that is not valid Unicode is not parsed at all and is reported like a malformed pair.
      auto parsed_value = value->unicode ? parse_time_threshold(value->text)
                                         : std::optional<TimeThreshold>();
      if (!parsed_value) {
        return std::unexpected(ConfigError(BadSetting{
            std::string(name), value->text,
            "WARN_MS,CRITICAL_MS with WARN_MS not above CRITICAL_MS"}));
      }
      // The table holds a pointer to member for each setting, so this one line fills whichever of
      // the three thresholds belongs to `name`.
      config.thresholds.*threshold = *parsed_value;
    }
  }

  if (auto refusal =
          refuse_unstable(parsed, config.unstable, kUnstableAfterTimes)) {
    return option_error(std::move(*refusal));
  }
  config.shuffle = parsed.has("shuffle");
  // The environment is asked only when the option is absent and the unstable switch is on. Without
  // the switch the setting is passed over silently, not refused. Only the exact text "0" means no,
  // so "false" turns shuffling on.
  if (!config.shuffle && config.unstable) {
    auto value = settings("SCENARIO_SHUFFLE");
    config.shuffle = value && value->text != "0";
  }
  // The option outranks the setting, which is then not even read, so a bad value there does no
  // harm. A seed is kept apart from config.shuffle and does not change it.
  if (auto seed = parsed.value("shuffle-seed")) {
    auto number = parse_u64(*seed);
    if (!number) {
      return option_error(
          "argument for --shuffle-seed must be a number (error: " +
          number.error() + ")");
    }
    config.shuffle_seed = *number;
  } else if (config.unstable) {
    if (auto value = settings("SCENARIO_SHUFFLE_SEED")) {
      // The empty error only marks the failure. Its text is not used, as the BadSetting below
      // names the setting and its value instead.
      auto number = value->unicode ? parse_u64(value->text)
                                   : std::unexpected(std::string());
      if (!number) {
        return std::unexpected(ConfigError(
            BadSetting{"SCENARIO_SHUFFLE_SEED", value->text, "a number"}));
      }
      config.shuffle_seed = *number;
    }
  }

  config.ignored = parsed.has("ignored");
  config.include_ignored = parsed.has("include-ignored");
  if (config.ignored && config.include_ignored) {
    return option_error(
        "the options --include-ignored and --ignored are mutually exclusive");
  }

  if (auto threads = parsed.value("test-threads")) {
    auto number = parse_u64(*threads);
    if (!number) {
      return option_error(
          "argument for --test-threads must be a number > 0 (error: " +
          number.error() + ")");
    }
    // parse_u64 takes 0 as a number ("+0" and "00" too), so it has to be refused here.
    if (*number == 0) {
      return option_error("argument for --test-threads must not be 0");
    }
    config.test_threads = *number;
  }

  if (auto color = parsed.value("color")) {
    if (*color == "auto") {
      config.color = Color::kAuto;
    } else if (*color == "always") {
      config.color = Color::kAlways;
    } else if (*color == "never") {
      config.color = Color::kNever;
    } else {
      return option_error(
          "argument for --color must be auto, always, or never (was " + *color +
          ")");
    }
  }

  if (auto format = parsed.value("format")) {
    if (*format == "pretty") {
      config.format = Format::kPretty;
    } else if (*format == "terse") {
      config.format = Format::kTerse;
    } else if (*format == "json" || *format == "junit") {
      // --format itself is stable and only these two values are not, so the lists of unstable
      // options cannot cover them and the switch is checked here.
      if (!config.unstable) {
        return option_error(unstable_refusal("the format `" + *format + "`"));
      }
      config.format = *format == "json" ? Format::kJson : Format::kJunit;
    } else {
      return option_error(
          "argument for --format must be pretty, terse, json or junit (was " +
          *format + ")");
    }
  } else if (parsed.has("quiet")) {
    // Reached only without --format, so "--quiet --format pretty" gives the pretty report.
    config.format = Format::kTerse;
  }

  config.list = parsed.has("list");
  config.exact = parsed.has("exact");
  config.filters = parsed.free;
  config.skip = parsed.values("skip");
  // The two spellings are stored under different keys, so both have to be asked for.
  config.no_capture = parsed.has("no-capture") || parsed.has("nocapture");
  config.show_output = parsed.has("show-output");
  config.logfile = parsed.value("logfile");
  config.test = parsed.has("test");
  config.bench = parsed.has("bench");
  return config;
}

// Builds the whole text as one string: the options from the table, `about`, how scenarios are
// selected, the environment and the exit statuses. The caller's `settings` follow the runner's own
// under the same heading.
std::string usage_text(std::string_view program, std::string_view about,
                       std::span<const SettingNote> settings) {
  std::string out = "Usage: ";
  out += program;
  out += " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  constexpr std::size_t kColumn = 34;
  // "    {left}" padded to the description column, or on a line of its own
  // when it is too long for it.
  const auto two_columns = [&](std::string left, std::string_view right) {
    out += left;
    // At least two blanks must separate the columns. "--test-threads n_threads" with its indent is
    // 32 wide and just fits in 34; the --color entry is 33 wide, so its description goes on the
    // next line.
    if (left.size() + 2 > kColumn) {
      out += '\n';
      out += std::string(kColumn, ' ');
    } else {
      out += std::string(kColumn - left.size(), ' ');
    }
    out += right;
    out += '\n';
  };
  for (const OptionSpec& spec : kOptions) {
    if (!spec.listed) continue;
    std::string left = "    ";
    if (spec.short_name != 0) {
      left += '-';
      left += spec.short_name;
      left += spec.long_name.empty() ? " " : ", ";
    } else {
      // As wide as "-h, ", so that long names line up whether or not there is a short one.
      left += "    ";
    }
    if (!spec.long_name.empty()) {
      left += "--";
      left += spec.long_name;
      if (spec.takes_argument) left += ' ';
    }
    // An option without an argument has an empty hint, so nothing is added and no blank is left
    // behind.
    left += spec.hint;
    two_columns(std::move(left), spec.description);
  }
  out += '\n';
  out += about;
  if (!about.empty()) out += '\n';
  out +=
      "A scenario is selected when its name contains one of the FILTERS (or,\n"
      "with --exact, equals one) and matches no --skip filter; without\n"
      "FILTERS every scenario is selected. Scenarios run on threads of their\n"
      "own, as many at once as --test-threads allows; with one thread, one\n"
      "after another in table order (or the order of --shuffle). What a\n"
      "scenario writes is kept and shown only when it fails (or with\n"
      "--show-output); --no-capture lets it go to the console.\n"
      "\n"
      "Environment:\n";
  constexpr std::array<SettingNote, 10> kRunnerSettings{{
      {"SCENARIO_TEST_THREADS", "default of --test-threads (else processors)"},
      {"SCENARIO_NOCAPTURE", "anything but 0: as --no-capture"},
      {"SCENARIO_BACKTRACE", "1: a stack trace in each failure report"},
      {"SCENARIO_UNSTABLE", "set: -Z unstable-options is accepted"},
      {"SCENARIO_SHUFFLE", "anything but 0: as --shuffle (unstable)"},
      {"SCENARIO_SHUFFLE_SEED", "as --shuffle-seed (unstable)"},
      {"SCENARIO_TIME_UNIT", "WARN_MS,CRITICAL_MS for unit scenarios' times"},
      {"SCENARIO_TIME_INTEGRATION", "the same for integration scenarios"},
      {"SCENARIO_TIME_DOCTEST", "the same for documentation scenarios"},
      {"NO_COLOR", "set and not empty: --color auto does not colour"},
  }};
  for (const SettingNote& note : kRunnerSettings) {
    two_columns("    " + std::string(note.name), note.meaning);
  }
  if (!platform::kWindows) {
    two_columns("    TERM", "unset, empty or dumb: nothing is coloured");
  }
  for (const SettingNote& note : settings) {
    two_columns("    " + std::string(note.name), note.meaning);
  }
  out += "\nExit status:\n";
  two_columns("    0", "every selected scenario passed (also --help, --list)");
  // two_columns does not wrap, so a description with a line feed has to bring the indent of its
  // second line itself.
  two_columns("    101",
              "a scenario failed, an option or setting was wrong, or the\n" +
                  std::string(kColumn, ' ') + "report could not be written");
  if (platform::kWindows) {
    two_columns("    0xC000013A", "stopped by Ctrl-C");
  } else {
    // By the Unix shell convention these are 128 plus the signal's number: SIGINT is 2, SIGTERM 15
    // and SIGHUP 1, in the order the text names them.
    two_columns("    130, 143, 129",
                "stopped by Ctrl-C (SIGINT), by SIGTERM, by a hang-up "
                "(SIGHUP)");
  }
  return out;
}

}  // namespace scenario_runner
