#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/policy/ascii_text.h"
#include "core/policy/engine_policy.h"
#include "core/policy/host_judgement.h"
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
  std::optional<std::string> fragment;
};

Components componentsOf(const boost::urls::url_view& u) {
  Components c;
  if (u.has_scheme()) c.scheme = std::string(u.scheme());
  c.hasHost = u.has_authority();
  // "http://@host/" has an empty user: present all the same.
  c.hasUserInfo = u.has_userinfo();
  c.host = u.host_address();
  if (u.has_fragment()) c.fragment = std::string(u.fragment());
  return c;
}

bool isUnreserved(char ch) {
  return isASCIIAlphanumeric(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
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
    } else if (text[i] == '%' && i + 2 < close && hexDigitValue(text[i + 1]) >= 0 &&
               hexDigitValue(text[i + 2]) >= 0) {
      decodedZone.push_back(
          static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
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

// yt-dlp reads data smuggled into a link's fragment ("#__youtubedl_smuggle=")
// as its own instructions: headers, a proxy to use or none, another address.
bool carriesSmuggledData(const Components& c) {
  return c.fragment && asciiLowercase(*c.fragment).find("__youtubedl_smuggle") != std::string::npos;
}

}  // namespace

std::string validateMediaURL(std::string_view text) {
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  if (trimmed.size() > kMaxURLBytes) throw EnginePolicyError(EnginePolicyError::urlTooLong);
  const std::optional<Components> c = parseComponents(trimmed);
  if (!c) throw EnginePolicyError(EnginePolicyError::invalidURL);
  const std::string scheme = unicodeLowercase(c->scheme);
  if (scheme != "http" && scheme != "https") throw EnginePolicyError(EnginePolicyError::invalidURL);
  const std::string host = unicodeLowercase(c->host);
  if (!c->hasHost || host.empty()) throw EnginePolicyError(EnginePolicyError::invalidURL);
  if (c->hasUserInfo || carriesSmuggledData(*c)) {
    throw EnginePolicyError(EnginePolicyError::invalidURL);
  }
  if (isForbiddenHost(host)) throw EnginePolicyError(EnginePolicyError::unsupportedAddress);
  // The address as written: lower-casing and dot trimming served the checks.
  return std::string(trimmed);
}

}  // namespace EnginePolicy
}  // namespace zarnel
