#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/test_support.h"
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

// Extra entries are added to the environment the child would have had
// (this process's, or the one given), each replacing the variable of its
// name, and removed names are left out of it; this process's own
// environment does not change.
TEST(Process, ExtraEntriesAddToTheEnvironmentAndReplaceTheirNames) {
  ASSERT_TRUE(platform::set_env("PLATFORM_TEST_OUTER", "outer").has_value());
  ASSERT_TRUE(platform::set_env("PLATFORM_TEST_KEPT", "kept").has_value());
  const std::vector<std::string> ask = {"env:PLATFORM_TEST_OUTER",
                                        "env:PLATFORM_TEST_KEPT",
                                        "env:PLATFORM_TEST_EXTRA"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> environment;
    std::vector<std::string> extra;
    std::vector<std::string> removed;
    std::string expected;
  };
  const std::vector<std::string> given = {"PLATFORM_TEST_OUTER=given"};
  const Case cases[] = {
      {"added",
       std::nullopt,
       {"PLATFORM_TEST_EXTRA=x y"},
       {},
       "outer\nkept\nx y\n"},
      {"replaces an inherited one",
       std::nullopt,
       {"PLATFORM_TEST_OUTER=replaced", "PLATFORM_TEST_EXTRA="},
       {},
       "replaced\nkept\n\n"},
      {"added to a given one",
       given,
       {"PLATFORM_TEST_EXTRA=x"},
       {},
       "given\n<unset>\nx\n"},
      {"replaces a given one",
       given,
       {"PLATFORM_TEST_OUTER=extra"},
       {},
       "extra\n<unset>\n<unset>\n"},
      {"an inherited one removed, alone",
       std::nullopt,
       {},
       {"PLATFORM_TEST_OUTER"},
       "<unset>\nkept\n<unset>\n"},
      {"a given one removed",
       given,
       {},
       {"PLATFORM_TEST_OUTER"},
       "<unset>\n<unset>\n<unset>\n"},
      {"removed, yet given as an extra entry",
       std::nullopt,
       {"PLATFORM_TEST_KEPT=again"},
       {"PLATFORM_TEST_KEPT", "PLATFORM_TEST_NOT_SET"},
       "outer\nagain\n<unset>\n"},
      {"a name that is only a prefix is kept",
       std::nullopt,
       {},
       {"PLATFORM_TEST_OUT", "PLATFORM_TEST_KEP"},
       "outer\nkept\n<unset>\n"},
#ifdef _WIN32
      // Windows names are the same whatever their case.
      {"replaces a name in another case",
       std::nullopt,
       {"platform_test_outer=lower"},
       {},
       "lower\nkept\n<unset>\n"},
      {"removes a name in another case",
       std::nullopt,
       {},
       {"platform_test_outer"},
       "<unset>\nkept\n<unset>\n"},
#else
      {"leaves a name in another case",
       std::nullopt,
       {"platform_test_outer=lower"},
       {"platform_test_kept"},
       "outer\nkept\n<unset>\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.environment = c.environment;
    options.extra_environment = c.extra;
    options.removed_environment = c.removed;
    const RunResult r = run(ask, options);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, c.expected);
  }
  EXPECT_EQ(platform::get_env("PLATFORM_TEST_OUTER").value_or("?"), "outer");
  EXPECT_EQ(platform::get_env("PLATFORM_TEST_KEPT").value_or("?"), "kept");
  EXPECT_FALSE(platform::get_env("PLATFORM_TEST_EXTRA").has_value());
  ASSERT_TRUE(platform::unset_env("PLATFORM_TEST_OUTER").has_value());
  ASSERT_TRUE(platform::unset_env("PLATFORM_TEST_KEPT").has_value());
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

// A program found in no directory of the search path. The path is the
// test's own: on POSIX a directory on it that this user may not search
// (one of another user's home, say) makes the search fail with EACCES, not
// ENOENT, as execvp reports it.
TEST(Process, MissingProgramIsAnErrorValue) {
  test_support::TempDir dir;
  const test_support::ScopedEnv path("PATH", dir.path().string());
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

// An exception from the read hook leaves read_to_end at once, with both
// pipes closed, while a read of the other stream is under way (on Windows
// it is cancelled and waited for before its buffer goes): what the child
// writes later reaches nobody (its write fails, or SIGPIPE ends it), and
// it is waited for as usual.
TEST(Process, ExceptionFromTheReadHookClosesThePipes) {
  auto child =
      Child::spawn(PLATFORM_TEST_CHILD, {{"out:3", "sleep:300", "err:3"}}, {});
  ASSERT_TRUE(child.has_value());
  struct HookFailed {};
  EXPECT_THROW(
      (void)child->read_to_end(
          nullptr, [](const platform::CapturedOutput&) { throw HookFailed{}; }),
      HookFailed);
  auto rest = child->read_to_end();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->out, "");
  EXPECT_EQ(rest->err, "");
  EXPECT_TRUE(child->wait().has_value());
}

// The exit status of a child that kill_tree ended.
#ifdef _WIN32
constexpr std::uint32_t kKilledStatus = 1;  // TerminateJobObject(.., 1)
#else
constexpr std::uint32_t kKilledStatus = 128 + 9;    // SIGKILL
#endif

// The child has exited and left a process of its own holding the pipes
// (for 30 s): kill_tree, from another thread while the read is under way,
// ends that process too, so the read ends without any stop flag.
TEST(Process, KillTreeEndsWhatTheChildStarted) {
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"out:3", "hold:30"}}, {});
  ASSERT_TRUE(child.has_value());
  std::thread killer([&] {
    (void)child->wait_exited();  // it has started the holder by then
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child->kill_tree();
  });
  const auto start = std::chrono::steady_clock::now();
  auto output = child->read_to_end();
  const auto waited = std::chrono::steady_clock::now() - start;
  killer.join();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "ooo");
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(child->wait().value_or(999), 0u);  // it had exited by itself
}

