// The machine-readable formats, colours, time reports, shuffling and the
// remaining options, run against the runner fixture program's "formats",
// "many" and "slow" tables, comparing whole outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "scenario_runner/shuffle.h"
#include "tests/scenario_runner/fixture_run.h"

namespace {

using namespace runner_test;

// A fixture run's environment is a list of NAME=value strings, and this entry picks the formats
// table. The runs of fail_equality and fail_expectation further down leave it out, because those
// scenarios are not among the six of this table.
const std::string kFormats = "RUNNER_FIXTURE_TABLE=formats";
// The runner accepts `-Z` only while this variable is set. A case that passes `-Z
// unstable-options` without it ends with an option error and status 101, which
// InvalidValuesEndTheRun checks on purpose, so a new case for an unstable option needs this entry
// in its environment.
const std::string kUnstable = "SCENARIO_UNSTABLE=1";
// Passed to `report` as the source of a panic raised by the runner itself, in its main thread,
// rather than by a scenario of the fixture.
const std::string kRunner = "scenario_runner/scenario_runner.cpp";
// The formats table has 6 scenarios.
constexpr int kFormatsTable = 6;

// What fail_noisy leaves in its capture as the first failure of a run,
// and the pretty report's failures section when only it failed.
const std::string kFailNoisyOutput =
    "partial\n" + report("fail_noisy", "broken") + kHint;
// Built from kFailNoisyOutput, so it has to stay below it: constants of one source file are
// initialised in the order they are defined, and an earlier place would read a string that is not
// constructed yet. The same holds for kFixtureSource and the CDATA constants that contain it.
const std::string kFailNoisySection =
    failure_section("fail_noisy", kFailNoisyOutput);

// Ends every entry with a newline, the last one too, as the runner's output does. An entry may
// hold more than one line: `ran` returns two joined by a newline, so {suite_started(1), ran("a",
// "ok")} becomes three lines.
std::string json_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The json format's lines: a run of `count` scenarios starts; `name`
// starts; `name` ends with `event` ("ok", "failed", "ignored"), `more`
// adding members; the run ends, with the counts of the pretty summary.
std::string suite_started(int count) {
  // The raw string stops right after `"test_count": ` and the number follows without quotes, so
  // suite_started(6) gives { "type": "suite", "event": "started", "test_count": 6 }. A run with a
  // shuffle seed has one more member in this line and is spelled out in its case.
  return R"({ "type": "suite", "event": "started", "test_count": )" +
         std::to_string(count) + " }";
}

// The name goes in unescaped, which is enough for scenario names made of letters, digits and
// underscores. One with a quote or a backslash would need escaping first.
std::string started(const std::string& name) {
  return R"({ "type": "test", "event": "started", "name": ")" + name + R"(" })";
}

std::string ended(const std::string& name, const std::string& event,
                  const std::string& more = "") {
  // The quote that closes the event is added before `more`, so `more` has to bring its own leading
  // comma: kTime gives `"event": "ok", "exec_time": T }`. When several members are added their
  // order counts, since whole lines are compared: the time comes first, then stdout or the reason.
  return R"({ "type": "test", "name": ")" + name + R"(", "event": ")" + event +
         "\"" + more + " }";
}

std::string json_summary(bool ok, int passed, int failed, int ignored,
                         int filtered) {
  // `measured` is a fixed 0 and the time is masked to T, so both sides of the comparison agree
  // whatever the run took. `ok` chooses only the event word and is not derived from `failed`, so a
  // caller has to keep the two consistent.
  return R"({ "type": "suite", "event": ")" +
         std::string(ok ? "ok" : "failed") + R"(", "passed": )" +
         std::to_string(passed) + R"(, "failed": )" + std::to_string(failed) +
         R"(, "ignored": )" + std::to_string(ignored) +
         R"(, "measured": 0, "filtered_out": )" + std::to_string(filtered) +
         R"(, "exec_time": T })";
}

// `name` starts and ends with `event`, no other line between: two lines.
std::string ran(const std::string& name, const std::string& event,
                const std::string& more = "") {
  // Holds only where nothing can come between the two lines, that is with one runner thread or for
  // a scenario that ends before another event is written. Where a line does come between, as with
  // capture off or a timeout notice, the cases use `started` and `ended` separately.
  return started(name) + "\n" + ended(name, event, more);
}

// Members `ended` adds: the run time, and the captured output (a JSON
// string).
const std::string kTime = R"(, "exec_time": T)";
// Takes the finished JSON string with its surrounding quotes and its escapes already in it;
// nothing is quoted or escaped here.
std::string with_stdout(const std::string& json_text) {
  return R"(, "stdout": )" + json_text;
}

// The fixture's source as its failure reports name it.
const std::string kFixtureSource =
    test_support::native_separators("tests/scenario_runner/runner_fixture.cpp");

// `text` inside a JSON string: the separator '\' is escaped.
std::string json_escaped(const std::string& text) {
  // Doubles backslashes and leaves every other character alone, so `a\b` becomes `a\\b` and a path
  // with forward slashes comes back unchanged. Quotes and control characters are not handled, so
  // it suits paths and not captured output. The log file error further down quotes its path in the
  // same way.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Whole outputs are compared, so these cases fix the order of the events and of the members within
// a line as well as their values. A consumer that parses the JSON would not notice a reordering,
// but these tests do.
TEST(RunnerJson, EventsOfARun) {
  // This is kFailNoisyOutput as a JSON string. The pieces are raw literals, so each \n here is the
  // two characters of a JSON escape and not a line break. The blank line after "partial" comes
  // from the newline the scenario wrote followed by the one that starts the panic report.
  const std::string fail_stdout =
      R"("partial\n\nthread 'fail_noisy' (TID) panicked at )" +
      json_escaped(kFixtureSource) +
      R"(:L:C:\nbroken\nnote: run )"
      R"(with `SCENARIO_BACKTRACE=1` environment variable to display a )"
      R"(backtrace\n")";
  const std::string noisy_stdout =
      R"("quote \" back\\ tab\t cr\r bell\u0007 del\u007f café ]]> end\n)"
      R"(\nafter <b>&amp; blank\nbad )"
      "\xEF\xBF\xBD"
      R"( byte")";
  // One runner thread keeps the scenarios in table order and the two lines of each together; with
  // more threads the expected text would depend on timing.
  auto args = [](std::vector<std::string> more) {
    return joined(
        {"-Z", "unstable-options", "--format", "json", "--test-threads", "1"},
        more);
  };
  const std::vector<std::string> env = {kFormats, kUnstable};
  // In each case passed, failed, ignored and filtered_out add up to the table's 6: the full run
  // has 4 + 1 + 1 + 0, and the filter "pass_" gives 2 + 0 + 0 + 4. The case without capture is
  // written out field by field because it also expects text on stderr: there the panic report goes
  // to stderr, while "partial" appears on stdout between the two events.
  expect_cases({
      fails("every outcome; output only for the failure", args({}), env,
            json_lines({
                suite_started(6),
                ran("pass_plain", "ok"),
                ran("pass_noisy", "ok"),
                ran("fail_noisy", "failed", with_stdout(fail_stdout)),
                ran("skip_me", "ignored"),
                ran("unit_pass", "ok"),
                ran("panics_expected", "ok"),
                json_summary(false, 4, 1, 1, 0),
            })),
      passes("show-output and report-time; escapes",
             args({"--show-output", "--report-time", "pass_"}), env,
             json_lines({
                 suite_started(2),
                 ran("pass_plain", "ok", kTime),
                 ran("pass_noisy", "ok", kTime + with_stdout(noisy_stdout)),
                 json_summary(true, 2, 0, 0, 4),
             })),
      fails("report-time: a failure has its time, an ignored scenario none",
            args({"--report-time", "fail_noisy", "skip_me"}), env,
            json_lines({
                suite_started(2),
                ran("fail_noisy", "failed", kTime + with_stdout(fail_stdout)),
                ran("skip_me", "ignored"),
                json_summary(false, 0, 1, 1, 4),
            })),
      fails("a time-limit failure says so as the event's last member",
            args({"--ensure-time", "pass_plain", "pass_noisy"}),
            {kFormats, kUnstable, "SCENARIO_TIME_INTEGRATION=0,0"},
            json_lines({
                suite_started(2),
                ran("pass_plain", "failed",
                    kTime + R"(, "reason": "time limit exceeded")"),
                ran("pass_noisy", "ok", kTime),
                json_summary(false, 1, 1, 0, 4),
            })),
      passes("ensure-time shows the times as report-time does",
             args({"--ensure-time", "--exact", "unit_pass"}), env,
             json_lines({
                 suite_started(1),
                 ran("unit_pass", "ok", kTime),
                 json_summary(true, 1, 0, 0, 5),
             })),
      {"without capture there is no stdout member",
       args({"--nocapture", "--exact", "fail_noisy"}), env,
       json_lines({
           suite_started(1),
           started("fail_noisy"),
           "partial",
           ended("fail_noisy", "failed"),
           json_summary(false, 0, 1, 0, 5),
       }),
       report("fail_noisy", "broken") + kHint, 101},
      passes("the shuffle seed; -q and colours do not apply",
             args({"-q", "--color", "always", "--shuffle-seed", "3", "--exact",
                   "pass_plain"}),
             {kFormats, kUnstable, "TERM=xterm"},
             json_lines({
                 R"({ "type": "suite", "event": "started", "test_count": 1, )"
                 R"("shuffle_seed": 3 })",
                 ran("pass_plain", "ok"),
                 json_summary(true, 1, 0, 0, 5),
             })),
  });
}

