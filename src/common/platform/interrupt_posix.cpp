#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error_posix.h"
#include "platform/interrupt.h"
#include "platform/interrupt_common.h"
#include "platform/thread.h"

// The signal handler only records the signal and writes one byte to a pipe
// (both async-signal-safe); a thread of its own waits on the pipe and does
// the work. Being a thread that merely sleeps in read(), it changes nothing
// for the rest of the program until a request comes.
namespace platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal received, 0 before any, and when it came (on the
// monotonic clock, in nanoseconds; 0 until it is recorded).
std::atomic<int> g_signal{0};
std::atomic<std::int64_t> g_first_at_ns{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "used from a signal handler");
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "used from a signal handler");
// The self-pipe: the handler writes to [1], the stop thread reads [0].
int g_pipe[2] = {-1, -1};

void set_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

// The monotonic clock in nanoseconds (clock_gettime is safe in a signal
// handler).
std::int64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  const std::int64_t now = now_ns();
  int first = 0;
  if (g_signal.compare_exchange_strong(first, signal_number)) {
    g_first_at_ns.store(now);
    const unsigned char byte = 1;
    const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
  } else {
    // A further request while the first is being handled. The same signal
    // soon after (or while the first is still being recorded, on another
    // thread) is part of the same stop.
    const std::int64_t first_at = g_first_at_ns.load();
    const std::int64_t window_ns =
        std::chrono::nanoseconds(kSameStopWindow).count();
    if (signal_number != first ||
        (first_at != 0 && now - first_at >= window_ns)) {
      // Any other ends the program at once, its children's trees first.
      // The signal is blocked while its handler runs, so the one raised
      // here is taken, with its default action, as soon as the handler
      // returns.
      detail::end_all_trees_at_once();
      set_default_action(signal_number);
      ::raise(signal_number);
    }
  }
  errno = saved_errno;
}

// Waits for the handler's byte, stops the program's work, then ends the
// program by the signal that asked for it.
void stop_thread() {
  set_current_thread_name("stop");
  unsigned char byte = 0;
  for (;;) {
    const ssize_t got = ::read(g_pipe[0], &byte, 1);
    if (got == 1) break;
    if (got < 0 && errno == EINTR) continue;
    return;  // the pipe failed: nothing can come any more
  }
  const int signal_number = g_signal.load();
  detail::run_stop();
  set_default_action(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends it
}

}  // namespace

std::expected<void, SystemError> install_stop_handler() {
  static std::mutex once;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(once);
  if (installed) return {};
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(posix_error("stop handler pipe", errno));
  }
  // The handler never waits: a full pipe (it can't be, one byte is ever
  // written) would drop the byte rather than block.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(stop_thread).detach();
  } catch (const std::system_error& e) {
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    return std::unexpected(from_error_code("stop handler thread", e.code()));
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) {
    sigaddset(&action.sa_mask, signal_number);
  }
  for (int signal_number : kStopSignals) {
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) == 0 &&
        before.sa_handler == SIG_IGN) {
      continue;  // ignored by the caller's choice (nohup, a background job)
    }
    ::sigaction(signal_number, &action, nullptr);
  }
  installed = true;
  return {};
}

std::expected<void, SystemError> ensure_console() { return {}; }

std::expected<void, SystemError> send_stop_request(ProcessId id,
                                                   StopRequest request) {
  const int signal_number = request == StopRequest::kInterrupt   ? SIGINT
                            : request == StopRequest::kTerminate ? SIGTERM
                                                                 : SIGHUP;
  if (id <= 0) return std::unexpected(posix_error("send stop request", EINVAL));
  if (::kill(static_cast<pid_t>(id), signal_number) != 0) {
    return std::unexpected(posix_error("send stop request", errno));
  }
  return {};
}

}  // namespace platform
