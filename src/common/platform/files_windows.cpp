#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shared.h"
#include "platform/windows_support.h"
// After <windows.h>, which it needs.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

// Files are opened with the Win32 calls on their UTF-16 paths. A file that
// another process holds open without sharing gives the system's error
// (ERROR_SHARING_VIOLATION), like any other failed open.
namespace platform {
namespace {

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
  // Closes now and reports the outcome.
  bool close() {
    const BOOL ok = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE handle_;
};

// A random name suffix as the wide text of a file name (it is ASCII).
std::wstring random_suffix() {
  const std::string suffix = shared::random_name_suffix();
  return std::wstring(suffix.begin(), suffix.end());
}

bool write_all(HANDLE file, std::string_view data) {
  return shared::write_all(data, [file](const char* bytes, std::size_t count) {
    DWORD wrote = 0;
    if (!::WriteFile(file, bytes, static_cast<DWORD>(count), &wrote, nullptr)) {
      return -1LL;
    }
    return static_cast<long long>(wrote);
  });
}

// A directory where a file is needed: Windows has no "is a directory"
// code of its own; this one says the operation does not work on one.
constexpr DWORD kIsADirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED

// The error for a path that names a special file (a pipe, a console, a
// device) where a regular file is needed.
SystemError not_regular_error(const std::string& context) {
  return windows_error(shared::not_regular_context(context),
                       ERROR_INVALID_PARAMETER);
}

// True when the open `file` is a regular file; otherwise sets `error` to
// the "is a directory" error or the error for a special file.
bool is_regular(HANDLE file, const std::string& context, SystemError& error) {
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    error = not_regular_error(context);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    error = last_windows_error(context);
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = windows_error(context, kIsADirectory);
    return false;
  }
  return true;
}

bool is_missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The path of the open `file` as the system resolved it, links followed,
// without the "\\?\" prefix where the path does not need it.
std::optional<std::filesystem::path> final_path(HANDLE file) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, buffer.data(), static_cast<DWORD>(buffer.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      if (buffer.starts_with(L"\\\\?\\UNC\\")) {
        buffer.replace(0, 8, L"\\\\");
      } else if (buffer.starts_with(L"\\\\?\\") && buffer.size() < MAX_PATH) {
        buffer.erase(0, 4);
      }
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);
  }
  return std::nullopt;
}

// Opens `path` following links, for looking at its kind and attributes
// only (no read or write access, so never blocks and never conflicts).
HANDLE open_for_status(const std::filesystem::path& path) {
  return ::CreateFileW(win32_path(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

// Errors that a program holding the file for a moment causes: a virus
// scanner, the search indexer or a backup tool opens every file it sees
// change, often without sharing. ERROR_ACCESS_DENIED also comes from a file
// whose deletion is pending while such a program still has it open.
bool is_transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_UNABLE_TO_REMOVE_REPLACED || code == ERROR_ACCESS_DENIED;
}

// Runs `attempt` (which returns 0 on success, else a Win32 error code)
// until it succeeds, fails with an error that `transient` does not accept,
// or about two seconds have passed, waiting a little longer each time.
// Returns 0 or the last error.
template <class Attempt, class Transient>
DWORD with_retries(Attempt&& attempt, Transient&& transient) {
  constexpr DWORD kTotalMs = 2000;
  DWORD waited = 0;
  DWORD pause = 10;
  for (;;) {
    const DWORD code = attempt();
    if (code == 0 || !transient(code) || waited >= kTotalMs) return code;
    ::Sleep(pause);
    waited += pause;
    pause = pause < 160 ? pause * 2 : 200;
  }
}

// True when the file at `path` has the read-only attribute: access to it is
// refused for good, not while another program holds it.
bool is_read_only(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(win32_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace

std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path) {
  const std::string context = "read " + path_to_utf8_lossy(path);
  std::string data;
  std::optional<SystemError> not_regular;
  // One whole read per attempt: a file held by another program is opened,
  // or read past a locked range, once it lets go.
  const DWORD code = with_retries(
      [&]() -> DWORD {
        data.clear();
        Handle file(::CreateFileW(
            win32_path(path).c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file.valid()) return ::GetLastError();
        if (SystemError error; !is_regular(file.get(), context, error)) {
          not_regular = std::move(error);
          return 0;
        }
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
          data.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
        }
        char buffer[64 * 1024];
        for (;;) {
          DWORD got = 0;
          if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return ::GetLastError();
          }
          if (got == 0) return 0;
          data.append(buffer, got);
        }
      },
      [](DWORD code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      });
  if (not_regular) return std::unexpected(std::move(*not_regular));
  if (code != 0) return std::unexpected(windows_error(context, code));
  return data;
}

// The file is opened by CreateFileW, for the system's own error codes, and
// handed to the C runtime in binary mode.
std::expected<std::FILE*, SystemError> open_for_writing(
    const std::filesystem::path& path) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  const HANDLE file =
      ::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(last_windows_error(context));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file),
                                   _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return std::unexpected(windows_error(context, ERROR_TOO_MANY_OPEN_FILES));
  }
  std::FILE* stream = ::_fdopen(fd, "wb");
  if (stream == nullptr) {
    ::_close(fd);  // closes the handle too
    return std::unexpected(windows_error(context, ERROR_TOO_MANY_OPEN_FILES));
  }
  return stream;
}