TEST(RunnerJson, SecondsAreShortestDecimals) {
  // Unmasked: plain decimals without exponent or trailing zeros.
  Outcome got = run_fixture({"-Zunstable-options", "--format=json",
                             "--report-time", "--exact", "pass_plain"},
                            {kFormats, kUnstable});
  // The pattern accepts only the wanted form, so a wrong number shows up as a missing match. 0 and
  // 0.25 match; 0.250 does not, because the last decimal has to be 1 to 9 and a space must follow,
  // and 2.5e-05 fails on the exponent.
  static const std::regex time(R"("exec_time": (\d+(\.\d*[1-9])?) )");
  std::size_t found = 0;
  for (auto it = std::sregex_iterator(got.out.begin(), got.out.end(), time);
       it != std::sregex_iterator(); ++it) {
    ++found;
  }
  // One time belongs to pass_plain's end event and the other to the suite's last line.
  EXPECT_EQ(found, 2u) << got.out;
}

TEST(RunnerJson, Listing) {
  // A scenario's line: whether it is ignored and why, and where it stands.
  auto discovered = [](const std::string& name, bool ignore,
                       const std::string& reason, const std::string& position) {
    // The path here is spelled with forward slashes on every system, unlike kFixtureSource, which
    // has the separators of the host. Replacing this text with that constant would break the
    // comparison on Windows. An ignored scenario's reason goes into `ignore_message`, which stays
    // present and empty for the others.
    return R"({ "type": "test", "event": "discovered", "name": ")" + name +
           R"(", "ignore": )" + (ignore ? "true" : "false") +
           R"(, "ignore_message": ")" + reason +
           R"(", "source_path": "tests/scenario_runner/runner_fixture.cpp", )" +
           position + " }";
  };
  // The position expected for a scenario that has none recorded: the four members are still there,
  // as zeros, rather than left out. Only pass_plain of the formats table carries a real position.
  const std::string unknown =
      R"("start_line": 0, "start_col": 0, "end_line": 0, "end_col": 0)";
  // The last line counts an ignored scenario in `tests` and `total` and once more in `ignored`,
  // hence 6, 6 and 1 for the whole table. With nothing selected the first and last lines still
  // appear, so a reader gets a complete listing with zero counts.
  expect_cases({
      passes("every scenario",
             {"-Z", "unstable-options", "--format", "json", "--list"},
             {kFormats, kUnstable},
             json_lines({
                 R"({ "type": "suite", "event": "discovery" })",
                 discovered("pass_plain", false, "",
                            R"("start_line": 12, "start_col": 4, )"
                            R"("end_line": 12, "end_col": 14)"),
                 discovered("pass_noisy", false, "", unknown),
                 discovered("fail_noisy", false, "", unknown),
                 discovered("skip_me", true, "not today", unknown),
                 discovered("unit_pass", false, "", unknown),
                 discovered("panics_expected", false, "", unknown),
                 R"({ "type": "suite", "event": "completed", "tests": 6, )"
                 R"("benchmarks": 0, "total": 6, "ignored": 1 })",
             })),
      passes("nothing selected",
             {"-Z", "unstable-options", "--format", "json", "--list", "none"},
             {kFormats, kUnstable},
             json_lines({
                 R"({ "type": "suite", "event": "discovery" })",
                 R"({ "type": "suite", "event": "completed", "tests": 0, )"
                 R"("benchmarks": 0, "total": 0, "ignored": 0 })",
             })),
  });
}

// Stops inside the open testsuite tag, after the errors attribute, so that junit_suite can add the
// counts and the time and close the tag. An expected document is therefore junit_suite, then the
// cases, then kJunitTail, all on one line with a single newline at the very end.
const std::string kJunitHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
    R"(<testsuite name="test" package="test" id="0" errors="0" )";
// The suite's own system-out and system-err are empty elements in every document; captured output
// stands in the system-out of its testcase.
const std::string kJunitTail =
    "<system-out/><system-err/></testsuite></testsuites>\n";
// Line breaks are written as &#xA; between CDATA sections, since a character reference is not
// expanded inside one. Two breaks in a row stand side by side with no empty section between them,
// as after "partial", whereas a text that ends in a newline closes with an empty section, as here
// after the hint.
const std::string kFailNoisyCdata =
    "<![CDATA[partial]]>&#xA;&#xA;<![CDATA[thread 'fail_noisy' (TID) "
    "panicked at " +
    kFixtureSource +
    ":L:C:]]>&#xA;"
    "<![CDATA[broken]]>&#xA;<![CDATA[note: run with `SCENARIO_BACKTRACE=1` "
    "environment variable to display a backtrace]]>&#xA;<![CDATA[]]>";
// A CDATA section cannot contain "]]>", so that text is cut after its two brackets: one section
// ends with "]]" and the next one starts with ">". This is where the run "]]]]><![CDATA[>" comes
// from. The bell, which XML 1.0 cannot carry, and the invalid byte have both become U+FFFD, while
// DEL, CR and the literal "&amp;" pass through as they are.
const std::string kPassNoisyCdata =
    "<![CDATA[quote \" back\\ tab\t cr\r bell\xEF\xBF\xBD del\x7f "
    "caf\xC3\xA9 ]]]]><![CDATA[> end]]>&#xA;&#xA;<![CDATA[after <b>&amp; "
    "blank]]>&#xA;<![CDATA[bad \xEF\xBF\xBD byte]]>";

// fail_noisy's failure element: its message, and its report as text (the
// hint included, as the run's first failure).
const std::string kFailNoisyFailure =
    R"(<failure type="assert" message="broken">)"
    "<![CDATA[thread 'fail_noisy' (TID) panicked at " +
    kFixtureSource +
    ":L:C:]]>&#xA;<![CDATA[broken]]>&#xA;<![CDATA[note: run with "
    "`SCENARIO_BACKTRACE=1` environment variable to display a "
    "backtrace]]>&#xA;<![CDATA[]]></failure>";

// A junit document's start up to its suite's counts, and the element of a
// case of `kind` that passed or was ignored.
std::string junit_suite(int failures, int tests, int skipped) {
  // `tests` includes the ignored scenarios although they get no testcase element, so a run of the
  // whole formats table has tests="6" with five testcases. `skipped` counts the ignored ones and
  // also the passes that reported they checked nothing, which do have a testcase.
  return kJunitHead + "failures=\"" + std::to_string(failures) + "\" tests=\"" +
         std::to_string(tests) + "\" skipped=\"" + std::to_string(skipped) +
         "\" time=\"T\">";
}

// The self-closing form, for a case with no children. One with a failure, a skipped element or
// captured output has its element written out in the test. The kinds that occur in these tables
// are integration, doc, unit and unknown.
std::string testcase(const std::string& kind, const std::string& name) {
  return R"(<testcase classname=")" + kind + R"(" name=")" + name +
         R"(" time="T"/>)";
}

// Both `-Z` and the junit format depend on kUnstable being in the environment, so the tests pair
// these arguments with it. The single runner thread keeps the testcases in table order.
std::vector<std::string> junit_args(const std::vector<std::string>& more) {
  return joined(
      {"-Z", "unstable-options", "--format", "junit", "--test-threads", "1"},
      more);
}

