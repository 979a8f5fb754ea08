#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Names the calling thread for debuggers and the system's tools. Names
// longer than the system allows (15 bytes on Linux) are cut.
void set_current_thread_name(std::string_view name);

// The operating system's id of the calling thread.
std::uint64_t current_thread_id();

}  // namespace platform
