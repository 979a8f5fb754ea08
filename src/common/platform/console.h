#pragma once

namespace platform {

// True when standard output is a terminal (a console on Windows).
bool stdout_is_terminal();

// Makes a write to a closed pipe fail with an error instead of ending the
// process (POSIX SIGPIPE); nothing to do on Windows. Children started
// later get the default behaviour back.
void ignore_broken_pipe();

// Readies standard output and standard error for the report, so that it is
// byte for byte the same on every system: on Windows both write their
// bytes unchanged (no carriage return before a line feed), and a console
// that can interpret colour sequences is asked to. Nothing to do on POSIX.
void prepare_standard_streams();

}  // namespace platform