// Compares complete documents, so a changed attribute order or a differently split CDATA section
// fails here even if the XML means the same. The two tests that hand the document to real readers,
// further down, are the ones that check its meaning.
TEST(RunnerJunit, Documents) {
  const std::vector<std::string> env = {kFormats, kUnstable};
  // A failed scenario's report appears twice: in the failure element, starting at "thread", and
  // again in system-out after whatever the scenario printed before. The output of skips_then_fails
  // starts with an empty CDATA section because nothing was printed before the newline that opens
  // the report. A time limit failure has no panic report, so the same sentence serves as both
  // message and text. In the ensure-time case only the integration limit is 0,0, so unit_pass
  // keeps its default limit and passes.
  expect_cases({
      fails("every outcome, each with its time; ignored ones have no testcase",
            junit_args({}), env,
            junit_suite(1, 6, 1) + testcase("integration", "pass_plain") +
                testcase("doc", "pass_noisy") +
                R"(<testcase classname="integration" name="fail_noisy" )"
                R"(time="T">)" +
                kFailNoisyFailure + "<system-out>" + kFailNoisyCdata +
                "</system-out></testcase>" + testcase("unit", "unit_pass") +
                testcase("unknown", "panics_expected") + kJunitTail),
      passes("show-output and report-time",
             junit_args({"--show-output", "--report-time", "pass_"}), env,
             junit_suite(0, 2, 0) + testcase("integration", "pass_plain") +
                 R"(<testcase classname="doc" name="pass_noisy" time="T">)"
                 R"(<system-out>)" +
                 kPassNoisyCdata + "</system-out></testcase>" + kJunitTail),
      fails("ensure-time: only the case over its limit fails",
            junit_args({"--ensure-time", "pass_plain", "unit_pass"}),
            {kFormats, kUnstable, "SCENARIO_TIME_INTEGRATION=0,0"},
            junit_suite(1, 2, 0) +
                R"(<testcase classname="integration" name="pass_plain" )"
                R"(time="T">)"
                R"(<failure type="assert" message="time limit exceeded: ran )"
                R"(S, over the critical time of 0.000s"><![CDATA[time limit )"
                R"(exceeded: ran S, over the critical time of 0.000s]]>)"
                R"(</failure></testcase>)" +
                testcase("unit", "unit_pass") + kJunitTail),
      passes("nothing run", junit_args({"none"}), env,
             junit_suite(0, 0, 0) + kJunitTail),
      fails("a pass that checked nothing is a skipped case; a failure after "
            "the mark is a failure",
            junit_args({}), {"RUNNER_FIXTURE_TABLE=skips", kUnstable},
            junit_suite(1, 3, 1) +
                R"(<testcase classname="integration" name="checks_nothing" )"
                R"(time="T"><skipped message="git not on PATH"/></testcase>)" +
                testcase("integration", "pass_quietly") +
                R"(<testcase classname="integration" )"
                R"(name="skips_then_fails" time="T">)"
                R"(<failure type="assert" message="failed after all">)"
                "<![CDATA[thread 'skips_then_fails' (TID) panicked at " +
                kFixtureSource +
                ":L:C:]]>&#xA;<![CDATA[failed after all]]>&#xA;<![CDATA[note: "
                "run with `SCENARIO_BACKTRACE=1` environment variable to "
                "display a backtrace]]>&#xA;<![CDATA[]]></failure>"
                "<system-out><![CDATA[]]>&#xA;<![CDATA[thread "
                "'skips_then_fails' (TID) panicked at " +
                kFixtureSource +
                ":L:C:]]>&#xA;<![CDATA[failed after all]]>&#xA;<![CDATA[note: "
                "run with `SCENARIO_BACKTRACE=1` environment variable to "
                "display a backtrace]]>&#xA;<![CDATA[]]></system-out>"
                "</testcase>" +
                kJunitTail),
      passes("the console formats show such a pass as any other",
             {"--test-threads", "1", "checks_"}, {"RUNNER_FIXTURE_TABLE=skips"},
             ran_one_ok("checks_nothing", 2)),
      passes("the terse one too", {"-q", "checks_"},
             {"RUNNER_FIXTURE_TABLE=skips"},
             "\nrunning 1 test\n." + summary(true, 1, 0, 0, 2)),
      passes("with show-output the skip line is there too",
             junit_args({"--show-output", "checks_"}),
             {"RUNNER_FIXTURE_TABLE=skips", kUnstable},
             junit_suite(0, 1, 1) +
                 R"(<testcase classname="integration" name="checks_nothing" )"
                 R"(time="T"><skipped message="git not on PATH"/>)"
                 "<system-out><![CDATA[skip checks_nothing: git not on "
                 "PATH]]>&#xA;<![CDATA[]]></system-out></testcase>" +
                 kJunitTail),
      passes("the listing is the pretty one", junit_args({"--list", "unit_"}),
             env, "unit_pass: test\n\n1 test, 0 benchmarks\n"),
  });
}

// Unmasked: every time, of each case and of the suite, is in seconds with
// three decimals.
TEST(RunnerJunit, TimesHaveThreeDecimals) {
  Outcome got =
      run_fixture(junit_args({"--report-time"}), {kFormats, kUnstable});
  // Captures whatever stands in the attribute, so a badly formed time is still found and then
  // fails the check below. The `re` delimiter is needed because the pattern contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  static const std::regex time(R"re( time="([^"]*)")re");
  // Used with regex_match, which has to cover the whole value: 0.012 fits, while 0.0123, 0.01 and
  // 12 do not.
  static const std::regex three_decimals(R"(\d+\.\d{3})");
  std::size_t found = 0;
  for (auto it = std::sregex_iterator(got.out.begin(), got.out.end(), time);
       it != std::sregex_iterator(); ++it) {
    ++found;
    EXPECT_TRUE(std::regex_match((*it)[1].str(), three_decimals)) << (*it)[0];
  }
  // Five cases (the ignored one has none) and the suite.
  EXPECT_EQ(found, 6u) << got.out;
}

