// What the Windows half of process starting gives a child that only Win32
// shows: the console it may reach, and the environment it needs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "windows_test_support.h"

namespace {

// How long output is read after a program that made a console of its own
// has exited: under Wine the console host started for that console can
// hold the program's pipes for many seconds after it ended.
constexpr std::chrono::seconds kConsoleHostGrace{2};

// Whether `file` appears within a minute: a child under Wine, with the
// whole suite starting programs beside it, may take many seconds to start.
bool appears(const std::filesystem::path& file) {
  for (int i = 0; i < 12000; ++i) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::filesystem::exists(file);
}

// platform_test_child's standard output for `actions`, or a note of what
// failed.
std::string child_output(const std::vector<std::string>& actions,
                         platform::SpawnOptions options) {
  auto child = platform::Child::spawn(PLATFORM_TEST_CHILD, actions, options);
  if (!child) return "<spawn: " + child.error().message() + ">";
  auto out = child->read_to_end();
  const auto code = child->wait();
  if (!out || !code) return "<no output>";
  if (*code != 0) return "<exit " + std::to_string(*code) + ">";
  return out->out;
}

// The exit code of platform_test_child's "console" action run as `flags`
// say, by CreateProcessW itself: 10 when it opened CONIN$, 11 when not.
DWORD console_check_started_with(DWORD flags) {
  std::wstring line =
      windows_test::quoted(windows_test::wide(PLATFORM_TEST_CHILD)) +
      L" console";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &startup, &info)) {
    return ::GetLastError() + 1000;
  }
  ::WaitForSingleObject(info.hProcess, 60000);
  DWORD code = 99;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return code;
}

std::uint32_t console_check(platform::SpawnOptions options) {
  auto child = platform::Child::spawn(
      PLATFORM_TEST_CHILD, std::vector<std::string>{"console"}, options);
  if (!child) return 1000;
  return child->wait().value_or(1001);
}

// A detached child (as the engine starts git) has no console at all: it
// can't open CONIN$, so ssh or anything else there can't wait on a prompt
// nobody sees. The same child started with CREATE_NO_WINDOW, as the engine
// started git before, gets a console that is only hidden, and opens it:
// the check itself can tell.
TEST(DetachedChildWindows, CantOpenTheConsoleInput) {
  EXPECT_EQ(console_check_started_with(CREATE_NO_WINDOW), 10u);
  EXPECT_EQ(console_check({.detach = true}), 11u);
  EXPECT_EQ(console_check({.detach = true, .own_tree = false}), 11u);
}

// A whole environment given without SYSTEMROOT gets this process's
// (Winsock fails to start without it).
TEST(ChildEnvironmentWindows, SystemRootIsAlwaysThere) {
  const auto own = platform::get_env("SYSTEMROOT");
  ASSERT_TRUE(own.has_value()) << "this process has no SYSTEMROOT";
  EXPECT_EQ(child_output({"env:SYSTEMROOT", "env:ONLY"},
                         {.environment = std::vector<std::string>{"ONLY=1"}}),
            *own + "\n1\n");
}

