#include "platform/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console_text.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace {

struct WriterRun {
  std::string out;
  std::string err;
  std::uint32_t code = 999;
};

WriterRun run_writer(const std::vector<std::string>& args) {
  auto child = platform::Child::spawn(CONSOLE_WRITER, args, {});
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto output = child->read_to_end();
  auto code = child->wait();
  EXPECT_TRUE(output.has_value() && code.has_value());
  if (!output || !code) return {};
  return WriterRun{output->out, output->err, *code};
}

// Pipes get the bytes as they are, also bytes that are not UTF-8 and
// characters split across writes, in the order they were written.
TEST(Console, PipesGetTheBytesAsTheyAre) {
  const std::string text = console_text::kText;
  const WriterRun run = run_writer({});
  EXPECT_EQ(run.out, "bytes: " + text + "\ncout: " + text + "\n");
  EXPECT_EQ(run.err, "cerr: " + text + "\nbad: \xFF end\n");
  EXPECT_EQ(run.code, 0u);
}

TEST(Console, APipeShowsNoColours) {
  const WriterRun run = run_writer({"support"});
  EXPECT_NE(run.out.find(" shown=0\n"), std::string::npos) << run.out;
}

// Sets TERM (or removes it) for its lifetime.
class TermChange {
 public:
  explicit TermChange(const std::optional<std::string>& value)
      : old_(platform::get_env_native("TERM")) {
    EXPECT_TRUE(value ? platform::set_env("TERM", *value).has_value()
                      : platform::unset_env("TERM").has_value());
  }
  TermChange(const TermChange&) = delete;
  TermChange& operator=(const TermChange&) = delete;
  ~TermChange() {
    if (old_) {
      (void)platform::set_env_native("TERM", *old_);
    } else {
      (void)platform::unset_env("TERM");
    }
  }

 private:
  std::optional<platform::NativeEnvValue> old_;
};

// TERM "dumb" allows no colour anywhere. Unset, it allows none on POSIX,
// where every terminal sets it; Windows consoles set no TERM.
TEST(Console, TermDecidesWhetherColourIsAllowed) {
#ifdef _WIN32
  constexpr bool kAllowedWithoutTerm = true;
#else
  constexpr bool kAllowedWithoutTerm = false;
#endif
  struct Case {
    std::optional<std::string> term;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"xterm-256color", true},
      {"", false},  // set and empty: no terminal described
      {"dumb", false},
      {std::nullopt, kAllowedWithoutTerm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.value_or("<unset>"));
    TermChange term(c.term);
    for (auto stream : {platform::StandardStream::kOutput,
                        platform::StandardStream::kError}) {
      EXPECT_EQ(platform::colour_support(stream).allowed, c.allowed);
    }
  }
}

}  // namespace