// The document is checked by xmllint against a JUnit schema, and the
// captured output and a failure's reason read back through XPath equal what
// the scenario wrote (with what XML cannot carry replaced, and CR read as
// LF as XML does).
TEST(RunnerJunit, LoadsInAnXmlParser) {
  if (!kPosixHost) GTEST_SKIP() << kNoXmllint;
  // The project's own schema, and the one Jenkins' xUnit plugin checks
  // reports against (at most three decimals in a suite's time).
  const std::string schemas[] = {JUNIT_SCHEMA_PATH, JENKINS_JUNIT_SCHEMA_PATH};
  // The exit status of these fixture runs is not looked at, since several of them contain failures
  // on purpose. What matters is that each shape of document is valid, whatever its result.
  struct Run {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // Together the runs cover the optional parts of the document: no failure at all, a failure with
  // output, output of passed cases, a time limit failure, and a skipped element next to output.
  const std::vector<Run> runs = {
      {"passing", junit_args({"pass_", "unit_"}), {kFormats, kUnstable}},
      {"failing", junit_args({}), {kFormats, kUnstable}},
      {"show-output and report-time",
       junit_args({"--show-output", "--report-time"}),
       {kFormats, kUnstable}},
      {"time limits",
       junit_args({"--ensure-time"}),
       {kFormats, kUnstable, "SCENARIO_TIME_INTEGRATION=0,0"}},
      {"checked nothing",
       junit_args({"--show-output"}),
       {"RUNNER_FIXTURE_TABLE=skips", kUnstable}},
  };
  for (const Run& run : runs) {
    const Outcome got = run_fixture(run.args, run.env);
    // Stops the test at once when the fixture printed nothing, with the run's label, rather than
    // letting xmllint complain about an empty document for each schema.
    ASSERT_NE(got.out, "") << run.label;
    for (const std::string& schema : schemas) {
      SCOPED_TRACE(run.label + " against " + schema);
      // The "-" makes xmllint read the document from its standard input, which is the last
      // argument here. --noout keeps it from printing the document back, so what remains on stderr
      // is its verdict.
      Outcome valid =
          run_program("xmllint", {"--noout", "--schema", schema, "-"}, got.out);
      EXPECT_EQ(valid.status, 0u) << valid.err << got.out;
    }
  }
  Outcome reason = run_program(
      "xmllint",
      {"--xpath", "string(//testcase[@name='fail_equality']/failure/@message)",
       "-"},
      run_fixture(junit_args({"fail_equality"}), {kUnstable}).out);
  // The line breaks of the message survive only because the attribute holds them as character
  // references; an XML parser turns a literal newline in an attribute into a space. The \n and
  // \r\n within the quoted texts are backslash sequences of the message itself. The newline at the
  // end is added by xmllint and is not part of the message.
  EXPECT_EQ(reason.out,
            "assertion `left == right` failed: texts must match\n"
            "  left: \"a\\nb\\\"c\"\n right: \"a\\r\\nb\"\n");
  Outcome got = run_fixture(junit_args({"--show-output", "pass_noisy"}),
                            {kFormats, kUnstable});
  Outcome text = run_program(
      "xmllint",
      {"--xpath", "string(//testcase[@name='pass_noisy']/system-out)", "-"},
      got.out);
  EXPECT_EQ(text.status, 0u) << text.err;
  // The string value joins the CDATA sections again, so "]]>" is whole here although it was split
  // in the document. The last newline is again xmllint's: the captured text ends with "byte".
  EXPECT_EQ(text.out,
            "quote \" back\\ tab\t cr\n bell\xEF\xBF\xBD del\x7f caf\xC3\xA9 "
            "]]> end\n\nafter <b>&amp; blank\nbad \xEF\xBF\xBD byte\n");
  Outcome counts =
      run_program("xmllint",
                  {"--xpath",
                   "concat(count(//testcase), ' ', count(//failure), ' ', "
                   "//testsuite/@failures, ' ', //testsuite/@skipped)",
                   "-"},
                  run_fixture(junit_args({}), {kFormats, kUnstable}).out);
  // Five testcase elements, because skip_me has none, then one failure element and the two
  // attributes of the suite. The element count and the failures attribute come from different
  // places in the document, so this also shows that they agree.
  EXPECT_EQ(counts.out, "5 1 1 1\n");
}

// What a JUnit reader of the kind CI dashboards use finds in the document:
// junit2json (from npm; scripts/test installs it into build/tools) turns
// it into JSON as those readers see it. Each failure's reason is in its
// message and its report in its text; every case and the suite have a time.
TEST(RunnerJunit, ACiReaderFindsTheReason) {
#ifndef JUNIT2JSON_PATH
  GTEST_SKIP() << (kPosixHost ? "needs junit2json; scripts/test installs it "
                                "from npm into build/tools"
                              : "needs junit2json, a host program (node) that "
                                "a Windows test can't start");
#else
  // The path is fixed when the test is built, so the tool may have been removed by the time the
  // test runs. Skipping then gives a clear reason instead of a failure to start a program.
  if (!std::filesystem::exists(JUNIT2JSON_PATH)) {
    GTEST_SKIP() << JUNIT2JSON_PATH << " is gone; scripts/test installs it";
  }
  // Each case selects its scenarios so that exactly one of them fails, and `name` says which. The
  // checks in the loop rely on this: they compare every failure they meet with the same name,
  // message and text.
  struct ReaderCase {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string name;     // the failing scenario
    std::string message;  // masked
    std::string text;     // masked
  };
  // Written as the message reads after parsing: real line breaks between the lines, and backslash
  // sequences inside the quoted texts.
  const std::string equality =
      "assertion `left == right` failed: texts must match\n"
      "  left: \"a\\nb\\\"c\"\n"
      " right: \"a\\r\\nb\"";
  const std::string limit =
      "time limit exceeded: ran S, over the critical time of 0.000s";
  // A report begins with a newline that sets it off from earlier output. The failure element's
  // text starts at "thread", so `.substr(1)` drops that newline. A time limit failure has no
  // report, so its message and its text are the same string.
  const ReaderCase cases[] = {
      {"a failed expectation",
       junit_args({"pass_quietly", "fail_expectation"}),
       {kUnstable},
       "fail_expectation",
       "could not open the thing: FixtureError { code: 7 }",
       report("fail_expectation",
              "could not open the thing: FixtureError { code: 7 }")
               .substr(1) +
           kHint},
      {"a message of several lines, with quotes and backslashes",
       junit_args({"fail_equality"}),
       {kUnstable},
       "fail_equality",
       equality,
       report("fail_equality", equality).substr(1) + kHint},
      {"a time limit",
       junit_args({"--ensure-time", "pass_plain", "unit_pass"}),
       {kFormats, kUnstable, "SCENARIO_TIME_INTEGRATION=0,0"},
       "pass_plain",
       limit,
       limit},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome xml = run_fixture(c.args, c.env);
    // Each case has one failing scenario, so the runner has to end with 101 as well as write the
    // document.
    EXPECT_EQ(xml.status, 101u);
    // The reader gets the raw document on its standard input. Masking comes only afterwards, on
    // the values read back, so that what is parsed is exactly what the runner wrote.
    const Outcome read = run_program(JUNIT2JSON_PATH, {"-"}, xml.out);
    ASSERT_EQ(read.status, 0u) << read.err << xml.out;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // the next line reports together with the text. A missing member would still throw from `at`,
    // which googletest reports as a failure of this test.
    const auto document = nlohmann::json::parse(read.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << read.out;
    // The reader gives testsuite, testcase and failure as arrays even when there is one element,
    // hence the at(0) here and for the failure.
    const auto& suite = document.at("testsuite").at(0);
    EXPECT_EQ(suite.at("failures"), 1);
    EXPECT_TRUE(suite.at("time").is_number()) << suite.dump();
    int failures = 0;
    // In this loop `testcase` is the JSON element and hides the helper function of the same name.
    for (const auto& testcase : suite.at("testcase")) {
      EXPECT_TRUE(testcase.at("time").is_number()) << testcase.dump();
      if (!testcase.contains("failure")) continue;
      ++failures;
      EXPECT_EQ(testcase.at("name"), c.name);
      const auto& failure = testcase.at("failure").at(0);
      EXPECT_EQ(mask(failure.at("message").get<std::string>()), c.message);
      EXPECT_EQ(mask(failure.at("inner").get<std::string>()), c.text);
    }
    // Without this count a document in which no case carries a failure would pass, because the
    // comparisons above would never run.
    EXPECT_EQ(failures, 1) << read.out;
  }
#endif
}

TEST(RunnerReport, SectionsAndTimes) {
  auto args = [](const std::vector<std::string>& more) {
    return joined({"-Z", "unstable-options", "--test-threads", "1"}, more);
  };
  const std::vector<std::string> env = {kFormats, kUnstable};
  // Both times at 0 ms put every integration scenario over its critical time, however fast it is.
  // The other kinds keep their defaults, so pass_plain fails on time while unit_pass and
  // panics_expected do not.
  const std::vector<std::string> zero_limit = {kFormats, kUnstable,
                                               "SCENARIO_TIME_INTEGRATION=0,0"};
  // The header comes twice, as in the ordinary failures section: first for the captured output,
  // which pass_plain does not have, then for the list of names.
  const std::string time_failures =
      "\nfailures (time limit exceeded):\n"
      "\nfailures (time limit exceeded):\n    pass_plain\n";
  // The counts show what an option does to scenarios that never run. Under fail-fast the start
  // line still says 6, but the summary has only 2 passed and 1 failed, and the three never started
  // appear in no count. With exclude-should-panic, "pa" also matches panics_expected, which then
  // counts as filtered out: 3 passed and 3 filtered. Filters select but do not order, so "unit_"
  // before "skip_" still runs skip_me first.
  expect_cases({
      fails("show-output with nothing passed keeps both successes headers",
            {"--show-output", "--test-threads", "1", "fail_noisy"}, {kFormats},
            "\nrunning 1 test\ntest fail_noisy ... FAILED\n"
            "\nsuccesses:\n\nsuccesses:\n" +
                kFailNoisySection + summary(false, 0, 1, 0, kFormatsTable - 1)),
      fails("report-time: after the result word, not for ignored ones",
            args({"--report-time", "pass_plain", "fail_noisy", "skip_me"}), env,
            "\nrunning 3 tests\n"
            "test pass_plain ... ok <T>\n"
            "test fail_noisy ... FAILED <T>\n"
            "test skip_me ... ignored, not today\n" +
                kFailNoisySection + summary(false, 1, 1, 1, kFormatsTable - 3)),
      fails("ensure-time: over the critical time is its own failure; every "
            "time is shown",
            args({"--ensure-time", "pass_plain", "unit_pass", "panics"}),
            zero_limit,
            "\nrunning 3 tests\n"
            "test pass_plain ... FAILED (time limit exceeded) <T>\n"
            "test unit_pass ... ok <T>\n"
            "test panics_expected ... ok <T>\n" +
                time_failures + summary(false, 2, 1, 0, kFormatsTable - 3)),
      fails(
          "ensure-time: both failure sections, the ordinary one first",
          args({"--ensure-time", "--report-time", "pass_plain", "fail_noisy"}),
          zero_limit,
          "\nrunning 2 tests\n"
          "test pass_plain ... FAILED (time limit exceeded) <T>\n"
          "test fail_noisy ... FAILED <T>\n" +
              kFailNoisySection + time_failures +
              summary(false, 0, 2, 0, kFormatsTable - 2)),
      passes("ensure-time: within the default limits, with the time",
             args({"--ensure-time", "pass_plain"}), env,
             "\nrunning 1 test\ntest pass_plain ... ok <T>\n" +
                 summary(true, 1, 0, 0, kFormatsTable - 1)),
      fails("ensure-time in the terse format",
            args({"-q", "--ensure-time", "pass_plain", "unit_pass"}),
            zero_limit,
            "\nrunning 2 tests\npass_plain --- FAILED\n." + time_failures +
                summary(false, 1, 1, 0, kFormatsTable - 2)),
      fails("fail-fast: nothing starts after the first failure",
            args({"--fail-fast"}), env,
            "\nrunning 6 tests\n"
            "test pass_plain ... ok\n"
            "test pass_noisy ... ok\n"
            "test fail_noisy ... FAILED\n" +
                kFailNoisySection + summary(false, 2, 1, 0, 0)),
      passes("fail-fast without a failure runs everything",
             args({"--fail-fast", "unit_", "skip_"}), env,
             "\nrunning 2 tests\ntest skip_me ... ignored, not today\n"
             "test unit_pass ... ok\n" +
                 summary(true, 1, 0, 1, kFormatsTable - 2)),
      passes("exclude-should-panic leaves out expected failures",
             args({"--exclude-should-panic", "pa"}), env,
             "\nrunning 3 tests\n"
             "test pass_plain ... ok\ntest pass_noisy ... ok\ntest unit_pass "
             "... ok\n" +
                 summary(true, 3, 0, 0, kFormatsTable - 3)),
      passes("exclude-should-panic in the listing",
             {"-Zunstable-options", "--exclude-should-panic", "--list", "pan"},
             env, "0 tests, 0 benchmarks\n"),
      passes("force-run-in-process changes nothing",
             args({"--force-run-in-process", "unit_"}), env,
             ran_one_ok("unit_pass", kFormatsTable - 1)),
  });
}

// Checks two directions. A bad setting ends the run before anything is printed if an option makes
// the runner read it, and the same bad setting does no harm if nothing reads it.
TEST(RunnerSettings, InvalidValuesEndTheRun) {
  struct BadCase {
    std::vector<std::string> args;
    std::string setting;
    std::string value;
    std::string should_be;
  };
  const std::string times =
      "WARN_MS,CRITICAL_MS with WARN_MS not above CRITICAL_MS";
  const std::vector<std::string> z = {"-Z", "unstable-options"};
  auto with = [&](const std::string& option) { return joined(z, {option}); };
  // Each value breaks one rule. 18446744073709551616 is 2 to the power of 64, one more than an
  // unsigned 64-bit seed can hold. For the times, "5" has one number too few and "1,2,3" one too
  // many, "10,5" has the warning time above the critical one, and "a,1", "" and ",1" have a part
  // that is no number. An empty value counts as set and wrong, not as absent.
  const std::vector<BadCase> cases = {
      {z, "SCENARIO_SHUFFLE_SEED", "x", "a number"},
      {z, "SCENARIO_SHUFFLE_SEED", "-1", "a number"},
      {z, "SCENARIO_SHUFFLE_SEED", "18446744073709551616", "a number"},
      {with("--report-time"), "SCENARIO_TIME_UNIT", "5", times},
      {with("--report-time"), "SCENARIO_TIME_INTEGRATION", "10,5", times},
      {with("--ensure-time"), "SCENARIO_TIME_DOCTEST", "a,1", times},
      {with("--ensure-time"), "SCENARIO_TIME_UNIT", "", times},
      {with("--report-time"), "SCENARIO_TIME_UNIT", "1,2,3", times},
      {with("--report-time"), "SCENARIO_TIME_DOCTEST", ",1", times},
  };
  // A listing with the options that read them checks them too, and so
  // does a command line whose later options are wrong.
  for (const BadCase& c : cases) {
    // Nine settings with four endings make 36 runs, all with the same outcome. In the last one
    // `--color x` is a wrong option too, yet the setting is reported, so settings are read before
    // that option is checked. The cases after the loop show the errors that come earlier: a
    // refused `-Z` and a bad `--shuffle-seed`.
    for (const std::vector<std::string>& more :
         std::vector<std::vector<std::string>>{{},
                                               {"--list"},
                                               {"--list", "--format", "json"},
                                               {"--color", "x"}}) {
      SCOPED_TRACE(c.setting + "=" + c.value + " " +
                   testing::PrintToString(more));
      Outcome got =
          run_fixture(joined(c.args, more),
                      {kFormats, kUnstable, c.setting + "=" + c.value});
      EXPECT_EQ(got.out, "");
      // The error has the form of a panic in the runner's main thread, with the backtrace hint,
      // unlike option errors, which are a plain "error:" line.
      EXPECT_EQ(mask(got.err), report("main",
                                      c.setting + " is `" + c.value +
                                          "`, should be " + c.should_be + ".",
                                      kRunner) +
                                   kHint);
      EXPECT_EQ(got.status, 101u);
    }
  }
  // Not read without what they serve.
  const std::string one = ran_one_ok("unit_pass", kFormatsTable - 1);
  const std::string listed = "unit_pass: test\n\n1 test, 0 benchmarks\n";
  // Each setting here is either ignored or valid. The seed is not read without `-Z`, nor when
  // --shuffle-seed already gives one, and the times are not read without --report-time or
  // --ensure-time. "+100000,100000" shows that a leading plus sign is accepted and that equal
  // times are allowed. The two written out as Case expect an error on stderr and nothing on
  // stdout.
  expect_cases({
      passes("listing: seed setting without the unstable switch",
             {"--list", "unit_"},
             {kFormats, kUnstable, "SCENARIO_SHUFFLE_SEED=x"}, listed),
      passes("listing: seed setting under --shuffle-seed",
             {"-Zunstable-options", "--list", "--shuffle-seed", "1", "unit_"},
             {kFormats, kUnstable, "SCENARIO_SHUFFLE_SEED=x"}, listed),
      passes("listing: time settings without report-time or ensure-time",
             {"-Zunstable-options", "--list", "unit_"},
             {kFormats, kUnstable, "SCENARIO_TIME_UNIT=x",
              "SCENARIO_TIME_INTEGRATION=x", "SCENARIO_TIME_DOCTEST=x"},
             listed),
      passes("listing: valid settings with the options that read them",
             {"-Zunstable-options", "--list", "--report-time", "unit_"},
             {kFormats, kUnstable, "SCENARIO_SHUFFLE_SEED=7",
              "SCENARIO_TIME_UNIT=1,2"},
             listed),
      Case{"an option error before the settings: the unstable switch refused",
           {"-Zunstable-options", "--report-time"},
           {kFormats, "SCENARIO_TIME_UNIT=x", "SCENARIO_SHUFFLE_SEED=x"},
           "",
           "error: the unstable switch `-Z` is only accepted while the "
           "SCENARIO_UNSTABLE environment variable is set\n",
           101},
      Case{"an option error before the settings: the seed option",
           {"-Zunstable-options", "--shuffle-seed", "y"},
           {kFormats, kUnstable, "SCENARIO_SHUFFLE_SEED=x"},
           "",
           "error: argument for --shuffle-seed must be a number (error: "
           "invalid digit found in string)\n",
           101},
      passes("seed setting without the unstable switch", {"unit_"},
             {kFormats, "SCENARIO_SHUFFLE_SEED=x"}, one),
      passes("seed setting under --shuffle-seed",
             {"-Zunstable-options", "--shuffle-seed", "1", "unit_"},
             {kFormats, kUnstable, "SCENARIO_SHUFFLE_SEED=x"},
             "\nrunning 1 test (shuffle seed: 1)\ntest unit_pass ... ok\n" +
                 summary(true, 1, 0, 0, kFormatsTable - 1)),
      passes("time settings without report-time or ensure-time",
             {"-Zunstable-options", "unit_"},
             {kFormats, kUnstable, "SCENARIO_TIME_UNIT=x"}, one),
      passes("equal warn and critical times are valid",
             {"-Zunstable-options", "--ensure-time", "unit_"},
             {kFormats, kUnstable, "SCENARIO_TIME_UNIT=+100000,100000"},
             "\nrunning 1 test\ntest unit_pass ... ok <T>\n" +
                 summary(true, 1, 0, 0, kFormatsTable - 1)),
  });
}

// The names of the "many" table's passing scenarios in run order, from a
// pretty report.
std::vector<std::string> run_order(const std::string& out) {
  // Matches complete, uncoloured "ok" lines with a two-digit number, so failed scenarios and
  // coloured reports would yield no names. The names are then in the order the results were
  // printed, which is the run order only with one runner thread.
  static const std::regex line(R"(test (many_\d\d) \.\.\. ok\n)");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// Asks the runner's own shuffle for the order of 90 scenarios and turns each index into a name,
// padded to two digits: 7 becomes many_07 and 42 becomes many_42. The tests using it therefore
// check that the runner applies this order for the seed it was given, not how the shuffle itself
// works.
std::vector<std::string> shuffled_names(std::uint64_t seed) {
  std::vector<std::string> names;
  for (std::size_t k : scenario_runner::shuffled_order(90, seed)) {
    names.push_back((k < 10 ? "many_0" : "many_") + std::to_string(k));
  }
  return names;
}

TEST(RunnerShuffle, OrderFollowsTheSeed) {
  const std::string many = "RUNNER_FIXTURE_TABLE=many";
  // Skipping "fails" leaves the 90 passing scenarios, the number shuffled_names assumes. The
  // shuffle depends on how many scenarios it gets, so the two have to change together.
  auto args = [](const std::vector<std::string>& more) {
    return joined(
        {"-Z", "unstable-options", "--skip", "fails", "--test-threads", "1"},
        more);
  };
  // A shuffled order holds every name once, so sorting one gives the table's order. Sorting as
  // text works because the numbers have two digits each.
  std::vector<std::string> table_order = shuffled_names(0);
  std::sort(table_order.begin(), table_order.end());

  Outcome by_option =
      run_fixture(args({"--shuffle-seed", "42"}), {many, kUnstable});
  // The start line with its two newlines is 37 characters long; the other three begin the first
  // result line, so nothing else is printed between them.
  EXPECT_EQ(by_option.out.substr(0, 40),
            "\nrunning 90 tests (shuffle seed: 42)\ntes");
  EXPECT_EQ(run_order(by_option.out), shuffled_names(42));
  // Guards against a shuffle that leaves the order as it is, which the comparison above would
  // accept because both sides use the same function.
  EXPECT_NE(run_order(by_option.out), table_order);
  EXPECT_EQ(by_option.status, 0u);

  Outcome by_setting =
      run_fixture(args({}), {many, kUnstable, "SCENARIO_SHUFFLE_SEED=42"});
  // The setting has to act exactly like the option, down to the seed in the start line. Masking
  // removes the run time, which differs between the two runs.
  EXPECT_EQ(mask(by_setting.out), mask(by_option.out));

  Outcome other =
      run_fixture(args({"--shuffle-seed", "43"}), {many, kUnstable});
  EXPECT_EQ(run_order(other.out), shuffled_names(43));
  EXPECT_NE(run_order(other.out), run_order(by_option.out));

  // A seed from the clock, shown in the run start.
  for (const auto& how : std::vector<
           std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--shuffle"}, {many, kUnstable}},
           {{}, {many, kUnstable, "SCENARIO_SHUFFLE=1"}}}) {
    Outcome got = run_fixture(args(how.first), how.second);
    std::smatch seed;
    ASSERT_TRUE(std::regex_search(got.out, seed,
                                  std::regex(R"(\(shuffle seed: (\d+)\)\n)")));
    // The seed can't be known beforehand, so it is read from the start line and the order worked
    // out from it. This is also what lets a user repeat such a run with --shuffle-seed. The seed
    // may use all 64 bits, hence stoull.
    EXPECT_EQ(run_order(got.out), shuffled_names(std::stoull(seed[1])));
  }

  // Not shuffled: the setting "0", or no unstable switch.
  for (const auto& how : std::vector<
           std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {args({}), {many, kUnstable, "SCENARIO_SHUFFLE=0"}},
           {{"--skip", "fails", "--test-threads", "1"},
            {many, "SCENARIO_SHUFFLE=1", "SCENARIO_SHUFFLE_SEED=42"}}}) {
    Outcome got = run_fixture(how.first, how.second);
    // These 18 characters are the whole start line, so a seed shown after the count would fail
    // here. The second run has both shuffle settings but no `-Z`, and they are ignored.
    EXPECT_EQ(got.out.substr(0, 18), "\nrunning 90 tests\n");
    EXPECT_EQ(run_order(got.out), table_order);
  }
}

// The runs all write to one path, and each expected text is the complete file, so a run has to
// replace what the previous one left and not add to it.
TEST(RunnerLogfile, OneLinePerResult) {
  auto dir = platform::create_private_temp_directory("runner_log");
  ASSERT_TRUE(dir.has_value());
  const std::string log = (*dir / "results.log").string();
  const std::string warning = "warning: `--logfile` is deprecated\n";
  // A line per result; under report-time or ensure-time with the run time
  // as the report shows it (" <S.SSSs>"), except for an ignored scenario,
  // which did not run.
  struct TimedCase {
    std::string option;
    std::string time;  // what stands before each line end of a run
    std::string unit_pass;
  };
  // The environment sets the unit limit to 0,0 throughout, but only --ensure-time turns going over
  // it into a failure, so unit_pass is "failed" in the last case alone. `--test` fills the place
  // of the option where no time is wanted.
  for (const TimedCase& c : std::vector<TimedCase>{
           {"--test", "", "ok"},
           {"--report-time", " <T>", "ok"},
           {"--ensure-time", " <T>", "failed"},
       }) {
    SCOPED_TRACE(c.option);
    Outcome got = run_fixture({"-Zunstable-options", "--logfile", log,
                               "--test-threads", "1", c.option, "-q"},
                              {kFormats, kUnstable, "SCENARIO_TIME_UNIT=0,0"});
    EXPECT_EQ(got.err, warning);
    // fail_noisy fails in each of these runs, with or without a limit.
    EXPECT_EQ(got.status, 101u);
    // A missing file reads as "<missing>", which shows up as a plain difference instead of an
    // access to an empty result. The terse `-q` output does not change the log: with --report-time
    // its lines are "ok pass_plain <T>" and so on, and "ignored skip_me" without a time.
    EXPECT_EQ(mask(platform::read_file(log).value_or("<missing>")),
              "ok pass_plain" + c.time + "\nok pass_noisy" + c.time +
                  "\nfailed fail_noisy" + c.time + "\nignored skip_me\n" +
                  c.unit_pass + " unit_pass" + c.time + "\nok panics_expected" +
                  c.time + "\n");
  }

  // A listing writes its lines there: the kind and the name of each listed
  // scenario, in every format; with nothing listed the log is empty.
  for (const std::string format : {"pretty", "terse", "json", "junit"}) {
    SCOPED_TRACE(format);
    Outcome listed = run_fixture({"-Zunstable-options", "--list", "--format",
                                  format, "--logfile", log, "pass_", "skip_"},
                                 {kFormats, kUnstable});
    EXPECT_EQ(listed.err, warning);
    EXPECT_EQ(listed.status, 0u);
    EXPECT_EQ(platform::read_file(log).value_or("<missing>"),
              "test pass_plain\ntest pass_noisy\ntest skip_me\n");
  }
  Outcome none = run_fixture({"--list", "--logfile", log, "none"}, {kFormats});
  EXPECT_EQ(none.out, "0 tests, 0 benchmarks\n");
  // The log still held three lines from the listing before, so an empty file shows that it is
  // cleared even when there is nothing to write.
  EXPECT_EQ(platform::read_file(log).value_or("<missing>"), "");

  // A log in a missing directory: the system's error for it, which this
  // process gets too (ENOENT on POSIX, ERROR_PATH_NOT_FOUND on Windows).
  const std::filesystem::path missing = *dir / "no" / "log";
  // Fails in this process in the same way as in the runner, because the directory "no" does not
  // exist. The error it returns supplies the system's own text for the message expected below.
  const auto refused = platform::open_for_writing(missing);
  ASSERT_FALSE(refused.has_value());
#ifdef _WIN32
  EXPECT_EQ(refused.error().code, 3);
#else
  EXPECT_EQ(refused.error().description, "No such file or directory");
  EXPECT_EQ(refused.error().code, 2);
#endif
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"--logfile", missing.string()},
           {"--list", "--logfile", missing.string()}}) {
    SCOPED_TRACE(args.front());
    Outcome bad = run_fixture(args, {kFormats});
    // Nothing reaches stdout for a run or a listing, so the log is opened before any output
    // starts.
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, warning +
                           "error: io error when listing tests: can't create "
                           "the log file \"" +
                           json_escaped(missing.string()) +
                           "\": " + refused.error().debug() + "\n");
    EXPECT_EQ(bad.status, 101u);
  }
  std::filesystem::remove_all(*dir);
}

