#pragma once
// Private to the POSIX implementation files of this library: the system
// calls of the file facilities, each through the test seam of
// file_faults.h, where a test can make it fail.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_faults.h"
#include "platform/shared.h"

namespace platform::posix_calls {

// Runs `call` unless the seam fails it; -1 with errno is the failure of
// each. `subject` names what the call works on, for a test that records
// the calls (a path; see file_faults.h).
template <class Call>
auto sys(const char* name, std::string_view subject, Call&& call)
    -> decltype(call()) {
  const file_faults::detail::Decision fault =
      file_faults::detail::next_call(name, subject);
  if (fault.error != 0) {
    errno = fault.error;
    return -1;
  }
  return call();
}

template <class Call>
auto sys(const char* name, Call&& call) -> decltype(call()) {
  return sys(name, {}, call);
}

// `sys`, tried again for as long as a signal interrupts the call.
template <class Call>
auto sys_retrying(const char* name, std::string_view subject, Call&& call)
    -> decltype(call()) {
  for (;;) {
    const auto rc = sys(name, subject, call);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

template <class Call>
auto sys_retrying(const char* name, Call&& call) -> decltype(call()) {
  return sys_retrying(name, {}, call);
}

// read(2) and write(2) through the seam, which may also make them move a
// single byte; interrupted calls are retried.
inline ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const auto fault = file_faults::detail::next_call("read");
    if (fault.error != 0) {
      errno = fault.error;
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t n =
        ::read(fd, buffer, fault.short_count && size > 0 ? 1 : size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline ssize_t write_some(int fd, const void* data, std::size_t size) {
  for (;;) {
    const auto fault = file_faults::detail::next_call("write");
    if (fault.error != 0) {
      errno = fault.error;
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t n =
        ::write(fd, data, fault.short_count && size > 0 ? 1 : size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// close(2): the descriptor is released whatever it returns (Linux frees it
// before it can fail), so it is closed exactly once, and an interruption
// counts as closed. Returns 0 or the error number of a deferred failure.
inline int close_once(int fd) {
  const int injected = file_faults::detail::next_call("close").error;
  const int rc = ::close(fd);
  if (injected != 0 && injected != EINTR) return injected;
  if (rc != 0 && errno != EINTR) return errno;
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) (void)close_once(fd_);
  }
  int get() const { return fd_; }
  // Closes now; returns 0 or the error number (a deferred write error
  // shows here).
  int close() {
    const int error_number = close_once(fd_);
    fd_ = -1;
    return error_number;
  }

 private:
  int fd_;
};

// open(2), retried when interrupted. The seam sees the path, marked "+"
// when the call may create the file and "!" when it creates it or fails
// (O_EXCL).
inline int open_file(const char* path, int flags, mode_t mode = 0) {
  const char* mark = (flags & O_CREAT) == 0  ? ""
                     : (flags & O_EXCL) != 0 ? "!"
                                             : "+";
  std::string subject(mark);
  subject += path;
  return sys_retrying("open", subject,
                      [&] { return ::open(path, flags, mode); });
}

inline bool write_all(int fd, std::string_view data) {
  return shared::write_all(data, [fd](const char* bytes, std::size_t count) {
    return write_some(fd, bytes, count);
  });
}

// Flushes the directory `dir`, so that an entry made, renamed or removed in
// it survives a power cut. Returns 0 or the error number. A file system
// that can't sync a directory (EINVAL) has nothing more to flush.
inline int sync_directory(const std::filesystem::path& dir) {
  Fd dir_fd(open_file(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return errno;
  if (sys_retrying("fsync", [&] { return ::fsync(dir_fd.get()); }) != 0 &&
      errno != EINVAL) {
    return errno;
  }
  return dir_fd.close();
}

}  // namespace platform::posix_calls
