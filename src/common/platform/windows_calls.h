#pragma once
// Private to the Windows implementation files of this library: the Win32
// calls of the file facilities, each through the test seam of
// file_faults.h, where a test can make it fail, and the handle they share.

#include <filesystem>
#include <string>
#include <utility>

#include "platform/file_faults.h"
#include "platform/paths.h"
#include "platform/windows_support.h"

namespace platform::windows_calls {

// Every Win32 file call of the file facilities goes through `sys`, where the
// test seam of file_faults.h can make it fail: the call is then not made, the
// thread's last error is the chosen Win32 code and `failed` (the call's own
// failure value) is returned.
template <class Call, class Result = decltype(std::declval<Call>()())>
inline Result sys(const char* name, Result failed, Call&& call) {
  const file_faults::detail::Decision fault =
      file_faults::detail::next_call(name);
  if (fault.error != 0) {
    ::SetLastError(static_cast<DWORD>(fault.error));
    return failed;
  }
  return call();
}

inline HANDLE create_file(const std::wstring& path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition,
                          DWORD flags) {
  return sys("CreateFileW", INVALID_HANDLE_VALUE, [&] {
    return ::CreateFileW(path.c_str(), access, share, security, disposition,
                         flags, nullptr);
  });
}

inline DWORD get_attributes(const std::filesystem::path& path) {
  return sys("GetFileAttributesW", INVALID_FILE_ATTRIBUTES,
             [&] { return ::GetFileAttributesW(win32_path(path).c_str()); });
}

inline BOOL set_attributes(const std::filesystem::path& path,
                           DWORD attributes) {
  return sys("SetFileAttributesW", FALSE, [&] {
    return ::SetFileAttributesW(win32_path(path).c_str(), attributes);
  });
}

inline BOOL move_file(const std::filesystem::path& from,
                      const std::filesystem::path& to, DWORD flags) {
  return sys("MoveFileExW", FALSE, [&] {
    return ::MoveFileExW(win32_path(from).c_str(), win32_path(to).c_str(),
                         flags);
  });
}

inline BOOL delete_file(const std::filesystem::path& path) {
  return sys("DeleteFileW", FALSE,
             [&] { return ::DeleteFileW(win32_path(path).c_str()); });
}

// ReplaceFileW through the seam. A failure the seam injects leaves the
// files in the state the system documents for that error, as if the system
// had stopped half-way: for ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 the old file
// is under the backup name and the new one, with the old one's attributes,
// under its own; for ERROR_UNABLE_TO_MOVE_REPLACEMENT (given a backup name)
// and ERROR_UNABLE_TO_REMOVE_REPLACED both keep their names.
// `flags` go to ReplaceFileW (REPLACEFILE_IGNORE_MERGE_ERRORS); the seam
// sees them as the call's subject ("ignore merge errors").
inline BOOL replace_file(const std::filesystem::path& target,
                         const std::filesystem::path& replacement,
                         const std::filesystem::path& backup, DWORD flags = 0) {
  const std::wstring to = win32_path(target), from = win32_path(replacement),
                     kept = win32_path(backup);
  const auto fault = file_faults::detail::next_call(
      "ReplaceFileW", (flags & REPLACEFILE_IGNORE_MERGE_ERRORS) != 0
                          ? "ignore merge errors"
                          : "");
  if (fault.error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    ::MoveFileExW(to.c_str(), kept.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      ::SetFileAttributesW(from.c_str(), attributes);
    }
  }
  if (fault.error != 0) {
    ::SetLastError(static_cast<DWORD>(fault.error));
    return FALSE;
  }
  return ::ReplaceFileW(to.c_str(), from.c_str(), kept.c_str(), flags, nullptr,
                        nullptr);
}

// ReadFile and WriteFile through the seam, which may also make them move a
// single byte.
inline BOOL read_some(HANDLE file, char* buffer, DWORD size, DWORD& got) {
  const auto fault = file_faults::detail::next_call("ReadFile");
  if (fault.error != 0) {
    ::SetLastError(static_cast<DWORD>(fault.error));
    return FALSE;
  }
  return ::ReadFile(file, buffer, fault.short_count && size > 0 ? 1 : size,
                    &got, nullptr);
}

inline BOOL write_some(HANDLE file, const char* data, DWORD size,
                       DWORD& wrote) {
  const auto fault = file_faults::detail::next_call("WriteFile");
  if (fault.error != 0) {
    ::SetLastError(static_cast<DWORD>(fault.error));
    return FALSE;
  }
  return ::WriteFile(file, data, fault.short_count && size > 0 ? 1 : size,
                     &wrote, nullptr);
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  // Closes now and reports the outcome. The handle is released whatever
  // the seam decides; a failure it injects is reported as the system's.
  bool close() {
    const auto fault = file_faults::detail::next_call("CloseHandle");
    BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (fault.error != 0) {
      ::SetLastError(static_cast<DWORD>(fault.error));
      ok = FALSE;
    }
    return ok != 0;
  }

 private:
  HANDLE handle_;
};

}  // namespace platform::windows_calls
