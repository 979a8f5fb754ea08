// The pieces the report formats are made of, as tables: JSON strings and
// numbers, XML character data, the colour decision, time thresholds and the
// shuffled order.
#include "scenario_runner/formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scenario_runner/report_text.h"
#include "scenario_runner/shuffle.h"
#include "scenario_runner/time_limits.h"

namespace scenario_runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain name", R"("plain name")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"/ \x20~", R"("/  ~")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\""},  // C1 controls stay raw
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_string(c.in), c.out);
  }
}

TEST(SecondsText, ShortestDecimalThatReadsBack) {
  struct Case {
    nanoseconds time;
    std::string out;
  };
  // Trailing zeros go, and so does the point when nothing follows it: 1,500,000,000 ns gives "1.5"
  // and 2,000,000,000 ns gives "2". Small values stay in plain decimals, never in exponent form,
  // down to one nanosecond.
  const std::vector<Case> cases = {
      {nanoseconds(0), "0"},
      {nanoseconds(1), "0.000000001"},
      {nanoseconds(1'500'000'000), "1.5"},
      {nanoseconds(2'000'000'000), "2"},
      {nanoseconds(123'456'789), "0.123456789"},
      {nanoseconds(100'000), "0.0001"},
      {nanoseconds(3'600'000'000'000), "3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string got = seconds_text(c.time);
    EXPECT_EQ(got, c.out);
    // Exact comparison of doubles is right here: parsing the text and dividing the count by 1e9
    // both round the same decimal value to the nearest double.
    EXPECT_EQ(std::stod(got), std::chrono::duration<double>(c.time).count());
  }
}

TEST(XmlCdata, LinesSectionsAndEndMarkers) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each line gets its own section, with the line feed between them as a character reference. A
  // "]]>" in the text would end the section early, so it is split after "]]": "x]]>y" becomes a
  // section holding "x]]" and one holding ">y". In "]]\n>" the line feed already parts the marker,
  // so no further split appears. Forbidden characters each turn into U+FFFD, the bytes EF BF BD;
  // tab and carriage return stay.
  const std::vector<Case> cases = {
      {"a", "<![CDATA[a]]>"},
      {"a\nb", "<![CDATA[a]]>&#xA;<![CDATA[b]]>"},
      // Between two line feeds an empty section is left out; at either end
      // it stays.
      {"a\n\nb", "<![CDATA[a]]>&#xA;&#xA;<![CDATA[b]]>"},
      {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
      {"a\n", "<![CDATA[a]]>&#xA;<![CDATA[]]>"},
      {"\na", "<![CDATA[]]>&#xA;<![CDATA[a]]>"},
      {"\n", "<![CDATA[]]>&#xA;<![CDATA[]]>"},
      {"\n\n", "<![CDATA[]]>&#xA;&#xA;<![CDATA[]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]\n>", "<![CDATA[]]]]>&#xA;<![CDATA[>]]>"},
      {"<![CDATA[\n", "<![CDATA[<![CDATA[]]>&#xA;<![CDATA[]]>"},
      {"<?xml?> & <b>", "<![CDATA[<?xml?> & <b>]]>"},
      {"t\tr\r", "<![CDATA[t\tr\r]]>"},
      // Characters XML does not allow.
      {"a\x07z\x1b[0m", "<![CDATA[a\xEF\xBF\xBDz\xEF\xBF\xBD[0m]]>"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD",
       "<![CDATA[\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD]]>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xml_cdata(c.in), c.out);
  }
}

TEST(DecideColor, Table) {
  // allowed: the system allows colour sequences; shown: standard output
  // shows them as colours.
  const platform::ColourSupport shown{true, true}, not_shown{true, false},
      refused{false, true};
  struct Case {
    Color option;
    platform::ColourSupport support;
    bool capture;
    bool no_color;
    bool expected;
  };
  // kAuto gives colour only when the system allows it, the output shows it, capture is on and
  // no_color is off; rows two to five each break one of these. kAlways overrides all of them
  // except the system's refusal, so it still gives false with `refused`.
  const std::vector<Case> cases = {
      {Color::kAuto, shown, true, false, true},
      {Color::kAuto, not_shown, true, false, false},
      {Color::kAuto, shown, false, false, false},
      {Color::kAuto, shown, true, true, false},
      {Color::kAuto, refused, true, false, false},
      {Color::kAlways, not_shown, false, true, true},
      {Color::kAlways, refused, true, false, false},
      {Color::kNever, shown, true, false, false},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // The rows have no label, so their index identifies a failing one.
    SCOPED_TRACE(k);
    EXPECT_EQ(decide_color(c.option, c.support, c.capture, c.no_color),
              c.expected);
  }
}

TEST(TimeThreshold, Parse) {
  struct Case {
    std::string text;
    std::optional<std::pair<int, int>> expected;
  };
  // Accepted text is exactly two whole numbers with a comma between, the first no greater than the
  // second; equal ones and a leading plus are fine. Spaces, a minus, a fraction, a missing or a
  // third number all give no value. The last row has twenty digits and exceeds even an unsigned
  // 64-bit integer, so overflow must be refused rather than wrapped.
  const std::vector<Case> cases = {
      {"50,100", std::pair{50, 100}},
      {"0,0", std::pair{0, 0}},
      {"7,7", std::pair{7, 7}},
      {"+1,+2", std::pair{1, 2}},
      {"100,50", std::nullopt},
      {"5", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"1,", std::nullopt},
      {",1", std::nullopt},
      {"1,2,3", std::nullopt},
      {" 1,2", std::nullopt},
      {"1 ,2", std::nullopt},
      {"-1,2", std::nullopt},
      {"1.5,2", std::nullopt},
      {"1,99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_time_threshold(c.text);
    // An assertion, not an expectation: past it, a parsed result guarantees that c.expected holds
    // a pair to read.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->warn, milliseconds(c.expected->first));
      EXPECT_EQ(got->critical, milliseconds(c.expected->second));
    }
  }
}

TEST(TimeThreshold, LevelsAndKinds) {
  // A limit belongs to the level below it: exactly 10 ms is still normal and one nanosecond more
  // is a warning; the same holds at 20 ms between warning and critical.
  const TimeThreshold t{milliseconds(10), milliseconds(20)};
  EXPECT_EQ(time_level(milliseconds(10), t), TimeLevel::kNormal);
  EXPECT_EQ(time_level(milliseconds(10) + nanoseconds(1), t), TimeLevel::kWarn);
  EXPECT_EQ(time_level(milliseconds(20), t), TimeLevel::kWarn);
  EXPECT_EQ(time_level(milliseconds(20) + nanoseconds(1), t),
            TimeLevel::kCritical);
  // Without a threshold no time is too long, not even 999,999 ms.
  EXPECT_EQ(time_level(milliseconds(999'999), std::nullopt),
            TimeLevel::kNormal);

  // The default limits depend on the kind of scenario, and kUnknown has none, so by the check
  // above its times stay at the normal level.
  TimeThresholds defaults;
  EXPECT_EQ(defaults.for_kind(Kind::kUnit)->critical, milliseconds(100));
  EXPECT_EQ(defaults.for_kind(Kind::kIntegration)->warn, milliseconds(500));
  EXPECT_EQ(defaults.for_kind(Kind::kDocumentation)->critical,
            milliseconds(1000));
  EXPECT_FALSE(defaults.for_kind(Kind::kUnknown).has_value());
}

TEST(TimeText, ThreeDecimalsColouredByLevel) {
  // With these limits 5 ms is normal and stays uncoloured, 15 ms is a warning in yellow (33), and
  // 25 ms is critical in red (31). The colour sequence encloses the leading space too. A missing
  // threshold or a false last argument leaves the text plain.
  const TimeThreshold t{milliseconds(10), milliseconds(20)};
  EXPECT_EQ(time_text(milliseconds(1234), std::nullopt, true), " <1.234s>");
  EXPECT_EQ(time_text(milliseconds(5), t, true), " <0.005s>");
  EXPECT_EQ(time_text(milliseconds(15), t, true), "\x1b[33m <0.015s>\x1b[0m");
  EXPECT_EQ(time_text(milliseconds(25), t, true), "\x1b[31m <0.025s>\x1b[0m");
  EXPECT_EQ(time_text(milliseconds(25), t, false), " <0.025s>");
}

TEST(Shuffle, SplitMix64Sequence) {
  // The published first outputs of SplitMix64 from seed 0.
  SplitMix64 random(0);
  EXPECT_EQ(random.next(), 0xE220A8397B1DCDAFu);
  EXPECT_EQ(random.next(), 0x6E789E6AA1B965F4u);
  EXPECT_EQ(random.next(), 0x06C45D188009454Fu);
}

TEST(Shuffle, OrderIsAPermutationFixedBySeed) {
  // Counts 0 and 1 leave nothing to swap, and ~0 is the largest 64-bit seed.
  for (std::size_t count : {0u, 1u, 2u, 7u, 90u}) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, ~0ull}) {
      SCOPED_TRACE(std::to_string(count) + "/" + std::to_string(seed));
      std::vector<std::size_t> order = shuffled_order(count, seed);
      // This comparison has to come before the sort, which destroys the order being checked.
      EXPECT_EQ(order, shuffled_order(count, seed));
      std::sort(order.begin(), order.end());
      // Once sorted, a permutation of the positions reads 0, 1, 2 and so on; a repeated or lost
      // position would show up as a mismatch.
      for (std::size_t k = 0; k < count; ++k) EXPECT_EQ(order[k], k);
    }
  }
  // Fisher-Yates from the last position down with next() % (i + 1): for
  // two positions, position 1 is swapped with position next() % 2, so the
  // two change places when the first value is even.
  SplitMix64 first(5);
  // The expected order is derived from the generator itself, so this check ties shuffled_order to
  // the first draw of a SplitMix64 with the same seed.
  const bool swapped = first.next() % 2 == 0;
  const std::vector<std::size_t> expected =
      swapped ? std::vector<std::size_t>{1, 0} : std::vector<std::size_t>{0, 1};
  EXPECT_EQ(shuffled_order(2, 5), expected);
  // A shuffle that ignored its seed would still pass the loop above; this check tells the two
  // apart.
  EXPECT_NE(shuffled_order(90, 1), shuffled_order(90, 2));

  // Five positions from seed 42, worked out by hand from the algorithm.
  // SplitMix64 from 42: each step adds 0x9E3779B97F4A7C15 to the state and
  // mixes it (xor-shift 30, x 0xBF58476D1CE4E5B9, xor-shift 27,
  // x 0x94D049BB133111EB, xor-shift 31):
  //   state 0x9E3779B97F4A7C3F -> 0xBDD732262FEB6E95 = 13679457532755275413
  //   state 0x3C6EF372FE94F854 -> 0x28EFE333B266F103 =  2949826092126892291
  //   state 0xDAA66D2C7DDF7469 -> 0x47526757130F9F52 =  5139283748462763858
  //   state 0x78DDE6E5FD29F07E -> 0x581CE1FF0E4AE394 =  6349198060258255764
  // Fisher-Yates from the last position down, on [0 1 2 3 4]:
  //   i = 4: ...413 % 5 = 3 (last digit 3)        swap 4, 3 -> [0 1 2 4 3]
  //   i = 3: ...291 % 4 = 3 (91 = 4 * 22 + 3)     swap 3, 3 -> [0 1 2 4 3]
  //   i = 2: ...858 % 3 = 0 (digit sum 99)        swap 2, 0 -> [2 1 0 4 3]
  //   i = 1: ...764 % 2 = 0 (even)                swap 1, 0 -> [1 2 0 4 3]
  // (Drawing % 5 each time instead would give [0 3 1 2 4].)
  SplitMix64 from_42(42);
  // Checking the four draws on their own shows whether a wrong order below comes from the
  // generator or from the swaps. Five positions need only four draws, because position 0 has
  // nothing left to swap with.
  EXPECT_EQ(from_42.next(), 13679457532755275413u);
  EXPECT_EQ(from_42.next(), 2949826092126892291u);
  EXPECT_EQ(from_42.next(), 5139283748462763858u);
  EXPECT_EQ(from_42.next(), 6349198060258255764u);
  EXPECT_EQ(shuffled_order(5, 42), (std::vector<std::size_t>{1, 2, 0, 4, 3}));
}

// A formatter fed events directly: with several threads a pretty line is
// written whole when its scenario ends, in the order they end.
TEST(PrettyFormatter, SeveralThreadsWriteWholeLines) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Output out(file);
  FormatSettings settings;
  // Both scenarios are started before either ends, so a line begun at the start event would get
  // mixed up with the other's.
  settings.one_thread = false;
  auto f = make_pretty_formatter(out, settings);
  Descriptor a, b;
  a.name = "a";
  b.name = "b";
  b.ignored = true;
  b.ignore_message = "why";
  f->run_started({2, std::nullopt});
  f->scenario_started(a);
  f->scenario_started(b);
  // b finishes first although it started second, so its line must come first in the text. The
  // "kept" output of the passing a must not appear there at all.
  ScenarioResult rb{&b, Outcome::kIgnored, {}, {}, {}, {}, {}};
  ScenarioResult ra{&a, Outcome::kPassed, milliseconds(3), "kept", {}, {}, {}};
  f->scenario_finished(rb);
  f->scenario_finished(ra);
  RunEnd end;
  end.passed = 1;
  end.ignored = 1;
  // The run's end holds pointers to the results, so both must stay alive until run_finished
  // returns.
  end.results = {&rb, &ra};
  f->run_finished(end);
  // C requires a repositioning or a flush between writing and reading on the same stream;
  // rewinding does this and goes back to the start.
  std::rewind(file);
  std::string written(4096, '\0');
  // fread returns the number of bytes really read, and the resize cuts the unused zero bytes that
  // would make the comparison fail.
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_EQ(written,
            "\nrunning 2 tests\ntest b ... ignored, why\ntest a ... ok\n"
            "\ntest result: ok. 1 passed; 0 failed; 1 ignored; 0 measured; 0 "
            "filtered out; finished in 0.00s\n\n");
}

// What a formatter writes for one run, fed its events directly.
std::string formatted(std::unique_ptr<Formatter> (*make)(Output&,
                                                         const FormatSettings&),
                      const FormatSettings& settings,
                      const std::vector<ScenarioResult>& results,
                      nanoseconds elapsed) {
  std::FILE* file = std::tmpfile();
  // This text matches no expected report, so the calling test fails with a readable reason.
  if (file == nullptr) return "<no temporary file>";
  {
    // The inner block ends the formatter and its output before the file is read and closed. The
    // formatter is declared second and so goes first, while the output it was made with still
    // exists.
    Output out(file);
    auto f = make(out, settings);
    f->run_started({results.size(), std::nullopt});
    RunEnd end;
    for (const ScenarioResult& r : results) {
      f->scenario_started(*r.descriptor);
      f->scenario_finished(r);
      if (r.outcome == Outcome::kPassed) ++end.passed;
      if (r.outcome == Outcome::kFailed) ++end.failed;
      // The address is that of the caller's element, which outlives this function; looping over
      // copies would leave dangling pointers here.
      end.results.push_back(&r);
    }
    end.elapsed = elapsed;
    f->run_finished(end);
  }
  std::rewind(file);
  // Room for 65,536 bytes; a longer report would be cut off at that size.
  std::string written(1 << 16, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  return written;
}

// A scenario that passed having checked nothing: a plain pass in the
// console formats and the json stream, a skipped case in junit, counted in
// the suite's skipped ones. A failure's mark, were it kept, would not count.
TEST(Formatters, APassThatCheckedNothing) {
  Descriptor d;
  d.name = "round";
  d.kind = Kind::kIntegration;
  // Copying d keeps the kind, which junit writes as the class name "integration" for both cases.
  Descriptor e = d;
  e.name = "other";
  // The last member is the reason nothing was checked. Of the four formats only junit shows it, as
  // the message of its skipped element. The time, 1.234567891 s, rounds up to 1.235 there.
  ScenarioResult skipped{
      &d, Outcome::kPassed, nanoseconds(1'234'567'891), "", {},
      {}, "git not on PATH"};
  // 499,999 ns lies just under half a millisecond and rounds down to 0.000, while the suite's
  // 1.9995 s is exactly halfway and carries over to 2.000.
  ScenarioResult passed{&e, Outcome::kPassed, nanoseconds(499'999), "", {}, {},
                        {}};
  const std::vector<ScenarioResult> results = {skipped, passed};
  FormatSettings settings;
  EXPECT_EQ(
      formatted(make_pretty_formatter, settings, results, milliseconds(2)),
      "\nrunning 2 tests\ntest round ... ok\ntest other ... ok\n"
      "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 "
      "filtered out; finished in 0.00s\n\n");
  EXPECT_EQ(formatted(make_terse_formatter, settings, results, milliseconds(2)),
            "\nrunning 2 tests\n.."
            "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 "
            "filtered out; finished in 0.00s\n\n");
  // The report_time setting is left at its default here: the test events carry no time, while the
  // suite's closing event gives its 2 ms as 0.002 all the same.
  EXPECT_EQ(formatted(make_json_formatter, settings, results, milliseconds(2)),
            R"({ "type": "suite", "event": "started", "test_count": 2 })"
            "\n"
            R"({ "type": "test", "event": "started", "name": "round" })"
            "\n"
            R"({ "type": "test", "name": "round", "event": "ok" })"
            "\n"
            R"({ "type": "test", "event": "started", "name": "other" })"
            "\n"
            R"({ "type": "test", "name": "other", "event": "ok" })"
            "\n"
            R"({ "type": "suite", "event": "ok", "passed": 2, "failed": 0, )"
            R"("ignored": 0, "measured": 0, "filtered_out": 0, )"
            R"("exec_time": 0.002 })"
            "\n");
  // Times rounded to the millisecond, three decimals each.
  EXPECT_EQ(formatted(make_junit_formatter, settings, results,
                      nanoseconds(1'999'500'000)),
            R"(<?xml version="1.0" encoding="UTF-8"?><testsuites>)"
            R"(<testsuite name="test" package="test" id="0" errors="0" )"
            R"(failures="0" tests="2" skipped="1" time="2.000">)"
            R"(<testcase classname="integration" name="round" time="1.235">)"
            R"(<skipped message="git not on PATH"/></testcase>)"
            R"(<testcase classname="integration" name="other" time="0.000"/>)"
            "<system-out/><system-err/></testsuite></testsuites>\n");
}

// A time-limit failure's json event says so as its last member; a failed
// check's does not.
TEST(JsonFormatter, TimeLimitFailureHasItsReason) {
  Descriptor d;
  d.name = "slow";
  // Both results share one descriptor and therefore one name, so the searches below tell their
  // events apart by the run time, 1.5 against 0.005.
  ScenarioResult over{
      &d,      Outcome::kTimeLimitExceeded,       milliseconds(1500),
      "out\n", "time limit exceeded: ran 1.500s", {},
      {}};
  ScenarioResult failed{
      &d, Outcome::kFailed, milliseconds(5), "", "broken", "report", {}};
  FormatSettings settings;
  // Without this setting the test events would lack the "exec_time" that both searches expect.
  settings.report_time = true;
  const std::string json = formatted(make_json_formatter, settings,
                                     {over, failed}, milliseconds(1505));
  // The searched text runs on to the closing brace and the line end, which proves that the reason
  // is the last member. The captured line feed appears in its escaped form.
  EXPECT_NE(json.find(R"({ "type": "test", "name": "slow", "event": "failed", )"
                      R"("exec_time": 1.5, "stdout": "out\n", )"
                      R"("reason": "time limit exceeded" })"
                      "\n"),
            std::string::npos)
      << json;
  // The brace right after the time shows that nothing follows it: no reason, no "stdout" for an
  // empty capture, and no trace of the "broken" message.
  EXPECT_NE(json.find(R"({ "type": "test", "name": "slow", "event": "failed", )"
                      R"("exec_time": 0.005 })"
                      "\n"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace scenario_runner
