#include "core/net/proxy_request.h"

#include <vector>

#include "core/net/base64.h"
#include "core/policy/ascii_text.h"

namespace zarnel {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxHostLength = 253;

bool isTokenChar(char c) {
  if (isASCIIAlphanumeric(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII, and in header values also space, tab and bytes from 0x80
// (obs-text); never another control character.
bool isAllowedByte(unsigned char c, bool inValue) {
  if (c >= 0x21 && c <= 0x7E) return true;
  if (c == ' ') return true;
  return inValue && (c == '\t' || c >= 0x80);
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!isASCIIDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isNameChar(char c) { return isASCIIAlphanumeric(c) || c == '-' || c == '.' || c == '_'; }

bool isIPv6Char(char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; }

// "host[:port]" or "[v6][:port]"; defaultPort 0 means the port is required.
bool parseAuthority(std::string_view text, uint16_t defaultPort, ProxyRequest* request) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!isIPv6Char(c)) return false;
    }
  } else {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty() || host.size() > kMaxHostLength) return false;
    for (char c : host) {
      if (!isNameChar(c)) return false;
    }
  }
  if (rest.empty() || rest == ":") {
    if (defaultPort == 0) return false;
    request->port = defaultPort;
  } else {
    if (rest.front() != ':') return false;
    std::optional<uint16_t> port = parsePort(rest.substr(1));
    if (!port) return false;
    request->port = *port;
  }
  request->host = asciiLowercase(host);
  return true;
}

bool readCredentials(std::string_view value, ProxyRequest* request) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || !equalsIgnoringASCIICase(value.substr(0, space), "basic")) {
    return true;  // another scheme: no credentials the proxy knows
  }
  std::optional<std::string> decoded = decodeBase64(trimASCIISpacesAndTabs(value.substr(space + 1)));
  if (!decoded) return true;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return true;
  request->user = decoded->substr(0, colon);
  request->password = decoded->substr(colon + 1);
  return true;
}

// Headers that concern one hop only, or the proxy itself.
bool isHopHeader(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "te" || name == "trailer" ||
         name == "upgrade" || name == "host" || name.starts_with("proxy-");
}

}  // namespace

namespace {

// The host as a URI writes it, with the port unless it is http's 80.
std::string hostAndPort(const ProxyRequest& request) {
  const bool v6 = request.host.find(':') != std::string::npos;
  std::string text = v6 ? "[" + request.host + "]" : request.host;
  if (request.port != 80) text += ":" + std::to_string(request.port);
  return text;
}

}  // namespace

std::string ProxyRequest::authority() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyRequest::originHead() const {
  return method + " " + target + " HTTP/1.1\r\n" + headers + "Host: " + hostAndPort(*this) +
         "\r\nConnection: close\r\n\r\n";
}

std::string ProxyRequest::upstreamHead(std::string_view proxyAuthorization) const {
  std::string head =
      connect ? "CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority() + "\r\n"
              : method + " http://" + hostAndPort(*this) + target + " HTTP/1.1\r\n" + headers +
                    "Host: " + hostAndPort(*this) + "\r\n";
  if (!proxyAuthorization.empty()) {
    head.append("Proxy-Authorization: ").append(proxyAuthorization).append("\r\n");
  }
  return head + (connect ? "\r\n" : "Connection: close\r\n\r\n");
}

std::optional<ProxyRequest> parseProxyRequest(std::string_view head) {
  if (head.size() > kProxyHeadLimit || head.find("\r\n\r\n") != head.size() - 4 ||
      head.size() < 4) {
    return std::nullopt;
  }
  std::vector<std::string_view> lines;
  for (std::string_view rest = head.substr(0, head.size() - 4);;) {
    const size_t end = rest.find(kLineEnd);
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kLineEnd.size());
  }

  // The request line: exactly three words between single spaces.
  const std::string_view requestLine = lines.front();
  for (char c : requestLine) {
    if (!isAllowedByte(static_cast<unsigned char>(c), false)) return std::nullopt;
  }
  const size_t first = requestLine.find(' ');
  const size_t second = requestLine.find(' ', first == std::string_view::npos ? 0 : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      requestLine.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view method = requestLine.substr(0, first);
  const std::string_view target = requestLine.substr(first + 1, second - first - 1);
  const std::string_view version = requestLine.substr(second + 1);
  if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }

  ProxyRequest request;
  if (method == "CONNECT") {
    request.connect = true;
    if (!parseAuthority(target, 0, &request)) return std::nullopt;
  } else {
    constexpr std::string_view kScheme = "http://";
    if (target.size() < kScheme.size() || !equalsIgnoringASCIICase(target.substr(0, 7), kScheme) ||
        target.find('#') != std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view afterScheme = target.substr(kScheme.size());
    const size_t pathStart = afterScheme.find_first_of("/?");
    if (!parseAuthority(afterScheme.substr(0, pathStart), 80, &request)) return std::nullopt;
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view() : afterScheme.substr(pathStart);
    request.method = std::string(method);
    request.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : path;
  }

  bool sawLength = false;
  bool sawAuthorization = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    for (char c : line) {
      if (!isAllowedByte(static_cast<unsigned char>(c), true)) return std::nullopt;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
    const std::string name = asciiLowercase(line.substr(0, colon));
    const std::string_view value = trimASCIISpacesAndTabs(line.substr(colon + 1));
    if (name == "transfer-encoding") return std::nullopt;
    if (name == "proxy-authorization") {
      if (sawAuthorization) return std::nullopt;
      sawAuthorization = true;
      readCredentials(value, &request);
      continue;
    }
    if (request.connect) continue;
    if (name == "content-length") {
      size_t length = 0;
      if (value.empty() || value.size() > 8) return std::nullopt;
      for (char c : value) {
        if (!isASCIIDigit(c)) return std::nullopt;
        length = length * 10 + static_cast<size_t>(c - '0');
      }
      if (length > kProxyBodyLimit || (sawLength && length != request.bodyLength)) {
        return std::nullopt;
      }
      if (sawLength) continue;
      sawLength = true;
      request.bodyLength = length;
    }
    if (isHopHeader(name)) continue;
    request.headers.append(line.substr(0, colon)).append(": ").append(value).append(kLineEnd);
  }
  return request;
}

}  // namespace zarnel
