// sync_pull_push run as a user would: its report, exit status and what it
// leaves behind, with the real git, without git, and with faults injected
// through the test-only git.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "scenario_test_support.h"

namespace {

namespace fs = std::filesystem;
using scenario_test::entries_of;
using scenario_test::EnvRestore;
using scenario_test::Fault;
using scenario_test::kFaults;
using scenario_test::line_of;
using scenario_test::replace_all;
using scenario_test::ScratchDir;
using scenario_test::Shim;

struct ProgramRun {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

// Starts the executable with `args`, TMPDIR set to `tmpdir` and ZUN_HOME
// set to `home` (unset when none); the rest of the environment is this
// process's, without the runner's own settings. On Windows it leads a
// console process group of its own, which a stop request can reach, or,
// with `console_ctrl_c`, in console_interrupter's group on a console of
// that helper's own, which sends the console's Ctrl-C there once a byte is
// written to it (its exit code is the program's); on POSIX, with
// `hangup_ignored`, it starts with SIGHUP ignored.
std::expected<platform::Child, platform::SystemError> start_program(
    const fs::path& tmpdir, const std::optional<std::string>& home,
    const std::vector<std::string>& args, bool hangup_ignored = false,
    bool console_ctrl_c = false) {
#ifdef _WIN32
  // No `env` tool: the variables are changed here for the child's start
  // and put back. TMP is the first place Windows looks for its temporary
  // directory.
  EnvRestore env;
  for (const char* name :
       {"SCENARIO_NOCAPTURE", "SCENARIO_TEST_THREADS", "SCENARIO_BACKTRACE"}) {
    env.set(name, std::nullopt);
  }
  env.set("TMP", tmpdir.string());
  env.set("TEMP", tmpdir.string());
  env.set("ZUN_HOME", home);
  (void)hangup_ignored;  // no such signal
  if (console_ctrl_c) {
    std::vector<std::string> helper_args = {"shared", SYNC_PULL_PUSH_PATH};
    helper_args.insert(helper_args.end(), args.begin(), args.end());
    return platform::Child::spawn(CONSOLE_INTERRUPTER_PATH, helper_args,
                                  {.stdin_mode = platform::StdinMode::kPipe});
  }
  return platform::Child::spawn(SYNC_PULL_PUSH_PATH, args,
                                {.new_process_group = true});
#else
  (void)console_ctrl_c;
  std::vector<std::string> argv{"-u",
                                "SCENARIO_NOCAPTURE",
                                "-u",
                                "SCENARIO_TEST_THREADS",
                                "-u",
                                "SCENARIO_BACKTRACE",
                                "-u",
                                "ZUN_HOME",
                                "TMPDIR=" + tmpdir.string()};
  if (home) argv.push_back("ZUN_HOME=" + *home);
  argv.push_back(SYNC_PULL_PUSH_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  // env runs the program in its own place: one process id throughout. So
  // does nohup, which starts it with SIGHUP ignored (and changes nothing
  // else where no stream is a terminal).
  if (hangup_ignored) {
    argv.insert(argv.begin(), "/usr/bin/env");
    return platform::Child::spawn("nohup", argv, {});
  }
  return platform::Child::spawn("/usr/bin/env", argv, {});
#endif
}

// Runs the executable as start_program starts it and waits for its end.
ProgramRun run_program(const fs::path& tmpdir,
                       const std::optional<std::string>& home,
                       const std::vector<std::string>& args) {
  auto child = start_program(tmpdir, home, args);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto output = child->read_to_end();
  auto code = child->wait();
  EXPECT_TRUE(output && code);
  if (!output || !code) return {};
  return ProgramRun{*code, output->out, output->err};
}

std::string mask_elapsed(const std::string& report) {
  static const std::regex elapsed("finished in [0-9]+\\.[0-9]{2}s");
  return std::regex_replace(report, elapsed, "finished in X.XXs");
}

// What xmllint says of `document` checked against `schema`: empty when it
// is valid. xmllint is looked for in /usr/bin and /bin, as the tests that
// call this empty PATH of git.
std::string xmllint_schema_errors(const std::string& document,
                                  const std::string& schema) {
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kPipe;
  const std::vector<std::string> args = {
      "PATH=/usr/bin:/bin", "xmllint", "--noout", "--schema", schema, "-"};
  auto child = platform::Child::spawn("/usr/bin/env", args, options);
  if (!child) return "xmllint could not be started";
  if (!child->write_input(document)) return "could not write to xmllint";
  auto output = child->read_to_end();
  auto code = child->wait();
  if (!output || !code) return "xmllint did not end properly";
  if (*code != 0) return output->err + document;
  return "";
}

const std::string kPassReport =
    "\nrunning 1 test\n"
    "test sync_pull_push_round_trip ... ok\n"
    "\n"
    "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered "
    "out; finished in X.XXs\n\n";

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = scenario_test::find_real_git();
    if (!git) GTEST_SKIP() << "git is not on PATH";
    real_git_ = *git;
  }
  ScratchDir tmp_;      // the program's TMPDIR: must be left empty
  ScratchDir scratch_;  // the shim, its log and a user's home
  EnvRestore env_;
  fs::path real_git_;
};

struct HomeCase {
  const char* name;
  bool set;
  std::string value;  // "{H}": an existing directory standing for the user's
};

// Test names show the case, not its bytes.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class ExecutablePassTest : public ExecutableTest,
                           public ::testing::WithParamInterface<HomeCase> {};

TEST_P(ExecutablePassTest, PassesAndLeavesNothingBehind) {
  const fs::path user_home = scratch_.path() / "user-home";
  fs::create_directories(user_home);
  std::optional<std::string> home;
  if (GetParam().set) {
    home = GetParam().value == "{H}" ? user_home.string() : GetParam().value;
  }
  Shim shim(scratch_.path(), real_git_);

  const ProgramRun run = run_program(tmp_.path(), home, {});
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0u);

