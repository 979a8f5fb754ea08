#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/error_posix.h"
#include "platform/files.h"

namespace platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome (a deferred write error shows here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  std::string out(12, ' ');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Links followed one by one before the chain counts as a loop, as the
// system's own limit for a path lookup.
constexpr int kMaxLinkHops = 40;

// The error for a path that names a special file where a regular file is
// needed.
SystemError not_regular_error(const std::string& context) {
  return posix_error(context + ", which is not a regular file", EINVAL);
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
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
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
    if (::lstat(end.path.c_str(), &end.st) != 0) {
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
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// Opens `path` for looking at its kind and attributes only: without
// blocking on a pipe or device, and without following a final link.
int open_for_status(const std::filesystem::path& path) {
#ifdef O_PATH
  return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
#else
  return ::open(path.c_str(),
                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
#endif
}

}  // namespace

std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  // Without O_NONBLOCK opening a named pipe would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posix_error(context, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(posix_error(context, errno));
  }
  if (SystemError error; !is_regular(st, context, error)) {
    return std::unexpected(std::move(error));
  }
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix_error(context, errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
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
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(posix_error(context, errno));
  if (!write_all(fd.get(), contents)) {
    return std::unexpected(posix_error(context, errno));
  }
  if (fd.close() != 0) return std::unexpected(posix_error(context, errno));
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
    const std::filesystem::path& path, std::string_view contents) {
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
      if (::fstat(status_fd.get(), &old) != 0) {
        return std::unexpected(posix_error(context, errno));
      }
      if (SystemError error; !is_regular(old, context, error)) {
        return std::unexpected(std::move(error));
      }
      existing = true;
    } else if (errno != ENOENT) {
      return std::unexpected(posix_error(context, errno));
    }
  }

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // A new file beside the target, so the rename stays within one file
  // system. 0666 lets the umask decide, as for any newly created file.
  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp-" + random_suffix());
    raw_fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw_fd < 0 && errno != EEXIST) {
      return std::unexpected(posix_error(context, errno));
    }
  }
  if (raw_fd < 0) return std::unexpected(posix_error(context, EEXIST));
  Fd fd(raw_fd);
  auto fail = [&](int error_number) {
    ::unlink(temp.c_str());
    return std::unexpected(posix_error(context, error_number));
  };

  if (existing) {
    // Owner first: a change of owner may clear the set-id bits. Where the
    // owner can't be set, the group alone may still be one of ours.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
    ::fchmod(fd.get(), old.st_mode & 07777);
  }
  if (!write_all(fd.get(), contents)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

  // Make the rename itself durable.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::expected<bool, SystemError> rename_without_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string context = "rename " + from.string() + " to " + to.string();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(posix_error(context, errno));
  }
  // A file system without the flag: a new hard link is refused on a taken
  // name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(posix_error(context, errno));
  }
  if (::unlink(from.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(to.c_str());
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
