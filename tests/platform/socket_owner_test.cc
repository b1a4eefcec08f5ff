#include "core/platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/unique_fd.h"
#include "tests/support/http_client.h"
#include "tests/support/other_user.h"

namespace zarnel {
namespace {

// A listener on an ephemeral port of 127.0.0.1.
UniqueFD listenLoopback(uint16_t* port) {
  UniqueFD listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener.get(), 8), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  *port = ntohs(address.sin_port);
  return listener;
}

TEST(SocketOwnerTest, BothEndsOfOurOwnConnectionAreOurs) {
  uint16_t port = 0;
  UniqueFD listener = listenLoopback(&port);
  UniqueFD client = testing::connectLoopback(port);
  UniqueFD accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(loopbackPeerOwner(accepted.get()), ::geteuid());
  EXPECT_EQ(loopbackPeerOwner(client.get()), ::geteuid());
  // Not a connection: nothing to say.
  EXPECT_EQ(loopbackPeerOwner(listener.get()), std::nullopt);
}

TEST(SocketOwnerTest, AnotherUsersEndIsTheirs) {
  if (!testing::canActAsAnotherUser()) GTEST_SKIP() << "only root can act as another user";
  uint16_t port = 0;
  UniqueFD listener = listenLoopback(&port);
  // Tells the client whose end it is by its own account.
  std::thread server([&] {
    UniqueFD accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::optional<uid_t> owner = loopbackPeerOwner(accepted.get());
    std::string text = owner ? std::to_string(*owner) : "unknown";
    testing::sendAll(accepted.get(), text);
  });
  std::optional<std::string> answer = testing::askAsAnotherUser(port, "");
  server.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::to_string(testing::kOtherUser));
}

}  // namespace
}  // namespace zarnel
