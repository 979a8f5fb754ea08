#include <signal.h>
#include <unistd.h>

#include "platform/console.h"

namespace platform {

bool stdout_is_terminal() { return ::isatty(1) == 1; }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

void prepare_standard_streams() {}

}  // namespace platform
