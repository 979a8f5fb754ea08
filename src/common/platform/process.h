#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

using ProcessId = std::int64_t;

enum class StdinMode {
  kNull,     // the null device: a read sees end of input at once
  kInherit,  // this process's standard input
  kPipe,     // a pipe written by write_input
};

enum class OutputMode {
  kPipe,     // captured by read_to_end
  kDiscard,  // the null device
  kInherit,  // this process's own stream
};

struct SpawnOptions {
  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  // Keeps the child away from this process's terminal: on POSIX it starts a
  // new session (no controlling terminal, so it can never stop on a terminal
  // prompt); on Windows it is created without any console
  // (DETACHED_PROCESS): no window opens, and it can't open CONIN$, so a
  // program that would prompt there fails at once instead.
  bool detach = false;
  // When set, the child's whole environment: NAME=VALUE entries, nothing of
  // this process's own (on Windows, SYSTEMROOT is added from this process's
  // when the entries lack it: Winsock does not start without it). The
  // program is still looked up on this process's search path.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // NAME=VALUE entries added to the child's environment (this process's, or
  // `environment` when given), each replacing a variable of the same name
  // (on Windows names are compared without regard to case). This process's
  // own environment is not changed.
  std::vector<std::string> extra_environment = {};
  // Names of variables left out of the child's environment (this process's,
  // or `environment` when given); an entry of `extra_environment` of the
  // same name is still added. Names are compared as the system does: on
  // Windows without regard to case. This process's own environment is not
  // changed.
  std::vector<std::string> removed_environment = {};
  // Whether the child gets a tree of its own (see Child). When false, it
  // stays in this process's tree, as the children of an ordinary program
  // do: on POSIX in this process's process group (`detach` still gives it
  // a session and group of its own, but that group is not killed), on
  // Windows in this process's job, if any, with none of its own, so nothing
  // ends it when the Child goes. kill_tree (and a stop) then ends the child
  // alone, on both, with or without `detach`. For programs that stand in
  // for a launcher or for git in tests, whose children must stay in the
  // tree their caller kills.
  bool own_tree = true;
  // Windows: the child leads a console process group of its own
  // (CREATE_NEW_PROCESS_GROUP), so that send_stop_request (interrupt.h) can
  // reach it alone; the system starts such a group with Ctrl-C ignored, but
  // Ctrl-Break reaches it. A child with a tree of its own that is not
  // detached gets one in any case, so the console's Ctrl-C reaches this
  // process (whose stop ends the tree) and not the child at the same
  // moment. No effect on POSIX, where every child leads a process group
  // anyway.
  bool new_process_group = false;
};

struct CapturedOutput {
  std::string out;  // every byte written to standard output, in order
  std::string err;  // every byte written to standard error, in order
};

