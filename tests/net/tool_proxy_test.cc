#include "core/net/tool_proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/proxy_client.h"

namespace zarnel {
namespace {

// The newly refused addresses are refused where the tools connect too, in
// the forms a tool would send them; none of them is resolved or reached.
TEST(ToolProxyTest, RefusesLocalAndReservedDestinationsByThePolicy) {
  std::shared_ptr<ForwardProxy> proxy = startToolProxy("", "");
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

}  // namespace
}  // namespace zarnel
