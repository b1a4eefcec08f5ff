#include "core/policy/address_ranges.h"

#include <netinet/in.h>

#include <cstring>
#include <initializer_list>

namespace zarnel {
namespace EnginePolicy {
namespace {

using IPv6 = std::array<std::uint8_t, 16>;

bool zeroBetween(const IPv6& b, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool startsWith(const IPv6& b, std::initializer_list<std::uint8_t> prefix) {
  int i = 0;
  for (std::uint8_t byte : prefix) {
    if (b[i++] != byte) return false;
  }
  return true;
}

bool localIPv4At(const IPv6& b, int at, std::uint8_t mask = 0) {
  return isLocalOrReservedIPv4(
      {static_cast<std::uint8_t>(b[at] ^ mask), static_cast<std::uint8_t>(b[at + 1] ^ mask),
       static_cast<std::uint8_t>(b[at + 2] ^ mask), static_cast<std::uint8_t>(b[at + 3] ^ mask)});
}

// 2001::/23, IETF protocol assignments, none of it reachable from outside
// but the blocks its registry marks globally reachable; Teredo (2001::/32)
// is judged by the addresses it carries.
bool isProtocolAssignment(const IPv6& b) {
  if (!startsWith(b, {0x20, 0x01}) || (b[2] & 0xFE) != 0) return false;
  if (b[2] != 0) return true;
  const std::uint8_t block = b[3];
  if (block == 0x00 || block == 0x03 || (block & 0xF0) == 0x20 || (block & 0xF0) == 0x30) {
    return false;
  }
  if (block == 0x01 && zeroBetween(b, 4, 15) && b[15] >= 1 && b[15] <= 3) return false;
  if (block == 0x04 && b[4] == 0x01 && b[5] == 0x12) return false;
  return true;
}

}  // namespace

bool isLocalOrReservedIPv4(const std::array<std::uint8_t, 4>& octets) {
  const unsigned a = octets[0];
  const unsigned b = octets[1];
  const unsigned c = octets[2];
  const unsigned d = octets[3];
  // 192.0.0.9 and 192.0.0.10 are anycast services reachable from anywhere.
  const bool protocolAssignment = a == 192 && b == 0 && c == 0 && d != 9 && d != 10;
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 ||
         (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         protocolAssignment || (a == 192 && b == 0 && c == 2) ||
         (a == 192 && b == 88 && c == 99) || (a == 198 && (b == 18 || b == 19)) ||
         (a == 198 && b == 51 && c == 100) || (a == 203 && b == 0 && c == 113) || a >= 224;
}

bool isLocalOrReservedIPv6(const IPv6& b) {
  if ((b[0] & 0xFE) == 0xFC || b[0] == 0xFF) return true;
  // Link-local fe80::/10 and the deprecated site-local fec0::/10.
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;
  if (startsWith(b, {0x5F, 0x00})) return true;
  if (isProtocolAssignment(b)) return true;
  if (startsWith(b, {0x20, 0x01, 0x0D, 0xB8}) ||
      (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0)) {
    return true;
  }
  // The discard prefix 100::/64 and the dummy prefix 100:0:0:1::/64.
  if (startsWith(b, {0x01, 0x00}) && zeroBetween(b, 2, 7) && b[7] <= 1) return true;
  // The local-use NAT64 prefix: where the IPv4 address sits depends on the
  // prefix length its operator chose, and nothing in it is reachable from
  // outside that network.
  if (startsWith(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01})) return true;

  // Forms that carry an IPv4 address are judged by it: the network behind
  // a translator or a tunnel is wherever that address points.
  if (zeroBetween(b, 0, 12)) return localIPv4At(b, 12);
  if (zeroBetween(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return localIPv4At(b, 12);
  if (zeroBetween(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) {
    return localIPv4At(b, 12);
  }
  if (startsWith(b, {0x00, 0x64, 0xFF, 0x9B}) && zeroBetween(b, 4, 12)) return localIPv4At(b, 12);
  if (startsWith(b, {0x20, 0x02})) return localIPv4At(b, 2);
  if (startsWith(b, {0x20, 0x01, 0x00, 0x00})) {
    // Teredo: the server's address, then the client's, stored inverted.
    return localIPv4At(b, 4) || localIPv4At(b, 12, 0xFF);
  }
  return false;
}

bool isLocalOrReservedAddress(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &address, sizeof(in));
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return isLocalOrReservedIPv4(octets);
  }
  if (address.sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address, sizeof(in6));
    IPv6 bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return isLocalOrReservedIPv6(bytes);
  }
  return true;
}

bool isForbiddenLookupResult(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, &address, sizeof(in));
    const std::uint32_t host = ntohl(in.sin_addr.s_addr);
    if ((host & 0xFFFE0000u) == 0xC6120000u) return false;
  }
  return isLocalOrReservedAddress(address);
}

bool isLocalOnlyName(std::string_view host) {
  if (host == "ip6-localhost" || host == "ip6-loopback") return true;
  for (std::string_view suffix : {"localhost", "local", "localdomain", "lan", "home.arpa",
                                  "internal", "intranet", "corp", "home"}) {
    if (host == suffix) return true;
    if (host.size() > suffix.size() && host.ends_with(suffix) &&
        host[host.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace EnginePolicy
}  // namespace zarnel