  EXPECT_TRUE(entries_of(tmp_.path()).empty());
  EXPECT_TRUE(entries_of(user_home).empty()) << "the user's home was touched";
  // The probe saw the caller's ZUN_HOME; every later git the temporary
  // directory, which was inside TMPDIR.
  const auto calls = shim.calls();
  // The engine's pull asks git for the git directory first; on Windows the
  // engine also asks git for the ssh settings before its push and its fetch.
  ASSERT_EQ(calls.size(), test_support::kPosixHost ? 22u : 24u);
  EXPECT_EQ(calls[0][0], home.value_or("-"));
  EXPECT_EQ(fs::path(calls[1][0]).parent_path(), tmp_.path());
  for (const auto& call : calls) {
    if (&call != &calls[0]) {
      EXPECT_EQ(call[0], calls[1][0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    HomeBefore, ExecutablePassTest,
    ::testing::Values(HomeCase{"Unset", false, ""},
                      HomeCase{"Text", true, "{H}"},
                      HomeCase{"NotUtf8", true,
                               std::string("/nonexistent/") +
                                   test_support::kNotUnicodeValue}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecutableTest, WithoutGitShowsTheSkipLineAndPasses) {
  fs::create_directories(scratch_.path() / "empty-bin");
  env_.set("PATH", (scratch_.path() / "empty-bin").string());
  const ProgramRun run =
      run_program(tmp_.path(), "/nonexistent/home", {"--nocapture"});
  EXPECT_EQ(run.err, "skip sync_pull_push_round_trip: git not on PATH\n");
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.code, 0u);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());

  // Captured by default: a pass doesn't show it.
  const ProgramRun quiet = run_program(tmp_.path(), std::nullopt, {});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(mask_elapsed(quiet.out), kPassReport);
  EXPECT_EQ(quiet.code, 0u);

  // The JUnit report tells CI that nothing was checked: the case is
  // skipped, with the reason, and the suite counts it.
  env_.set("SCENARIO_UNSTABLE", "1");
  const ProgramRun junit = run_program(
      tmp_.path(), std::nullopt, {"-Zunstable-options", "--format", "junit"});
  EXPECT_EQ(junit.code, 0u);
  EXPECT_NE(junit.out.find(R"( tests="1" skipped="1" )"), std::string::npos)
      << junit.out;
  EXPECT_NE(junit.out.find(R"(<testcase classname="integration" )"
                           R"(name="sync_pull_push_round_trip" time=")"),
            std::string::npos)
      << junit.out;
  EXPECT_NE(junit.out.find(R"("><skipped message="git not on PATH"/>)"
                           "</testcase>"),
            std::string::npos)
      << junit.out;
  if (test_support::kPosixHost) {
    for (const char* schema : {JUNIT_SCHEMA_PATH, JENKINS_JUNIT_SCHEMA_PATH}) {
      SCOPED_TRACE(schema);
      EXPECT_EQ(xmllint_schema_errors(junit.out, schema), "");
    }
  }
}

// The listing needs no git, and its bytes are the same on every platform
// (line feeds only).
TEST(ExecutableListing, PrintsTheTableInEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--list"}, "sync_pull_push_round_trip: test\n\n1 test, 0 benchmarks\n"},
      {{"--list", "--format", "terse"}, "sync_pull_push_round_trip: test\n"},
      {{"--list", "round_trip"},
       "sync_pull_push_round_trip: test\n\n1 test, 0 benchmarks\n"},
      {{"--list", "no_such_scenario"}, "0 tests, 0 benchmarks\n"},
  };
  ScratchDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = run_program(tmp.path(), std::nullopt, c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, 0u);
  }
}

