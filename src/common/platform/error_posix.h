#pragma once
// Private to the POSIX implementation files of this library.

#include <string>

#include "platform/error.h"

namespace platform {

// The one mapping from an errno value to the error value.
SystemError posix_error(std::string context, int error_number);

}  // namespace platform
