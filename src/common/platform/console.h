#pragma once

namespace platform {

// True when standard output is a terminal (a console on Windows).
bool stdout_is_terminal();

// Makes a write to a closed pipe fail with an error instead of ending the
// process (POSIX SIGPIPE); nothing to do on Windows. Children started
// later get the default behaviour back.
void ignore_broken_pipe();

}  // namespace platform
