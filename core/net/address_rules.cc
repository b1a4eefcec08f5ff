#include "core/net/address_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "core/policy/address_ranges.h"

namespace zarnel {

ForwardProxy::Rules addressPolicyRules() {
  return {[](const sockaddr& address) { return EnginePolicy::isLocalOrReservedAddress(address); },
          [](std::string_view host) {
            // The policy judges names without their leading and trailing dots.
            const size_t first = host.find_first_not_of('.');
            if (first == std::string_view::npos) return true;
            return EnginePolicy::isLocalOnlyName(
                host.substr(first, host.find_last_not_of('.') - first + 1));
          }};
}

bool addressPolicyAllows(std::string_view numericAddress) {
  const std::string text(numericAddress);
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return false;
  }
  return !EnginePolicy::isLocalOrReservedAddress(reinterpret_cast<const sockaddr&>(address));
}

}  // namespace zarnel