// --help says what the program checks and, beside the runner's settings,
// the ones the round trip reads; it needs no git.
TEST(ExecutableHelp, SaysWhatItChecksAndWhatItReads) {
  ScratchDir tmp;
  const ProgramRun run = run_program(tmp.path(), std::nullopt, {"--help"});
  EXPECT_EQ(run.code, 0u);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind(std::string("Usage: ") + SYNC_PULL_PUSH_PATH +
                              " [OPTIONS] [FILTERS...]\n",
                          0),
            0u)
      << run.out;
  const auto about = run.out.find("\nsync_pull_push checks, with the real git");
  const auto environment = run.out.find("\nEnvironment:\n");
  const auto statuses = run.out.find("\nExit status:\n");
  ASSERT_NE(about, std::string::npos) << run.out;
  ASSERT_NE(environment, std::string::npos) << run.out;
  ASSERT_NE(statuses, std::string::npos) << run.out;
  EXPECT_LT(run.out.find("--shuffle-seed SEED"), about);
  EXPECT_LT(about, environment);
  const std::string settings =
      run.out.substr(environment, statuses - environment);
#ifdef _WIN32
  const char* temporary = "TMP, TEMP";
#else
  const char* temporary = "TMPDIR";
#endif
  for (const char* name : {"SCENARIO_NOCAPTURE", "SCENARIO_KEEP_TEMP", "PATH",
                           temporary, "ZUN_HOME", "GIT_*"}) {
    EXPECT_NE(settings.find(std::string("\n    ") + name + " "),
              std::string::npos)
        << name;
  }
}

TEST_F(ExecutableTest, PassesWithLineEndConversionOnCheckout) {
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "core.autocrlf");
  env_.set("GIT_CONFIG_VALUE_0", "true");
  const ProgramRun run = run_program(tmp_.path(), std::nullopt, {});
  EXPECT_EQ(mask_elapsed(run.out), kPassReport);
  EXPECT_EQ(run.code, 0u);
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

class ExecutableFaultTest : public ExecutableTest,
                            public ::testing::WithParamInterface<Fault> {};

