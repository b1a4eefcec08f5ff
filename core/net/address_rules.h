#ifndef ZARNEL_CORE_NET_ADDRESS_RULES_H_
#define ZARNEL_CORE_NET_ADDRESS_RULES_H_

#include <string_view>

#include "core/net/forward_proxy.h"

namespace zarnel {

// The address policy (core/policy/address_ranges.h) as the engine's own
// connections apply it: the tools' forward proxy judges the names and
// addresses the tools ask for, the keeper's HTTPS downloads the address
// each connection reached. Both forbid the same addresses. Pure and
// thread-safe.

// The forward proxy's rules: a local-only name, or an address that is
// local, private or reserved, is forbidden.
ForwardProxy::Rules addressPolicyRules();

// For CurlFetcherOptions::allowAddress: true when numericAddress (IPv4
// dotted or IPv6 text, as libcurl reports the address it reached) is an
// address the rules above allow; false for any other text.
bool addressPolicyAllows(std::string_view numericAddress);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_ADDRESS_RULES_H_
