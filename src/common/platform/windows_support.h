#pragma once
// Private to the Windows implementation files of this library: the one
// place that includes <windows.h>, the mapping from a Win32 error code to
// the error value, and the UTF-8 / UTF-16 conversions every call needs.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The error value for a GetLastError() code, with the system's message.
SystemError windows_error(std::string context, DWORD code);
// The same for the calling thread's last error.
SystemError last_windows_error(std::string context);

// UTF-8 to UTF-16; nothing when `text` is not valid UTF-8. A surrogate
// code point in its three-byte form (invalid in UTF-8) gives that unpaired
// UTF-16 unit, so values that are not Unicode can still be written.
std::optional<std::wstring> to_wide(std::string_view text);
// UTF-16 to UTF-8; nothing when `text` holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);
// UTF-16 to UTF-8 with each unpaired surrogate written as U+FFFD.
std::string to_utf8_lossy(std::wstring_view text);
// UTF-16 to UTF-8 with each unpaired surrogate in its three-byte form, which
// to_wide turns back into the same unit.
std::string to_wtf8(std::wstring_view text);

// `path` in the form the Win32 file calls take: made absolute and
// normalised (GetFullPathNameW, from the current directory), then, when
// that absolute path is 248 units or longer (the limit of
// CreateDirectoryW; MAX_PATH, 260, for the others), given the \\?\ prefix
// (\\?\UNC\ for a network path), which lifts the MAX_PATH limit where the
// system does not lift it for a long-path-aware program (LongPathsEnabled
// off). The limit applies to the absolute path, so a short relative name
// under a long working directory gets the prefix too. A path with a prefix
// already, or that can't be made absolute, is left as it is.
std::wstring win32_path(const std::filesystem::path& path);

}  // namespace platform
