#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/error_posix.h"
#include "platform/files.h"
#include "platform/posix_calls.h"
#include "platform/shared.h"

namespace platform {
namespace {

using posix_calls::close_once;
using posix_calls::Fd;
using posix_calls::open_file;
using posix_calls::read_some;
using posix_calls::sys_retrying;
using posix_calls::write_all;

// The most memory a read reserves ahead from the file's size.
constexpr off_t kLargestReserve = 64 << 20;

// Links followed one by one before the chain counts as a loop, as the
// system's own limit for a path lookup.
constexpr int kMaxLinkHops = 40;

// The error for a path that names a special file where a regular file is
// needed.
SystemError not_regular_error(const std::string& context) {
  return posix_error(shared::not_regular_context(context), EINVAL);
}

// True when `st` describes a regular file; otherwise sets `error` to the
// "is a directory" error or the error for a special file.
bool is_regular(const struct stat& st, const std::string& context,
                SystemError& error) {
  if (S_ISREG(st.st_mode)) return true;
  error = S_ISDIR(st.st_mode) ? posix_error(context, EISDIR)
                              : not_regular_error(context);
  return false;
}

// The entry at the end of the chain of symbolic links at `path`.
struct ChainEnd {
  std::filesystem::path path;
  bool exists = false;
  struct stat st {};
};

std::expected<std::string, int> read_link(const std::filesystem::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = sys_retrying("readlink", [&] {
      return ::readlink(link.c_str(), target.data(), target.size());
    });
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // it may have been cut short
  }
}

std::expected<ChainEnd, SystemError> follow_links(
    const std::filesystem::path& path, const std::string& context) {
  ChainEnd end{.path = path};
  for (int hops = 0;; ++hops) {
    if (sys_retrying("lstat",
                     [&] { return ::lstat(end.path.c_str(), &end.st); }) != 0) {
      if (errno == ENOENT) return end;  // nothing there, or a dangling link
      return std::unexpected(posix_error(context, errno));
    }
    if (!S_ISLNK(end.st.st_mode)) {
      end.exists = true;
      return end;
    }
    if (hops == kMaxLinkHops)
      return std::unexpected(posix_error(context, ELOOP));
    auto target = read_link(end.path);
    if (!target) return std::unexpected(posix_error(context, target.error()));
    const std::filesystem::path next(*target);
    end.path = next.is_absolute() ? next : end.path.parent_path() / next;
  }
}

// 0 when this process may write the regular file at `path`, else the
// error number of the refusal (see replace_target).
int write_refusal(const std::filesystem::path& path, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
  if (sys_retrying("faccessat", [&] {
        return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS);
      }) != 0) {
    return errno;
  }
  return 0;
}

