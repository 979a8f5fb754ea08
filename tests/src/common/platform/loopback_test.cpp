#include "platform/loopback.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using platform::LoopbackSocket;

TEST(Loopback, ConnectionCarriesBytesBothWaysUntilEitherSideCloses) {
  // Port 0 lets the system pick a free port, which port() then reports for the client.
  auto listener = LoopbackSocket::listen(0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  const std::uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  auto client = LoopbackSocket::connect(port);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // More than one socket buffer's worth, sent while the other side reads.
  const std::string big(1 << 20, 'x');
  // Sending 1 MiB can block until the peer reads, so doing both on one thread could hang.
  std::thread sender([&] { EXPECT_TRUE(client->send_all(big)); });
  std::string got;
  while (got.size() < big.size()) {
    // A receive may return fewer bytes than asked for; an empty one means the peer closed, and
    // would keep this loop from ending.
    auto part = server->receive(64 * 1024);
    ASSERT_TRUE(part.has_value());
    ASSERT_FALSE(part->empty());
    got += *part;
  }
  sender.join();
  EXPECT_EQ(got, big);

  ASSERT_TRUE(server->send_all("reply"));
  EXPECT_EQ(client->receive(5).value_or("?"), "reply");
  { LoopbackSocket gone = std::move(*server); }
  // The moved-to socket closed at its brace, so the end arrives as an empty value, while "?" would
  // mean an error.
  EXPECT_EQ(client->receive(16).value_or("?"), "");
  // Writing to a peer that has gone is an error, not a signal; the first
  // write may still be taken by the system.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !client->send_all("x");
  EXPECT_TRUE(failed);
}

TEST(Loopback, NothingListeningRefusesAndATakenPortCannotBeListenedOn) {
  std::uint16_t port = 0;
  {
    auto listener = LoopbackSocket::listen(0);
    ASSERT_TRUE(listener.has_value());
    port = listener->port();
    auto again = LoopbackSocket::listen(port);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message().find("127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << again.error().message();
  }
  // The listener went with its scope, leaving a port number that nothing listens on.
  auto refused = LoopbackSocket::connect(port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connect to 127.0.0.1:"),
            std::string::npos);
}

}  // namespace
