#pragma once

#include <expected>
#include <string_view>

#include "platform/error.h"

namespace platform {

enum class StandardStream { kOutput, kError };

// What the system says about colouring what is written to a standard
// stream with ANSI sequences.
struct ColourSupport {
  // Colour sequences may be written at all, also when colour is asked for
  // outright: on POSIX while TERM is set, not empty and not "dumb"; on
  // Windows unless TERM is empty or "dumb" (consoles don't set TERM, so an
  // unset TERM allows them there). An empty TERM describes no terminal.
  bool allowed = false;
  // The stream shows them as colours, so colour may be chosen for it
  // automatically: on POSIX it is a terminal; on Windows it is a console
  // whose virtual-terminal processing can be switched on (Windows 10 and
  // later).
  bool shown = false;
};

ColourSupport colour_support(StandardStream stream);

// Makes a write to a closed pipe fail with an error instead of ending the
// process (POSIX SIGPIPE); nothing to do on Windows. Children started
// later get the default behaviour back.
void ignore_broken_pipe();

// Readies standard output and standard error for the report, so that it is
// byte for byte the same on every system: on Windows both write their
// bytes unchanged (no carriage return before a line feed), and what goes
// through std::cout, std::cerr and std::clog to a console is written as
// write_standard writes it. Nothing to do on POSIX.
void prepare_standard_streams();

// Writes `text` (UTF-8) to standard output or standard error, whole, after
// what the C stream (stdout, stderr) still buffers, and flushes it.
//
// Pipes and files get the bytes as they are, on every system. On Windows a
// console gets the text as UTF-16 through WriteConsoleW, so that it shows
// as written whatever the console's code page: an incomplete UTF-8
// sequence at the end is kept for the next write to the same stream, and
// each invalid sequence shows as U+FFFD. During the write the console's
// virtual-terminal processing is on, so colour sequences show as colours;
// its mode is put back at once, so no way out of the program leaves it
// changed. Console writes are serialised within the process.
//
// On failure returns the system's error; the stream may then have taken
// part of `text`.
std::expected<void, SystemError> write_standard(StandardStream stream,
                                                std::string_view text);

}  // namespace platform