// Opens `path` for looking at its kind and attributes only: without
// blocking on a pipe or device, and without following a final link.
int open_for_status(const std::filesystem::path& path) {
#ifdef O_PATH
  return open_file(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  return open_file(path.c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
#endif
}

int fstat_retrying(int fd, struct stat& st) {
  return sys_retrying("fstat", [&] { return ::fstat(fd, &st); });
}

// Creates a file with a fresh, unpredictable name beginning with `stem` in
// `dir`, with `mode`; on success returns its descriptor and sets `made`.
std::expected<int, int> create_unique(const std::filesystem::path& dir,
                                      const std::string& stem, mode_t mode,
                                      std::filesystem::path& made) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    made = dir / (stem + shared::random_name_suffix());
    const int fd =
        open_file(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool is_no_hard_links(int error_number) {
  return error_number == EPERM || error_number == EOPNOTSUPP ||
         error_number == ENOTSUP || error_number == EMLINK ||
         error_number == ENOSYS;
}

}  // namespace

std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  // Without O_NONBLOCK opening a named pipe would wait for a writer.
  Fd fd(open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posix_error(context, errno));
  std::string data;
  struct stat st {};
  if (fstat_retrying(fd.get(), st) != 0) {
    return std::unexpected(posix_error(context, errno));
  }
  if (SystemError error; !is_regular(st, context, error)) {
    return std::unexpected(std::move(error));
  }
  // The size is only a hint: a huge (say sparse) file must not make the
  // reserve fail before a byte is read.
  if (st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(
        std::min<off_t>(st.st_size, kLargestReserve) + 1));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return std::unexpected(posix_error(context, errno));
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (const int error_number = fd.close(); error_number != 0) {
    return std::unexpected(posix_error(context, error_number));
  }
  return data;
}

std::expected<std::FILE*, SystemError> open_for_writing(
    const std::filesystem::path& path) {
  errno = 0;
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (stream == nullptr) {
    return std::unexpected(posix_error("write " + path.string(), errno));
  }
  return stream;
}

std::expected<void, SystemError> write_file(const std::filesystem::path& path,
                                            std::string_view contents) {
  const std::string context = "write " + path.string();
  Fd fd(
      open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(posix_error(context, errno));
  if (!write_all(fd.get(), contents)) {
    return std::unexpected(posix_error(context, errno));
  }
  if (const int error_number = fd.close(); error_number != 0) {
    return std::unexpected(posix_error(context, error_number));
  }
  return {};
}

std::expected<ReplaceTarget, SystemError> replace_target(
    const std::filesystem::path& path) {
  const std::string context = "write " + path.string();
  auto end = follow_links(path, context);
  if (!end) return std::unexpected(std::move(end.error()));
  if (!end->exists) return ReplaceTarget{end->path, FileKind::kMissing};
  if (SystemError error; !is_regular(end->st, context, error)) {
    return std::unexpected(std::move(error));
  }
  if (const int refusal = write_refusal(end->path, end->st); refusal != 0) {
    return std::unexpected(posix_error(context, refusal));
  }
  return ReplaceTarget{end->path, FileKind::kRegular};
}

std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents,
    const BeforeReplace& before_replace) {
  const std::string context = "write " + path.string();
  auto checked = replace_target(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::filesystem::path target = std::move(checked->path);

  // The attributes to keep, read from a descriptor: the kind is checked
  // there once more, as the entry may have changed since the lookup.
  struct stat old {};
  bool existing = false;
  if (checked->kind == FileKind::kRegular) {
    Fd status_fd(open_for_status(target));
    if (status_fd.get() >= 0) {
      if (fstat_retrying(status_fd.get(), old) != 0) {
        return std::unexpected(posix_error(context, errno));
      }
      if (SystemError error; !is_regular(old, context, error)) {
        return std::unexpected(std::move(error));
      }
      existing = true;
      if (const int error_number = status_fd.close(); error_number != 0) {
        return std::unexpected(posix_error(context, error_number));
      }
    } else if (errno != ENOENT) {
      return std::unexpected(posix_error(context, errno));
    }
  }

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // A new file beside the target, so the rename stays within one file
  // system. Over an existing file it is its owner's alone until it has the
  // old file's owner and mode; a new file gets what the umask leaves of
  // 0666, as any newly created file.
  std::filesystem::path temp;
  auto created = create_unique(dir, "." + target.filename().string() + ".tmp-",
                               existing ? 0600 : 0666, temp);
  if (!created) return std::unexpected(posix_error(context, created.error()));
  Fd fd(*created);
  auto fail = [&](int error_number) {
    if (fd.get() >= 0) (void)fd.close();
    (void)sys_retrying("unlink", temp.native(),
                       [&] { return ::unlink(temp.c_str()); });
    return std::unexpected(posix_error(context, error_number));
  };

  if (existing) {
    // Owner first: a change of owner may clear the set-id bits. The kernel
    // lets every owner "change" a file to the owner and group it has.
    if (sys_retrying("fchown", [&] {
          return ::fchown(fd.get(), old.st_uid, old.st_gid);
        }) != 0) {
      return fail(errno);
    }
    if (sys_retrying("fchmod", [&] {
          return ::fchmod(fd.get(), old.st_mode & 07777);
        }) != 0) {
      return fail(errno);
    }
  }
  if (!write_all(fd.get(), contents)) return fail(errno);
  if (sys_retrying("fsync", [&] { return ::fsync(fd.get()); }) != 0) {
    return fail(errno);
  }
  if (const int error_number = fd.close(); error_number != 0) {
    return fail(error_number);
  }
  if (before_replace) {
    if (auto done = before_replace(target); !done) {
      (void)sys_retrying("unlink", temp.native(),
                         [&] { return ::unlink(temp.c_str()); });
      return std::unexpected(std::move(done.error()));
    }
  }
  if (sys_retrying("rename", temp.native() + "\n" + target.native(), [&] {
        return ::rename(temp.c_str(), target.c_str());
      }) != 0) {
    return fail(errno);
  }
  // Make the rename itself durable.
  if (const int error_number = posix_calls::sync_directory(dir);
      error_number != 0) {
    return std::unexpected(posix_error(context, error_number));
  }
  return {};
}

std::expected<bool, SystemError> keep_copy_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context = "keep " + from.string() + " as " + to.string();
  if (sys_retrying("link", from.native() + "\n" + to.native(),
                   [&] { return ::link(from.c_str(), to.c_str()); }) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (!is_no_hard_links(errno)) {
    return std::unexpected(posix_error(context, errno));
  }
  // No hard links here: a copy, created where nothing stands.
  auto bytes = read_file(from);
  if (!bytes) return std::unexpected(posix_error(context, bytes.error().code));
  Fd fd(open_file(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(posix_error(context, errno));
  }
  int error_number = 0;
  if (!write_all(fd.get(), *bytes)) {
    error_number = errno;
  } else if (sys_retrying("fsync", [&] { return ::fsync(fd.get()); }) != 0) {
    error_number = errno;
  }
  if (const int closed = fd.close(); error_number == 0) error_number = closed;
  if (error_number != 0) {
    (void)sys_retrying("unlink", [&] { return ::unlink(to.c_str()); });
    return std::unexpected(posix_error(context, error_number));
  }
  return true;
}

std::optional<std::filesystem::path> interrupted_replace_backup(
    const std::filesystem::path&) {
  return std::nullopt;  // a rename is whole or not at all
}

std::expected<void, SystemError> finish_interrupted_replace(
    const std::filesystem::path&) {
  return {};
}

std::expected<bool, SystemError> rename_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context = "rename " + from.string() + " to " + to.string();
  if (sys_retrying("renameat2", [&] {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                           RENAME_NOREPLACE);
      }) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(posix_error(context, errno));
  }
  // A file system without the flag: a new hard link is refused on a taken
  // name just the same.
  if (sys_retrying("link", [&] { return ::link(from.c_str(), to.c_str()); }) !=
      0) {
    if (errno == EEXIST) return false;
    return std::unexpected(posix_error(context, errno));
  }
  if (sys_retrying("unlink", [&] { return ::unlink(from.c_str()); }) != 0) {
    const int error_number = errno;
    (void)sys_retrying("unlink", [&] { return ::unlink(to.c_str()); });
    return std::unexpected(posix_error(context, error_number));
  }
  return true;
}

std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix) {
  // TMPDIR set to the empty string names no directory: it counts as unset.
  const auto value = get_env_native("TMPDIR");
  const bool named = value && !value->empty();
  const std::string origin =
      named ? " (named by TMPDIR)" : " (the default: TMPDIR is unset or empty)";
  std::filesystem::path base = named ? *value : std::string("/tmp");
  std::error_code ec;
  base = std::filesystem::absolute(base, ec);
  if (ec) {
    return std::unexpected(from_error_code(
        "find temporary directory " + (named ? *value : "/tmp") + origin, ec));
  }
  const std::string context =
      "create temporary directory in " + base.native() + origin;
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
  // mkdtemp makes the directory with mode 0700 and a random name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(posix_error(context, errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace platform