std::expected<void, SystemError> write_file(const std::filesystem::path& path,
                                            std::string_view contents) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  Handle file(::CreateFileW(win32_path(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(last_windows_error(context));
  if (!write_all(file.get(), contents)) {
    return std::unexpected(last_windows_error(context));
  }
  if (!file.close()) return std::unexpected(last_windows_error(context));
  return {};
}

// Links are followed by the system: the target is opened (for its
// attributes only) and its final path asked for. A dangling link can't be
// opened, so it counts as missing at its own path, and a save replaces the
// link with a file.
std::expected<ReplaceTarget, SystemError> replace_target(
    const std::filesystem::path& path) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  Handle file(open_for_status(path));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    if (is_missing(code)) {
      // Missing only when the directory it would go in exists: a missing
      // directory on the way (or a file used as one) is an error.
      std::filesystem::path parent = path.parent_path();
      if (parent.empty()) parent = ".";
      const DWORD attributes = ::GetFileAttributesW(win32_path(parent).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::unexpected(windows_error(context, code));
      }
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::unexpected(windows_error(context, ERROR_DIRECTORY));
      }
      return ReplaceTarget{path, FileKind::kMissing};
    }
    return std::unexpected(windows_error(context, code));
  }
  if (SystemError error; !is_regular(file.get(), context, error)) {
    return std::unexpected(std::move(error));
  }
  // May this process write it? The system's own access check answers: an
  // open for writing its data (which changes nothing) is refused by the
  // read-only attribute and by a DACL that denies writing alike.
  const DWORD refusal = with_retries(
      [&]() -> DWORD {
        Handle writable(::CreateFileW(
            win32_path(path).c_str(), FILE_WRITE_DATA,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return writable.valid() ? 0 : ::GetLastError();
      },
      [](DWORD code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      });
  if (refusal != 0) return std::unexpected(windows_error(context, refusal));
  const DWORD own = ::GetFileAttributesW(win32_path(path).c_str());
  if (own != INVALID_FILE_ATTRIBUTES && !(own & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ReplaceTarget{path, FileKind::kRegular};
  }
  auto resolved = final_path(file.get());
  if (!resolved) return std::unexpected(last_windows_error(context));
  return ReplaceTarget{std::move(*resolved), FileKind::kRegular};
}

std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents,
    const BeforeReplace& before_replace) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  auto checked = replace_target(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::filesystem::path target = std::move(checked->path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // A new file beside the target, so the move stays within one volume.
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE;
       ++attempt) {
    temp =
        dir / (L"." + target.filename().wstring() + L".tmp-" + random_suffix());
    raw = ::CreateFileW(win32_path(temp).c_str(), GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(last_windows_error(context));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) {
    return std::unexpected(windows_error(context, ERROR_FILE_EXISTS));
  }
  Handle file(raw);
  auto remove_temp = [&] {
    if (file.valid()) file.close();
    (void)with_retries(
        [&]() -> DWORD {
          return ::DeleteFileW(win32_path(temp).c_str()) ? 0 : ::GetLastError();
        },
        is_transient);
  };
  auto fail = [&](DWORD code) {
    remove_temp();
    return std::unexpected(windows_error(context, code));
  };
  if (!write_all(file.get(), contents)) return fail(::GetLastError());
  if (!::FlushFileBuffers(file.get())) return fail(::GetLastError());
  if (!file.close()) return fail(::GetLastError());
  if (before_replace) {
    if (auto done = before_replace(target); !done) {
      remove_temp();
      return std::unexpected(std::move(done.error()));
    }
  }

  // A missing target is created by a move that never replaces; an existing
  // one is replaced by ReplaceFileW, which keeps its DACL, owner,
  // attributes (hidden and system included) and streams. Another program
  // holding either file for a moment is waited out; a read-only target is
  // refused for good.
  constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD old_attributes = ::GetFileAttributesW(win32_path(target).c_str());
  bool old_gone = false;  // ReplaceFileW removed the old file, moved nothing
  const DWORD code = with_retries(
      [&]() -> DWORD {
        if (old_gone) {
          return ::MoveFileExW(
                     win32_path(temp).c_str(), win32_path(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                     ? 0
                     : ::GetLastError();
        }
        if (::GetFileAttributesW(win32_path(target).c_str()) ==
            INVALID_FILE_ATTRIBUTES) {
          if (::MoveFileExW(win32_path(temp).c_str(),
                            win32_path(target).c_str(),
                            MOVEFILE_WRITE_THROUGH)) {
            return 0;
          }
          const DWORD error = ::GetLastError();
          // Made by someone else meanwhile: replaced on the next round.
          if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            return ERROR_SHARING_VIOLATION;
          }
          return error;
        }
        if (::ReplaceFileW(win32_path(target).c_str(), win32_path(temp).c_str(),
                           nullptr, 0, nullptr, nullptr)) {
          return 0;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
          old_gone = true;  // only the move into place is left to do
          return ERROR_SHARING_VIOLATION;
        }
        return error;
      },
      [&](DWORD error) {
        return is_transient(error) && !is_read_only(target);
      });
  if (code != 0) {
    // With the old file gone the new content exists only under the
    // temporary name: it stays there.
    if (old_gone) return std::unexpected(windows_error(context, code));
    return fail(code);
  }
  // ReplaceFileW carries the attributes over; where a system's version of
  // it does not (Wine's), they are put back.
  if (old_attributes != INVALID_FILE_ATTRIBUTES &&
      (old_attributes & kKeptAttributes) != 0) {
    const DWORD now = ::GetFileAttributesW(win32_path(target).c_str());
    const DWORD wanted = old_attributes & kKeptAttributes;
    if (now != INVALID_FILE_ATTRIBUTES && (now & wanted) != wanted &&
        !::SetFileAttributesW(win32_path(target).c_str(),
                              (now | wanted) & ~FILE_ATTRIBUTE_NORMAL)) {
      return std::unexpected(last_windows_error(context));
    }
  }
  return {};
}

std::expected<bool, SystemError> keep_copy_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context =
      "keep " + path_to_utf8_lossy(from) + " as " + path_to_utf8_lossy(to);
  if (::CreateHardLinkW(win32_path(to).c_str(), win32_path(from).c_str(),
                        nullptr))
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
    // A volume without hard links: a copy, refused on a taken name.
    if (::CopyFileW(win32_path(from).c_str(), win32_path(to).c_str(), TRUE))
      return true;
    code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
      return false;
    }
  }
  return std::unexpected(windows_error(context, code));
}

