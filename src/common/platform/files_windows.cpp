#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/shared.h"
#include "platform/windows_calls.h"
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

using namespace windows_calls;

// A random name suffix as the wide text of a file name (it is ASCII).
std::wstring random_suffix() {
  const std::string suffix = shared::random_name_suffix();
  return std::wstring(suffix.begin(), suffix.end());
}

bool write_all(HANDLE file, std::string_view data) {
  return shared::write_all(data, [file](const char* bytes, std::size_t count) {
    DWORD wrote = 0;
    if (!write_some(file, bytes, static_cast<DWORD>(count), wrote)) {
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
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = sys("GetFileType", DWORD{FILE_TYPE_UNKNOWN},
                         [&] { return ::GetFileType(file); });
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) {
    error = last_windows_error(context);
    return false;
  }
  if (type != FILE_TYPE_DISK) {
    error = not_regular_error(context);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!sys("GetFileInformationByHandle", FALSE,
           [&] { return ::GetFileInformationByHandle(file, &info); })) {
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
// without the "\\?\" prefix where the path does not need it. A volume
// without a drive letter (a RAM disk, a file system in user space, a volume
// mounted on a folder only) has no DOS form: its GUID form
// (\\?\Volume{...}\...) is taken then, and where that is missing too, its
// NT device form through \\?\GLOBALROOT; the Win32 file calls take both.
std::optional<std::filesystem::path> final_path(HANDLE file) {
  auto ask = [file](DWORD volume_form) -> std::optional<std::wstring> {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      const DWORD length = sys("GetFinalPathNameByHandleW", DWORD{0}, [&] {
        return ::GetFinalPathNameByHandleW(file, buffer.data(),
                                           static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | volume_form);
      });
      if (length == 0) return std::nullopt;
      if (length < buffer.size()) {
        buffer.resize(length);
        return buffer;
      }
      buffer.resize(length);
    }
    return std::nullopt;
  };
  if (auto dos = ask(VOLUME_NAME_DOS)) {
    std::wstring& buffer = *dos;
    if (buffer.starts_with(L"\\\\?\\UNC\\")) {
      buffer.replace(0, 8, L"\\\\");
    } else if (buffer.starts_with(L"\\\\?\\") && buffer.size() < MAX_PATH) {
      buffer.erase(0, 4);
    }
    return std::filesystem::path(std::move(buffer));
  }
  if (auto guid = ask(VOLUME_NAME_GUID)) {
    return std::filesystem::path(std::move(*guid));
  }
  if (auto nt = ask(VOLUME_NAME_NT)) {
    return std::filesystem::path(L"\\\\?\\GLOBALROOT" + *nt);
  }
  return std::nullopt;
}

// Opens `path` following links, for looking at its kind and attributes
// only (no read or write access, so never blocks and never conflicts).
HANDLE open_for_status(const std::filesystem::path& path) {
  return create_file(win32_path(path), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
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
  const DWORD attributes = get_attributes(path);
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
        Handle file(
            create_file(win32_path(path), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        if (!file.valid()) return ::GetLastError();
        if (SystemError error; !is_regular(file.get(), context, error)) {
          not_regular = std::move(error);
          return 0;
        }
        LARGE_INTEGER size{};
        if (sys("GetFileSizeEx", FALSE,
                [&] { return ::GetFileSizeEx(file.get(), &size); }) &&
            size.QuadPart > 0) {
          data.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
        }
        char buffer[64 * 1024];
        for (;;) {
          DWORD got = 0;
          if (!read_some(file.get(), buffer, sizeof buffer, got)) {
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

namespace {

// Opens `path` for writing, created when missing and emptied when present.
// Not CREATE_ALWAYS: with it the system refuses (access denied) an existing
// file that is hidden or a system file unless those attributes are asked
// for again; opened as it is and cut to nothing, the file keeps them.
HANDLE open_emptied(const std::filesystem::path& path) {
  const HANDLE file =
      create_file(win32_path(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!sys("SetEndOfFile", FALSE, [&] { return ::SetEndOfFile(file); })) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    ::SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

}  // namespace

// The file is opened by CreateFileW, for the system's own error codes, and
// handed to the C runtime in binary mode.
std::expected<std::FILE*, SystemError> open_for_writing(
    const std::filesystem::path& path) {
  const std::string context = "write " + path_to_utf8_lossy(path);
  const HANDLE file = open_emptied(path);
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
  Handle file(open_emptied(path));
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
      const DWORD attributes = get_attributes(parent);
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
        Handle writable(
            create_file(win32_path(path), FILE_WRITE_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
        return writable.valid() ? 0 : ::GetLastError();
      },
      [](DWORD code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      });
  if (refusal != 0) return std::unexpected(windows_error(context, refusal));
  const DWORD own = get_attributes(path);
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
  const std::wstring stem = L"." + target.filename().wstring();

  // A new file beside the target, so the move stays within one volume.
  std::filesystem::path temp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && raw == INVALID_HANDLE_VALUE;
       ++attempt) {
    temp = dir / (stem + L".tmp-" + random_suffix());
    raw = create_file(win32_path(temp), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(last_windows_error(context));
    }
  }
  if (raw == INVALID_HANDLE_VALUE) {
    return std::unexpected(windows_error(context, ERROR_FILE_EXISTS));
  }
  Handle file(raw);
  auto remove = [](const std::filesystem::path& name) {
    return with_retries(
        [&]() -> DWORD { return delete_file(name) ? 0 : ::GetLastError(); },
        is_transient);
  };
  auto remove_temp = [&] {
    if (file.valid()) file.close();
    (void)remove(temp);
  };
  auto fail = [&](DWORD code) {
    remove_temp();
    return std::unexpected(windows_error(context, code));
  };
  if (!write_all(file.get(), contents)) return fail(::GetLastError());
  if (!sys("FlushFileBuffers", FALSE,
           [&] { return ::FlushFileBuffers(file.get()); })) {
    return fail(::GetLastError());
  }
  if (!file.close()) return fail(::GetLastError());
  if (before_replace) {
    if (auto done = before_replace(target); !done) {
      remove_temp();
      return std::unexpected(std::move(done.error()));
    }
  }

  // Where nothing is (a dangling link included: the kind says so, while
  // the link's own attributes would say a file is there) the new file is
  // moved in, replacing whatever appeared meanwhile (the link itself, not
  // its target). An existing file is replaced by ReplaceFileW, which keeps
  // its DACL, attributes (hidden and system included) and streams, with
  // a backup name beside it: on a failure half-way the old file is then
  // under a name known here rather than one the system chose.
  //
  // ReplaceFileW's documented half-way states, each seen from the files
  // rather than trusted from the code:
  // - 1175 (the old file could not be removed): nothing changed; tried
  //   again.
  // - 1176 (the new file could not be renamed): with a backup name, both
  //   files keep their names; tried again. Without, the old file is gone.
  // - 1177 (the new file could not be moved): the old file is now under
  //   the backup name and the new one still under the temporary name.
  // Whenever the target is found gone the new file is moved in; when that
  // fails for good the old one is moved back from the backup. So the path
  // ends holding the old bytes or the new ones, and the temporary file is
  // removed only once neither the target nor the backup needs it. Another
  // program holding a file for a moment is waited out; a read-only target
  // is refused for good.
  const std::filesystem::path backup =
      dir / (stem + L".bak-" + random_suffix());
  constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const bool existing = checked->kind == FileKind::kRegular;
  const DWORD old_attributes =
      existing ? get_attributes(target) : INVALID_FILE_ATTRIBUTES;
  bool move_in = !existing;  // nothing to replace: only the move is left
  DWORD replace_flags = 0;
  bool backup_holds_old = false;
  // The half-way state the last attempt ended in, which is reported when
  // the tries run out (not the sharing violation that has it tried again).
  DWORD half_way = 0;
  DWORD code = with_retries(
      [&]() -> DWORD {
        half_way = 0;
        if (move_in) {
          return move_file(temp, target,
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                     ? 0
                     : ::GetLastError();
        }
        if (replace_file(target, temp, backup, replace_flags)) {
          backup_holds_old = true;
          return 0;
        }
        DWORD error = ::GetLastError();
        // A volume that grants writing but not WRITE_DAC refuses the merge
        // of the old file's access list into the new one with access
        // denied, every time: the replace is made again at once without
        // the merge (the new file keeps the access list it was made with;
        // the attributes are put back below), and from then on. A real
        // hold by another program refuses that one too and is waited out.
        if (error == ERROR_ACCESS_DENIED && replace_flags == 0) {
          replace_flags = REPLACEFILE_IGNORE_MERGE_ERRORS;
          if (replace_file(target, temp, backup, replace_flags)) {
            backup_holds_old = true;
            return 0;
          }
          error = ::GetLastError();
        }
        // The documented state of 1177, whatever a look at it says.
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
          backup_holds_old = true;
        }
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
            error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 ||
            error == ERROR_FILE_NOT_FOUND) {
          // The target may be gone (moved to the backup, or removed by
          // someone else): then the new file is moved in.
          if (get_attributes(target) == INVALID_FILE_ATTRIBUTES &&
              is_missing(::GetLastError())) {
            move_in = true;
            backup_holds_old = backup_holds_old || get_attributes(backup) !=
                                                       INVALID_FILE_ATTRIBUTES;
          }
          if (error == ERROR_FILE_NOT_FOUND && !move_in) return error;
          half_way = error;
          return ERROR_SHARING_VIOLATION;  // tried again
        }
        return error;
      },
      [&](DWORD error) {
        return is_transient(error) && (move_in || !is_read_only(target));
      });
  if (code == ERROR_SHARING_VIOLATION && half_way != 0) code = half_way;
  if (code != 0) {
    // After a 1177 the old file is under the backup name. Unless the target
    // is seen in place (the look that would have had the new file moved in
    // failed, or the tries ran out first), it goes back.
    if (backup_holds_old && !move_in &&
        get_attributes(target) == INVALID_FILE_ATTRIBUTES) {
      move_in = true;
    }
    if (move_in && backup_holds_old) {
      // The new file could not be moved in: the old one goes back, and
      // only then is the new one dropped.
      const DWORD restored = with_retries(
          [&]() -> DWORD {
            return move_file(backup, target, MOVEFILE_WRITE_THROUGH)
                       ? 0
                       : ::GetLastError();
          },
          is_transient);
      if (restored != 0) {
        // Neither is in place: both stay where they are, and the error
        // names them.
        SystemError error = windows_error(context, code);
        error.description +=
            "; the old content is kept as " + path_to_utf8_lossy(backup) +
            " and the new content as " + path_to_utf8_lossy(temp);
        return std::unexpected(std::move(error));
      }
    }
    if (move_in && !backup_holds_old && existing) {
      // The old file went without a backup (not done here, but the
      // system's documented 1176 without one): the new content stays.
      SystemError error = windows_error(context, code);
      error.description +=
          "; the new content is kept as " + path_to_utf8_lossy(temp);
      return std::unexpected(std::move(error));
    }
    SystemError error = windows_error(context, code);

    remove_temp();
    return std::unexpected(std::move(error));
  }
  // The backup is removed after every replace of an existing file (a
  // failure to remove it leaves the old content beside the new one).
  if (existing) (void)remove(backup);
  // ReplaceFileW carries the attributes over; where a system's version of
  // it does not (Wine's), or the file was moved in after a half-way
  // failure, they are put back.
  if (old_attributes != INVALID_FILE_ATTRIBUTES &&
      (old_attributes & kKeptAttributes) != 0) {
    const DWORD now = get_attributes(target);
    const DWORD wanted = old_attributes & kKeptAttributes;
    if (now != INVALID_FILE_ATTRIBUTES && (now & wanted) != wanted &&
        !set_attributes(target, (now | wanted) & ~FILE_ATTRIBUTE_NORMAL)) {
      return std::unexpected(last_windows_error(context));
    }
  }
  return {};
}

namespace {

// The entries beside `target` that a replace of it names: its backups
// (.<name>.bak-XXXXXX) or its temporary files (.<name>.tmp-XXXXXX), each
// with its time of last write.
struct Leftover {
  std::filesystem::path path;
  std::uint64_t written;
};

std::vector<Leftover> leftovers(const std::filesystem::path& target,
                                const wchar_t* kind) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::wstring prefix = L"." + target.filename().wstring() + kind;
  std::vector<Leftover> found;
  WIN32_FIND_DATAW entry{};
  const HANDLE search =
      ::FindFirstFileW(win32_path(dir / (prefix + L"*")).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    const std::wstring name = entry.cFileName;
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      found.push_back(
          {dir / name,
           (std::uint64_t{entry.ftLastWriteTime.dwHighDateTime} << 32) |
               entry.ftLastWriteTime.dwLowDateTime});
    }
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return found;
}

bool target_missing(const std::filesystem::path& target) {
  return get_attributes(target) == INVALID_FILE_ATTRIBUTES &&
         is_missing(::GetLastError());
}

}  // namespace

std::optional<std::filesystem::path> interrupted_replace_backup(
    const std::filesystem::path& target) {
  if (!target_missing(target)) return std::nullopt;
  std::vector<Leftover> backups = leftovers(target, L".bak-");
  if (backups.empty()) return std::nullopt;
  const auto newest = std::max_element(
      backups.begin(), backups.end(), [](const Leftover& a, const Leftover& b) {
        return a.written < b.written;
      });
  return newest->path;
}

std::expected<void, SystemError> finish_interrupted_replace(
    const std::filesystem::path& target) {
  if (const auto backup = interrupted_replace_backup(target)) {
    // Not over a file that appeared meanwhile: that one is newer.
    const DWORD code = with_retries(
        [&]() -> DWORD {
          return move_file(*backup, target, MOVEFILE_WRITE_THROUGH)
                     ? 0
                     : ::GetLastError();
        },
        is_transient);
    if (code != 0 && code != ERROR_ALREADY_EXISTS &&
        code != ERROR_FILE_EXISTS) {
      SystemError error =
          windows_error("restore " + path_to_utf8_lossy(target) + " from " +
                            path_to_utf8_lossy(*backup),
                        code);
      error.description += "; the last complete document is kept as " +
                           path_to_utf8_lossy(*backup);
      return std::unexpected(std::move(error));
    }
  }
  // What is left now holds no document that is not also at the target:
  // older backups, and new content that never took its place.
  for (const wchar_t* kind : {L".bak-", L".tmp-"}) {
    for (const Leftover& left : leftovers(target, kind)) {
      (void)delete_file(left.path);
    }
  }
  return {};
}

std::expected<bool, SystemError> keep_copy_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context =
      "keep " + path_to_utf8_lossy(from) + " as " + path_to_utf8_lossy(to);
  if (sys("CreateHardLinkW", FALSE, [&] {
        return ::CreateHardLinkW(win32_path(to).c_str(),
                                 win32_path(from).c_str(), nullptr);
      }))
    return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) {
    // A volume without hard links: a copy, refused on a taken name.
    if (sys("CopyFileW", FALSE, [&] {
          return ::CopyFileW(win32_path(from).c_str(), win32_path(to).c_str(),
                             TRUE);
        }))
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
  // Without MOVEFILE_REPLACE_EXISTING the move is refused on a taken name.
  if (move_file(from, to, MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  // A directory at `to` is refused with access denied; it is taken too.
  if (code == ERROR_ACCESS_DENIED &&
      get_attributes(to) != INVALID_FILE_ATTRIBUTES &&
      get_attributes(from) != INVALID_FILE_ATTRIBUTES) {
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
    if (sys("CreateDirectoryW", FALSE, [&] {
          return ::CreateDirectoryW(win32_path(candidate).c_str(), &security);
        })) {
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
