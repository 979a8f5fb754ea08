#pragma once

#include <atomic>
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
  // prompt); on Windows it is created without a console window.
  bool detach = false;
  // When set, the child's whole environment: NAME=VALUE entries, nothing of
  // this process's own. The program is still looked up on this process's
  // search path.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

struct CapturedOutput {
  std::string out;  // every byte written to standard output, in order
  std::string err;  // every byte written to standard error, in order
};

// A started child process. The working directory is this process's, and so
// is the environment unless the options give one. Each argument reaches the
// child as exactly one argument; no shell is involved.
class Child {
 public:
  // Starts `program` with `args` after the program name. A name without a
  // directory part is looked for on the executable search path (PATH): on
  // POSIX as posix_spawnp looks; on Windows in PATH's absolute entries only,
  // and only as a file named *.exe or *.com (a name with neither extension
  // gets ".exe", then ".com", appended; this holds for a name with a
  // directory part too). On Windows a batch file (.bat, .cmd) is refused
  // with ERROR_NOT_SUPPORTED and a description that says why: cmd.exe would
  // read its arguments by rules that no quoting makes safe. On failure
  // returns the system's error and no process exists.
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
  // After each read that added bytes, `on_read`, when given, sees all that
  // has been captured so far, so that work on the output can keep pace with
  // its arrival.
  std::expected<CapturedOutput, SystemError> read_to_end(
      const std::atomic<bool>* stop_after_exit = nullptr,
      const std::function<void(const CapturedOutput&)>& on_read = {});

  // Blocks until the child has exited without reaping it, so its process id
  // cannot be taken by another process until wait() is called.
  std::expected<void, SystemError> wait_exited();

  // Blocks until the child has exited, reaps it and returns its exit code.
  // A child ended by a signal gives 128 plus the signal number.
  std::expected<std::uint32_t, SystemError> wait();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Ends the process with this id at once (SIGKILL on POSIX; on Windows
// TerminateProcess with exit code 1). Only that process is ended, not the
// processes it started. Returns false when it could not be reached, for
// instance because it is gone.
bool terminate_process(ProcessId id);

// The program's own arguments as UTF-8 text, the program first, from what
// main() received. On Windows they are read from the UTF-16 command line
// (main's narrow copies are in the ANSI code page and lose what it can't
// show); elsewhere they are `argv` as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// The largest resident memory this process has used so far, in bytes.
std::uint64_t peak_resident_bytes();

}  // namespace platform
