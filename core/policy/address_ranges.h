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
// private or reserved: 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.0.0/24, 192.0.2/24, 192.168/16, 198.18/15, 198.51.100/24,
// 203.0.113/24 and everything from 224.0.0.0 up.
bool isLocalOrReservedIPv4(const std::array<std::uint8_t, 4>& octets);

// True when the IPv6 address (16 bytes, network order) is local, private or
// reserved: fc00::/7, fe80::/10, ff00::/8, the documentation ranges
// 2001:db8::/32 and 3fff::/20, the discard range 100::/64, the local-use
// NAT64 range 64:ff9b:1::/48; or when it carries an IPv4 address that is
// (IPv4-compatible ::/96, which covers :: and ::1; mapped ::ffff:0:0/96;
// SIIT ::ffff:0:0:0/96; NAT64 64:ff9b::/96; 6to4 2002::/16; Teredo
// 2001::/32 by its server or its client address).
bool isLocalOrReservedIPv6(const std::array<std::uint8_t, 16>& bytes);

// The two rules above applied to a socket address; any family other than
// AF_INET and AF_INET6 counts as local.
bool isLocalOrReservedAddress(const sockaddr& address);

// True when host, lower-cased and without leading or trailing dots, is a
// name that only a local network gives meaning to: "localhost",
// "ip6-localhost", "ip6-loopback", and any name equal to or ending in "."
// plus one of localhost, local, localdomain, lan, home.arpa, internal,
// intranet, corp, home.
bool isLocalOnlyName(std::string_view host);

}  // namespace EnginePolicy
}  // namespace zarnel

#endif  // ZARNEL_CORE_POLICY_ADDRESS_RANGES_H_
