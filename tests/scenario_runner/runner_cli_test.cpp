// Runs the runner fixture program as a user would, with tables of command
// lines and environments, and compares whole standard output, standard
// error and exit status. Only source positions (line and column), thread
// ids and elapsed seconds are masked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scenario_runner/options.h"
#include "tests/scenario_runner/fixture_run.h"

namespace {

using namespace runner_test;

// The main table has 14 scenarios.
constexpr int kMainTable = 14;

// The pretty reports of a run of pass_quietly alone, and of a run that
// selected nothing.
const std::string kQuietlyAlone = ran_one_ok("pass_quietly", kMainTable - 1);
// Nothing is selected, so all 14 scenarios count as filtered out; the report above for one
// scenario leaves 13.
const std::string kNothingRun = ran_none(kMainTable);

// What fail_plain leaves in its capture as the first failure of a run.
const std::string kFailPlainOutput =
    "before failing\n" + report("fail_plain", "plain failure text") + kHint;

// Result lines follow the table when one thread runs, but the failure sections and the final list
// are sorted by name. fail_plain runs before the other failures and still comes sixth of the seven
// sections.
TEST(RunnerReport, PassingFailingAndOrdering) {
  // Two failures are reported at a position in the runner's own source instead of the fixture's:
  // fail_error_text and fail_std_exception.
  const std::string runner = "scenario_runner/scenario_runner.cpp";
  // The hint line belongs to the first failure that happens, not to the first one printed. That is
  // fail_plain, so the hint sits in the middle of this sorted text and the other sections have
  // none. Texts in a failed comparison are shown with escapes, which keeps "a\r\nb" on one line.
  const std::string failures =
      "\nfailures:\n\n"
      "---- fail_condition stdout ----\n" +
      report("fail_condition", "assertion failed: list.is_empty()") +
      "\n"
      "---- fail_count stdout ----\n" +
      report("fail_count",
             "assertion `left == right` failed: count must be zero\n"
             "  left: 3\n right: 0") +
      "\n"
      "---- fail_equality stdout ----\n" +
      report("fail_equality",
             "assertion `left == right` failed: texts must match\n"
             "  left: \"a\\nb\\\"c\"\n right: \"a\\r\\nb\"") +
      "\n"
      "---- fail_error_text stdout ----\n" +
      report("fail_error_text", "entry gave up", runner) +
      "\n"
      "---- fail_expectation stdout ----\n" +
      report("fail_expectation",
             "could not open the thing: FixtureError { code: 7 }") +
      "\n"
      "---- fail_plain stdout ----\n" +
      kFailPlainOutput +
      "\n"
      "---- fail_std_exception stdout ----\n" +
      report("fail_std_exception", "disk on fire", runner) +
      "\n"
      "\nfailures:\n"
      "    fail_condition\n"
      "    fail_count\n"
      "    fail_equality\n"
      "    fail_error_text\n"
      "    fail_expectation\n"
      "    fail_plain\n"
      "    fail_std_exception\n";
  // Several filters select a scenario if one of them matches: "pass_" and "fail_" together give 2
  // + 7 = 9 scenarios and leave 14 - 9 = 5 filtered out. The two-thread case expects order_second
  // before order_first, because lines are printed as scenarios end.
  expect_cases({
      passes("one passing scenario", {"pass_quietly"}, {}, kQuietlyAlone),
      fails("every failure form, table order, sorted failures list",
            {"--test-threads", "1", "pass_", "fail_"}, {},
            "\nrunning 9 tests\n"
            "test pass_writes_output ... ok\n"
            "test pass_quietly ... ok\n"
            "test fail_plain ... FAILED\n"
            "test fail_expectation ... FAILED\n"
            "test fail_equality ... FAILED\n"
            "test fail_count ... FAILED\n"
            "test fail_condition ... FAILED\n"
            "test fail_std_exception ... FAILED\n"
            "test fail_error_text ... FAILED\n" +
                failures + summary(false, 2, 7, 0, kMainTable - 9)),
      passes("a filter that matches nothing", {"nothing_has_this_name"}, {},
             kNothingRun),
      passes("results as scenarios end with several threads",
             {"--test-threads", "2", "order_"}, {},
             "\nrunning 2 tests\n"
             "test order_second ... ok\n"
             "test order_first ... ok\n" +
                 summary(true, 2, 0, 0, kMainTable - 2)),
  });
}

// Covers which scenarios run, which are merely reported as ignored and which are filtered out. The
// last number of each summary is the table size less the selected scenarios, so ignored ones still
// count as selected: "ignored_" gives 2 ignored and 12 filtered out.
TEST(RunnerReport, Selection) {
  // --exact applies to skips as well as filters. In the fourth case "--skip pass" matches no whole
  // name and has no effect, while the second skip removes pass_writes_output, so pass_quietly is
  // left alone. The last case would print a listing instead of a report if "--list" after "--"
  // were still read as an option.
  expect_cases({
      passes("exact: part of a name selects nothing", {"--exact", "pass_"}, {},
             kNothingRun),
      passes("exact: the whole name", {"--exact", "pass_quietly"}, {},
             kQuietlyAlone),
      passes("skip by part of a name", {"--skip", "writes", "pass_"}, {},
             kQuietlyAlone),
      passes("exact skip needs the whole name",
             {"--exact", "--skip", "pass", "--skip=pass_writes_output",
              "pass_quietly", "pass_writes_output"},
             {}, kQuietlyAlone),
      passes("ignored scenarios are reported, not run",
             {"--test-threads", "1", "ignored_"}, {},
             "\nrunning 2 tests\n"
             "test ignored_plain ... ignored\n"
             "test ignored_with_reason ... ignored, needs a network\n" +
                 summary(true, 0, 0, 2, kMainTable - 2)),
      fails("with one thread an ignored line waits for the running scenario",
            {"--test-threads", "1", "fail_plain", "ignored_plain"}, {},
            "\nrunning 2 tests\n"
            "test fail_plain ... FAILED\n"
            "test ignored_plain ... ignored\n" +
                failure_section("fail_plain", kFailPlainOutput) +
                summary(false, 0, 1, 1, kMainTable - 2)),
      passes("--ignored runs only the ignored ones",
             {"--ignored", "--test-threads", "1"}, {},
             "\nrunning 2 tests\n"
             "test ignored_plain ... ok\n"
             "test ignored_with_reason ... ok\n" +
                 summary(true, 2, 0, 0, kMainTable - 2)),
      passes("--include-ignored runs them too",
             {"--include-ignored", "--test-threads", "1", "ignored_with",
              "quietly"},
             {},
             "\nrunning 2 tests\n"
             "test pass_quietly ... ok\n"
             "test ignored_with_reason ... ok\n" +
                 summary(true, 2, 0, 0, kMainTable - 2)),
      passes("--bench reports scenarios as ignored",
             {"--bench", "pass_quietly"}, {},
             "\nrunning 1 test\ntest pass_quietly ... ignored\n" +
                 summary(true, 0, 0, 1, kMainTable - 1)),
      passes("--bench with --test runs them",
             {"--bench", "--test", "pass_quietly"}, {}, kQuietlyAlone),
      passes("everything after -- is a filter", {"--", "--list"}, {},
             kNothingRun),
  });
}

// With capture on, a scenario's output is held back and shown only for a failure or with
// --show-output. With capture off, it appears in the middle of the report as it is written. The
// tables check standard output and standard error separately, because the text moves between them.
TEST(RunnerReport, Capture) {
  // The same kind of report as for a silent scenario: the lines that pass_writes_output writes are
  // captured and dropped when it passes.
  const std::string writes_output_alone =
      ran_one_ok("pass_writes_output", kMainTable - 1);
  // Without capture: the scenario's output in the report, its standard
  // error and log lines on standard error.
  auto uncaptured = [](std::string label, std::vector<std::string> args,
                       std::vector<std::string> env) {
    // Built by hand because these runs pass and yet leave text on standard error. The scenario's
    // first line lands directly behind "... ", since the name has already been printed when it
    // starts, and "ok" follows once it has ended. The callers ask for one thread, by option or by
    // setting.
    return Case{std::move(label),
                std::move(args),
                std::move(env),
                "\nrunning 1 test\n"
                "test pass_writes_output ... out line\nout again\nok\n" +
                    summary(true, 1, 0, 0, kMainTable - 1),
                "err line\nlog line\n",
                0};
  };
  // In the successes section, standard output, standard error and log lines appear in one block in
  // the order they were written. The names below it are sorted, so pass_quietly comes first
  // although it ran second. In the last case the capture is off, so the failure text goes to
  // standard error and the report keeps just the name, without a "stdout" section.
  expect_cases({
      passes("captured output of a passing scenario is not shown",
             {"pass_writes_output"}, {}, writes_output_alone),
      passes("--show-output adds the successes section",
             {"--show-output", "--test-threads", "1", "pass_"}, {},
             "\nrunning 2 tests\n"
             "test pass_writes_output ... ok\n"
             "test pass_quietly ... ok\n"
             "\nsuccesses:\n\n"
             "---- pass_writes_output stdout ----\n"
             "out line\nerr line\nlog line\nout again\n\n"
             "\nsuccesses:\n"
             "    pass_quietly\n"
             "    pass_writes_output\n" +
                 summary(true, 2, 0, 0, kMainTable - 2)),
      passes("--show-output without captured output",
             {"--show-output", "pass_quietly"}, {},
             "\nrunning 1 test\n"
             "test pass_quietly ... ok\n\nsuccesses:\n\nsuccesses:\n"
             "    pass_quietly\n" +
                 summary(true, 1, 0, 0, kMainTable - 1)),
      uncaptured("--nocapture",
                 {"--nocapture", "--test-threads", "1", "pass_writes_output"},
                 {}),
      uncaptured("--no-capture",
                 {"--no-capture", "--test-threads", "1", "pass_writes_output"},
                 {}),
      uncaptured("SCENARIO_NOCAPTURE", {"pass_writes_output"},
                 {"SCENARIO_NOCAPTURE=yes", "SCENARIO_TEST_THREADS=1"}),
      passes("SCENARIO_NOCAPTURE=0 keeps capture on", {"pass_writes_output"},
             {"SCENARIO_NOCAPTURE=0"}, writes_output_alone),
      {"a failure without capture reports on standard error",
       {"--nocapture", "--test-threads", "1", "fail_plain"},
       {},
       "\nrunning 1 test\n"
       "test fail_plain ... before failing\nFAILED\n"
       "\nfailures:\n\nfailures:\n    fail_plain\n" +
           summary(false, 0, 1, 0, kMainTable - 1),
       report("fail_plain", "plain failure text") + kHint,
       101},
  });
}

TEST(RunnerReport, Terse) {
  // Selects another fixture table, with 91 scenarios of which one fails, so kMainTable doesn't
  // apply to the cases that use it.
  const std::string many = "RUNNER_FIXTURE_TABLE=many";
  // 90 scenarios are left once the failing one is skipped: 87 marks fill a line, which ends with
  // the count so far, and the other 3 start a new one.
  const std::string many_dots = std::string(87, '.') + " 87/90\n...";
  // A failure closes an unfinished line of marks with its count before it prints its own line: 45
  // marks, " 45/91", the failure, then 45 more, which adds up to 91. The remaining marks start a
  // fresh line and don't reach 87, so no second count appears. One thread keeps the failure at
  // that place.
  expect_cases({
      passes("-q with one passing scenario", {"-q", "pass_quietly"}, {},
             "\nrunning 1 test\n." + summary(true, 1, 0, 0, kMainTable - 1)),
      fails("--format terse: marks, a failure line, ignored marks",
            {"--format", "terse", "--test-threads", "1", "pass_", "fail_plain",
             "ignored_"},
            {},
            "\nrunning 5 tests\n.. 2/5\nfail_plain --- FAILED\nii" +
                failure_section("fail_plain", kFailPlainOutput) +
                summary(false, 2, 1, 2, kMainTable - 5)),
      passes("--format pretty wins over -q",
             {"--format", "pretty", "-q", "pass_quietly"}, {}, kQuietlyAlone),
      passes("a full line holds 87 marks", {"-q", "--skip", "fails"}, {many},
             "\nrunning 90 tests\n" + many_dots + summary(true, 90, 0, 0, 1)),
      fails("a failure ends the line of marks first",
            {"-q", "--test-threads", "1"}, {many},
            "\nrunning 91 tests\n" + std::string(45, '.') +
                " 45/91\nmany_x_fails --- FAILED\n" + std::string(45, '.') +
                failure_section(
                    "many_x_fails",
                    report("many_x_fails", "one of many failed") + kHint) +
                summary(false, 90, 1, 0, 0)),
  });
}

// A listing runs nothing and keeps table order, with pass_writes_output before pass_quietly. Only
// the pretty form adds the totals, and their blank line is left out when there is nothing to list.
// Filters, --exact and --ignored choose scenarios as they do for a run.
TEST(RunnerListing, Forms) {
  // Shared by two cases. The second adds a thread-count setting that would end a real run with an
  // error, and the listing must come out the same.
  const std::string quietly_listed =
      "pass_quietly: test\n\n1 test, 0 benchmarks\n";
  expect_cases({
      passes("pretty listing", {"--list", "pass_"}, {},
             "pass_writes_output: test\npass_quietly: test\n\n"
             "2 tests, 0 benchmarks\n"),
      passes("one scenario", {"--list", "--exact", "pass_quietly"}, {},
             quietly_listed),
      passes("nothing listed", {"--list", "nothing_has_this_name"}, {},
             "0 tests, 0 benchmarks\n"),
      passes("terse listing", {"--list", "-q", "pass_"}, {},
             "pass_writes_output: test\npass_quietly: test\n"),
      passes("listing ignored ones", {"--list", "--format=terse", "--ignored"},
             {}, "ignored_plain: test\nignored_with_reason: test\n"),
      passes("the thread-count setting is not read when listing",
             {"--list", "--exact", "pass_quietly"},
             {"SCENARIO_TEST_THREADS=abc"}, quietly_listed),
  });
}

// These errors stop the program before any scenario starts, so standard output stays empty and the
// message is the whole of standard error. The status is 101, the same as for a run with failed
// scenarios, so a script has to look at the output to tell the two apart.
TEST(RunnerCommandLine, Errors) {
  struct ErrorCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::string z_refusal =
      "the unstable switch `-Z` is only accepted while the SCENARIO_UNSTABLE "
      "environment variable is set";
  // Rows without this setting refuse -Z whatever else is on the line, as with `--format junit -Z
  // unstable-options`. Rows with it get past that check and reach the errors behind it.
  const std::string unstable = "SCENARIO_UNSTABLE=";
  // Rows with several faults pin the order across the stages. In `--format bogus --test-threads 0
  // --bogus` the unknown option wins although it comes last, because values are judged only after
  // the whole line has been read. "-1" is taken as the value of --test-threads despite its dash
  // and then fails as a number. A repeated --logfile is named before a repeated --nocapture in
  // either order, since it stands earlier in the option table.
  const std::vector<ErrorCase> cases = {
      {{"--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"-qx"}, {}, "Unrecognized option: 'x'"},
      {{"--skip"}, {}, "Argument to option 'skip' missing"},
      {{"-q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"--exact", "--exact", "--bogus"}, {}, "Unrecognized option: 'bogus'"},
      {{"--exact", "--exact", "--skip"},
       {},
       "Argument to option 'skip' missing"},
      {{"-Z", "unstable-options", "-Z", "unstable-options"},
       {unstable},
       "Option 'Z' given more than once"},
      {{"--list=x"}, {}, "Option 'list' does not take an argument"},
      {{"--format", "bogus", "--test-threads", "0", "--bogus"},
       {},
       "Unrecognized option: 'bogus'"},
      {{"-Z", "unstable-options"}, {}, z_refusal},
      {{"--shuffle", "-Z", "unstable-options"}, {}, z_refusal},
      {{"-Z", "bogus"}, {unstable}, "Unrecognized option to `Z`"},
      {{"--shuffle"},
       {unstable},
       "the option `--shuffle` is unstable and needs the unstable switch `-Z "
       "unstable-options`"},
      {{"--shuffle-seed", "x", "--fail-fast", "--force-run-in-process"},
       {},
       "the option `--force-run-in-process` is unstable and needs the "
       "unstable switch `-Z unstable-options`"},
      {{"-Zunstable-options", "--shuffle-seed", "x"},
       {unstable},
       "argument for --shuffle-seed must be a number (error: invalid digit "
       "found in string)"},
      {{"--shuffle", "--ignored", "--include-ignored"},
       {},
       "the option `--shuffle` is unstable and needs the unstable switch `-Z "
       "unstable-options`"},
      {{"--ignored", "--include-ignored", "--test-threads", "0"},
       {},
       "the options --include-ignored and --ignored are mutually exclusive"},
      {{"--test-threads", "0", "--color", "x"},
       {},
       "argument for --test-threads must not be 0"},
      {{"--test-threads", "-1"},
       {},
       "argument for --test-threads must be a number > 0 (error: invalid "
       "digit found in string)"},
      {{"--test-threads="},
       {},
       "argument for --test-threads must be a number > 0 (error: cannot "
       "parse integer from empty string)"},
      {{"--color", "blue", "--format", "bogus"},
       {},
       "argument for --color must be auto, always, or never (was blue)"},
      {{"--format", "bogus"},
       {},
       "argument for --format must be pretty, terse, json or junit (was "
       "bogus)"},
      {{"--format", "json"},
       {},
       "the format `json` is unstable and needs the unstable switch `-Z "
       "unstable-options`"},
      {{"--format", "junit", "-Z", "unstable-options"}, {}, z_refusal},
      // A one-letter name after two dashes is the short option, named as
      // written.
      {{"--Z"}, {unstable}, "Argument to option 'Z' missing"},
      {{"--Z", "x", "-Zunstable-options"},
       {unstable},
       "Option 'Z' given more than once"},
      {{"--Z=x"}, {unstable}, "Unrecognized option to `Z`"},
      {{"--h=x"}, {}, "Option 'h' does not take an argument"},
      {{"--q", "--quiet"}, {}, "Option 'quiet' given more than once"},
      {{"--x"}, {}, "Unrecognized option: 'x'"},
      // Of several repeated options, the first in the usage text's order is
      // named, in either order on the command line.
      {{"--ensure-time", "--ensure-time", "-Z", "unstable-options", "-Z",
        "unstable-options"},
       {unstable},
       "Option 'Z' given more than once"},
      {{"-Z", "unstable-options", "-Z", "unstable-options", "--ensure-time",
        "--ensure-time"},
       {unstable},
       "Option 'Z' given more than once"},
      {{"--help", "--help", "--list", "--list"},
       {},
       "Option 'list' given more than once"},
      {{"--list", "--list", "--help", "--help"},
       {},
       "Option 'list' given more than once"},
      {{"--nocapture", "--nocapture", "--logfile", "a", "--logfile", "b"},
       {},
       "Option 'logfile' given more than once"},
      {{"--logfile", "a", "--logfile", "b", "--nocapture", "--nocapture"},
       {},
       "Option 'logfile' given more than once"},
      {{"--color", "x", "--color", "y", "--test-threads", "0", "--test-threads",
        "1"},
       {},
       "Option 'test-threads' given more than once"},
  };
  for (const ErrorCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    // Each row starts the fixture program anew with its own environment, so no row can influence
    // the next.
    Outcome got = run_fixture(c.args, c.env);
    EXPECT_EQ(got.out, "");
    // Compared without masking, because these messages carry no source position, thread id or
    // time.
    EXPECT_EQ(got.err, "error: " + c.message + "\n");
    EXPECT_EQ(got.status, 101u);
  }
}

// A seed is shown in the header line as the parsed number, so "+01" appears as 1. This is the
// accepted counterpart to the refusals in the error table.
TEST(RunnerCommandLine, UnstableSwitchAcceptedWithTheSetting) {
  expect_cases({
      passes(
          "-Z unstable-options with the setting",
          {"-Z", "unstable-options", "--shuffle-seed", "+01", "pass_quietly"},
          {"SCENARIO_UNSTABLE=1"},
          "\nrunning 1 test (shuffle seed: 1)\ntest pass_quietly ... ok\n" +
              summary(true, 1, 0, 0, kMainTable - 1)),
  });
}

// "--h", "--q" and "--Z" are "-h", "-q" and "-Z": the same bytes and status
// as the short spelling gives.
TEST(RunnerCommandLine, OneLetterLongNamesAreTheShortOptions) {
  // Passed only to the rows that use Z; the spellings of h and q must work without it.
  const std::vector<std::string> unstable = {"SCENARIO_UNSTABLE=1"};
  // Two command lines that should behave alike, run with the same environment.
  struct Spelling {
    std::vector<std::string> two_dashes;
    std::vector<std::string> one_dash;
    std::vector<std::string> env;
  };
  // The row with several scenarios fixes both the seed and the number of threads; otherwise the
  // two runs could print their lines in a different order and the comparison would fail by chance.
  for (const Spelling& c : std::vector<Spelling>{
           {{"--h"}, {"-h"}, {}},
           {{"--q", "pass_quietly"}, {"-q", "pass_quietly"}, {}},
           {{"--Z", "unstable-options", "--shuffle-seed", "3", "--test-threads",
             "1", "pass_"},
            {"-Z", "unstable-options", "--shuffle-seed", "3", "--test-threads",
             "1", "pass_"},
            unstable},
           {{"--Z=unstable-options", "--format", "json", "pass_quietly"},
            {"-Zunstable-options", "--format", "json", "pass_quietly"},
            unstable},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.two_dashes));
    const Outcome two = run_fixture(c.two_dashes, c.env);
    const Outcome one = run_fixture(c.one_dash, c.env);
    // These three checks come first so that the comparison below means something: two runs that
    // failed in the same way would also be equal.
    EXPECT_EQ(two.status, 0u);
    EXPECT_EQ(two.err, "");
    EXPECT_NE(two.out, "");
    // The two runs take different times, so the raw output could differ in its elapsed seconds;
    // masking removes that.
    EXPECT_EQ(mask(two.out), mask(one.out));
    EXPECT_EQ(two.status, one.status);
  }
  // Comparing the spellings with each other doesn't show that either is right, so these cases hold
  // the two-dash forms to the full expected text.
  expect_cases({
      passes("--q is the terse report", {"--q", "pass_quietly"}, {},
             "\nrunning 1 test\n." + summary(true, 1, 0, 0, kMainTable - 1)),
      passes("--Z=unstable-options is the unstable switch",
             {"--Z=unstable-options", "--shuffle-seed", "5", "pass_quietly"},
             unstable,
             "\nrunning 1 test (shuffle seed: 5)\ntest pass_quietly ... ok\n" +
                 summary(true, 1, 0, 0, kMainTable - 1)),
  });
  // The usage line names the program by the path it was started with, which the build passes in as
  // RUNNER_FIXTURE_PATH. rfind with position 0 tests for the start of the text.
  const Outcome help = run_fixture({"--h"});
  EXPECT_EQ(help.out.rfind(std::string("Usage: ") + RUNNER_FIXTURE_PATH, 0),
            0u);
}

// A bad format or a thread count of 0 doesn't matter once help is asked for, also when the h is
// grouped as in "-qh". Errors found while the line is being read still win, which the run with
// --bogus at the end shows.
TEST(RunnerCommandLine, HelpComesBeforeOtherChecks) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"-h", "--format", "bogus"},
                                             {"-qh", "--test-threads=0"}}) {
    Outcome got = run_fixture(args);
    const std::string first_line = std::string("Usage: ") +
                                   RUNNER_FIXTURE_PATH +
                                   " [OPTIONS] [FILTERS...]\n";
    EXPECT_EQ(got.out.substr(0, first_line.size()), first_line);
    // Walks the real option table, so a new option is covered without a change here. Z has no long
    // name and is checked on its own below.
    for (const scenario_runner::OptionSpec& spec :
         scenario_runner::option_table()) {
      if (spec.long_name.empty()) continue;
      const std::string option = "--" + std::string(spec.long_name);
      // A name counts only if a blank or a line end follows, otherwise "--test" would be found in
      // "--test-threads". The result is compared with spec.listed in both directions: a listed
      // option must appear, and an unlisted one must not.
      const bool shown = got.out.find(option + " ") != std::string::npos ||
                         got.out.find(option + "\n") != std::string::npos;
      EXPECT_EQ(shown, spec.listed) << option;
    }
    EXPECT_NE(got.out.find("-Z unstable-options"), std::string::npos);
    // The summary line would be there if scenarios had been run after the help text.
    EXPECT_EQ(got.out.find("test result"), std::string::npos);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0u);
  }
  Outcome bad = run_fixture({"--help", "--bogus"});
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "error: Unrecognized option: 'bogus'\n");
  EXPECT_EQ(bad.status, 101u);
}