// A started child process. The working directory is this process's, and so
// is the environment unless the options give one. Each argument reaches the
// child as exactly one argument; no shell is involved.
//
// A child owns its tree: the processes it starts, and theirs, can be ended
// together with it (kill_tree).
// - POSIX: the child leads a process group of its own (a session of its own
//   with `detach`), which its descendants join; the kill is SIGKILL to the
//   group and to the child. Being outside the terminal's foreground group, the
//   child gets no signal from the terminal's keys (Ctrl-C reaches this process
//   alone), and would be stopped if it read from the terminal.
// - Windows: the child runs in a job object of its own, assigned before any
//   of its code runs (it is created suspended), so everything it starts is
//   in the job too; the kill is TerminateJobObject. The job is made with
//   JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE and closed with the Child, so what
//   still runs in it then is ended, and so also when this process ends in
//   any way, and with JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION, so a
//   process in it that crashes ends at once rather than waiting in Windows
//   Error Reporting. Where the system refuses a job (an enclosing job that
//   forbids nesting), the child runs without one, tree_error() says why,
//   and the kill ends the child and the processes descended from it as
//   parent process ids show them (one that a descendant started and that
//   outlived it is still found; one whose parent id was reused is not).
// On Linux this process becomes a child subreaper when it first starts a
// child with a tree of its own, so that the processes of a killed tree
// whose parent went first come to it, rather than to init, and are reaped
// at once; a descendant that has left its tree and ends while this process
// runs stays a zombie until this process ends.
// Out of reach: a descendant that leaves the group (setsid or setpgid, as a
// daemon does) or is started outside the job (CREATE_BREAKAWAY_FROM_JOB
// where the job allows it); and on POSIX, nothing ties the group to this
// process's life: a group left running when this process is killed runs on.
//
// Every Child is known to the process-wide stop handling (interrupt.h)
// from its start until it is reaped (POSIX) or ends (Windows):
// end_all_children() ends its tree.
// Once a stop has begun, spawn, read_to_end, wait_exited, wait and the
// destructor park the calling thread instead of going on: the program is
// about to end, and nothing should start or build on what a killed child
// left.
class Child {
 public:
  // Starts `program` with `args` after the program name. A name without a
  // directory part is looked for on the executable search path (PATH): on
  // POSIX as posix_spawnp looks; on Windows in PATH's absolute entries only,
  // and only as a file named *.exe or *.com (a name with neither extension
  // gets ".exe", then ".com", appended; this holds for a name with a
  // directory part too). On Windows a batch file (.bat, .cmd) is refused
  // with ERROR_NOT_SUPPORTED and a description that says why: cmd.exe would
  // read its arguments by rules that no quoting makes safe. An argument is
  // passed as its bytes on POSIX; on Windows it must be UTF-8 (a surrogate
  // in its three-byte form gives that unpaired unit), else the start fails
  // with ERROR_NO_UNICODE_TRANSLATION. An argument holding a NUL byte, which
  // would reach the child cut short, is refused (EINVAL,
  // ERROR_INVALID_PARAMETER). On failure returns the system's error and no
  // process exists.
  static std::expected<Child, SystemError> spawn(
      std::string_view program, std::span<const std::string> args,
      const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Closes what is still open and, unless wait() has reaped the child,
  // waits for it to exit: a Child never leaves a zombie behind.
  ~Child();

  ProcessId id() const;

  // For a child started with StdinMode::kPipe: writes all of `input` to its
  // standard input (an interrupted write is retried), then closes the pipe
  // so that the child sees end of input. A child that has stopped reading
  // or exited ends the write early; this process gets no SIGPIPE for it.
  // On failure returns the system's error; the pipe is closed in every
  // case. Without an input pipe, does nothing.
  std::expected<void, SystemError> write_input(std::string_view input);

  // Reads both piped streams to their end concurrently in one loop, so a
  // child that fills one pipe is never blocked by the other. Returns when
  // both have reached their end.
  // When `stop_after_exit` is given and another thread sets it, reading
  // also ends once the child itself has exited, even while a process it
  // started keeps the pipes open; the call then returns within about 100 ms
  // and what was read so far is returned. On failure returns the system's
  // error; the pipes are closed in every case.
  // When `exit_grace` is given, reading ends at the latest that long after
  // the child itself has exited (seen within about 20 ms of the exit): a
  // process it started that keeps the pipes open, such as a daemon a hook
  // left, holds the call up for the grace at most, and what was read until
  // then is returned.
  // After each read that added bytes, `on_read`, when given, sees all that
  // has been captured so far, so that work on the output can keep pace with
  // its arrival. An exception from it leaves the call with both pipes
  // closed (on Windows, a read still under way is cancelled and waited for
  // first).
  std::expected<CapturedOutput, SystemError> read_to_end(
      const std::atomic<bool>* stop_after_exit = nullptr,
      const std::function<void(const CapturedOutput&)>& on_read = {},
      std::optional<std::chrono::milliseconds> exit_grace = std::nullopt);

  // Blocks until the child has exited without reaping it, so its process id
  // cannot be taken by another process until wait() is called.
  std::expected<void, SystemError> wait_exited();

  // Blocks until the child has exited, reaps it and returns its exit code.
  // A child ended by a signal gives 128 plus the signal number. After
  // kill_tree(), it also waits until no process of the tree runs any more
  // (a process that has exited and is only waiting to be reaped by its
  // parent counts as gone), for at most about 2 seconds.
  std::expected<std::uint32_t, SystemError> wait();

  // After wait(): the number of the signal that ended the child, or 0 when
  // it exited by itself (always 0 on Windows).
  int end_signal() const;

  // Why the child runs without the tree of its own that the options asked
  // for: on Windows the error of making its job or putting it in; nothing
  // when it has its tree, and always nothing on POSIX.
  std::optional<SystemError> tree_error() const;

  // Ends the child and every process of its tree at once: on POSIX SIGKILL
  // to its process group and to the child itself (which may have left the
  // group); on Windows TerminateJobObject with exit code 1 (where its job
  // could not be made, see tree_error(), the processes descended from it by
  // parent process id, and the child). A child started without a tree
  // of its own (SpawnOptions::own_tree) is ended alone on both. Does
  // nothing once wait() has reaped the child (its id may then name another
  // process). May be called from any thread while another one reads,
  // waits for or writes to the same Child, as long as the Child lives.
  void kill_tree();

  // Asks the child and every process of its tree to end before ending them,
  // so that they can remove what they would otherwise leave behind, such as
  // git's lock files and temporary objects. On POSIX, SIGTERM from the
  // tree's leaves up: first to each process without a running child in the
  // tree (its parent then sees that child fail and mostly ends on its own,
  // through its ordinary clean-up), then to each process of the tree that
  // ran then and has slept 50 ms without a running child (time in which it
  // runs or waits for a processor does not count), and at half of `grace`
  // to every process of the tree that ran then and still runs
  // (processes started meanwhile, such as those of a clean-up, are not
  // asked); once
  // none runs any more (one that has exited and only waits to be reaped
  // counts as gone), or `grace` has passed, kill_tree() ends whatever is
  // left. On Windows, kill_tree() at once: a process without a console has
  // no request to end that it could answer. Returns within about `grace`
  // plus a few milliseconds. Does nothing once wait() has reaped the child;
  // may be called from any thread as kill_tree may.
  void terminate_tree(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ends the process with this id at once (SIGKILL on POSIX; on Windows
// TerminateProcess with exit code 1). Only that process is ended, not the
// processes it started: for a Child, Child::kill_tree ends its whole tree.
// Returns false when it could not be reached, for instance because it is
// gone.
bool terminate_process(ProcessId id);

// This process's own id.
ProcessId current_process_id();

// Whether a process with this id exists and has not ended. A process that
// has exited and only waits to be reaped by its parent has ended. (An id
// may be taken again by a new process once the old one is reaped.)
bool process_running(ProcessId id);

// For tests: from now on (until called with false) a Child started with a
// tree of its own gets no job on Windows, as where the system refuses one,
// so that the way such a tree is ended can be seen; tree_error() then says
// ERROR_ACCESS_DENIED. Does nothing on POSIX. No product code calls it.
void refuse_jobs_for_testing(bool refuse);

// For the stop handling (interrupt.h): ends the tree of every Child of
// this process that wait() has not reaped (see Child::kill_tree), whoever
// started it. Once stop_begun() is true it also reaps those children itself
// (their owners are parked by then) and waits, for at most about 2 seconds,
// until no process of their trees runs any more; before that, each owner's
// wait() does so. A Child started while a stop is under way has its tree
// ended at once, and its thread is parked.
void end_all_children();

// The program's own arguments as UTF-8 text, the program first, from what
// main() received. On Windows they are read from the UTF-16 command line
// (main's narrow copies are in the ANSI code page and lose what it can't
// show); elsewhere they are `argv` as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// The largest resident memory this process has used so far, in bytes.
std::uint64_t peak_resident_bytes();

}  // namespace platform