// A log file whose every write fails: the output ends where the first log
// line would have been written, before the report shows that result; then
// the error, and 101. With one runner thread a pretty result line has been
// begun by then; the json format has said the scenario started.
TEST(RunnerLogfile, AWriteErrorEndsTheOutputThere) {
  if (!kPosixHost) GTEST_SKIP() << kNoFullDevice;
  const std::string single = "RUNNER_FIXTURE_TABLE=single";
  // /dev/full is a Linux device on which every write fails for lack of space, which is error 28
  // there. Opening it succeeds, so unlike a missing directory the error arises only at the first
  // log line.
  const std::string err =
      "warning: `--logfile` is deprecated\n"
      "error: io error when listing tests: Os { code: 28, message: \"No space "
      "left on device\" }\n";
  const std::string listed = "single_pass: test\n";
  // The discovery line and the scenario's own line have been written by then; the closing
  // "completed" line has not. The pretty listing likewise lacks its line of counts.
  const std::string discovered =
      R"({ "type": "suite", "event": "discovery" })"
      "\n"
      R"({ "type": "test", "event": "discovered", "name": "single_pass", )"
      R"("ignore": false, "ignore_message": "", )"
      R"("source_path": "tests/scenario_runner/runner_fixture.cpp", )"
      R"("start_line": 0, "start_col": 0, "end_line": 0, "end_col": 0 })"
      "\n";
  const std::string running = "\nrunning 1 test\n";
  const std::string json_running =
      json_lines({suite_started(1), started("single_pass")});
  struct FullCase {
    std::string format;
    std::vector<std::string> more;
    std::string out;
  };
  // What is on stdout depends on when a format writes. Pretty prints "test single_pass ... " ahead
  // of the run with one thread, but the whole line with the result when there are four, so then
  // only the start line is there. Terse has its mark still to come. Junit writes its document at
  // the end of the run, so nothing has appeared.
  const std::vector<FullCase> cases = {
      {"pretty", {"--list"}, listed},
      {"terse", {"--list"}, listed},
      {"json", {"--list"}, discovered},
      {"junit", {"--list"}, listed},
      {"pretty", {"--test-threads", "1"}, running + "test single_pass ... "},
      {"pretty", {"--test-threads", "4"}, running},
      {"terse", {"--test-threads", "1"}, running},
      {"terse", {"--test-threads", "4"}, running},
      {"json", {"--test-threads", "1"}, json_running},
      {"json", {"--test-threads", "4"}, json_running},
      {"junit", {"--test-threads", "1"}, ""},
      {"junit", {"--test-threads", "4"}, ""},
      {"pretty",
       {"--test-threads", "1", "--report-time"},
       running + "test single_pass ... "},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.format + " " + testing::PrintToString(c.more));
    const std::vector<std::string> args = joined(
        {"-Zunstable-options", "--format", c.format, "--logfile", "/dev/full"},
        c.more);
    Outcome got = run_fixture(args, {single, kUnstable});
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.status, 101u);
  }
  // With more scenarios nothing after the first result is started or
  // shown, a failing one included.
  Outcome more = run_fixture({"--logfile", "/dev/full", "--test-threads", "1"},
                             {kFormats});
  // The output stops in the middle of the line: "ok" would follow the log write that failed.
  // fail_noisy, third in the table, is never reached, so no failures section appears either.
  EXPECT_EQ(more.out, "\nrunning 6 tests\ntest pass_plain ... ");
  EXPECT_EQ(more.err, err);
  EXPECT_EQ(more.status, 101u);
  Outcome listing =
      run_fixture({"--list", "--logfile", "/dev/full"}, {kFormats});
  // Each listed scenario goes to stdout and then to the log, so the first is shown and pass_noisy
  // is not.
  EXPECT_EQ(listing.out, "pass_plain: test\n");
  EXPECT_EQ(listing.status, 101u);
}

