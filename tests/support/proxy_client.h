#ifndef ZARNEL_TESTS_SUPPORT_PROXY_CLIENT_H_
#define ZARNEL_TESTS_SUPPORT_PROXY_CLIENT_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/net/forward_proxy.h"

namespace zarnel::testing {

// "ip:port" (or "[v6]:port") as a socket address; throws on anything else.
sockaddr_storage socketAddress(const std::string& text);
bool sameAddress(const sockaddr& a, const sockaddr_storage& b);

// A resolver that knows only the names given, each with its addresses
// ("ip" or "[v6]"; the request's port is added).
ForwardProxy::Resolver tableResolver(std::map<std::string, std::vector<std::string>> table);

// The Proxy-Authorization header line for proxyURL's credentials.
std::string proxyAuthorization(const std::string& proxyURL);

// Sends requestLine, the extra header lines (each ending in CR LF) and, when
// proxyURL is not empty, its credentials to the proxy on port; returns all
// the proxy sent back until it closed.
std::string askProxy(uint16_t port, const std::string& proxyURL, const std::string& requestLine,
                     const std::string& extra = "");

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_PROXY_CLIENT_H_
