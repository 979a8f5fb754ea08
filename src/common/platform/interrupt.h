#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error.h"
#include "platform/process.h"

// Stopping the program on a user's request: Ctrl-C, a termination request
// or a hang-up (SIGINT, SIGTERM and SIGHUP on POSIX; CTRL_C_EVENT,
// CTRL_BREAK_EVENT and CTRL_CLOSE_EVENT on Windows).
//
// A stop ends the tree of every running child (process.h,
// end_all_children), removes every directory registered with
// RemovedOnStop, and then ends the program as such a request
// conventionally ends one: on POSIX the signal is raised again with its
// default action (a shell shows status 128 plus its number: 130 for
// SIGINT, 143 for SIGTERM, 129 for SIGHUP); on Windows the exit status is
// STATUS_CONTROL_C_EXIT (0xC000013A), that of a program ended by Ctrl-C.
// No atexit handler or static destructor runs on either way out.
//
// A further request while this is under way:
// - POSIX: the same signal again within kSameStopWindow of the first is
//   part of the same stop and changes nothing (a closing terminal sends
//   SIGHUP twice, from the shell and from the kernel, a few milliseconds
//   apart). Any other, a different signal or the same one later, ends the
//   program at once by that signal, as it would end without this handling:
//   every child's tree is ended first (one group kill each, as
//   Child::kill_tree does), without waiting for it, and the directories may
//   be left behind.
// - Windows: any second event ends the program at once; closing its jobs
//   ends every child's tree. (The console sends each event once: closing
//   the window sends one CTRL_CLOSE_EVENT.)
namespace platform {

// How long after a stop signal the same signal again counts as part of
// that stop (POSIX).
inline constexpr std::chrono::milliseconds kSameStopWindow{500};

// Installs the stop handling for this process. Call once, from main,
// before other threads start; later calls do nothing. The work is done on
// a thread of its own (POSIX: the signal handler only writes to a pipe;
// Windows: the system runs console control handlers on a thread of their
// own). A request that this process was started with set to be ignored
// (SIG_IGN, as nohup does for SIGHUP) stays ignored. On failure returns
// the system's error and nothing is installed.
std::expected<void, SystemError> install_stop_handler();

// Whether a stop has begun in this process (only ever true once
// install_stop_handler has been called and a request came).
bool stop_begun();

// Parks the calling thread for good when a stop has begun (the program
// ends soon); returns at once otherwise.
void park_if_stopping();

// A directory that a stop removes with everything in it, for as long as
// this object holds it. Ending the object forgets the directory without
// touching it; when a stop has begun by then, the thread is parked
// instead.
class RemovedOnStop {
 public:
  RemovedOnStop() = default;
  explicit RemovedOnStop(std::filesystem::path dir);
  RemovedOnStop(RemovedOnStop&& other) noexcept;
  RemovedOnStop& operator=(RemovedOnStop&& other) noexcept;
  RemovedOnStop(const RemovedOnStop&) = delete;
  RemovedOnStop& operator=(const RemovedOnStop&) = delete;
  ~RemovedOnStop();

 private:
  void forget();
  std::uint64_t id_ = 0;  // 0: holds none
};

// The requests a test or a tool can send to another process.
enum class StopRequest {
  kInterrupt,  // SIGINT; Windows: CTRL_BREAK_EVENT
  kTerminate,  // SIGTERM; Windows: CTRL_BREAK_EVENT
  kHangUp,     // SIGHUP; Windows: CTRL_BREAK_EVENT
};

// For tests: from now on every stop, once begun, waits `delay` before it
// ends the children, standing for a stop that lasts (a tree slow to end, a
// directory slow to remove), so that what a further request does can be
// seen. No product code calls it.
void delay_stops_for_testing(std::chrono::milliseconds delay);

// Windows: gives this process a console of its own when it has none
// (AllocConsole), so that the programs it starts from then on share it and
// send_stop_request can reach them. A new console starts without control
// handlers: the stop handler, when installed, is installed on it again.
// Does nothing when it has one, and on POSIX. On failure returns the
// system's error.
std::expected<void, SystemError> ensure_console();

// Sends `request` to the process `id` alone. On Windows the event goes to
// the console process group that `id` leads (see
// SpawnOptions::new_process_group), which must share this process's
// console. On failure returns the system's error.
std::expected<void, SystemError> send_stop_request(ProcessId id,
                                                   StopRequest request);

}  // namespace platform