// ANSI escape sequences: ESC [ 32 m sets green, 31 red and 33 yellow as the text colour, and 0
// returns to the default. They add to the output without replacing any character, so coloured and
// plain texts differ only by them.
const std::string kGreen = "\x1b[32m";
const std::string kRed = "\x1b[31m";
const std::string kYellow = "\x1b[33m";
const std::string kReset = "\x1b[0m";

TEST(RunnerColour, OnAPipe) {
  auto with = [](const std::vector<std::string>& more) {
    return joined(
        {"--test-threads", "1", "pass_plain", "fail_noisy", "skip_me"}, more);
  };
  const std::string plain =
      "\nrunning 3 tests\ntest pass_plain ... ok\n"
      "test fail_noisy ... FAILED\n"
      "test skip_me ... ignored, not today\n" +
      kFailNoisySection + summary(false, 1, 1, 1, kFormatsTable - 3);
  // Only the result word is coloured; the ignore reason after it and the failures section stay
  // plain. The string is not const because the summary's result word is coloured in the next
  // statement.
  std::string coloured =
      "\nrunning 3 tests\ntest pass_plain ... " + kGreen + "ok" + kReset +
      "\ntest fail_noisy ... " + kRed + "FAILED" + kReset +
      "\ntest skip_me ... " + kYellow + "ignored" + kReset + ", not today\n" +
      kFailNoisySection + summary(false, 1, 1, 1, kFormatsTable - 3);
  // "result: FAILED" is 14 characters, 8 up to the space and 6 for the word. Searching with
  // "result: " in front finds the summary line and not the earlier "test fail_noisy ... FAILED".
  // If the summary's wording changed, find would return npos and replace would throw.
  coloured.replace(coloured.find("result: FAILED"), 14,
                   "result: " + kRed + "FAILED" + kReset);
  // A failure gets a line of its own in the terse format, so the marks before it are closed with
  // the progress " 1/3". The ignored scenario's mark then starts a new line.
  const std::string terse = "\nrunning 3 tests\n" + kGreen + "." + kReset +
                            " 1/3\nfail_noisy --- " + kRed + "FAILED" + kReset +
                            "\n" + kYellow + "i" + kReset;
  const std::string xterm = "TERM=xterm";
  // These cases set the rules apart: NO_COLOR does not hold back an explicit "always", an empty or
  // dumb TERM does, and "auto" stays plain because the output is not a terminal. Junit takes no
  // colour at all, since escape characters are not allowed in XML 1.0.
  expect_cases({
      fails("always", with({"--color", "always"}), {kFormats, xterm}, coloured),
      fails("always with NO_COLOR", with({"--color=always"}),
            {kFormats, xterm, "NO_COLOR=1"}, coloured),
      // Windows consoles set no TERM: only "dumb" turns colour off there.
      fails("always, TERM unset", with({"--color", "always"}), {kFormats},
            kPosixHost ? plain : coloured),
      fails("always, TERM dumb", with({"--color", "always"}),
            {kFormats, "TERM=dumb"}, plain),
      // An empty TERM describes no terminal, on every system.
      fails("always, TERM empty", with({"--color", "always"}),
            {kFormats, "TERM="}, plain),
      fails("auto on a pipe", with({}), {kFormats, xterm}, plain),
      fails("never", with({"--color", "never"}), {kFormats, xterm}, plain),
      fails("terse marks", with({"--color", "always", "-q"}), {kFormats, xterm},
            terse + kFailNoisySection + "\ntest result: " + kRed + "FAILED" +
                kReset +
                ". 1 passed; 1 failed; 1 ignored; 0 measured; 3 filtered out; "
                "finished in Ns\n\n"),
      passes("junit has none", junit_args({"--color", "always", "unit_"}),
             {kFormats, kUnstable, xterm},
             junit_suite(0, 1, 0) + testcase("unit", "unit_pass") + kJunitTail),
  });
}