TEST_P(ExecutableFaultTest, FailsWithTheMessageAndCleansUp) {
  const Fault& fault = GetParam();
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, fault.match, fault.action, fault.text, fault.file_to_write);

  const ProgramRun run = run_program(tmp_.path(), "/nonexistent/home", {});
  EXPECT_EQ(run.code, 101u);
  const auto calls = shim.calls();
  ASSERT_GE(calls.size(), 2u);
  // The temporary directory the run used: ZUN_HOME as the last git saw it.
  const std::string message = fault_message(fault, calls.back().front());
  const unsigned line = line_of(fault.file, fault.marker);
  ASSERT_NE(line, 0u) << "marker not found: " << fault.marker;
  EXPECT_NE(run.out.find("test sync_pull_push_round_trip ... FAILED\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("thread 'sync_pull_push_round_trip' ("),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string(") panicked at ") +
                         test_support::native_separators(fault.file) + ":" +
                         std::to_string(line) + ":"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(":\n" + message + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("test result: FAILED. 0 passed; 1 failed;"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(entries_of(tmp_.path()).empty());
}

// SCENARIO_KEEP_TEMP: a failed run leaves its temporary directory, with the
// repositories in it, and its failure section says where it is.
TEST_F(ExecutableTest, KeepTempLeavesAFailedRunsDirectoryAndNamesIt) {
  const Fault& fault = kFaults[0];
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, fault.match, fault.action, fault.text, fault.file_to_write);
  env_.set("SCENARIO_KEEP_TEMP", "1");

  const ProgramRun run = run_program(tmp_.path(), "/nonexistent/home", {});
  EXPECT_EQ(run.code, 101u);
  const std::vector<std::string> left = entries_of(tmp_.path());
  ASSERT_EQ(left.size(), 1u) << run.out;
  const fs::path kept = tmp_.path() / left.front();
  EXPECT_TRUE(fs::is_directory(kept / "clone-a" / ".git")) << kept;
  EXPECT_TRUE(fs::is_directory(kept / "fake-remote.git")) << kept;
  const std::string note =
      "note: SCENARIO_KEEP_TEMP is set: the temporary directory is kept at " +
      kept.string() + "\n";
  EXPECT_NE(run.out.find("---- sync_pull_push_round_trip stdout ----\n" + note),
            std::string::npos)
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, ExecutableFaultTest,
                         ::testing::ValuesIn(kFaults), [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A stop (Ctrl-C, a termination request, a hang-up) while a git of the run
// hangs: in the engine's push, or in a fixture's clone. The hung git has
// started a process of its own that holds its output; in some cases it
// keeps writing into the run's temporary directory meanwhile. The requests
// go to the program's process alone, not to its group; the program ends by
// the case's signal, its temporary directory is gone, and no git of the
// run is alive once it has ended.
struct StopStep {
  platform::StopRequest request;
  std::chrono::milliseconds after;  // the wait before it
};

struct StopCase {
  const char* name;
  const char* match;   // the hung git's call
  const char* action;  // the shim's: "hang" or "write-on"
  std::vector<StopStep> requests;
  int signal;  // the one that ends the program (POSIX)
  // POSIX only: the program is started with SIGHUP ignored (as nohup
  // starts it), or the case is about signals Windows doesn't have.
  bool hangup_ignored = false;
  bool posix_only = false;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kInterrupt = platform::StopRequest::kInterrupt;
constexpr auto kTerminate = platform::StopRequest::kTerminate;
constexpr auto kHangUp = platform::StopRequest::kHangUp;
constexpr std::chrono::milliseconds kAtOnce{0};

// A closing terminal sends SIGHUP twice (the shell to its jobs, the kernel
// to the foreground group), a few milliseconds apart: one stop.
StopCase two_hangups(const char* name, const char* match, int gap_ms) {
  return {name,
          match,
          "hang",
          {{kHangUp, kAtOnce}, {kHangUp, std::chrono::milliseconds(gap_ms)}},
          1,
          false,
          true};
}

const StopCase kStopCases[] = {
    {"EnginePushInterrupted",
     " push origin ",
     "hang",
     {{kInterrupt, kAtOnce}},
     2},
    {"EnginePushTerminated",
     " push origin ",
     "hang",
     {{kTerminate, kAtOnce}},
     15},
    {"FixtureCloneInterrupted", " clone ", "hang", {{kInterrupt, kAtOnce}}, 2},
    {"FixtureCloneTerminated", " clone ", "hang", {{kTerminate, kAtOnce}}, 15},
    {"EnginePushHungUp", " push origin ", "hang", {{kHangUp, kAtOnce}}, 1},
    {"FixtureCloneHungUp", " clone ", "hang", {{kHangUp, kAtOnce}}, 1},
    // The hang-up stays ignored: the run goes on until the Ctrl-C.
    {"HangUpIgnoredFromTheStart",
     " push origin ",
     "hang",
     {{kHangUp, kAtOnce}, {kInterrupt, std::chrono::milliseconds(300)}},
     2,
     true,
     true},
    // The trees end before the directory goes, or the git would fill it
    // again.
    {"EnginePushWritingInterrupted",
     " push origin ",
     "write-on",
     {{kInterrupt, kAtOnce}},
     2},
    {"FixtureCloneWritingHungUp",
     " clone ",
     "write-on",
     {{kHangUp, kAtOnce}},
     1},
    two_hangups("EnginePushTwoHangUps2ms", " push origin ", 2),
    two_hangups("EnginePushTwoHangUps20ms", " push origin ", 20),
    two_hangups("EnginePushTwoHangUps100ms", " push origin ", 100),
    two_hangups("FixtureCloneTwoHangUps2ms", " clone ", 2),
    two_hangups("FixtureCloneTwoHangUps20ms", " clone ", 20),
    two_hangups("FixtureCloneTwoHangUps100ms", " clone ", 100),
};

// The ids written to `file`, one a line.
std::vector<platform::ProcessId> ids_in(const fs::path& file) {
  std::vector<platform::ProcessId> ids;
  std::ifstream in(file);
  for (long long id = 0; in >> id;) ids.push_back(id);
  return ids;
}

// The run's temporary directories in `tmpdir`: T is made there as
// sync_pull_push-XXXXXX. Other files may stand beside it: ThreadSanitizer's
// runtime keeps a tsan.rodata.PID file in TMPDIR while a program of its
// build starts, which stays when that program (a stand-in git) is killed
// meanwhile.
std::vector<std::string> run_directories(const fs::path& tmpdir) {
  std::vector<std::string> found;
  for (const std::string& name : entries_of(tmpdir)) {
    if (name.starts_with("sync_pull_push-")) found.push_back(name);
  }
  return found;
}

// Ends `child`'s tree unless finish() comes within `limit`, so that a run
// that failed to stop can't hold the test.
class Watchdog {
 public:
  Watchdog(platform::Child& child, std::chrono::seconds limit)
      : thread_([this, &child, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
            fired_ = true;
            child.kill_tree();
          }
        }) {}
  ~Watchdog() { finish(); }
  // Ends the watch; true when the watchdog had to end the child.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class ExecutableStopTest : public ExecutableTest,
                           public ::testing::WithParamInterface<StopCase> {};

TEST_P(ExecutableStopTest, EndsEveryGitAndRemovesTheTemporaryDirectory) {
  const StopCase& c = GetParam();
  if ((c.posix_only || c.hangup_ignored) && !test_support::kPosixHost) {
    GTEST_SKIP() << "a POSIX case: a closing terminal's hang-ups, or a "
                    "program started with SIGHUP ignored";
  }
  Shim shim(scratch_.path(), real_git_);
  shim.rule(0, c.match, c.action);
  const fs::path hung_ids = scratch_.path() / "hung.ids";
  env_.set("SHIM_PIDS", hung_ids.string());

  // On Windows the request is a console control event. An interrupt is the
  // console's Ctrl-C, as a key press makes it: sent to every process on the
  // console, it must end the program alone, its gits (in groups of their
  // own, or without a console) being ended by its stop. The helper sends it
  // on a console of its own. The other requests are a Ctrl-Break to the
  // program's group, which must share this process's console.
  const bool console_ctrl_c =
      !test_support::kPosixHost && c.requests[0].request == kInterrupt;
  auto console = platform::ensure_console();
  ASSERT_TRUE(console.has_value()) << console.error().message();
  auto child = start_program(tmp_.path(), std::nullopt, {}, c.hangup_ignored,
                             console_ctrl_c);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // On a way out before the program has ended (a failed check), its tree
  // is ended, rather than waited for while its git hangs for minutes.
  struct EndOnExit {
    platform::Child& child;
    ~EndOnExit() { child.kill_tree(); }
  } end_on_exit{*child};
  Watchdog watchdog(*child, std::chrono::seconds(120));
  // The hung git and the process it started, once both run; waited for as
  // long as a busy machine may need to get there.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<platform::ProcessId> ids;
  while (ids.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ids = ids_in(hung_ids);
  }
  ASSERT_EQ(ids.size(), 2u) << "the git call " << c.match << " never came";
  const auto temporary = run_directories(tmp_.path());
  ASSERT_EQ(temporary.size(), 1u) << "no temporary directory";
  if (std::string(c.action) == "write-on") {
    const fs::path t = tmp_.path() / temporary.front();
    const auto written = [&] {
      const auto names = entries_of(t);
      return std::any_of(names.begin(), names.end(), [](const auto& name) {
        return std::string(name).starts_with("shim-write-");
      });
    };
    while (!written() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(written()) << "the git never wrote into " << t;
  }

  auto sent = console_ctrl_c ? child->write_input("\n")
                             : platform::send_stop_request(
                                   child->id(), c.requests[0].request);
#ifdef _WIN32
  // Only a Ctrl-Break can be undeliverable here; a Ctrl-C that could not be
  // asked of the helper is a failure.
  if (!sent && !console_ctrl_c) {
    watchdog.finish();
    child->kill_tree();
    (void)child->wait();
    // The tree's kill ended them; an id is ended again only while it still
    // runs, since an ended one may already name another process.
    for (platform::ProcessId id : ids) {
      if (platform::process_running(id)) platform::terminate_process(id);
    }
    GTEST_SKIP() << "no Ctrl-Break can be delivered here ("
                 << sent.error().message()
                 << "): Wine sends no CTRL_BREAK_EVENT to a console process "
                    "group, on its pseudo-console (error 12) as on a "
                    "terminal's or a console of the program's own (error 6), "
                    "so only real Windows shows the stop on a termination "
                    "request or a hang-up; the Ctrl-C Wine does send is "
                    "tested by the *Interrupted cases";
  }
#endif
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // The later requests; one that comes after the program's end reaches a
  // process that waits to be reaped, and changes nothing.
  for (std::size_t k = 1; k < c.requests.size(); ++k) {
    std::this_thread::sleep_for(c.requests[k].after);
    (void)platform::send_stop_request(child->id(), c.requests[k].request);
  }
  auto output = child->read_to_end();
  auto code = child->wait();
  std::vector<platform::ProcessId> left;
  for (platform::ProcessId id : ids) {
    if (platform::process_running(id)) left.push_back(id);
  }
  EXPECT_FALSE(watchdog.finish()) << "the program did not end by itself";
  ASSERT_TRUE(output.has_value());
  ASSERT_TRUE(code.has_value());
#ifdef _WIN32
  EXPECT_EQ(*code, 0xC000013Au) << output->out << output->err;
#else
  EXPECT_EQ(child->end_signal(), c.signal) << output->out << output->err;
  EXPECT_EQ(*code, 128u + static_cast<unsigned>(c.signal));
#endif
  EXPECT_TRUE(left.empty()) << left.size() << " git processes still run";
  std::string left_behind;
  for (const std::string& name : run_directories(tmp_.path())) {
    left_behind += " " + name;
    for (const std::string& inner : entries_of(tmp_.path() / name)) {
      left_behind += " " + name + "/" + inner;
    }
  }
  EXPECT_TRUE(left_behind.empty())
      << "the temporary directory is left:" << left_behind;
  for (platform::ProcessId id : left) platform::terminate_process(id);
}

INSTANTIATE_TEST_SUITE_P(Stops, ExecutableStopTest,
                         ::testing::ValuesIn(kStopCases), [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