// A child with a tree of its own gets its job: tree_error says nothing.
// (Where the system refuses a job, as an enclosing job that forbids
// nesting does, only real Windows shows it.)
TEST(ChildTreeWindows, AJobIsMadeAndNoErrorReported) {
  auto child = platform::Child::spawn(PLATFORM_TEST_CHILD,
                                      std::vector<std::string>{"exit:0"}, {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_FALSE(child->tree_error().has_value())
      << child->tree_error()->message();
  EXPECT_EQ(child->wait().value_or(99), 0u);
}

// A job the system refuses is reported by each child that runs without
// one, by tree_error(), as a value: the platform layer prints nothing, on
// standard error or anywhere else, whatever the caller makes of it.
TEST(ChildTreeWindows, ARefusedJobIsReportedByEachChildAndNothingIsPrinted) {
  auto child = platform::Child::spawn(
      PLATFORM_TEST_CHILD, std::vector<std::string>{"jobless:3"}, {});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto out = child->read_to_end();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(child->wait().value_or(99), 0u) << out->err;
  EXPECT_EQ(out->out, "3\n");
  EXPECT_EQ(out->err, "");
}

// The console's Ctrl-C (a key press there, sent to every process attached
// to the console) reaches a child that shares this process's console
// process group, and neither a child with a tree of its own, which leads a
// group of its own, nor a detached one, which has no console: on a stop,
// this process ends their trees, and they don't end by themselves at the
// same moment. Each child installs the stop handling, so that the Ctrl-C
// ends it with STATUS_CONTROL_C_EXIT; one it does not reach sleeps on (4 s,
// longer than a Ctrl-C takes to arrive under load) and exits with 0.
// console_interrupter sends the Ctrl-C on a console of its own, where the child
// is alone with it.
TEST(ConsoleCtrlCWindows, ReachesOnlyAChildInTheSameGroup) {
  struct Case {
    const char* mode;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"shared", 0xC000013Au},
      {"own-tree", 0u},
      {"detached", 0u},
  };
  auto dir = platform::create_private_temp_directory("ctrl-c-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path ready = *dir / (std::string("ready-") + c.mode);
    const std::vector<std::string> args = {
        c.mode,         PLATFORM_TEST_CHILD,
        "stop-handler", "ready:" + ready.string(),
        "sleep:4000",   "exit:0"};
    auto helper = platform::Child::spawn(
        CONSOLE_INTERRUPTER, args, {.stdin_mode = platform::StdinMode::kPipe});
    ASSERT_TRUE(helper.has_value()) << helper.error().message();
    EXPECT_TRUE(appears(ready)) << "the child never started";
    ASSERT_TRUE(helper->write_input("\n").has_value());
    const auto out = helper->read_to_end(nullptr, {}, kConsoleHostGrace);
    const auto code = helper->wait();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code) << std::hex << *code << " " << out->err;
  }
  std::filesystem::remove_all(*dir);
}

// A console allocated after the stop handling was installed (a detached
// child given a console by ensure_console) starts with no control handlers
// on Windows: ensure_console installs the stop handler again, so the
// console's Ctrl-C still ends the program by its stop, with
// STATUS_CONTROL_C_EXIT, and not by the default handling or not at all.
// (Wine keeps the handlers over AllocConsole: only real Windows shows the
// table reset.)
TEST(ConsoleCtrlCWindows, TheStopHandlerOutlivesANewConsole) {
  const std::vector<std::string> args = {"stop-handler", "own-console",
                                         "ctrl-c-self", "sleep:5000", "exit:0"};
  auto child = platform::Child::spawn(PLATFORM_TEST_CHILD, args,
                                      {.detach = true, .own_tree = false});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto out = child->read_to_end(nullptr, {}, kConsoleHostGrace);
  const auto code = child->wait();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0xC000013Au) << std::hex << *code << " " << out->err;
}

// A stop goes on removing a directory that another program holds a file
// in (a virus scanner letting go of it a second later) for most of the
// 5 seconds the system gives after CTRL_CLOSE_EVENT, not for a few tries
// only: once the holder lets go, the directory is gone. The holder keeps
// the file open for a second after it has it; the stopped program
// registers the directory and sends itself its console's Ctrl-C.
TEST(ConsoleCtrlCWindows, AStopWaitsOutAHeldFileInItsDirectory) {
  auto dir = platform::create_private_temp_directory("held-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::filesystem::path doomed = *dir / "doomed";
  ASSERT_TRUE(std::filesystem::create_directory(doomed));
  ASSERT_TRUE(platform::write_file(doomed / "held", "x").has_value());
  const std::filesystem::path ready = *dir / "held-ready";
  auto holder = platform::Child::spawn(
      PLATFORM_TEST_CHILD,
      std::vector<std::string>{"hold-file:" + (doomed / "held").string(),
                               "ready:" + ready.string(), "sleep:1000",
                               "exit:0"},
      {});
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(appears(ready)) << "the holder never started";
  // The file can't go while it is held.
  std::error_code ec;
  std::filesystem::remove(doomed / "held", ec);
  EXPECT_TRUE(ec) << "the held file was removed";

  auto stopped = platform::Child::spawn(
      PLATFORM_TEST_CHILD,
      std::vector<std::string>{
          "stop-handler", "removed-on-stop:" + doomed.string(), "own-console",
          "ctrl-c-self", "sleep:10000", "exit:0"},
      {.detach = true, .own_tree = false});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  const auto out = stopped->read_to_end(nullptr, {}, kConsoleHostGrace);
  const auto code = stopped->wait();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0xC000013Au) << std::hex << *code << " " << out->err;
  EXPECT_EQ(holder->wait().value_or(99), 0u);
  EXPECT_FALSE(std::filesystem::exists(doomed))
      << "the stop gave up on the directory";
  std::filesystem::remove_all(*dir);
}

}  // namespace
