#ifndef ZARNEL_CORE_NET_ADDRESS_RULES_H_
#define ZARNEL_CORE_NET_ADDRESS_RULES_H_

#include <string_view>

#include "core/net/forward_proxy.h"

namespace zarnel {

// The address policy (core/policy/host_judgement.h, address_ranges.h) as
// the engine's own connections apply it: the tools' forward proxy judges the
// hosts and addresses the tools ask for, the keeper's HTTPS downloads the
// address each connection reached. Pure and thread-safe.

// The forward proxy's rules: a host forbidden as written (a local name, a
// local or reserved address in any spelling), or an address a lookup gave
// that is local, private or reserved. 198.18.0.0/15 from a lookup is
// allowed: proxy tools in fake-IP mode answer with it and route the
// connection themselves.
ForwardProxy::Rules addressPolicyRules();

// For CurlFetcherOptions::allowAddress: true when numericAddress (IPv4
// dotted or IPv6 text, as libcurl reports the address it reached for the
// name it looked up) is one the proxy's address rule allows; false for any
// other text.
bool addressPolicyAllows(std::string_view numericAddress);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_ADDRESS_RULES_H_
