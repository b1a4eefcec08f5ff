#include "core/net/address_rules.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace zarnel {
namespace {

// The address a download's connection reached, as libcurl reports it: only a
// public one passes, and text that is no numeric address never does.
TEST(AddressRulesTest, DownloadsReachOnlyPublicAddresses) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"140.82.112.3", true},
      {"2606:50c0:8000::153", true},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"198.18.0.1", true},  // a fake-IP proxy tool's answer
      {"192.168.0.1", false},
      {"::1", false},
      {"fe80::1", false},
      {"::ffff:192.168.1.1", false},
      {"2002:7f00:1::", false},
      {"", false},
      {"localhost", false},
      {"140.82.112.3 ", false},
      {"0x7f.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(addressPolicyAllows(c.address), c.allowed) << c.address;
}

// The guard's rules: a host as written is judged in full, while an address
// a lookup gave may be a fake-IP proxy tool's answer from 198.18.0.0/15.
TEST(AddressRulesTest, TheGuardAllowsFakeIPAnswersButNoLiteral) {
  const ForwardProxy::Rules rules = addressPolicyRules();
  EXPECT_TRUE(rules.forbiddenName("198.18.0.7"));
  EXPECT_TRUE(rules.forbiddenName("10.0.0.5."));
  EXPECT_TRUE(rules.forbiddenName("router.lan"));
  EXPECT_FALSE(rules.forbiddenName("media.example"));
  EXPECT_FALSE(rules.forbiddenName("0x5db8d822"));
  sockaddr_in fake{};
  fake.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "198.18.0.7", &fake.sin_addr), 1);
  EXPECT_FALSE(rules.forbiddenAddress(reinterpret_cast<const sockaddr&>(fake)));
  ASSERT_EQ(inet_pton(AF_INET, "10.0.0.5", &fake.sin_addr), 1);
  EXPECT_TRUE(rules.forbiddenAddress(reinterpret_cast<const sockaddr&>(fake)));
}

}  // namespace
}  // namespace zarnel
