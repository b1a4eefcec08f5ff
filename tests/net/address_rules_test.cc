#include "core/net/address_rules.h"

#include <gtest/gtest.h>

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
      {"198.18.0.1", false},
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

}  // namespace
}  // namespace zarnel
