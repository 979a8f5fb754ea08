// Windows only: what a user sees on a console. Each case runs programs on
// a pseudo-console of their own and reads back what it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_text.h"
#include "windows_test_support.h"

namespace {

using test_support::ScopedEnv;
using windows_test::quoted;
using windows_test::run_on_console;
using windows_test::wide;

// Settings of this process that would change what the runner shows; the
// programs on the console inherit the environment.
class ConsoleTest : public testing::Test {
 protected:
  ScopedEnv no_color_{"NO_COLOR", std::nullopt};
  ScopedEnv term_{"TERM", std::nullopt};
  ScopedEnv capture_{"SCENARIO_NOCAPTURE", std::nullopt};
  ScopedEnv threads_{"SCENARIO_TEST_THREADS", std::nullopt};
  ScopedEnv table_{"RUNNER_FIXTURE_TABLE", "formats"};
};

bool is_green(const std::string& parameter) {
  return parameter == "32" || parameter == "92";
}

// The output modes that console_launcher's "mode" steps wrote, in order.
std::vector<std::string> modes(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find("mode="); at != std::string::npos;
       at = text.find("mode=", at + 5)) {
    out.push_back(text.substr(at + 5, text.find('\n', at) - at - 5));
  }
  return out;
}

// Text beyond ASCII shows as written, on both streams, written in every
// way the programs write: a byte at a time through write_standard (each
// character split across writes), a character at a time through std::cout,
// whole through std::cerr. Bytes that are not UTF-8 show as U+FFFD. (Before
// WriteConsoleW, the console showed the UTF-8 bytes in its code page 437:
// "hÃ©llo" there, "h├®llo" here.)
TEST_F(ConsoleTest, TextShowsAsWritten) {
  const auto run = run_on_console({quoted(wide(CONSOLE_WRITER))});
  ASSERT_TRUE(run.ended);
  const std::string text = console_text::kText;
  for (const std::string& line :
       {"bytes: " + text + "\n", "cout: " + text + "\n", "cerr: " + text + "\n",
        std::string("bad: \xEF\xBF\xBD end\n"), std::string("exit=0\n")}) {
    EXPECT_NE(run.text.find(line), std::string::npos)
        << "missing: " << line << "in: " << run.text;
  }
}

// The runner's own messages too: an option it does not know comes back in
// its error as it was typed.
TEST_F(ConsoleTest, RunnerMessagesShowAsWritten) {
  const auto run =
      run_on_console({quoted(wide(RUNNER_FIXTURE)) + L" --h\u00e9llo-\u4e2d"});
  ASSERT_TRUE(run.ended);
  EXPECT_NE(
      run.text.find(
          "error: Unrecognized option: 'h\xC3\xA9llo-\xE4\xB8\xAD'\nexit=101"),
      std::string::npos)
      << run.text;
}

// On a console, automatic colour is on without TERM (consoles set none):
// the result words come in colour, shown as colour, not as the sequences'
// characters. NO_COLOR still turns it off.
TEST_F(ConsoleTest, ColourIsAutomaticOnAConsole) {
  const std::wstring runner =
      quoted(wide(RUNNER_FIXTURE)) + L" --exact pass_plain";
  const auto coloured = run_on_console({runner});
  ASSERT_TRUE(coloured.ended);
  EXPECT_NE(coloured.text.find("test pass_plain ... ok\n"), std::string::npos)
      << coloured.text;
  EXPECT_EQ(coloured.text.find("[32m"), std::string::npos) << coloured.text;
  const auto parameters = windows_test::colour_parameters(coloured.raw);
  EXPECT_TRUE(std::any_of(parameters.begin(), parameters.end(), is_green))
      << coloured.raw;

  const auto support =
      run_on_console({quoted(wide(CONSOLE_WRITER)) + L" support"});
  EXPECT_NE(support.text.find("allowed=1 shown=1\n"), std::string::npos)
      << support.text;

  ScopedEnv no_color("NO_COLOR", "1");
  const auto plain = run_on_console({runner});
  ASSERT_TRUE(plain.ended);
  EXPECT_NE(plain.text.find("test pass_plain ... ok\n"), std::string::npos)
      << plain.text;
  const auto none = windows_test::colour_parameters(plain.raw);
  EXPECT_FALSE(std::any_of(none.begin(), none.end(), is_green)) << plain.raw;
}

// The console's mode is as the program found it once the program has
// ended: after a coloured run, and after a run that ends in abort() (the
// "terminate" table's scenario calls std::terminate).
TEST_F(ConsoleTest, ModeIsLeftAsFound) {
  const std::wstring coloured =
      quoted(wide(RUNNER_FIXTURE)) + L" --exact pass_plain";
  const auto run = run_on_console(
      {L"mode", coloured, L"mode", quoted(wide(CONSOLE_WRITER)), L"mode"});
  ASSERT_TRUE(run.ended);
  const auto found = modes(run.text);
  ASSERT_EQ(found.size(), 3u) << run.text;
  EXPECT_EQ(found[1], found[0]) << run.text;
  EXPECT_EQ(found[2], found[0]) << run.text;

  ScopedEnv terminate("RUNNER_FIXTURE_TABLE", "terminate");
  const auto aborted = run_on_console(
      {L"mode", quoted(wide(RUNNER_FIXTURE)) + L" --color always", L"mode"});
  ASSERT_TRUE(aborted.ended);
  EXPECT_NE(aborted.text.find("captured before terminate"), std::string::npos)
      << aborted.text;
  EXPECT_EQ(aborted.text.find("exit=0\n"), std::string::npos) << aborted.text;
  const auto after_abort = modes(aborted.text);
  ASSERT_EQ(after_abort.size(), 2u) << aborted.text;
  EXPECT_EQ(after_abort[1], after_abort[0]) << aborted.text;
}

}  // namespace
