/*
 * Checks the option parser, the configuration built from its result and the usage text in-process,
 * without starting a runner. Arguments go through parse_args into ParsedArgs, and make_config
 * turns that, a permission flag for the unstable switch and a settings lookup into a Config or an
 * error. The local helpers parse and config_of wrap these steps, and config_of flattens both kinds
 * of configuration error to text so that tables can compare exact wording. kUsageOrder is shared
 * by the repeat test and the usage text test, so an option added to the table must be added there
 * too, at the same position.
 */
#include "scenario_runner/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace scenario_runner {
namespace {

// These three texts come from parse_u64 and also appear inside the parentheses of make_config's
// number errors. A change of wording therefore shows up in the ParseU64 table and in both
// MakeConfig error tables.
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kTooLarge = "number too large to fit in target type";

// The text is judged from left to right and the first problem decides. The nines before the x in
// "99999999999999999999x" already exceed 64 bits, so the answer is "too large" and the x is never
// the reason; with the x in front, the answer is "invalid digit". One leading plus is accepted,
// but a minus is refused even in "-0".
TEST(ParseU64, Table) {
  struct Case {
    std::string text;
    // Rows that expect an error put 0 here as filler; it is not compared.
    std::uint64_t value;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"01", 1, ""},
      {"+1", 1, ""},
      {"+007", 7, ""},
      {"18446744073709551615", 18446744073709551615u, ""},
      {"18446744073709551616", 0, kTooLarge},
      {"99999999999999999999x", 0, kTooLarge},
      {"x99999999999999999999", 0, kInvalid},
      {"", 0, kEmpty},
      {"+", 0, kInvalid},
      {"++1", 0, kInvalid},
      {"-1", 0, kInvalid},
      {"-0", 0, kInvalid},
      {"1x", 0, kInvalid},
      {" 1", 0, kInvalid},
      {"1 ", 0, kInvalid},
      {"1.5", 0, kInvalid},
  };
  for (const Case& c : cases) {
    // The added quotes make leading and trailing blanks visible in a failure message, as in " 1"
    // against "1 ".
    SCOPED_TRACE("\"" + c.text + "\"");
    auto got = parse_u64(c.text);
    // Each branch asserts the state before reading from it, because dereferencing a std::expected
    // that holds an error, or asking a successful one for its error, is undefined. The streamed
    // text is evaluated only when the assertion fails, which is when the other side exists. A
    // failed ASSERT also ends the whole table.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Taking the vector by value lets tests write the arguments as a braced list. The vector is gone
// by the time callers look at the result, so ParsedArgs has to own its strings and must not keep
// views into the arguments.
std::expected<ParsedArgs, std::string> parse(std::vector<std::string> args) {
  return parse_args(args);
}

// Two rules meet here. Unknown options, missing arguments and unwanted arguments are reported at
// the first one met from the left. A repeat is reported only if the whole line was read without
// such an error, and then by position in the option table: with --color twice followed by --exact
// twice, 'exact' is named because it stands earlier in the table.
TEST(ParseArgs, ErrorsFirstMetWins) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Letters after one dash are read one by one: "-qx" accepts q and then stops at x, and "-q="
  // stops at '=', which is no value separator there. In "-hZ" the Z is last and no argument
  // follows, so its value is missing. An unknown two-byte letter is named whole, not by its first
  // byte.
  const std::vector<Case> cases = {
      {{"--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--bogus=1"}, "Unrecognized option: 'bogus'"},
      {{"--he"}, "Unrecognized option: 'he'"},  // no abbreviations
      {{"-x"}, "Unrecognized option: 'x'"},
      {{"-qx"}, "Unrecognized option: 'x'"},
      {{"-\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
      {{"-q="}, "Unrecognized option: '='"},
      {{"--skip"}, "Argument to option 'skip' missing"},
      {{"-Z"}, "Argument to option 'Z' missing"},
      {{"-hZ"}, "Argument to option 'Z' missing"},
      {{"--test-threads"}, "Argument to option 'test-threads' missing"},
      {{"-q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"-h", "-h"}, "Option 'help' given more than once"},
      {{"--format", "a", "--format=b"}, "Option 'format' given more than once"},
      {{"--list", "--list=x"}, "Option 'list' does not take an argument"},
      {{"--list=x"}, "Option 'list' does not take an argument"},
      {{"--list="}, "Option 'list' does not take an argument"},
      {{"--list=x", "--list"}, "Option 'list' does not take an argument"},
      {{"--bogus", "--skip"}, "Unrecognized option: 'bogus'"},
      {{"--list=x", "--bogus"}, "Option 'list' does not take an argument"},
      // Repeats are judged only after the whole line has been read.
      {{"--list", "--list", "--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--exact", "--exact", "--bogus"}, "Unrecognized option: 'bogus'"},
      {{"--exact", "--exact", "--skip"}, "Argument to option 'skip' missing"},
      {{"-q", "-q", "-Z"}, "Argument to option 'Z' missing"},
      {{"--exact", "--exact", "--list=x"},
       "Option 'list' does not take an argument"},
      {{"-Z", "unstable-options", "-Z", "unstable-options"},
       "Option 'Z' given more than once"},
      {{"-Zunstable-options", "-Zx"}, "Option 'Z' given more than once"},
      // The first option of the table given twice, wherever on the line.
      {{"--format", "a", "-q", "-q", "--format", "b"},
       "Option 'quiet' given more than once"},
      {{"--color", "a", "--color", "b", "--exact", "--exact"},
       "Option 'exact' given more than once"},
      // A one-letter name after two dashes is the short option, named as
      // written while reading and by its long name as a repeat.
      {{"--x"}, "Unrecognized option: 'x'"},
      {{"--x=1"}, "Unrecognized option: 'x'"},
      {{"--Z"}, "Argument to option 'Z' missing"},
      {{"--h=x"}, "Option 'h' does not take an argument"},
      {{"--q="}, "Option 'q' does not take an argument"},
      {{"--h", "-h"}, "Option 'help' given more than once"},
      {{"--q", "--quiet"}, "Option 'quiet' given more than once"},
      {{"--Z", "x", "-Zunstable-options"}, "Option 'Z' given more than once"},
      {{"--Z=a", "--Z", "b"}, "Option 'Z' given more than once"},
      // A name of one byte only: "é" is two.
      {{"--\xC3\xA9"}, "Unrecognized option: '\xC3\xA9'"},
      {{"---"}, "Unrecognized option: '-'"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep the argument boundaries visible: {"-q", "--quiet"} becomes [-q][--quiet].
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// One line mixes the accepted spellings: grouped flags, values joined or in the next argument,
// free arguments between options, and "--" ending the options. The result depends on reading
// strictly from left to right, since an option that needs a value takes the next argument whatever
// it looks like.
TEST(ParseArgs, ValuesFlagsAndFreeArguments) {
  auto got =
      parse({"-qh", "--skip", "-x", "--skip=a=b", "-", "", "filter",
             "-Zunstable-options", "--format=", "--test-threads", "--list",
             "--nocapture", "--no-capture", "--", "--bench", "-q"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->has("quiet"));
  EXPECT_TRUE(got->has("help"));
  // "-x" is a value here, not an unknown option, because --skip had just asked for one.
  // "--skip=a=b" is split at the first '=', which leaves "a=b". Values keep the order of the
  // command line.
  EXPECT_EQ(got->values("skip"), (std::vector<std::string>{"-x", "a=b"}));
  EXPECT_EQ(got->values("Z"), (std::vector<std::string>{"unstable-options"}));
  EXPECT_EQ(got->value("format"), std::optional<std::string>(""));
  // --test-threads swallows "--list", which is why the list flag below stays unset. Whether the
  // value is a number is left to make_config.
  EXPECT_EQ(got->value("test-threads"), std::optional<std::string>("--list"));
  EXPECT_FALSE(got->has("list"));
  // The two spellings are separate entries of the option table, so giving both is not a repeat.
  EXPECT_TRUE(got->has("nocapture"));
  EXPECT_TRUE(got->has("no-capture"));
  // "--bench" and "-q" stand after "--" and end up as free arguments. If that "-q" were still read
  // as an option, it would repeat the one in "-qh" and the whole parse would fail.
  EXPECT_FALSE(got->has("bench"));
  EXPECT_EQ(got->free,
            (std::vector<std::string>{"-", "", "filter", "--bench", "-q"}));
}

// Results are filed under the long name where there is one, so "--h" is found as "help" and "--q"
// as "quiet". Z has no long name and is looked up by its letter.
TEST(ParseArgs, OneLetterLongNamesAreTheShortOptions) {
  auto got = parse({"--h", "--q", "--Z", "unstable-options", "name"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->has("help"));
  EXPECT_TRUE(got->has("quiet"));
  EXPECT_EQ(got->values("Z"), std::vector<std::string>{"unstable-options"});
  EXPECT_EQ(got->free, std::vector<std::string>{"name"});

  // parse_args hands over the value of Z unchecked, so even "a=b" is a success at this stage.
  // Refusing values other than "unstable-options" is make_config's job. Naming std::string as the
  // loop type turns the literals into strings, so that they can be appended to the prefix.
  for (const std::string value : {"unstable-options", "", "a=b"}) {
    SCOPED_TRACE(value);
    auto joined = parse({"--Z=" + value});
    ASSERT_TRUE(joined.has_value()) << joined.error();
    EXPECT_EQ(joined->values("Z"), std::vector<std::string>{value});
  }
}

// The options in the order of the usage text, which is the order in which
// repeats are judged.
const std::vector<std::string> kUsageOrder = {"include-ignored",
                                              "ignored",
                                              "force-run-in-process",
                                              "exclude-should-panic",
                                              "test",
                                              "bench",
                                              "list",
                                              "fail-fast",
                                              "help",
                                              "logfile",
                                              "no-capture",
                                              "test-threads",
                                              "skip",
                                              "quiet",
                                              "exact",
                                              "color",
                                              "format",
                                              "show-output",
                                              "Z",
                                              "report-time",
                                              "ensure-time",
                                              "shuffle",
                                              "shuffle-seed",
                                              "nocapture"};

// Returns a reference into the option table, so the table must outlive the call. An unknown key
// marks the test as failed without ending it and yields the first entry, which gives callers a
// valid reference to go on with.
const OptionSpec& spec_of(const std::string& key) {
  for (const OptionSpec& spec : option_table()) {
    // The letter counts only for options without a long name: "Z" finds its entry, while "q" finds
    // nothing and "quiet" must be used.
    if (spec.long_name == key ||
        (spec.long_name.empty() && std::string(1, spec.short_name) == key)) {
      return spec;
    }
  }
  ADD_FAILURE() << "no option " << key;
  return option_table().front();
}

// One occurrence of the option `key` on a command line.
std::vector<std::string> once(const std::string& key) {
  // The result has one element or two, so callers must append it as a range. An entry without a
  // long name gets the value that belongs to Z; another such option would need its own case. The
  // "=1" makes no sense for --color or --logfile, but the pair test stops at parse_args, which
  // doesn't judge values.
  const OptionSpec& spec = spec_of(key);
  if (spec.long_name.empty()) return {"-" + key, "unstable-options"};
  if (spec.takes_argument) return {"--" + key + "=1"};
  return {"--" + key};
}

TEST(ParseArgs, OfSeveralRepeatsTheFirstInUsageOrderIsNamed) {
  std::vector<std::string> table_order;
  for (const OptionSpec& spec : option_table()) {
    table_order.push_back(spec.long_name.empty()
                              ? std::string(1, spec.short_name)
                              : std::string(spec.long_name));
  }
  // The pair loops use positions in kUsageOrder as positions in the real table, so their
  // expectations hold only while the two agree.
  EXPECT_EQ(table_order, kUsageOrder);

  // Every pair of options that may not be repeated, each given twice, in
  // both orders on the command line: the one earlier in the usage text is
  // named. A repeatable option (skip) given twice in between changes
  // nothing.
  for (std::size_t i = 0; i < kUsageOrder.size(); ++i) {
    if (spec_of(kUsageOrder[i]).may_repeat) continue;
    // Starting at i + 1 visits each pair once and keeps option i the earlier one, so it is the one
    // named in the expected message.
    for (std::size_t j = i + 1; j < kUsageOrder.size(); ++j) {
      if (spec_of(kUsageOrder[j]).may_repeat) continue;
      const std::vector<std::string> first = once(kUsageOrder[i]);
      const std::vector<std::string> second = once(kUsageOrder[j]);
      const std::string expected =
          "Option '" + kUsageOrder[i] + "' given more than once";
      // The two rounds give first, second, first, second and then second, second, first, first. In
      // the later round the second option's repeat is complete before the first option even
      // appears. For list and exact the line starts --exact --exact --list --list, yet 'list' must
      // be named; a parser that reported repeats while reading would name 'exact'.
      for (const bool later_first : {false, true}) {
        std::vector<std::string> args;
        for (const auto* part :
             later_first ? std::vector{&second, &second, &first, &first}
                         : std::vector{&first, &second, &first, &second}) {
          args.insert(args.end(), part->begin(), part->end());
        }
        args.insert(args.end(), {"--skip", "a", "--skip", "b"});
        SCOPED_TRACE(testing::PrintToString(args));
        auto got = parse(args);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), expected);
      }
    }
  }
}

// Z ends the group "-qZ", so its value is the next argument, and only "name" stays free. In
// "-Zunstable-options" the rest of the same argument is the value instead.
TEST(ParseArgs, ShortOptionTakesNextArgument) {
  auto got = parse({"-qZ", "unstable-options", "name"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->has("quiet"));
  EXPECT_EQ(got->value("Z"), std::optional<std::string>("unstable-options"));
  EXPECT_EQ(got->free, std::vector<std::string>{"name"});
}

// The environment settings a test gives make_config, NAME=VALUE each.
using Settings = std::map<std::string, std::string>;

// The returned function owns the map, so it stays usable after this call has returned. A name that
// isn't in the map yields nullopt, which is how a test says that a setting is absent. The name is
// copied into a std::string because this map's find takes its key type, not a view.
SettingLookup lookup_in(Settings settings) {
  return [settings = std::move(settings)](
             std::string_view name) -> std::optional<SettingValue> {
    auto it = settings.find(std::string(name));
    if (it == settings.end()) return std::nullopt;
    return SettingValue{it->second, true};
  };
}

// The configuration, or the error as text: an option error's message, or
// "setting NAME=VALUE should be ..." for a bad setting.
std::expected<Config, std::string> config_of(std::vector<std::string> args,
                                             bool unstable_allowed = false,
                                             Settings settings = {}) {
  // The "parse: " prefix keeps the two stages apart. A MakeConfig row that fails already in
  // parse_args can't match its expected text by accident.
  auto parsed = parse_args(args);
  if (!parsed) return std::unexpected("parse: " + parsed.error());
  auto config = make_config(*parsed, unstable_allowed, lookup_in(settings));
  if (config) return *config;
  if (const auto* message = std::get_if<std::string>(&config.error())) {
    return std::unexpected(*message);
  }
  // The error is a variant, and the text form was ruled out above. The name and the value go into
  // the message, so a row also proves which of several settings was refused.
  const BadSetting& bad = std::get<BadSetting>(config.error());
  return std::unexpected("setting " + bad.name + "=" + bad.value +
                         " should be " + bad.should_be);
}

// Rows that hold several faults at once fix the order of the checks: permission for -Z, its value,
// the unstable options, the seed's number, --ignored against --include-ignored, the thread count,
// the colour and last the format. Moving a check in make_config changes the message of at least
// one such row.
TEST(MakeConfig, ChecksInOrder) {
  const std::string z_refusal =
      "the unstable switch `-Z` is only accepted while the SCENARIO_UNSTABLE "
      "environment variable is set";
  // The caller passes the whole subject, since both options ("the option `--shuffle`") and formats
  // ("the format `json`") are refused with the same ending.
  auto refusal = [](std::string what) {
    return what +
           " is unstable and needs the unstable switch `-Z unstable-options`";
  };
  struct Case {
    std::vector<std::string> args;
    // Permission alone switches nothing on. `--shuffle-seed 1` is refused with the same message
    // whether this is true or false, because -Z isn't on the line.
    bool unstable_allowed;
    std::string error;
  };
  // The seven unstable options are written in the reverse of the order in which they are checked,
  // and each further row drops the last one. The first row therefore names --force-run-in-process,
  // the next --exclude-should-panic, and so on down to --shuffle-seed, which shows that the place
  // on the command line doesn't matter.
  const std::vector<Case> cases = {
      {{"-Z", "unstable-options"}, false, z_refusal},
      {{"-Z", "x"}, false, z_refusal},
      {{"-Z", "x"}, true, "Unrecognized option to `Z`"},
      {{"--shuffle-seed", "1", "--shuffle", "--ensure-time", "--report-time",
        "--fail-fast", "--exclude-should-panic", "--force-run-in-process"},
       false,
       refusal("the option `--force-run-in-process`")},
      {{"--shuffle-seed", "1", "--shuffle", "--ensure-time", "--report-time",
        "--fail-fast", "--exclude-should-panic"},
       false,
       refusal("the option `--exclude-should-panic`")},
      {{"--shuffle-seed", "1", "--shuffle", "--ensure-time", "--report-time",
        "--fail-fast"},
       false,
       refusal("the option `--fail-fast`")},
      {{"--shuffle-seed", "1", "--shuffle", "--ensure-time", "--report-time"},
       false,
       refusal("the option `--report-time`")},
      {{"--shuffle-seed", "1", "--shuffle", "--ensure-time"},
       false,
       refusal("the option `--ensure-time`")},
      {{"--shuffle-seed", "1", "--shuffle"},
       false,
       refusal("the option `--shuffle`")},
      {{"--shuffle-seed", "1"}, false, refusal("the option `--shuffle-seed`")},
      {{"--shuffle-seed", "1"}, true, refusal("the option `--shuffle-seed`")},
      {{"-Z", "unstable-options", "--shuffle-seed", "", "--ignored",
        "--include-ignored"},
       true,
       "argument for --shuffle-seed must be a number (error: " +
           std::string(kEmpty) + ")"},
      {{"--ignored", "--include-ignored", "--test-threads", "x"},
       false,
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0", "--color", "x"},
       false,
       "argument for --test-threads must not be 0"},
      {{"--test-threads", "99999999999999999999", "--color", "x"},
       false,
       "argument for --test-threads must be a number > 0 (error: " +
           std::string(kTooLarge) + ")"},
      {{"--color", "x", "--format", "y"},
       false,
       "argument for --color must be auto, always, or never (was x)"},
      {{"--format", "y"},
       false,
       "argument for --format must be pretty, terse, json or junit (was y)"},
      {{"--format", ""},
       false,
       "argument for --format must be pretty, terse, json or junit (was )"},
      {{"--format", "json"}, false, refusal("the format `json`")},
      {{"--format", "junit"}, false, refusal("the format `junit`")},
      {{"--format", "junit"}, true, refusal("the format `junit`")},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    auto got = config_of(c.args, c.unstable_allowed);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

// The settings that go with the options given are read with them, in the
// order of the checks: the time settings after the unstable options up to
// ensure-time, the seed setting after the seed option; the other settings
// are not read at all.
TEST(MakeConfig, SettingsAreCheckedWithTheOptionsThatReadThem) {
  // Starts with a blank because rows put "setting NAME=VALUE" in front, the form config_of builds.
  // The three time settings share this ending.
  const std::string times =
      " should be WARN_MS,CRITICAL_MS with WARN_MS not above CRITICAL_MS";
  const std::string seed = "setting SCENARIO_SHUFFLE_SEED=x should be a number";
  const std::vector<std::string> z = {"-Z", "unstable-options"};
  // Puts the unstable switch in front of the given options, so with({"--list"}) is -Z
  // unstable-options --list. It works on its own copy and leaves z unchanged.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), z.begin(), z.end());
    return more;
  };
  struct Case {
    std::vector<std::string> args;
    Settings settings;
    std::string error;  // empty: a configuration
  };
  // A bad seed setting is an error once -Z is given, even with --list, and it is reported before
  // the --ignored conflict. With --shuffle-seed 3 the option supplies the seed and the bad setting
  // goes unnoticed. Time settings matter only with --report-time or --ensure-time, and "5,1" is
  // refused because the warning time 5 lies above the critical time 1.
  const std::vector<Case> cases = {
      {z, {{"SCENARIO_SHUFFLE_SEED", "x"}}, seed},
      {with({"--list"}), {{"SCENARIO_SHUFFLE_SEED", "x"}}, seed},
      {with({"--ignored", "--include-ignored", "--test-threads", "0"}),
       {{"SCENARIO_SHUFFLE_SEED", "x"}},
       seed},
      {with({"--shuffle-seed", "3"}), {{"SCENARIO_SHUFFLE_SEED", "x"}}, ""},
      {with({"--shuffle-seed", "y"}),
       {{"SCENARIO_SHUFFLE_SEED", "x"}},
       "argument for --shuffle-seed must be a number (error: " +
           std::string(kInvalid) + ")"},
      {{"--list"}, {{"SCENARIO_SHUFFLE_SEED", "x"}}, ""},
      {with({"--report-time", "--list"}),
       {{"SCENARIO_TIME_UNIT", "x"}},
       "setting SCENARIO_TIME_UNIT=x" + times},
      {with({"--ensure-time", "--shuffle-seed", "y"}),
       {{"SCENARIO_TIME_INTEGRATION", "5,1"}},
       "setting SCENARIO_TIME_INTEGRATION=5,1" + times},
      {with({"--report-time"}),
       {{"SCENARIO_TIME_UNIT", "1,2"},
        {"SCENARIO_TIME_DOCTEST", ""},
        {"SCENARIO_SHUFFLE_SEED", "x"}},
       "setting SCENARIO_TIME_DOCTEST=" + times},
      {with({"--list"}), {{"SCENARIO_TIME_UNIT", "x"}}, ""},
      {with({"--report-time", "--fail-fast"}),
       {{"SCENARIO_TIME_UNIT", "x"}},
       "setting SCENARIO_TIME_UNIT=x" + times},
      // Without the unstable switch nothing reads them: the refusal comes
      // first, or they don't go with anything given.
      {{"--report-time"},
       {{"SCENARIO_TIME_UNIT", "x"}},
       "the option `--report-time` is unstable and needs the unstable switch "
       "`-Z unstable-options`"},
      {{"--ignored", "--include-ignored"},
       {{"SCENARIO_SHUFFLE_SEED", "x"}, {"SCENARIO_TIME_UNIT", "x"}},
       "the options --include-ignored and --ignored are mutually exclusive"},
      // The unstable switch's own checks come first.
      {{"-Z", "x", "--report-time"},
       {{"SCENARIO_TIME_UNIT", "x"}},
       "Unrecognized option to `Z`"},
  };
  for (const Case& c : cases) {
    // Two rows have the same arguments and differ only in their settings, so the trace shows both.
    SCOPED_TRACE(testing::PrintToString(c.args) + " " +
                 testing::PrintToString(c.settings));
    // Permission is given for each row, so what decides whether settings are read is the -Z on the
    // line.
    auto got = config_of(c.args, true, c.settings);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }

  // What valid settings give.
  auto timed = config_of(with({"--report-time"}), true,
                         {{"SCENARIO_TIME_UNIT", "1,2"},
                          {"SCENARIO_TIME_INTEGRATION", "3,4"},
                          {"SCENARIO_TIME_DOCTEST", "5,6"},
                          {"SCENARIO_SHUFFLE_SEED", "+9"},
                          {"SCENARIO_SHUFFLE", "0"}});
  ASSERT_TRUE(timed.has_value()) << timed.error();
  // The first number of a time setting is the warning limit and the second the critical one. Six
  // different numbers would expose limits that were swapped or filed under the wrong kind.
  EXPECT_EQ(timed->thresholds.unit.warn.count(), 1);
  EXPECT_EQ(timed->thresholds.unit.critical.count(), 2);
  EXPECT_EQ(timed->thresholds.integration.warn.count(), 3);
  EXPECT_EQ(timed->thresholds.integration.critical.count(), 4);
  EXPECT_EQ(timed->thresholds.documentation.warn.count(), 5);
  EXPECT_EQ(timed->thresholds.documentation.critical.count(), 6);
  // The seed setting accepts a leading plus, as the option does.
  EXPECT_EQ(timed->shuffle_seed, std::optional<std::uint64_t>(9));
  // SCENARIO_SHUFFLE=0 leaves shuffling off, while "yes" further down turns it on.
  EXPECT_FALSE(timed->shuffle);

  // No time option is given, so the setting "1,2" is ignored and the critical limit keeps its
  // default of 100 instead of becoming 2.
  auto untimed = config_of(z, true, {{"SCENARIO_TIME_UNIT", "1,2"}});
  ASSERT_TRUE(untimed.has_value()) << untimed.error();
  EXPECT_EQ(untimed->thresholds.unit.critical.count(), 100);
  EXPECT_FALSE(untimed->shuffle_seed.has_value());

  auto shuffled = config_of(z, true, {{"SCENARIO_SHUFFLE", "yes"}});
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error();
  EXPECT_TRUE(shuffled->shuffle);
  // Both settings are valid and permission is given, but without -Z on the line neither has an
  // effect.
  auto not_unstable = config_of(
      {}, true, {{"SCENARIO_SHUFFLE", "yes"}, {"SCENARIO_SHUFFLE_SEED", "4"}});
  ASSERT_TRUE(not_unstable.has_value()) << not_unstable.error();
  EXPECT_FALSE(not_unstable->shuffle);
  EXPECT_FALSE(not_unstable->shuffle_seed.has_value());
}

// The line also holds an unknown format, a refused -Z, two options that exclude each other and an
// unstable option. Help is answered before make_config looks at these, but not before parse_args:
// an unknown option would still be an error.
TEST(MakeConfig, HelpBeforeEveryOtherCheck) {
  auto got = config_of({"--help", "--format", "bogus", "-Z", "x", "--ignored",
                        "--include-ignored", "--shuffle"});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->help);
}

// An explicit --format beats -q on either side of it. -q selects terse only when no format is
// given.
TEST(MakeConfig, FormatAndQuiet) {
  struct Case {
    std::vector<std::string> args;
    Format format;
  };
  const std::vector<Case> cases = {
      {{}, Format::kPretty},
      {{"-q"}, Format::kTerse},
      {{"--quiet"}, Format::kTerse},
      {{"--format", "pretty", "-q"}, Format::kPretty},
      {{"-q", "--format=pretty"}, Format::kPretty},
      {{"--format", "terse"}, Format::kTerse},
      {{"-Z", "unstable-options", "--format", "json"}, Format::kJson},
      {{"-Zunstable-options", "--format", "junit"}, Format::kJunit},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    auto got = config_of(c.args, true);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->format, c.format);
  }
}

// Sets many options at once with values that differ from the defaults, so a field that make_config
// forgets to copy is noticed. "+04" has to arrive as the number 4.
TEST(MakeConfig, CarriesEveryValue) {
  auto got = config_of({"--list",
                        "--exact",
                        "--skip",
                        "a",
                        "--skip",
                        "b",
                        "--include-ignored",
                        "--nocapture",
                        "--show-output",
                        "--test-threads",
                        "+04",
                        "--color",
                        "never",
                        "--logfile",
                        "log",
                        "--test",
                        "--bench",
                        "-Z",
                        "unstable-options",
                        "--shuffle",
                        "--shuffle-seed",
                        "12",
                        "--fail-fast",
                        "f1",
                        "f2"},
                       true);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->help);
  EXPECT_TRUE(got->list);
  EXPECT_TRUE(got->exact);
  EXPECT_EQ(got->skip, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got->filters, (std::vector<std::string>{"f1", "f2"}));
  // --include-ignored doesn't set the --ignored flag as well; the two stay separate choices.
  EXPECT_FALSE(got->ignored);
  EXPECT_TRUE(got->include_ignored);
  EXPECT_TRUE(got->no_capture);
  EXPECT_TRUE(got->show_output);
  EXPECT_EQ(got->test_threads, std::optional<std::uint64_t>(4));
  EXPECT_EQ(got->color, Color::kNever);
  EXPECT_EQ(got->logfile, std::optional<std::string>("log"));
  EXPECT_TRUE(got->test);
  EXPECT_TRUE(got->bench);
  EXPECT_TRUE(got->unstable);
  EXPECT_TRUE(got->shuffle);
  EXPECT_EQ(got->shuffle_seed, std::optional<std::uint64_t>(12));
  EXPECT_TRUE(got->fail_fast);
  EXPECT_FALSE(got->report_time);

  // Without arguments the thread count is absent rather than some number, so code that uses the
  // Config can tell "not given" from a chosen count.
  auto plain = config_of({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->no_capture);
  EXPECT_FALSE(plain->test_threads.has_value());
  EXPECT_EQ(plain->color, Color::kAuto);
  EXPECT_FALSE(plain->unstable);
}

TEST(UsageText, FirstLineAndOptions) {
  const std::string usage = usage_text("prog");
  // rfind with position 0 can match only at the very start, so this is a "starts with" check.
  EXPECT_EQ(usage.rfind("Usage: prog [OPTIONS] [FILTERS...]\n", 0), 0u);
  // The old spelling is accepted by the parser but kept out of the usage text. The hyphen in
  // "--no-capture" keeps that option from matching here.
  EXPECT_EQ(usage.find("nocapture"), std::string::npos);
  EXPECT_NE(usage.find("-h, --help"), std::string::npos);
  EXPECT_NE(usage.find("-q, --quiet"), std::string::npos);
  EXPECT_NE(usage.find("--test-threads n_threads"), std::string::npos);

  // The options stand in the conventional order.
  std::size_t at = 0;
  // Each search begins behind the previous match, so finding all options in turn also proves their
  // order. nocapture is passed over because it isn't listed.
  for (const std::string& key : kUsageOrder) {
    if (key == "nocapture") continue;
    // The blanks around the name are part of the check. Without the trailing one, "--test" would
    // be found inside "--test-threads", and "--shuffle" inside "--shuffle-seed".
    const std::string shown = key == "Z"       ? "-Z unstable-options"
                              : key == "help"  ? "-h, --help"
                              : key == "quiet" ? "-q, --quiet"
                                               : "    --" + key + " ";
    const std::size_t found = usage.find(shown, at);
    // Must end the test, since adding a length to npos would wrap around and send the next search
    // to a meaningless position.
    ASSERT_NE(found, std::string::npos) << shown << " after " << at;
    at = found + shown.size();
  }
}

}  // namespace
}  // namespace scenario_runner