// Each kind's time is coloured by its own setting: SCENARIO_TIME_UNIT for
// unit scenarios, SCENARIO_TIME_INTEGRATION for integration ones and
// SCENARIO_TIME_DOCTEST for documentation ones. A kind whose setting is not
// given keeps its default, far above these scenarios' times.
TEST(RunnerColour, TimesByThreshold) {
  const std::vector<std::string> args = {"-Zunstable-options",
                                         "--report-time",
                                         "--color",
                                         "always",
                                         "--test-threads",
                                         "1",
                                         "pass_plain",
                                         "pass_noisy",
                                         "unit_pass",
                                         "panics"};
  // The colour starts before the space that separates the time from the result word, so the escape
  // sequence directly follows the reset after "ok".
  const std::string red = kRed + " <T>" + kReset;
  const std::string yellow = kYellow + " <T>" + kReset;
  const std::string plain = " <T>";
  struct TimeCase {
    std::vector<std::string> settings;
    std::string integration;    // pass_plain's time
    std::string documentation;  // pass_noisy's time
    std::string unit;           // unit_pass's time
  };
  // The pairs are the warning and the critical time in milliseconds. A limit of 0 is passed by any
  // run and one of 100000 by none of these, so 0,0 gives red, 0,100000 yellow and 100000,100000 no
  // colour.
  for (const TimeCase& c : std::vector<TimeCase>{
           {{"SCENARIO_TIME_INTEGRATION=0,0", "SCENARIO_TIME_UNIT=0,0"},
            red,
            plain,
            red},
           {{"SCENARIO_TIME_INTEGRATION=0,100000", "SCENARIO_TIME_UNIT=0,0"},
            yellow,
            plain,
            red},
           {{"SCENARIO_TIME_INTEGRATION=100000,100000",
             "SCENARIO_TIME_UNIT=0,0"},
            plain,
            plain,
            red},
           // A different level for each kind, so a setting read into
           // another kind's limits shows.
           {{"SCENARIO_TIME_UNIT=100000,100000",
             "SCENARIO_TIME_INTEGRATION=0,100000", "SCENARIO_TIME_DOCTEST=0,0"},
            yellow,
            red,
            plain},
       }) {
    std::vector<std::string> env = {kFormats, kUnstable, "TERM=xterm"};
    env.insert(env.end(), c.settings.begin(), c.settings.end());
    SCOPED_TRACE(testing::PrintToString(c.settings));
    Outcome got = run_fixture(args, env);
    const std::string ok = kGreen + "ok" + kReset;
    // panics_expected is of the unknown kind: no thresholds.
    EXPECT_EQ(mask(got.out),
              "\nrunning 4 tests\ntest pass_plain ... " + ok + c.integration +
                  "\ntest pass_noisy ... " + ok + c.documentation +
                  "\ntest unit_pass ... " + ok + c.unit +
                  "\ntest panics_expected ... " + ok + plain +
                  "\n\ntest result: " + ok +
                  ". 4 passed; 0 failed; 0 ignored; 0 measured; 2 filtered "
                  "out; finished in Ns\n\n");
  }
}