// The usage text's notes: a line for every environment setting the runner
// reads, in its Environment list, and the exit statuses, each in its own
// list after the options.
TEST(RunnerCommandLine, HelpNotesTheSettingsAndExitStatuses) {
  const Outcome got = run_fixture({"--help"});
  ASSERT_EQ(got.status, 0u);
  // The line breaks on both sides make sure that the heading itself is found and not the same word
  // within a sentence. Both headings must exist before the text is cut at them, hence the ASSERTs.
  const auto environment = got.out.find("\nEnvironment:\n");
  const auto statuses = got.out.find("\nExit status:\n");
  ASSERT_NE(environment, std::string::npos) << got.out;
  ASSERT_NE(statuses, std::string::npos) << got.out;
  // A missing text fails here too, since npos is larger than any real position.
  EXPECT_LT(got.out.find("--shuffle-seed SEED"), environment);
  EXPECT_LT(environment, statuses);
  // Only the part between the two headings is searched, so a setting that is mentioned elsewhere,
  // such as in the description of an option, doesn't count as documented.
  const std::string settings =
      got.out.substr(environment, statuses - environment);
  for (const char* name :
       {"SCENARIO_TEST_THREADS", "SCENARIO_NOCAPTURE", "SCENARIO_BACKTRACE",
        "SCENARIO_UNSTABLE", "SCENARIO_SHUFFLE", "SCENARIO_SHUFFLE_SEED",
        "SCENARIO_TIME_UNIT", "SCENARIO_TIME_INTEGRATION",
        "SCENARIO_TIME_DOCTEST", "NO_COLOR"}) {
    // The name must start an indented line and be followed by a blank. That way the line for
    // SCENARIO_SHUFFLE_SEED can't stand in for a missing SCENARIO_SHUFFLE.
    EXPECT_NE(settings.find(std::string("\n    ") + name + " "),
              std::string::npos)
        << name;
  }
  // Colour also depends on TERM where terminals set it (not on Windows).
  EXPECT_EQ(settings.find("\n    TERM ") != std::string::npos, kPosixHost)
      << settings;
  const std::string exits = got.out.substr(statuses);
  EXPECT_NE(exits.find("\n    0 "), std::string::npos) << exits;
  EXPECT_NE(exits.find("\n    101 "), std::string::npos) << exits;
#ifdef _WIN32
  EXPECT_NE(exits.find("\n    0xC000013A "), std::string::npos) << exits;
#else
  // The usual 128 plus the signal number, in the order of the names checked below: SIGINT is 2 and
  // gives 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  EXPECT_NE(exits.find("\n    130, 143, 129 "), std::string::npos) << exits;
  EXPECT_NE(exits.find("SIGINT"), std::string::npos) << exits;
  EXPECT_NE(exits.find("SIGTERM"), std::string::npos) << exits;
  EXPECT_NE(exits.find("SIGHUP"), std::string::npos) << exits;
#endif
}

