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
  // lookup: the verdict on the same address when a name lookup returned it.
  const struct {
    const char* text;
    bool local;
    bool lookup;
  } cases[] = {
      {"8.8.8.8", false, false},
      {"127.0.0.1", true, true},
      {"10.0.0.5", true, true},
      // A fake-IP proxy tool's answer to a lookup, but no address to write.
      {"198.18.5.5", true, false},
      {"198.19.255.255", true, false},
      {"198.17.255.255", false, false},
      {"198.20.0.1", false, false},
      {"::ffff:198.18.5.5", true, true},
      {"2a00::1", false, false},
      {"::1", true, true},
      {"::ffff:10.0.0.1", true, true},
      {"2002:808:808::", false, false},
      {"64:ff9b::7f00:1", true, true},
      {"2001:db8::5", true, true},
      {"fec0::5", true, true},
      {"2001:2::5", true, true},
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
    const sockaddr& address = reinterpret_cast<const sockaddr&>(storage);
    EXPECT_EQ(EnginePolicy::isLocalOrReservedAddress(address), c.local) << c.text;
    EXPECT_EQ(EnginePolicy::isForbiddenLookupResult(address), c.lookup) << c.text;
  }
  sockaddr_un unixSocket{};
  unixSocket.sun_family = AF_UNIX;
  EXPECT_TRUE(
      EnginePolicy::isLocalOrReservedAddress(reinterpret_cast<const sockaddr&>(unixSocket)));
  EXPECT_TRUE(EnginePolicy::isForbiddenLookupResult(reinterpret_cast<const sockaddr&>(unixSocket)));
}

}  // namespace
}  // namespace zarnel
