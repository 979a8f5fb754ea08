#pragma once

// The system family this program is built for, as constants, so that code
// above the platform layer can tell the families apart without conditional
// compilation of its own.
namespace platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// The separator that the system's own paths use between their components.
inline constexpr char kPathSeparator = kWindows ? '\\' : '/';

}  // namespace platform
