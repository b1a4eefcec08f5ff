#include "core/net/tool_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "core/platform/unique_fd.h"

#include "tests/support/proxy_client.h"

namespace zarnel {
namespace {

// The newly refused addresses are refused where the tools connect too, in
// the forms a tool would send them; none of them is resolved or reached.
TEST(ToolProxyTest, RefusesLocalAndReservedDestinationsByThePolicy) {
  std::shared_ptr<ForwardProxy> proxy = startToolProxy("", "", ForwardProxy::Entry::kLoopbackPort);
  const std::string url = proxy->proxyURL("job");
  const char* targets[] = {
      "198.18.0.1:443",
      "198.19.255.255:443",
      "192.0.0.1:443",
      "192.0.2.1:80",
      "198.51.100.7:443",
      "203.0.113.9:443",
      "0x7f.1:80",
      "2130706433:80",
      "[::127.0.0.1]:443",
      "[::ffff:0:127.0.0.1]:443",
      "[64:ff9b::127.0.0.1]:443",
      "[2002:7f00:1::]:443",
      "[2001:0:7f00:1::1]:443",
      "[2001:db8::1]:443",
      "[100::1]:443",
      "[64:ff9b:1::808:808]:443",
      "localhost.localdomain:443",
      "ip6-localhost:443",
      "ip6-loopback:443",
      "router.lan:443",
      "Router.LAN.:443",
      "x.home.arpa:443",
      "host.internal:443",
      "wiki.intranet:443",
      "mail.corp:443",
      "nas.home:443",
      // Spellings a resolver or another proxy reads as local numbers.
      "10.0.0.5.:443",
      "0xa000005.:443",
      "169.254.169.254.:80",
      "0xa.0.0.5:80",
      "012.0.0.5:80",
      "[fec0::1]:443",
      "[2001:2::1]:443",
  };
  for (const char* target : targets) {
    EXPECT_TRUE(
        testing::askProxy(proxy->port(), url, std::string("CONNECT ") + target + " HTTP/1.0")
            .starts_with("HTTP/1.1 403 "))
        << target;
    EXPECT_TRUE(proxy->refusedFor("job")) << target;
    proxy->release("job");
  }
}

// With the person's own proxy set, what the guard forbids never reaches it:
// the upstream proxy would read "10.0.0.5." as a number and connect there.
TEST(ToolProxyTest, ForbiddenSpellingsNeverReachTheUpstreamProxy) {
  UniqueFD upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(upstream.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(upstream.get(), 16), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(upstream.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string setting = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  std::shared_ptr<ForwardProxy> proxy = startToolProxy(setting, setting, ForwardProxy::Entry::kLoopbackPort);
  const std::string url = proxy->proxyURL("job");
  for (const char* request : {"CONNECT 10.0.0.5.:443 HTTP/1.0", "CONNECT 0xa000005.:443 HTTP/1.0",
                              "GET http://169.254.169.254./latest HTTP/1.1",
                              "GET http://0x7f.1/ HTTP/1.1"}) {
    EXPECT_TRUE(testing::askProxy(proxy->port(), url, request).starts_with("HTTP/1.1 403 "))
        << request;
    // The refusal is decided before any connection: none is waiting now.
    EXPECT_LT(::accept(upstream.get(), nullptr, nullptr), 0) << request;
    EXPECT_EQ(errno, EAGAIN) << request;
  }
}

}  // namespace
}  // namespace zarnel
