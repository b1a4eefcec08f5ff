/*
 * Turns the address policy into the proxy's two predicates and a yes-or-no check of one address
 * text, both resting on the same lookup-result judgement.
 */
#include "core/net/address_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/policy/address_ranges.h"
#include "core/policy/host_judgement.h"

namespace zarnel {

ForwardProxy::Rules addressPolicyRules() {
  return {[](const sockaddr& address) { return EnginePolicy::isForbiddenLookupResult(address); },
          [](std::string_view host) { return EnginePolicy::isForbiddenHost(host); }};
}

bool addressPolicyAllows(std::string_view numericAddress) {
  const std::string text(numericAddress);
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // inet_pton writes only the address bytes, so each branch sets the family itself.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    // A host name, empty text or a zoned address such as fe80::1%eth0 ends here.
    return false;
  }
  return !EnginePolicy::isForbiddenLookupResult(reinterpret_cast<const sockaddr&>(address));
}

}  // namespace zarnel
