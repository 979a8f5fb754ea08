// Command lines built from the runner's option table, run against the
// runner fixture program: every option in each of its spellings, with a
// valid, an invalid, an empty or a missing value, given once or repeated,
// among unknown options and filters, in random order, in a random
// environment of the runner's settings. Each command line must have the
// properties that hold for all of them:
//
// - the exit status is 0 or 101;
// - after an option error ("error: ..." on standard error) standard output
//   is empty, and the error is one line that names an option or a value
//   that was given; after a bad setting the failure report of the main
//   thread names a setting and the value it was given;
// - the same command line in the same environment gives the same bytes
//   twice (standard output, standard error, the log file), times, thread
//   ids and clock seeds aside.
//
// The cases come from a seed: RUNNER_GENERATED_SEED (a number; 33 when
// unset) and RUNNER_GENERATED_CASES (how many command lines) replay or
// widen a run, and RUNNER_GENERATED_CASE=K runs only case K of the seed.
// Every failure names the seed, the case, the command line and the
// environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "scenario_runner/options.h"
#include "tests/scenario_runner/fixture_run.h"

namespace {

using namespace runner_test;
using scenario_runner::OptionSpec;

std::optional<std::uint64_t> number_from_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// Under Wine every start of a program is slow; fewer cases there.
constexpr std::uint64_t kDefaultCases = kPosixHost ? 1000 : 60;
constexpr std::uint64_t kDefaultSeed = 33;

// One case's generator: its own stream, so that a case can be replayed
// alone.
std::mt19937_64 case_random(std::uint64_t seed, std::uint64_t index) {
  std::seed_seq sequence{static_cast<std::uint32_t>(seed),
                         static_cast<std::uint32_t>(seed >> 32),
                         static_cast<std::uint32_t>(index),
                         static_cast<std::uint32_t>(index >> 32)};
  return std::mt19937_64(sequence);
}

template <typename T>
const T& pick(std::mt19937_64& random, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(
      0, from.size() - 1)(random)];
}

bool chance(std::mt19937_64& random, double p) {
  return std::bernoulli_distribution(p)(random);
}

// Valid values of an option's argument: the choices its hint lists
// ("a|b|c"), or for a hint that names a kind of value, values of that kind.
std::vector<std::string> valid_values(const OptionSpec& spec,
                                      const std::string& log_path) {
  const std::string hint(spec.hint);
  if (hint == "n_threads") return {"1", "2", "+3", "16"};
  if (hint == "SEED") return {"0", "7", "+42", "18446744073709551615"};
  if (hint == "PATH") return {log_path};
  if (hint == "FILTER") return {"single", "pass", "fail", "nothing_matches"};
  std::vector<std::string> choices;
  std::size_t begin = 0;
  while (true) {
    const std::size_t bar = hint.find('|', begin);
    choices.push_back(hint.substr(begin, bar - begin));
    if (bar == std::string::npos) break;
    begin = bar + 1;
  }
  return choices;
}

const std::vector<std::string> kInvalidValues = {
    "x",        "-1", "0",      "99999999999999999999", "+", "auto,always",
    "\xC3\xA9", "-q", "--list", "unstable-options=1"};

