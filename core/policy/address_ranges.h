#ifndef ZARNEL_CORE_POLICY_ADDRESS_RANGES_H_
#define ZARNEL_CORE_POLICY_ADDRESS_RANGES_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace zarnel {
namespace EnginePolicy {

// The one rule on which addresses the engine may download from: the
// submitted address is judged by it (validateMediaURL) and so is every
// address the tools' connections resolve to (the forward proxy). Pure and
// thread-safe.

// True when the IPv4 address (most significant octet first) is local,
// private or reserved, as IANA's special-purpose registry has it: 0/8,
// 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24 (but the
// anycast 192.0.0.9 and 192.0.0.10), 192.0.2/24, 192.88.99/24, 192.168/16,
// 198.18/15, 198.51.100/24, 203.0.113/24; and multicast, 240/4 and the
// broadcast address: everything from 224.0.0.0 up.
bool isLocalOrReservedIPv4(const std::array<std::uint8_t, 4>& octets);

// True when the IPv6 address (16 bytes, network order) is local, private or
// reserved, as IANA's special-purpose registry has it: fc00::/7, fe80::/10,
// the deprecated site-local fec0::/10, ff00::/8, the documentation ranges
// 2001:db8::/32 and 3fff::/20, the discard and dummy ranges 100::/64 and
// 100:0:0:1::/64, the local-use NAT64 range 64:ff9b:1::/48, SRv6's
// 5f00::/16, and 2001::/23 (benchmarking 2001:2::/48 among it) but for the
// blocks there that are reachable from anywhere (2001:1::1 to 2001:1::3,
// 2001:3::/32, 2001:4:112::/48, 2001:20::/28, 2001:30::/28); or when it
// carries an IPv4 address that is
// (IPv4-compatible ::/96, which covers :: and ::1; mapped ::ffff:0:0/96;
// SIIT ::ffff:0:0:0/96; NAT64 64:ff9b::/96; 6to4 2002::/16; Teredo
// 2001::/32 by its server or its client address).
bool isLocalOrReservedIPv6(const std::array<std::uint8_t, 16>& bytes);

// The two rules above applied to a socket address; any family other than
// AF_INET and AF_INET6 counts as local.
bool isLocalOrReservedAddress(const sockaddr& address);

// The rule for an address that a name lookup returned: as above, except
// that 198.18.0.0/15 is allowed. Proxy tools in "fake-IP" mode answer every
// lookup from that range and route the connection themselves; a literal
// 198.18 address is still judged by isForbiddenHost.
bool isForbiddenLookupResult(const sockaddr& address);

// True when host, lower-cased and without leading or trailing dots, is a
// name that only a local network gives meaning to: "localhost",
// "ip6-localhost", "ip6-loopback", and any name equal to or ending in "."
// plus one of localhost, local, localdomain, lan, home.arpa, internal,
// intranet, corp, home.
bool isLocalOnlyName(std::string_view host);

}  // namespace EnginePolicy
}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ADDRESS_RANGES_H_
