// After <windows.h> (through windows_support.h), which the lean build
// leaves without the Winsock declarations.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <utility>

#include "platform/loopback.h"
#include "platform/shared.h"
#include "platform/windows_support.h"

// Winsock is started once per process, on the first socket, and left
// running until the process ends. Sockets are made without inheritance,
// so a child process never holds a test server's port.
namespace platform {
namespace {

// INVALID_SOCKET has all bits set, so as a signed handle it is -1; as_socket turns it back into
// the same SOCKET value.
constexpr std::intptr_t kClosed = static_cast<std::intptr_t>(INVALID_SOCKET);

// Reads the calling thread's last Winsock error, so it has to run before another Winsock call
// replaces that value.
SystemError socket_error(std::string context) {
  return windows_error(std::move(context),
                       static_cast<DWORD>(::WSAGetLastError()));
}

// Threads that arrive during the first start wait in call_once until it has finished, so none
// makes a socket too early.
std::expected<void, SystemError> start_winsock() {
  static std::once_flag once;
  // Kept for the life of the process: a failed start is not tried again, and each later call
  // reports the same error.
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  // WSAStartup returns its error code directly; WSAGetLastError can't be relied on until Winsock
  // has started.
  if (result != 0) {
    return std::unexpected(
        windows_error("start Winsock", static_cast<DWORD>(result)));
  }
  return {};
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

SOCKET as_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// A new TCP socket that child processes do not inherit.
std::expected<SOCKET, SystemError> new_socket() {
  // Both listen and connect get their socket here, so Winsock is running before either makes
  // another socket call.
  if (auto started = start_winsock(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  // The no-inherit flag applies from creation, which leaves no gap for a process started by
  // another thread. WSA_FLAG_OVERLAPPED is what plain socket() sets as well; the calls in this
  // class still block, since none passes an OVERLAPPED.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(socket_error("socket"));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

LoopbackSocket::LoopbackSocket(std::intptr_t handle) : handle_(handle) {}

// Takes the handle and leaves kClosed behind, so the source's destructor closes nothing.
LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)) {}

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    // The socket held until now is closed first, or its handle would be lost.
    if (handle_ != kClosed) ::closesocket(as_socket(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (handle_ != kClosed) ::closesocket(as_socket(handle_));
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::listen(
    std::uint16_t port) {
  auto s = new_socket();
  if (!s) return std::unexpected(std::move(s.error()));
  // From here the object owns the handle, and each early return below closes it. The error is
  // built before that destructor runs, so closing the socket can't change the code reported.
  LoopbackSocket socket(static_cast<std::intptr_t>(*s));
  // Another socket may not take the same port while this one listens.
  BOOL exclusive = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  const sockaddr_in address = loopback_address(port);
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(*s, SOMAXCONN) != 0) {
    return std::unexpected(
        socket_error(shared::with_loopback_port("listen on", port)));
  }
  // Moved into the result, so the handle survives the end of this scope.
  return socket;
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::connect(
    std::uint16_t port) {
  auto s = new_socket();
  if (!s) return std::unexpected(std::move(s.error()));
  LoopbackSocket socket(static_cast<std::intptr_t>(*s));
  const sockaddr_in address = loopback_address(port);
  if (::connect(*s, reinterpret_cast<const sockaddr*>(&address),
                sizeof address) != 0) {
    return std::unexpected(
        socket_error(shared::with_loopback_port("connect to", port)));
  }
  return socket;
}

std::uint16_t LoopbackSocket::port() const {
  // The system is asked each time rather than the port remembered, so a listener opened with port
  // 0 reports the number it was really given.
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(as_socket(handle_), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<LoopbackSocket, SystemError> LoopbackSocket::accept() {
  for (;;) {
    const SOCKET s = ::accept(as_socket(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                             0);
      return LoopbackSocket(static_cast<std::intptr_t>(s));
    }
    // Only an interrupted wait is repeated. Reading the error does not clear it, so socket_error
    // sees the same code again.
    if (::WSAGetLastError() != WSAEINTR) {
      return std::unexpected(socket_error("accept"));
    }
  }
}

std::expected<std::string, SystemError> LoopbackSocket::receive(
    std::size_t max) {
  // recv takes its length as an int. The cap of 1,073,741,824 bytes fits one, whereas a larger
  // size_t could turn negative in the cast. The caller may get fewer bytes than max anyway.
  constexpr std::size_t kLargest = 1u << 30;
  if (max > kLargest) max = kLargest;
  std::string bytes(max, '\0');
  for (;;) {
    const int got =
        ::recv(as_socket(handle_), bytes.data(), static_cast<int>(max), 0);
    if (got >= 0) {
      // 0 means the peer closed its side and leaves the text empty.
      bytes.resize(static_cast<std::size_t>(got));
      return bytes;
    }
    if (::WSAGetLastError() != WSAEINTR) {
      return std::unexpected(socket_error("receive"));
    }
  }
}

std::expected<void, SystemError> LoopbackSocket::send_all(
    std::string_view bytes) {
  // Windows raises no signal for a peer that has gone; send fails.
  while (!bytes.empty()) {
    constexpr std::size_t kLargest = 1u << 30;
    // Longer data goes out in pieces: of 3 GiB, the first call offers 1 GiB, and the loop goes on
    // with whatever is left.
    const int want =
        static_cast<int>(bytes.size() < kLargest ? bytes.size() : kLargest);
    const int sent = ::send(as_socket(handle_), bytes.data(), want, 0);
    if (sent == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return std::unexpected(socket_error("send"));
    }
    // Advances by what was accepted, not by what was offered, since send may take less than want.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

}  // namespace platform
