#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/policy/address_ranges.h"
#include "core/policy/engine_policy.h"
#include "core/policy/unicode_text.h"

namespace zarnel {
namespace EnginePolicy {

namespace {

// What the checks need of a parsed address, decoded.
struct Components {
  std::string scheme;
  bool hasHost = false;
  bool hasUserInfo = false;
  std::string host;  // an IPv6 literal without its brackets
};

Components componentsOf(const boost::urls::url_view& u) {
  Components c;
  if (u.has_scheme()) c.scheme = std::string(u.scheme());
  c.hasHost = u.has_authority();
  // "http://@host/" has an empty user: present all the same.
  c.hasUserInfo = u.has_userinfo();
  c.host = u.host_address();
  return c;
}

bool isUnreserved(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

bool isHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  return (ch | 0x20) - 'a' + 10;
}

// The URI parser does not know IPv6 zone identifiers ("[fe80::1%25en0]").
// Such an address is parsed without its zone, and the zone comes back into
// the host with its "%", so that the host checks refuse it as a local
// address rather than the parser refusing it as malformed.
std::optional<Components> parseWithZone(std::string_view text) {
  const std::size_t open = text.find('[');
  const std::size_t close = text.find(']', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  const std::size_t zone = text.substr(0, close).find("%25", open);
  if (zone == std::string_view::npos || zone + 3 == close) return std::nullopt;
  std::string decodedZone;
  for (std::size_t i = zone + 3; i < close; ++i) {
    if (isUnreserved(text[i])) {
      decodedZone.push_back(text[i]);
    } else if (text[i] == '%' && i + 2 < close && isHexDigit(text[i + 1]) &&
               isHexDigit(text[i + 2])) {
      decodedZone.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  std::string withoutZone(text.substr(0, zone));
  withoutZone.append(text.substr(close));
  auto parsed = boost::urls::parse_uri_reference(withoutZone);
  if (!parsed || parsed->host_type() != boost::urls::host_type::ipv6 ||
      parsed->encoded_host_address() != text.substr(open + 1, zone - open - 1)) {
    return std::nullopt;
  }
  Components c = componentsOf(*parsed);
  c.host += '%';
  c.host += decodedZone;
  return c;
}

// After an authority the path is empty or begins with "/".
bool pathFollowsAuthority(const boost::urls::url_view& u) {
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().front() == '/';
}

std::optional<Components> parseComponents(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return parseWithZone(text);
  if (pathFollowsAuthority(*parsed)) return componentsOf(*parsed);
  // Boost.URL 1.81 ends a host that merely begins with an IPv4 address
  // after that address ("1.2.3.4.5" becomes host "1.2.3.4" and path ".5").
  // A letter in front makes the whole host a registered name, which it is.
  if (parsed->host_type() != boost::urls::host_type::ipv4) return std::nullopt;
  std::string named(text);
  named.insert(static_cast<std::size_t>(parsed->encoded_host().data() - text.data()), 1, 'x');
  auto reparsed = boost::urls::parse_uri_reference(named);
  if (!reparsed || reparsed->host_type() != boost::urls::host_type::name ||
      !pathFollowsAuthority(*reparsed)) {
    return std::nullopt;
  }
  Components c = componentsOf(*reparsed);
  c.host.erase(0, 1);
  return c;
}

// Non-empty pieces of host between dots.
std::vector<std::string_view> dotPieces(std::string_view host) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    if (dot > start) pieces.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

// An optional sign and ASCII digits with a value of 0 to 255; with "-"
// only zero. Leading zeros are allowed here.
std::optional<std::uint8_t> octetValue(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > 255) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool isHexDigitCodePoint(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
         (c >= U'\uFF10' && c <= U'\uFF19') || (c >= U'\uFF21' && c <= U'\uFF26') ||
         (c >= U'\uFF41' && c <= U'\uFF46');
}

// The resolver behind the downloader reads hosts such as "0x7f.1" or
// "0x7f.0.0.1" as the numbers inet_aton accepts (here 127.0.0.1), so a host
// it takes for a number is a number, however it is written.
bool isResolverNumber(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;
  in_addr address;
  return inet_aton(host.c_str(), &address) != 0;
}

bool isNoncanonicalNumericHost(const std::string& host) {
  if (host.starts_with("0x")) {
    bool allHex = true;
    std::size_t pos = 2;
    while (allHex && pos < host.size()) {
      char32_t c;
      allHex = decodeUTF8(host, &pos, &c) && isHexDigitCodePoint(c);
    }
    if (allHex) return true;
  }
  std::size_t pos = 0;
  while (pos < host.size()) {
    char32_t c;
    if (!decodeUTF8(host, &pos, &c) || (c != '.' && !isUnicodeNumber(c))) {
      return isResolverNumber(host);
    }
  }
  const std::vector<std::string_view> pieces = dotPieces(host);
  if (pieces.size() != 4) return true;
  for (std::string_view piece : pieces) {
    if (!octetValue(piece) || (piece.size() > 1 && piece[0] == '0')) return true;
  }
  return false;
}

bool isPrivateIPAddress(const std::string& host) {
  std::vector<std::uint8_t> octets;
  for (std::string_view piece : dotPieces(host)) {
    if (auto value = octetValue(piece)) octets.push_back(*value);
  }
  if (octets.size() == 4) {
    return isLocalOrReservedIPv4({octets[0], octets[1], octets[2], octets[3]});
  }
  // inet_pton reads a C string: a decoded NUL would hide the rest.
  if (host.find('\0') != std::string::npos) return false;
  std::array<std::uint8_t, 16> b;
  if (inet_pton(AF_INET6, host.c_str(), b.data()) != 1) return false;
  return isLocalOrReservedIPv6(b);
}

}  // namespace

std::string validateMediaURL(std::string_view text) {
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  const std::optional<Components> c = parseComponents(trimmed);
  if (!c) throw EnginePolicyError(EnginePolicyError::invalidURL);
  const std::string scheme = unicodeLowercase(c->scheme);
  if (scheme != "http" && scheme != "https") throw EnginePolicyError(EnginePolicyError::invalidURL);
  std::string host = unicodeLowercase(c->host);
  if (!c->hasHost || host.empty()) throw EnginePolicyError(EnginePolicyError::invalidURL);
  if (c->hasUserInfo) throw EnginePolicyError(EnginePolicyError::invalidURL);

  const std::size_t first = host.find_first_not_of('.');
  if (first == std::string::npos) {
    host.clear();
  } else {
    host = host.substr(first, host.find_last_not_of('.') - first + 1);
  }
  if (isLocalOnlyName(host) || host.find('%') != std::string::npos ||
      isNoncanonicalNumericHost(host) || isPrivateIPAddress(host)) {
    throw EnginePolicyError(EnginePolicyError::unsupportedAddress);
  }
  // The address as written: lower-casing and dot trimming served the checks.
  return std::string(trimmed);
}

}  // namespace EnginePolicy
}  // namespace zarnel
