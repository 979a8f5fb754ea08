// Windows only, for the tests of the console's Ctrl-C:
//   console_interrupter MODE PROGRAM [ARGS...]
// gives itself a console of its own (nothing else is attached to it, so the
// Ctrl-C it sends there reaches only what it starts), takes Ctrl-C there
// itself, so that what it starts in its own console process group takes it
// too, and lets the one it sends pass. It then starts PROGRAM with ARGS
// through the platform layer, its standard output and error being this
// program's, as MODE says:
//   shared     in this program's tree and console process group, as a shell
//              starts a program (own_tree = false)
//   own-tree   with a tree of its own, as the fixtures start git
//   detached   with a tree of its own and no console, as the engine starts
//              git (detach)
// When a byte arrives on its standard input (or the input ends) it sends
// the console's Ctrl-C, CTRL_C_EVENT to every process attached to the
// console, as a key press there does; it then waits for PROGRAM and exits
// with its exit code. Exit codes of its own: 2 for a wrong command line,
// 3 when it gets no console or can't send the Ctrl-C, 4 when PROGRAM can't
// be started (each with a line on standard error).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// The Ctrl-C events sent here that this program lets pass.
std::atomic<int> g_sent{0};

BOOL WINAPI let_pass(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  for (int sent = g_sent.load(); sent > 0;) {
    if (g_sent.compare_exchange_weak(sent, sent - 1)) return TRUE;
  }
  return FALSE;
}

int fail(int code, const char* what) {
  std::fprintf(stderr, "console_interrupter: %s (error %lu)\n", what,
               ::GetLastError());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: console_interrupter shared|own-tree|detached "
                 "PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  platform::SpawnOptions options;
  options.stdout_mode = platform::OutputMode::kInherit;
  options.stderr_mode = platform::OutputMode::kInherit;
  if (mode == "shared") {
    options.own_tree = false;
  } else if (mode == "detached") {
    options.detach = true;
  } else if (mode != "own-tree") {
    std::fprintf(stderr, "console_interrupter: unknown mode %s\n", argv[1]);
    return 2;
  }
  // The standard handles (pipes from the caller) stay what they are: a new
  // console would otherwise become them.
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  ::FreeConsole();
  if (!::AllocConsole()) return fail(3, "no console of its own");
  if (const HWND window = ::GetConsoleWindow(); window != nullptr) {
    ::ShowWindow(window, SW_HIDE);
  }
  ::SetStdHandle(STD_INPUT_HANDLE, in);
  ::SetStdHandle(STD_OUTPUT_HANDLE, out);
  ::SetStdHandle(STD_ERROR_HANDLE, err);
  // Ctrl-C taken here, and so by what starts in this group (a program
  // started in a group of its own ignores it, which this program undoes).
  if (!::SetConsoleCtrlHandler(nullptr, FALSE) ||
      !::SetConsoleCtrlHandler(let_pass, TRUE)) {
    return fail(3, "could not take Ctrl-C");
  }

  const std::vector<std::string> args(argv + 3, argv + argc);
  auto child = platform::Child::spawn(argv[2], args, options);
  if (!child) {
    std::fprintf(stderr, "console_interrupter: %s\n",
                 child.error().message().c_str());
    return 4;
  }
  char byte = 0;
  DWORD got = 0;
  (void)::ReadFile(in, &byte, 1, &got, nullptr);
  g_sent.fetch_add(1);
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    g_sent.fetch_sub(1);
    const int code = fail(3, "could not send Ctrl-C");
    child->kill_tree();
    (void)child->wait();
    return code;
  }
  const auto code = child->wait();
  if (!code) return fail(3, "could not wait for the program");
  std::fflush(nullptr);
  return static_cast<int>(*code);
}