TEST(Process, KillTreeEndsARunningChild) {
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"sleep:30000"}}, {});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(platform::process_running(child->id()));
  child->kill_tree();
  ASSERT_TRUE(child->read_to_end().has_value());
  EXPECT_EQ(child->wait().value_or(0), kKilledStatus);
#ifndef _WIN32
  EXPECT_EQ(child->end_signal(), 9);
#endif
  EXPECT_FALSE(platform::process_running(child->id()));
}

// A child started without a tree of its own stays in this process's tree:
// kill_tree ends it alone, and what it started runs on.
TEST(Process, ChildWithoutATreeOfItsOwnIsEndedAlone) {
  // Counted from before the start: the holder starts after it, so its two
  // seconds end later than this, however long the machine takes for the
  // steps between.
  const auto start = std::chrono::steady_clock::now();
  auto child = Child::spawn(PLATFORM_TEST_CHILD, {{"out:3", "hold:2"}},
                            {.own_tree = false});
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait_exited().has_value());
  child->kill_tree();
  auto output = child->read_to_end();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->out, "ooo");
  // The holder let go of the pipes only when its seconds were over.
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(child->wait().value_or(999), 0u);
}

// kill_tree while the child runs, for each kind of tree the options give,
// and a stop's end_all_children the same. With a tree of its own, detached
// or not, the child ends and so does what it started; so also when the
// child has left the process group it led (POSIX: a kill of the group alone
// would miss it), and where the system refused its job (Windows: its tree
// is then found by parent process ids, down to the process that a process
// the child started has started in turn). Without a tree of its own the
// child ends alone, detached or not, and what it started runs on.
TEST(Process, KillTreeEndsTheTreeTheOptionsGive) {
  struct Case {
    const char* name;
    SpawnOptions options;
    bool leaves_its_group;       // POSIX only
    bool started_ends;           // what the child started ends with it
    bool without_a_job = false;  // Windows only: no job can be made
    bool by_a_stop = false;      // end_all_children, not kill_tree
    bool two_levels = false;     // what the child started starts one more
  };
  // Jobs refused for a row, and made again whatever way the row ends.
  struct JobsRefused {
    explicit JobsRefused(bool refuse) : refused(refuse) {
      platform::refuse_jobs_for_testing(refused);
    }
    ~JobsRefused() {
      if (refused) platform::refuse_jobs_for_testing(false);
    }
    bool refused;
  };
  const Case cases[] = {
      {"OwnTree", {}, false, true},
      {"DetachedOwnTree", {.detach = true}, false, true},
      {"OwnTreeLeftByTheChild", {}, true, true},
      {"NoTreeOfItsOwn", {.own_tree = false}, false, false},
      {"DetachedNoTreeOfItsOwn",
       {.detach = true, .own_tree = false},
       false,
       false},
      {"OwnTreeWithoutAJob", {}, false, true, true},
      {"OwnTreeTwoLevelsDeep", {}, false, true, false, false, true},
      {"OwnTreeWithoutAJobTwoLevelsDeep", {}, false, true, true, false, true},
      {"NoTreeOfItsOwnTwoLevelsDeep",
       {.own_tree = false},
       false,
       false,
       false,
       false,
       true},
      {"OwnTreeLeftByTheChildEndedByAStop", {}, true, true, false, true},
      {"NoTreeOfItsOwnEndedByAStop",
       {.own_tree = false},
       false,
       false,
       false,
       true},
      {"DetachedNoTreeOfItsOwnEndedByAStop",
       {.detach = true, .own_tree = false},
       false,
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leaves_its_group && !test_support::kPosixHost) continue;
    if (c.without_a_job && test_support::kPosixHost) continue;
    // The child starts a process (which may start one more), writes its id
    // on a line (that process writes the id of the one it started), then
    // (when the case says so) leaves its group, writes "o" and sleeps.
    const std::size_t started_count = c.two_levels ? 2 : 1;
    std::vector<std::string> args = {c.two_levels ? "grandchild:30"
                                                  : "start:30"};
    if (c.leaves_its_group) args.push_back("leave-group");
    args.insert(args.end(), {"out:1", "sleep:30000"});
    std::expected<Child, platform::SystemError> child = [&] {
      const JobsRefused refused(c.without_a_job);
      return Child::spawn(PLATFORM_TEST_CHILD, args, c.options);
    }();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    EXPECT_EQ(child->tree_error().has_value(), c.without_a_job);
    bool killed = false;
    // The read ends once the child has gone, whoever else may hold its
    // pipes (under Wine a detached child's handles can reach what it
    // starts).
    const std::atomic<bool> after_exit{true};
    const auto start = std::chrono::steady_clock::now();
    // The lines of ids, in whatever order the processes wrote them, and the
    // "o" once the child is ready.
    const auto ids_in = [](std::string text) {
      std::erase(text, 'o');
      std::vector<platform::ProcessId> ids;
      std::istringstream lines(text);
      for (long long id = 0; lines >> id;) ids.push_back(id);
      return ids;
    };
    auto output = child->read_to_end(
        &after_exit, [&](const platform::CapturedOutput& so_far) {
          if (!killed && so_far.out.find('o') != std::string::npos &&
              ids_in(so_far.out).size() == started_count) {
            killed = true;
            if (c.by_a_stop) {
              platform::end_all_children();
            } else {
              child->kill_tree();
            }
          }
        });
    ASSERT_TRUE(output.has_value());
    const auto code = child->wait();
    // Far from the 30 s the tree would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              test_support::kLoadedMachineSlack);
    ASSERT_TRUE(killed) << output->out << output->err;
    EXPECT_EQ(code.value_or(0), kKilledStatus) << output->err;
    EXPECT_FALSE(platform::process_running(child->id()));
    const std::vector<platform::ProcessId> started = ids_in(output->out);
    ASSERT_EQ(started.size(), started_count) << output->out;
    for (const platform::ProcessId id : started) {
      ASSERT_GT(id, 0);
      EXPECT_EQ(platform::process_running(id), !c.started_ends)
          << "process " << id;
      if (platform::process_running(id)) platform::terminate_process(id);
    }
  }
}

