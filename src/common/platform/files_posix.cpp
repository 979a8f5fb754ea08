#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

}  // namespace

std::expected<std::string, SystemError> read_file(
    const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(posix_error(context, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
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

std::expected<void, SystemError> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents) {
  const std::string context = "write " + path.string();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // A new file beside the target, so the rename stays within one file
  // system. 0666 lets the umask decide, as for any newly created file.
  std::filesystem::path temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd.get(), old.st_mode & 07777);
  }
  if (!write_all(fd.get(), contents)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // Make the rename itself durable.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::expected<std::filesystem::path, SystemError> create_private_temp_directory(
    std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(from_error_code("find temporary directory", ec));
  base = std::filesystem::absolute(base, ec);
  if (ec) return std::unexpected(from_error_code("find temporary directory", ec));
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700 and a random name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        posix_error("create temporary directory in " + base.string(), errno));
  }
  return std::filesystem::path(pattern);
}

}  // namespace platform
