// A git server that dies in the middle of a push, for the tests of the
// engine against a remote that goes away.
// Usage: dying_server DIR UPSTREAM_PORT
// It listens on a free port of 127.0.0.1 (written to DIR/port) and relays
// each connection both ways to the real server at 127.0.0.1:UPSTREAM_PORT,
// until the client starts sending a pack (the bytes "PACK", which follow
// the commands of a push). Then, without passing that on, it writes
// DIR/died and the whole process ends at once, so that every connection
// drops with the push half done.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/loopback.h"

namespace {

std::filesystem::path g_dir;

// Client to server: watches for the start of a pack, which may be split
// between two reads.
void relay_from_client(platform::LoopbackSocket* client,
                       platform::LoopbackSocket* server) {
  std::string tail;
  for (;;) {
    auto bytes = client->receive(64 * 1024);
    if (!bytes || bytes->empty()) return;
    if ((tail + *bytes).find("PACK") != std::string::npos) {
      (void)platform::write_file(g_dir / "died", "in the pack\n");
      std::_Exit(3);
    }
    tail =
        bytes->size() >= 3 ? bytes->substr(bytes->size() - 3) : (tail + *bytes);
    if (!server->send_all(*bytes)) return;
  }
}

void relay_to_client(platform::LoopbackSocket* server,
                     platform::LoopbackSocket* client) {
  for (;;) {
    auto bytes = server->receive(64 * 1024);
    if (!bytes || bytes->empty() || !client->send_all(*bytes)) return;
  }
}

void serve(platform::LoopbackSocket client, std::uint16_t upstream_port) {
  auto server = platform::LoopbackSocket::connect(upstream_port);
  if (!server) return;
  std::thread back(relay_to_client, &*server, &client);
  relay_from_client(&client, &*server);
  back.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dying_server DIR UPSTREAM_PORT\n";
    return 2;
  }
  g_dir = argv[1];
  const auto upstream = static_cast<std::uint16_t>(std::atoi(argv[2]));
  auto listener = platform::LoopbackSocket::listen(0);
  if (!listener) {
    std::cerr << "dying_server: " << listener.error().message() << '\n';
    return 1;
  }
  if (!platform::replace_file_atomically(
          g_dir / "port", std::to_string(listener->port()) + "\n")) {
    return 1;
  }
  for (;;) {
    auto connection = listener->accept();
    if (!connection) continue;
    std::thread(serve, std::move(*connection), upstream).detach();
  }
}