// A bad thread setting isn't reported as an "error: " line like a bad option. It comes out as a
// failure report for "main" with a position in the runner's source and the hint line, so it needs
// masking before it can be compared.
TEST(RunnerFailures, InvalidThreadSetting) {
  for (const std::string value : {"abc", "0", "", "-2"}) {
    SCOPED_TRACE(value);
    Outcome got =
        run_fixture({"pass_quietly"}, {"SCENARIO_TEST_THREADS=" + value});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(mask(got.err), report("main",
                                    "SCENARIO_TEST_THREADS is `" + value +
                                        "`, should be a positive integer.",
                                    "scenario_runner/scenario_runner.cpp") +
                                 kHint);
    EXPECT_EQ(got.status, 101u);
  }
  // The option takes precedence, and the setting is then not even checked: "abc" does no harm.
  Outcome overridden = run_fixture({"--test-threads", "1", "pass_quietly"},
                                   {"SCENARIO_TEST_THREADS=abc"});
  EXPECT_EQ(overridden.status, 0u);
  // A leading plus is accepted in the setting just as in --test-threads.
  Outcome valid = run_fixture({"pass_quietly"}, {"SCENARIO_TEST_THREADS=+3"});
  EXPECT_EQ(valid.status, 0u);
}

// On Linux, /dev/full fails each write with error 28, "No space left on device". The test is
// skipped on hosts that aren't POSIX.
TEST(RunnerFailures, OutputErrorEndsWith101) {
  if (!kPosixHost) GTEST_SKIP() << kNoFullDevice;
  // The wording speaks of listing tests, but the same message is expected for a normal run, a
  // listing, the help text and a terse run.
  const std::string message =
      "error: io error when listing tests: Os { code: 28, message: \"No space "
      "left on device\" }\n";
  // The first three command lines would end with status 0 if the failed write went unnoticed, so
  // they show that the error reaches the exit status. The last one would give 101 in any case, and
  // there it is the message that counts.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"pass_quietly"}, {"--list"}, {"--help"}, {"-q", "fail_plain"}}) {
    // The first argument differs in each row, so it is enough to identify the row.
    SCOPED_TRACE(args.front());
    Outcome got = run_fixture(args, {"RUNNER_FIXTURE_STDOUT=/dev/full"});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, message);
    EXPECT_EQ(got.status, 101u);
  }
}