struct Generated {
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// One occurrence of `spec` on the command line, in one of its spellings. A
// rough one may have an invalid, empty or missing value; a clean one has a
// valid one.
std::vector<std::string> occurrence(std::mt19937_64& random,
                                    const OptionSpec& spec,
                                    const std::string& log_path, bool rough) {
  std::optional<std::string> value;  // nothing: no value written
  if (spec.takes_argument) {
    const int kind =
        rough ? std::uniform_int_distribution<int>(0, 9)(random) : 0;
    if (kind < 6) {
      value = pick(random, valid_values(spec, log_path));
    } else if (kind < 8) {
      value = spec.hint == "PATH" && chance(random, 0.5)
                  ? (std::filesystem::path(log_path).parent_path() / "missing" /
                     "results.log")
                        .string()
                  : pick(random, kInvalidValues);
    } else if (kind < 9) {
      value = "";
    }  // else: missing, so the next argument (if any) is taken
  } else if (rough && chance(random, 0.05)) {
    value = pick(random, kInvalidValues);  // a flag given a value
  }
  const bool attached = value && chance(random, 0.5);
  std::vector<std::string> spellings;
  if (!spec.long_name.empty())
    spellings.push_back("--" + std::string(spec.long_name));
  if (spec.short_name != 0) {
    spellings.push_back(std::string("-") + spec.short_name);
    spellings.push_back(std::string("--") + spec.short_name);
  }
  std::string name = pick(random, spellings);
  // A short flag sometimes shares its group with another short option.
  if (rough && name.size() == 2 && !spec.takes_argument && !value &&
      chance(random, 0.3)) {
    name += pick(random,
                 std::vector<std::string>{"q", "h", "Zunstable-options", "x"});
  }
  std::vector<std::string> out;
  if (!value) {
    out.push_back(name);
  } else if (attached) {
    const bool short_form = name.size() == 2 && name[1] != '-';
    out.push_back(name + (short_form ? "" : "=") + *value);
  } else if (name.size() == 2 && !spec.takes_argument) {
    out.push_back(name + "=" + *value);  // "-q=x": '=' is not an option
  } else {
    out.push_back(name);
    if (spec.takes_argument)
      out.push_back(*value);
    else
      out.back() += "=" + *value;
  }
  return out;
}

// A command line and an environment. A rough command line may hold
// anything; a clean one has only options with valid values, each once,
// filters, and the unstable switch with the setting that allows it, so
// that a good share of the cases runs or lists.
Generated generate(std::mt19937_64& random, const std::string& log_path) {
  const std::span<const OptionSpec> table = scenario_runner::option_table();
  const bool rough = chance(random, 0.6);
  std::vector<std::vector<std::string>> items;
  const int count = std::uniform_int_distribution<int>(0, 7)(random);
  for (int k = 0; k < count; ++k) {
    const int kind = std::uniform_int_distribution<int>(0, 19)(random);
    if (kind < 15) {
      const OptionSpec& spec = table[std::uniform_int_distribution<std::size_t>(
          0, table.size() - 1)(random)];
      if (!rough && (spec.short_name == 'Z' || spec.long_name == "help")) {
        continue;
      }
      items.push_back(occurrence(random, spec, log_path, rough));
      if (rough && chance(random, 0.15)) {
        items.push_back(occurrence(random, spec, log_path, rough));  // again
      }
    } else if (kind < 17) {
      if (!rough) continue;
      items.push_back(
          {pick(random, std::vector<std::string>{"--bogus", "-x", "--x", "--he",
                                                 "--bogus=1", "-qx", "---"})});
    } else if (kind < 19) {
      items.push_back(
          {pick(random, std::vector<std::string>{"single", "pass", "fail", "-",
                                                 "", "nothing_matches"})});
    } else if (rough) {
      items.push_back({"--"});
    }
  }
  // The unstable switch more often than chance gives it, so that the
  // unstable options and formats get past their refusal.
  if (!rough || chance(random, 0.4)) items.push_back({"-Zunstable-options"});
  std::shuffle(items.begin(), items.end(), random);

  Generated g;
  for (const auto& item : items) {
    g.args.insert(g.args.end(), item.begin(), item.end());
  }
  g.env.push_back(chance(random, 0.7) ? "RUNNER_FIXTURE_TABLE=single"
                                      : "RUNNER_FIXTURE_TABLE=single_fail");
  if (!rough || chance(random, 0.7)) g.env.push_back("SCENARIO_UNSTABLE=1");
  // A generous time limit unless a bad one is chosen, so that a loaded
  // machine neither fails the scenario under ensure-time nor colours its
  // time differently from one run to the next.
  std::string integration = "SCENARIO_TIME_INTEGRATION=60000,120000";
  const std::vector<std::pair<std::string, std::vector<std::string>>> settings =
      {
          {"SCENARIO_SHUFFLE_SEED", {"7", "x", "-1", ""}},
          {"SCENARIO_SHUFFLE", {"1", "0"}},
          {"SCENARIO_TIME_UNIT", {"1,2", "x", "5,1", ""}},
          {"SCENARIO_TIME_INTEGRATION", {"60000,120000", "x", "2,1,0"}},
          {"SCENARIO_TIME_DOCTEST", {"1,2", ","}},
          {"SCENARIO_TEST_THREADS", {"1", "2", "abc", "0"}},
          {"SCENARIO_NOCAPTURE", {"1", "0"}},
          {"TERM", {"", "dumb", "xterm"}},
          {"NO_COLOR", {"1", ""}},
      };
  for (const auto& [name, values] : settings) {
    if (!chance(random, 0.2)) continue;
    // A clean environment holds the first, valid, value of a setting.
    const std::string entry =
        name + "=" + (rough ? pick(random, values) : values.front());
    if (name == "SCENARIO_TIME_INTEGRATION") {
      integration = entry;
    } else {
      g.env.push_back(entry);
    }
  }
  g.env.push_back(integration);
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer waits a second at the end of a program that
  // started threads; thousands of runs need it not to.
  g.env.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
#endif
  return g;
}

// What a run left: its output, its status and the log file's bytes.
struct Observed {
  Outcome outcome;
  std::optional<std::string> log;
};

// What changes from run to run besides what `mask` hides: a seed taken
// from the clock.
std::string mask_all(const std::string& s) {
  static const std::regex seed(R"(shuffle seed: \d+)");
  static const std::regex json_seed(R"("shuffle_seed": \d+)");
  std::string out = std::regex_replace(mask(s), seed, "shuffle seed: S");
  return std::regex_replace(out, json_seed, "\"shuffle_seed\": S");
}

// How often `arg` spells the option `spec`: once as "--long",
// "--long=...", "--c" or "--c=..."; in a group of short options "-...", as
// often as the group holds c.
int spellings_in(const std::string& arg, const OptionSpec& spec) {
  auto named = [&](const std::string& name) {
    return arg == "--" + name || arg.rfind("--" + name + "=", 0) == 0;
  };
  if (!spec.long_name.empty() && named(std::string(spec.long_name))) {
    return 1;
  }
  if (spec.short_name == 0) return 0;
  if (named(std::string(1, spec.short_name))) return 1;
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return 0;
  return static_cast<int>(std::count(arg.begin(), arg.end(), spec.short_name));
}

const OptionSpec* option_named(const std::string& key) {
  for (const OptionSpec& spec : scenario_runner::option_table()) {
    if (spec.long_name == key ||
        (spec.long_name.empty() && std::string(1, spec.short_name) == key)) {
      return &spec;
    }
  }
  return nullptr;
}

// How many arguments spell the option named `key` (its long name, or its
// short one when it has no long name).
int times_given(const std::vector<std::string>& args, const std::string& key) {
  const OptionSpec* spec = option_named(key);
  if (spec == nullptr) return 0;
  int n = 0;
  for (const std::string& arg : args) n += spellings_in(arg, *spec);
  return n;
}

bool value_given(const std::vector<std::string>& args,
                 const std::string& value) {
  for (const std::string& arg : args) {
    if (arg == value ||
        (arg.size() >= value.size() &&
         arg.compare(arg.size() - value.size(), value.size(), value) == 0)) {
      return true;
    }
  }
  return false;
}

// Checks an option error's message: one of the runner's forms, naming an
// option or a value that was given. Returns what is wrong, or nothing.
std::optional<std::string> judge_option_error(
    const std::string& message, const std::vector<std::string>& args,
    const std::vector<std::string>& env) {
  std::smatch m;
  auto given = [&](const std::string& key) -> std::optional<std::string> {
    if (times_given(args, key) > 0) return std::nullopt;
    return "names the option '" + key + "', which was not given";
  };
  if (std::regex_match(message, m, std::regex("Unrecognized option: '(.*)'"))) {
    const std::string name = m[1];
    for (const std::string& arg : args) {
      if (arg.size() >= 2 && arg[0] == '-' &&
          arg.find(name) != std::string::npos) {
        return std::nullopt;
      }
    }
    return "names '" + name + "', which no argument holds";
  }
  if (std::regex_match(message, m,
                       std::regex("Argument to option '(.+)' missing"))) {
    if (args.empty() || args.back().find(m[1].str()) == std::string::npos) {
      return "names '" + m[1].str() + "', which is not the last argument";
    }
    return std::nullopt;
  }
  if (std::regex_match(message, m,
                       std::regex("Option '(.+)' does not take an argument"))) {
    for (const std::string& arg : args) {
      if (arg.rfind("--" + m[1].str() + "=", 0) == 0) return std::nullopt;
    }
    return "names '" + m[1].str() + "', which was given no value";
  }
  if (std::regex_match(message, m,
                       std::regex("Option '(.+)' given more than once"))) {
    const OptionSpec* spec = option_named(m[1]);
    if (spec == nullptr || spec->may_repeat) {
      return "names '" + m[1].str() + "', which may be repeated or is none";
    }
    if (times_given(args, m[1]) < 2) {
      return "names '" + m[1].str() + "', which was not given twice";
    }
    return std::nullopt;
  }
  if (std::regex_match(message, m,
                       std::regex(R"(argument for --([a-z-]+) must .*)"))) {
    if (auto wrong = given(m[1])) return wrong;
    std::smatch was;
    if (std::regex_search(message, was, std::regex(R"(\(was (.*)\)$)")) &&
        !value_given(args, was[1])) {
      return "names the value '" + was[1].str() + "', which was not given";
    }
    return std::nullopt;
  }
  if (message ==
      "the options --include-ignored and --ignored are mutually exclusive") {
    if (auto wrong = given("include-ignored")) return wrong;
    return given("ignored");
  }
  if (message == "Unrecognized option to `Z`") return given("Z");
  if (std::regex_match(
          message, m,
          std::regex("the option `--(.+)` is unstable and needs the unstable "
                     "switch `-Z unstable-options`"))) {
    return given(m[1]);
  }
  if (std::regex_match(
          message, m,
          std::regex("the format `(.+)` is unstable and needs the unstable "
                     "switch `-Z unstable-options`"))) {
    if (auto wrong = given("format")) return wrong;
    if (!value_given(args, m[1])) return "names a format not given";
    return std::nullopt;
  }
  if (message ==
      "the unstable switch `-Z` is only accepted while the SCENARIO_UNSTABLE "
      "environment variable is set") {
    for (const std::string& entry : env) {
      if (entry.rfind("SCENARIO_UNSTABLE=", 0) == 0) {
        return "refuses the unstable switch with SCENARIO_UNSTABLE set";
      }
    }
    return given("Z");
  }
  return "is in no form the runner writes";
}

TEST(RunnerGenerated, CommandLinesFromTheOptionTable) {
  const std::uint64_t seed =
      number_from_env("RUNNER_GENERATED_SEED").value_or(kDefaultSeed);
  const std::uint64_t cases =
      number_from_env("RUNNER_GENERATED_CASES").value_or(kDefaultCases);
  const std::optional<std::uint64_t> only =
      number_from_env("RUNNER_GENERATED_CASE");
  auto dir = platform::create_private_temp_directory("runner_generated");
  ASSERT_TRUE(dir.has_value());
  // A log file named by a relative path ("x", or "-q" taken as the value of
  // --logfile) goes into the temporary directory too.
  struct Place {
    std::filesystem::path dir;
    std::filesystem::path was_in = std::filesystem::current_path();
    ~Place() {
      std::error_code ignored;
      std::filesystem::current_path(was_in, ignored);
      std::filesystem::remove_all(dir, ignored);
    }
  } place{*dir};
  std::filesystem::current_path(*dir);
  const std::string log_path = (*dir / "results.log").string();
  const std::string warning = "warning: `--logfile` is deprecated\n";
  // What the command lines came to, for the record of the run.
  std::uint64_t tried = 0, option_errors = 0, bad_settings = 0, usages = 0,
                ran = 0;

  for (std::uint64_t index = only.value_or(0);
       index < (only ? *only + 1 : cases); ++index) {
    std::mt19937_64 random = case_random(seed, index);
    const Generated g = generate(random, log_path);
    SCOPED_TRACE("RUNNER_GENERATED_SEED=" + std::to_string(seed) +
                 " RUNNER_GENERATED_CASE=" + std::to_string(index) +
                 "\n  args: " + testing::PrintToString(g.args) +
                 "\n  env: " + testing::PrintToString(g.env));
    Observed runs[2];
    for (Observed& run : runs) {
      std::filesystem::remove(log_path);
      run.outcome = run_fixture(g.args, g.env);
      if (auto bytes = platform::read_file(log_path)) run.log = *bytes;
    }
    ++tried;
    const Outcome& got = runs[0].outcome;

    EXPECT_TRUE(got.status == 0 || got.status == 101) << got.status;

    EXPECT_EQ(mask_all(runs[1].outcome.out), mask_all(got.out));
    EXPECT_EQ(mask_all(runs[1].outcome.err), mask_all(got.err));
    EXPECT_EQ(runs[1].outcome.status, got.status);
    EXPECT_EQ(runs[1].log.has_value(), runs[0].log.has_value());
    if (runs[0].log && runs[1].log) {
      EXPECT_EQ(mask_all(*runs[1].log), mask_all(*runs[0].log));
    }

    if (got.err.rfind("error: ", 0) == 0) {
      // An option error: nothing else is written.
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.status, 101u);
      const std::string message = got.err.substr(7);
      ASSERT_TRUE(!message.empty() && message.back() == '\n') << got.err;
      const std::string line = message.substr(0, message.size() - 1);
      EXPECT_EQ(line.find('\n'), std::string::npos) << got.err;
      if (auto wrong = judge_option_error(line, g.args, g.env)) {
        ADD_FAILURE() << "the error \"" << line << "\" " << *wrong;
      }
      ++option_errors;
      continue;
    }
    const std::string cant_create =
        "error: io error when listing tests: can't create the log file ";
    if (got.err.find(cant_create) != std::string::npos) {
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.status, 101u);
      EXPECT_EQ(got.err.rfind(warning + cant_create, 0), 0u) << got.err;
      ++option_errors;
      continue;
    }
    std::smatch bad;
    const std::string err = mask(got.err);
    if (std::regex_search(
            err, bad,
            std::regex("\nthread 'main' \\(TID\\) panicked at [^\n]*\n"
                       "(SCENARIO_[A-Z_]+) is `([^`\n]*)`, should be"))) {
      // A bad setting: the main thread's failure report names it and its
      // value, as the environment holds them.
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.status, 101u);
      const std::string entry = bad[1].str() + "=" + bad[2].str();
      EXPECT_NE(std::find(g.env.begin(), g.env.end(), entry), g.env.end())
          << entry;
      ++bad_settings;
      continue;
    }
    if (got.out.rfind("Usage: ", 0) == 0) {
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0u);
      ++usages;
      continue;
    }
    // A run or a listing: the one scenario of the passing table passes.
    if (std::find(g.env.begin(), g.env.end(), "RUNNER_FIXTURE_TABLE=single") !=
        g.env.end()) {
      EXPECT_EQ(got.status, 0u) << got.out << got.err;
    }
    if (got.status == 0) {
      EXPECT_EQ(got.err.find("error: "), std::string::npos) << got.err;
    }
    ++ran;
  }
  std::printf(
      "generated command lines tried: %llu (seed %llu): %llu option errors, "
      "%llu bad settings, %llu usage texts, %llu runs or listings\n",
      static_cast<unsigned long long>(tried),
      static_cast<unsigned long long>(seed),
      static_cast<unsigned long long>(option_errors),
      static_cast<unsigned long long>(bad_settings),
      static_cast<unsigned long long>(usages),
      static_cast<unsigned long long>(ran));
}

}  // namespace