// write_input: the whole input reaches a child that reads it; a child that
// has exited makes the write fail with an error value, and this process
// goes on (the write raises no SIGPIPE that could end it).
TEST(Process, WriteInputReachesTheChildOrFailsAsAValue) {
  const std::string mebibyte(std::size_t{1} << 20, 'i');
  struct Case {
    const char* name;
    std::string input;
    const char* action;
    bool exited_first;  // the child has exited before the write
    bool written;
    const char* out;
  };
  const Case cases[] = {
      {"ReadByTheChild", mebibyte, "stdin", false, true, "1048576\n"},
      {"Empty", "", "stdin", false, true, "0\n"},
      {"ToAnExitedChild", mebibyte, "exit:0", true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::spawn(PLATFORM_TEST_CHILD, {{c.action}},
                              {.stdin_mode = StdinMode::kPipe});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    if (c.exited_first) {
      ASSERT_TRUE(child->wait_exited().has_value());
    }
    const auto wrote = child->write_input(c.input);
    EXPECT_EQ(wrote.has_value(), c.written);
    auto output = child->read_to_end();
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->out, c.out);
    EXPECT_EQ(child->wait().value_or(999), 0u);
  }
}

// end_all_children ends the tree of every child not yet reaped, whoever
// started it.
TEST(Process, EndAllChildrenEndsEveryTree) {
  auto holder = Child::spawn(PLATFORM_TEST_CHILD, {{"hold:30"}}, {});
  auto sleeper = Child::spawn(PLATFORM_TEST_CHILD, {{"sleep:30000"}}, {});
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(sleeper.has_value());
  // The holder exits once it has started its process.
  ASSERT_TRUE(holder->wait_exited().has_value());
  const auto start = std::chrono::steady_clock::now();
  platform::end_all_children();
  ASSERT_TRUE(holder->read_to_end().has_value());
  ASSERT_TRUE(sleeper->read_to_end().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(holder->wait().value_or(999), 0u);
  EXPECT_EQ(sleeper->wait().value_or(0), kKilledStatus);
  EXPECT_TRUE(platform::process_running(platform::current_process_id()));
}

}  // namespace