TEST(RunnerColour, OnATerminal) {
  if (!kPosixHost) GTEST_SKIP() << kNoTerminal;
  auto with = [](const std::vector<std::string>& more) {
    return joined({"--exact", "pass_plain"}, more);
  };
  const std::string coloured =
      "\nrunning 1 test\ntest pass_plain ... " + kGreen + "ok" + kReset +
      "\n\ntest result: " + kGreen + "ok" + kReset +
      ". 1 passed; 0 failed; 0 ignored; 0 measured; 5 filtered out; finished "
      "in Ns\n\n";
  const std::string plain = ran_one_ok("pass_plain", kFormatsTable - 1);
  struct TerminalCase {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  };
  // Here "auto" can give colour, so each case shows what takes it away: a non-empty NO_COLOR, a
  // TERM that is dumb, unset or empty, and capture turned off by option or setting. An empty
  // NO_COLOR counts as not set. "always" overrides NO_COLOR but not an empty TERM.
  for (const TerminalCase& c : std::vector<TerminalCase>{
           {"auto", with({}), {kFormats, "TERM=xterm"}, coloured},
           {"auto, NO_COLOR",
            with({}),
            {kFormats, "TERM=xterm", "NO_COLOR=1"},
            plain},
           {"auto, NO_COLOR empty",
            with({}),
            {kFormats, "TERM=xterm", "NO_COLOR="},
            coloured},
           {"auto, TERM dumb", with({}), {kFormats, "TERM=dumb"}, plain},
           {"auto, TERM unset", with({}), {kFormats}, plain},
           {"auto, TERM empty", with({}), {kFormats, "TERM="}, plain},
           {"always, TERM empty",
            with({"--color", "always"}),
            {kFormats, "TERM="},
            plain},
           {"auto, capture off",
            with({"--no-capture"}),
            {kFormats, "TERM=xterm"},
            plain},
           {"auto, capture off by setting",
            with({}),
            {kFormats, "TERM=xterm", "SCENARIO_NOCAPTURE=1"},
            plain},
           {"always, NO_COLOR",
            with({"--color", "always"}),
            {kFormats, "TERM=xterm", "NO_COLOR=1"},
            coloured},
           {"never",
            with({"--color", "never"}),
            {kFormats, "TERM=xterm"},
            plain},
       }) {
    SCOPED_TRACE(c.label);
    // Runs the fixture with a terminal as its output, which "auto" needs in order to choose
    // colour; run_fixture gives it a pipe.
    Outcome got = run_fixture_on_terminal(c.args, c.env);
    EXPECT_EQ(mask(got.out), c.out);
    EXPECT_EQ(got.status, 0u);
  }
}

TEST(RunnerTimeoutNotice, OnceWithSeveralThreads) {
  const std::string slow = "RUNNER_FIXTURE_TABLE=slow";
  // Shortens the time after which the notice comes to one second, so the test need not wait long
  // for it.
  const std::string notice = "RUNNER_FIXTURE_NOTICE_SECONDS=1";
  // With two threads quick_one finishes while slow_until_notice is still running, which fixes the
  // order of the lines; in json the slow scenario's start comes first and its end last. The notice
  // doesn't end the scenario or count against it. With one thread no notice is given, and the 1500
  // ms setting makes sure that this is not because the scenario was faster than the one second.
  // The scenario's own output says which of the two happened.
  expect_cases({
      passes("the notice, and the scenario goes on",
             {"--test-threads", "2", "--show-output"}, {slow, notice},
             "\nrunning 2 tests\n"
             "test quick_one ... ok\n"
             "test slow_until_notice has been running for over 1 seconds\n"
             "test slow_until_notice ... ok\n"
             "\nsuccesses:\n\n---- slow_until_notice stdout ----\nnotice "
             "seen\n\n"
             "\nsuccesses:\n    quick_one\n    slow_until_notice\n" +
                 summary(true, 2, 0, 0, 0)),
      passes("terse", {"--test-threads", "2", "-q"}, {slow, notice},
             "\nrunning 2 tests\n."
             "test slow_until_notice has been running for over 1 seconds\n." +
                 summary(true, 2, 0, 0, 0)),
      passes("json",
             {"-Zunstable-options", "--format", "json", "--test-threads", "2"},
             {slow, kUnstable, notice},
             json_lines({
                 suite_started(2),
                 started("slow_until_notice"),
                 ran("quick_one", "ok"),
                 R"({ "type": "test", "event": "timeout", )"
                 R"("name": "slow_until_notice" })",
                 ended("slow_until_notice", "ok"),
                 json_summary(true, 2, 0, 0, 0),
             })),
      passes("none with one thread",
             {"--test-threads", "1", "--show-output", "slow"},
             {slow, notice, "RUNNER_FIXTURE_SLOW_MS=1500"},
             "\nrunning 1 test\n"
             "test slow_until_notice ... ok\n"
             "\nsuccesses:\n\n---- slow_until_notice stdout ----\nno "
             "notice\n\n"
             "\nsuccesses:\n    slow_until_notice\n" +
                 summary(true, 1, 0, 0, 1)),
  });
}

TEST(RunnerFailures, OutputErrorInEveryFormat) {
  if (!kPosixHost) GTEST_SKIP() << kNoFullDevice;
  for (const std::string format : {"json", "junit", "terse", "pretty"}) {
    // A listing and a run have to fail alike, with the same message and status, in each of the
    // four formats.
    for (const bool list : {false, true}) {
      SCOPED_TRACE(format + (list ? " list" : ""));
      std::vector<std::string> args = {"-Zunstable-options", "--format",
                                       format};
      if (list) args.push_back("--list");
      Outcome got = run_fixture(
          args, {kFormats, kUnstable, "RUNNER_FIXTURE_STDOUT=/dev/full"});
      // The fixture's output goes to /dev/full instead of the pipe read here, so nothing can
      // arrive. The error has to go to stderr, which is unaffected.
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err,
                "error: io error when listing tests: Os { code: 28, message: "
                "\"No space left on device\" }\n");
      EXPECT_EQ(got.status, 101u);
    }
  }
}

}  // namespace