TEST(RunnerFailures, BacktraceOfTheFailurePoint) {
  Outcome got = run_fixture({"--test-threads", "1", "deep_fail"},
                            {"SCENARIO_BACKTRACE=1"});
  // Only the text up to the start of the trace is compared in full, because the frames depend on
  // the build and the platform.
  const std::string head =
      "\nrunning 1 test\ntest deep_fail ... FAILED\n\nfailures:\n\n"
      "---- deep_fail stdout ----\n" +
      report("deep_fail", "failure deep down") + "stack backtrace:\n";
  const std::string out = mask(got.out);
  EXPECT_EQ(out.substr(0, head.size()), head);
  // The trace is taken where the check failed, not where the runner caught
  // it, and carries no hint line. Windows frames are module and offset
  // (the MinGW build's debug data is DWARF, which the system can't read).
#ifdef _WIN32
  EXPECT_NE(out.find("runner_fixture.exe+0x"), std::string::npos);
#else
  // Finding the function that failed shows that the stack was recorded before it was unwound; by
  // the time the runner catches the failure, that frame is gone.
  EXPECT_NE(out.find("fixture_deep_failure"), std::string::npos);
#endif
  EXPECT_EQ(out.find("note: run with"), std::string::npos);
  // The list of names must still follow the trace, so the report went on to its end.
  EXPECT_NE(out.find("\nfailures:\n    deep_fail\n"), std::string::npos);
  EXPECT_EQ(got.status, 101u);
}

// The fixture's "terminate" table has one scenario, which writes output and then brings the
// process down. The captured text must come out before the process ends, directly behind the open
// "... ", with no result word and no summary after it.
TEST(RunnerFailures, TerminateFlushesTheCaptureFirst) {
  Outcome got =
      run_fixture({"--test-threads", "1"}, {"RUNNER_FIXTURE_TABLE=terminate"});
  EXPECT_EQ(got.out,
            "\nrunning 1 test\ntest terminate_after_output ... "
            "captured before terminate\n");
  // The exact status depends on how the platform reports a terminated process, so it is only ruled
  // out that the run looks like a success (0) or like an ordinary failed run (101).
  EXPECT_NE(got.status, 0u);
  EXPECT_NE(got.status, 101u);
}

}  // namespace
