#include "core/policy/address_ranges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace zarnel {
namespace {

// The socket form the forward proxy judges: the same rule as the text form,
// read from the address family's own structure.
TEST(AddressRangesTest, JudgesSocketAddresses) {
  const struct {
    const char* text;
    bool local;
  } cases[] = {
      {"8.8.8.8", false},
      {"127.0.0.1", true},
      {"198.18.5.5", true},
      {"2a00::1", false},
      {"::1", true},
      {"::ffff:10.0.0.1", true},
      {"2002:808:808::", false},
      {"64:ff9b::7f00:1", true},
      {"2001:db8::5", true},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, c.text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.text, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr),
                1);
      storage.ss_family = AF_INET6;
    }
    EXPECT_EQ(EnginePolicy::isLocalOrReservedAddress(reinterpret_cast<const sockaddr&>(storage)),
              c.local)
        << c.text;
  }
  sockaddr_un unixSocket{};
  unixSocket.sun_family = AF_UNIX;
  EXPECT_TRUE(
      EnginePolicy::isLocalOrReservedAddress(reinterpret_cast<const sockaddr&>(unixSocket)));
}

}  // namespace
}  // namespace zarnel
