#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/interrupt_common.h"
#include "platform/windows_support.h"

// The system runs console control handlers on a thread of its own, so the
// handler does the work itself. It ends the process with TerminateProcess:
// the other threads may be anywhere (parked in a wait for a child, holding
// the C runtime's locks), and neither they nor static destructors should
// run on.
namespace platform {
namespace {

// The status of a program ended by Ctrl-C.
constexpr UINT kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// After CTRL_CLOSE_EVENT the system ends the process once about 5 seconds
// have passed (the hung-application timeout); the stop's clean-up is given
// what is left of this much, so it ends before that. Ctrl-C and Ctrl-Break
// get the same, so the three end alike.
constexpr auto kStopBudget = std::chrono::milliseconds(4500);

std::atomic<bool> g_requested{false};

// Guards the handler's installation, which AllocConsole undoes.
std::mutex g_install_mutex;
bool g_installed = false;

BOOL WINAPI on_console_event(DWORD event) {
  const auto began = std::chrono::steady_clock::now();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;  // logoff and shutdown: the default handling
  }
  if (g_requested.exchange(true)) {
    // A second request while the first is being handled: end at once.
    ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
  }
  // The trees get up to about 2 seconds to end; removing the directories
  // is tried again for most of the rest (a virus scanner's hold on a file
  // is common here).
  detail::run_stop(began + kStopBudget);
  ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
  return TRUE;
}

}  // namespace

std::expected<void, SystemError> install_stop_handler() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed) return {};
  // A process started with Ctrl-C disabled (the rule for a new console
  // process group) keeps it so: the system then calls no handler for it.
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::unexpected(last_windows_error("install stop handler"));
  }
  g_installed = true;
  return {};
}

// A new console starts with an empty table of control handlers: the stop
// handler, when installed before, is installed again on it.
std::expected<void, SystemError> ensure_console() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (::AllocConsole()) {
    if (g_installed && !::SetConsoleCtrlHandler(on_console_event, TRUE)) {
      return std::unexpected(
          last_windows_error("install stop handler on the new console"));
    }
    return {};
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) return {};  // it has one already
  return std::unexpected(windows_error("allocate a console", code));
}

std::expected<void, SystemError> send_stop_request(ProcessId id,
                                                   StopRequest request) {
  // Ctrl-C can't be sent to one process group alone; Ctrl-Break can.
  (void)request;
  if (id <= 0 ||
      !::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id))) {
    return std::unexpected(last_windows_error("send stop request"));
  }
  return {};
}

}  // namespace platform
