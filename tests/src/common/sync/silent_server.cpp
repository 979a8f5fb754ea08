// A server that accepts connections and never answers, for the tests of
// the engine against a remote that hangs.
// Usage: silent_server DIR
// It listens on a free port of 127.0.0.1 and writes the port number to
// DIR/port. Every connection is accepted and read until the peer closes it;
// nothing is ever written back. After each change DIR/connections holds
// "accepted A closed C", so a test can tell when every client that
// connected has gone. It runs until it is killed.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/loopback.h"

namespace {

std::mutex g_mutex;
unsigned g_accepted = 0;
unsigned g_closed = 0;
std::filesystem::path g_status;

void count(bool accepted) {
  std::lock_guard lock(g_mutex);
  ++(accepted ? g_accepted : g_closed);
  (void)platform::replace_file_atomically(
      g_status, "accepted " + std::to_string(g_accepted) + " closed " +
                    std::to_string(g_closed) + "\n");
}

void drain(platform::LoopbackSocket connection) {
  for (;;) {
    auto bytes = connection.receive(64 * 1024);
    if (!bytes || bytes->empty()) break;
  }
  count(false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: silent_server DIR\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  g_status = dir / "connections";
  auto listener = platform::LoopbackSocket::listen(0);
  if (!listener) {
    std::cerr << "silent_server: " << listener.error().message() << '\n';
    return 1;
  }
  (void)platform::replace_file_atomically(g_status, "accepted 0 closed 0\n");
  if (!platform::replace_file_atomically(
          dir / "port", std::to_string(listener->port()) + "\n")) {
    return 1;
  }
  for (;;) {
    auto connection = listener->accept();
    if (!connection) continue;
    count(true);
    std::thread(drain, std::move(*connection)).detach();
  }
}
