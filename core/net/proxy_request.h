#ifndef ZARNEL_CORE_NET_PROXY_REQUEST_H_
#define ZARNEL_CORE_NET_PROXY_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarnel {

// One request to the forward proxy, read from its head (request line and
// header lines, up to and including the blank line). Only what a forward
// proxy must understand is accepted, strictly: a CONNECT to "host:port", or
// an absolute-form "http://" request without user information or fragment;
// lines end in CR LF and hold no other control character; header names are
// tokens, no line is folded; no Transfer-Encoding, at most one
// Content-Length.
struct ProxyRequest {
  bool connect = false;
  // Lower-cased; an IPv6 address without its brackets. Letters, digits,
  // "-", "." and "_" for a name; hex digits, ":" and "." inside brackets.
  std::string host;
  uint16_t port = 0;  // 1 to 65535
  // The Basic credentials of Proxy-Authorization, when it holds them.
  std::optional<std::string> user;
  std::optional<std::string> password;

  // For an absolute-form request only:
  std::string method;
  std::string target;   // origin form: "/" or starting with "/"
  std::string headers;  // the end-to-end header lines, each ending in CR LF
  size_t bodyLength = 0;

  // The head to send to the origin server: origin form, the end-to-end
  // headers, then "Host" and "Connection: close" of the proxy's own.
  std::string originHead() const;
  // The same request for another proxy, with its Proxy-Authorization value
  // when not empty: in absolute form, or for CONNECT the tunnel's own head
  // (the authority and Host, nothing of the client's).
  std::string upstreamHead(std::string_view proxyAuthorization) const;
  // "host:port", an IPv6 address in brackets.
  std::string authority() const;
};

// Largest head and body the proxy takes.
inline constexpr size_t kProxyHeadLimit = 65536;
inline constexpr size_t kProxyBodyLimit = 1 << 20;

// The request in head (which must end with the first CR LF CR LF), or
// nothing when it is not one the proxy takes. Pure and thread-safe.
std::optional<ProxyRequest> parseProxyRequest(std::string_view head);

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_PROXY_REQUEST_H_
