#pragma once

#include <string>

namespace platform {

// A stack trace of the calling thread, one frame a line ("  {n}: {where}"),
// innermost first, leaving out the `skip` innermost frames. Function names
// are demangled where the system's symbol tables give them.
std::string capture_backtrace(int skip = 0);

}  // namespace platform
