/*
 * Gives each LoopbackSocket one file descriptor for an IPv4 TCP socket on 127.0.0.1. listen and
 * connect hand a new descriptor to an object at once and only then bind or connect it, so a failed
 * step closes it on return. accept turns a listener's next connection into another such object,
 * and receive and send_all move bytes over it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error_posix.h"
#include "platform/loopback.h"
#include "platform/shared.h"

namespace platform {
namespace {

constexpr std::intptr_t kClosed = -1;

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is stored in network byte order: 8080 (0x1F90) must lie in memory as 1F 90. On a
  // little-endian machine the unswapped value would name port 36895.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

LoopbackSocket::LoopbackSocket(std::intptr_t handle) : handle_(handle) {}

// The source is left at kClosed, so exactly one of the two objects closes the descriptor.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  // Assigning an object to itself must not close the descriptor it is about to keep.
  if (this != &other) {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::listen(
    std::uint16_t port) {
  // SOCK_CLOEXEC applies from creation, so a program started meanwhile by another thread can't
  // inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(posix_error("socket", errno));
  LoopbackSocket socket(fd);
  const sockaddr_in address = loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected(
        posix_error(shared::with_loopback_port("listen on", port), errno));
  }
  // Moves the local object into the result; its destructor then finds kClosed and leaves the
  // listener open.
  return socket;
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::connect(
    std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(posix_error("socket", errno));
  LoopbackSocket socket(fd);
  const sockaddr_in address = loopback_address(port);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    return std::unexpected(
        posix_error(shared::with_loopback_port("connect to", port), errno));
  }
  return socket;
}

std::uint16_t LoopbackSocket::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(handle_),
                    reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A query that fails, as on a moved-from object, gives 0, which no bound socket has.
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::accept() {
  for (;;) {
    // The listener's close-on-exec flag does not pass to accepted sockets, so it is asked for
    // again here.
    const int fd =
        ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return LoopbackSocket(fd);
    if (errno != EINTR) return std::unexpected(posix_error("accept", errno));
  }
}

std::expected<std::string, SystemError> LoopbackSocket::receive(
    std::size_t max) {
  // The buffer is allocated at the full max before the wait, then cut to what came. With a max of
  // 0 a success is empty text too, just like end of stream.
  std::string bytes(max, '\0');
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(handle_), bytes.data(), max, 0);
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (errno != EINTR) return std::unexpected(posix_error("receive", errno));
  }
}

std::expected<void, SystemError> LoopbackSocket::send_all(
    std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(static_cast<int>(handle_), bytes.data(),
                                bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix_error("send", errno));
    }
    // If 4 of 10 bytes were taken, the next round sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace platform
