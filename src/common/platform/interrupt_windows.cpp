#include <atomic>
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

std::atomic<bool> g_requested{false};

BOOL WINAPI on_console_event(DWORD event) {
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
  detail::run_stop();
  ::TerminateProcess(::GetCurrentProcess(), kControlCExit);
  return TRUE;
}

}  // namespace

std::expected<void, SystemError> install_stop_handler() {
  static std::mutex once;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(once);
  if (installed) return {};
  // A process started with Ctrl-C disabled (the rule for a new console
  // process group) keeps it so: the system then calls no handler for it.
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    return std::unexpected(last_windows_error("install stop handler"));
  }
  installed = true;
  return {};
}

std::expected<void, SystemError> ensure_console() {
  if (::AllocConsole()) return {};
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
