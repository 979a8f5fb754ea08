#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "test_pattern.h"

namespace {

using platform::Child;
using platform::OutputMode;
using platform::SpawnOptions;
using platform::StdinMode;

struct RunResult {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string>& args, SpawnOptions options = {}) {
  auto child = Child::spawn(PLATFORM_TEST_CHILD, args, options);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  if (!child) return {};
  auto output = child->read_to_end();
  EXPECT_TRUE(output.has_value());
  auto code = child->wait();
  EXPECT_TRUE(code.has_value());
  return {code.value_or(999), output->out, output->err};
}

TEST(Process, EachArgumentArrivesWhole) {
  const RunResult r =
      run({"args", "with space", "", "-C", "a\"quote", "tab\there"});
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.out, "with space\n\n-C\na\"quote\ntab\there\n");
  EXPECT_EQ(r.err, "");
}

// An environment given in the options is the child's whole environment;
// without one the child has this process's.
TEST(Process, GivenEnvironmentIsTheWholeEnvironment) {
  ASSERT_TRUE(platform::set_env("PLATFORM_TEST_OUTER", "outer").has_value());
  const std::vector<std::string> ask = {"env:PLATFORM_TEST_OUTER",
                                        "env:PLATFORM_TEST_GIVEN",
                                        "env:PLATFORM_TEST_EMPTY"};
  struct Case {
    std::optional<std::vector<std::string>> environment;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "outer\n<unset>\n<unset>\n"},
      {std::vector<std::string>{}, "<unset>\n<unset>\n<unset>\n"},
      {std::vector<std::string>{"PLATFORM_TEST_GIVEN=a b=c \xC3\xA9",
                                "PLATFORM_TEST_EMPTY="},
       "<unset>\na b=c \xC3\xA9\n\n"},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.environment = c.environment;
    const RunResult r = run(ask, options);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, c.expected);
  }
  ASSERT_TRUE(platform::unset_env("PLATFORM_TEST_OUTER").has_value());
}

TEST(Process, ExitCodesComeBack) {
  for (int code : {0, 1, 2, 101, 255}) {
    EXPECT_EQ(run({"exit:" + std::to_string(code)}).code,
              static_cast<std::uint32_t>(code));
  }
}

// Both streams far beyond a pipe's capacity, written alternately: a reader
// that drained one stream before the other would deadlock here.
TEST(Process, ReadsLargeOutputOnBothStreamsAtOnce) {
  const std::size_t size = 8u << 20;
  const RunResult r = run({"both:" + std::to_string(size), "exit:3"});
  EXPECT_EQ(r.code, 3u);
  EXPECT_EQ(r.out.size(), size);
  EXPECT_EQ(r.err.size(), size);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

// Output that grows the capture buffer many times, watched through the
// read hook: every byte lands once and in order, and the hook sees the
// capture grow read by read up to all of it.
TEST(Process, CaptureKeepsEveryByteInOrderAndShowsItsGrowth) {
  const std::size_t size = (24u << 20) + 12345;
  auto child = Child::spawn(PLATFORM_TEST_CHILD,
                            {{"pattern:" + std::to_string(size)}}, {});
  ASSERT_TRUE(child.has_value());
  std::size_t calls = 0;
  std::size_t last_size = 0;
  bool grew_each_time = true;
  auto output =
      child->read_to_end(nullptr, [&](const platform::CapturedOutput& so_far) {
        ++calls;
        grew_each_time = grew_each_time && so_far.out.size() > last_size &&
                         so_far.err.empty();
        last_size = so_far.out.size();
      });
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(child->wait().value_or(999), 0u);
  ASSERT_EQ(output->out.size(), size);
  std::size_t first_wrong = std::string::npos;
  for (std::size_t i = 0; i < size && first_wrong == std::string::npos; ++i) {
    if (output->out[i] != test_pattern::byte_at(i)) {
      first_wrong = i;
    }
  }
  EXPECT_EQ(first_wrong, std::string::npos);
  EXPECT_GT(calls, 1u);
  EXPECT_TRUE(grew_each_time);
  EXPECT_EQ(last_size, size);
}

TEST(Process, NullStdinReadsEndAtOnce) { EXPECT_EQ(run({"stdin"}).out, "0\n"); }

TEST(Process, DiscardedStreamsAreNotCaptured) {
  const RunResult r =
      run({"out:10", "err:10"}, {.stdout_mode = OutputMode::kDiscard,
                                 .stderr_mode = OutputMode::kDiscard});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0u);
}

TEST(Process, DetachedChildRunsNormally) {
  const RunResult r = run({"out:5", "exit:4"}, {.detach = true});
  EXPECT_EQ(r.out, "ooooo");
  EXPECT_EQ(r.code, 4u);
}

TEST(Process, MissingProgramIsAnErrorValue) {
  auto child = Child::spawn("no-such-program-zz9", {}, {});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().code, 2);  // ENOENT, ERROR_FILE_NOT_FOUND
  const std::string message = child.error().message();
  EXPECT_TRUE(message.starts_with("start no-such-program-zz9: ")) << message;
  EXPECT_TRUE(message.ends_with(" (os error 2)")) << message;
#ifndef _WIN32
  EXPECT_NE(message.find("No such file or directory"), std::string::npos);
#endif
}

TEST(Process, PipeHolderKeepsPlainReadWaiting) {
  // Without a stop flag, the read lasts as long as the grandchild holds
  // the pipes (about one second here), although the child exits at once.
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"out:3", "hold:1"}}, {});
  ASSERT_TRUE(child.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto output = child->read_to_end();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "ooo");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_EQ(child->wait().value_or(999), 0u);
}

TEST(Process, StopFlagEndsTheReadOnceTheChildHasExited) {
  // The grandchild would hold the pipes for 30 s; the flag, set while the
  // read is under way, ends it as soon as the child itself is gone.
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"out:3", "hold:30"}}, {});
  ASSERT_TRUE(child.has_value());
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto output = child->read_to_end(&stop);
  const auto waited = std::chrono::steady_clock::now() - start;
  setter.join();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "ooo");
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(child->wait().value_or(999), 0u);
}

TEST(Process, WaitExitedLeavesTheChildToBeReaped) {
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"exit:7"}}, {});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->read_to_end().has_value());
  ASSERT_TRUE(child->wait_exited().has_value());
  // Not reaped yet: the id still names our (exited) child, and the exit
  // code is still there to collect.
  EXPECT_TRUE(platform::terminate_process(child->id()));
  EXPECT_EQ(child->wait().value_or(999), 7u);
}

TEST(Process, TerminateEndsARunningChild) {
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"sleep:30000"}}, {});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(platform::terminate_process(child->id()));
  ASSERT_TRUE(child->read_to_end().has_value());
#ifdef _WIN32
  EXPECT_EQ(child->wait().value_or(0), 1u);  // TerminateProcess(.., 1)
#else
  EXPECT_EQ(child->wait().value_or(0), 128u + 9u);  // SIGKILL
#endif
}

}  // namespace