std::expected<bool, SystemError> rename_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring source = win32_path(from), target = win32_path(to);
  // Without MOVEFILE_REPLACE_EXISTING the move is refused on a taken name.
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  // A directory at `to` is refused with access denied; it is taken too.
  if (code == ERROR_ACCESS_DENIED &&
      ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesW(source.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return std::unexpected(windows_error(
      "rename " + path_to_utf8_lossy(from) + " to " + path_to_utf8_lossy(to),
      code));
}

namespace {

// The directory for temporary files, as GetTempPathW finds it (TMP, TEMP,
// USERPROFILE, then the Windows directory), except that a variable set to
// the empty string counts as unset; made absolute and in its long form,
// without 8.3 short names. `origin` says where it came from, for messages.
struct TempBase {
  std::filesystem::path path;
  std::string origin;
};

std::expected<TempBase, SystemError> temp_base() {
  std::wstring value;
  std::string origin;
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    if (auto found = get_env_native(name); found && !found->empty()) {
      value = std::move(*found);
      origin = std::string(" (named by ") + name + ")";
      break;
    }
  }
  if (value.empty()) {
    origin =
        " (the Windows directory: TMP, TEMP and USERPROFILE are unset "
        "or empty)";
    value.resize(MAX_PATH);
    const UINT length =
        ::GetWindowsDirectoryW(value.data(), static_cast<UINT>(value.size()));
    if (length == 0 || length >= value.size()) {
      return std::unexpected(
          last_windows_error("find temporary directory" + origin));
    }
    value.resize(length);
  }
  const std::string context =
      "find temporary directory " + to_utf8_lossy(value) + origin;
  // Relative values count from the current directory, as they do for
  // GetTempPathW.
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(
        value.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::unexpected(last_windows_error(context));
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  // The long form: a short 8.3 name (C:\Users\RUNNER~1) would be handed to
  // git and written into its files as it is. Fails when the directory is
  // missing.
  const std::wstring api = win32_path(full);
  std::wstring long_form(full.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetLongPathNameW(
        api.c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
    if (length == 0) return std::unexpected(last_windows_error(context));
    if (length < long_form.size()) {
      long_form.resize(length);
      break;
    }
    long_form.resize(length);
  }
  if (api != full) {
    // Back from the prefixed form that the call needed.
    if (long_form.starts_with(L"\\\\?\\UNC\\")) {
      long_form.replace(0, 8, L"\\\\");
    } else if (long_form.starts_with(L"\\\\?\\")) {
      long_form.erase(0, 4);
    }
  }
  return TempBase{std::filesystem::path(std::move(long_form)),
                  std::move(origin)};
}

// The security descriptor, in SDDL, of a directory for this process's user
// alone: owned by the user of the process's token, with one entry that
// allows that user everything, passed on to files and directories made
// inside, and no entries inherited from the parent ("P"). The token's user
// and not OWNER RIGHTS or the default owner: for an elevated process those
// stand for the Administrators group, that is every administrator.
std::expected<std::wstring, SystemError> private_directory_sddl() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::unexpected(last_windows_error("open the process token"));
  }
  Handle token_handle(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 ||
      !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return std::unexpected(last_windows_error("read the process token's user"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &sid_text)) {
    return std::unexpected(last_windows_error("write the user's SID"));
  }
  const std::wstring sid(sid_text);
  ::LocalFree(sid_text);
  return L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
}

}  // namespace

std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix) {
  auto base = temp_base();
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string context = "create temporary directory in " +
                              path_to_utf8_lossy(base->path) + base->origin;
  const auto wide_prefix = to_wide(prefix);
  if (!wide_prefix) {
    return std::unexpected(
        windows_error(context, ERROR_NO_UNICODE_TRANSLATION));
  }
  // Without its descriptor the directory would get the inherited access
  // list, open to whoever may read the temporary directory: no directory
  // is made then.
  const auto sddl = private_directory_sddl();
  if (!sddl) {
    SystemError error = sddl.error();
    error.context = context + ": " + error.context;
    return std::unexpected(std::move(error));
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl->c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(
        last_windows_error(context + ": build its security descriptor"));
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor;
  std::expected<std::filesystem::path, SystemError> result =
      std::unexpected(windows_error(context, ERROR_ALREADY_EXISTS));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path candidate =
        base->path / (*wide_prefix + random_suffix());
    if (::CreateDirectoryW(win32_path(candidate).c_str(), &security)) {
      result = std::move(candidate);
      break;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      result = std::unexpected(last_windows_error(context));
      break;
    }
  }
  ::LocalFree(descriptor);
  return result;
}

}  // namespace platform
