#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// A TCP socket bound to the loopback address 127.0.0.1, never to any other:
// a listener, or one end of a connection. For the test servers and their
// clients. Closed when destroyed; not inherited by child processes.
class LoopbackSocket {
 public:
  // Listens on 127.0.0.1:`port`; port 0 lets the system choose a free one
  // (port() tells which). On failure (the port is taken, ...) returns the
  // system's error.
  static std::expected<LoopbackSocket, SystemError> listen(std::uint16_t port);

  // Connects to 127.0.0.1:`port`. On failure (nothing listens there, ...)
  // returns the system's error.
  static std::expected<LoopbackSocket, SystemError> connect(std::uint16_t port);

  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  // The local port: for a listener, the port it listens on.
  std::uint16_t port() const;

  // For a listener: waits for the next connection and returns its socket.
  std::expected<LoopbackSocket, SystemError> accept();

  // Waits until bytes arrive and returns at most `max` of them; empty text
  // when the peer has closed its side (end of stream). An interrupted wait
  // is retried.
  std::expected<std::string, SystemError> receive(std::size_t max);

  // Sends all of `bytes` (partial and interrupted sends are continued). A
  // peer that has gone gives an error, never a signal.
  std::expected<void, SystemError> send_all(std::string_view bytes);

 private:
  explicit LoopbackSocket(std::intptr_t handle);
  std::intptr_t handle_;
};

}  // namespace platform
