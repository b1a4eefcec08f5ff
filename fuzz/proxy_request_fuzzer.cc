// Feeds arbitrary heads to the forward proxy's request parser and checks,
// independently of its code, that whatever it accepts names the host and
// port the request line names, and that the head it would send on carries
// one request only: no smuggled line, no proxy header, one Host, and the
// same request when read back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/proxy_request.h"

namespace {

[[noreturn]] void violation(std::string_view head, const char* why) {
  std::fprintf(stderr, "%s: head=[%.*s]\n", why, static_cast<int>(head.size()), head.data());
  std::abort();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> linesOf(std::string_view head) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(head.substr(start));
      return lines;
    }
    lines.emplace_back(head.substr(start, end - start));
    start = end + 2;
  }
}

// The host and port of an authority, read on its own: the part before the
// last colon (brackets removed), and the number after it.
void checkAuthority(std::string_view head, std::string_view authority, unsigned defaultPort,
                    const zarnel::ProxyRequest& request) {
  std::string host(authority);
  unsigned port = defaultPort;
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = std::string(authority.substr(0, colon));
    const std::string digits(authority.substr(colon + 1));
    if (!digits.empty()) port = static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (lower(host) != request.host) violation(head, "another host");
  if (port != request.port || port == 0 || port > 65535) violation(head, "another port");
  for (char c : request.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_' || c == ':';
    if (!ok) violation(head, "a host character a resolver might read otherwise");
  }
}

// A head the proxy sends on: one request, its own Host, nothing for proxies
// but what it was told to add.
void checkSentHead(std::string_view original, const std::string& sent, bool upstream) {
  if (sent.find("\r\n\r\n") != sent.size() - 4) violation(original, "a head that ends early");
  std::vector<std::string> lines = linesOf(std::string_view(sent).substr(0, sent.size() - 4));
  int hosts = 0;
  int authorizations = 0;
  for (const std::string& line : lines) {
    for (char c : line) {
      if (c == '\r' || c == '\n' || c == '\0') violation(original, "a control character");
    }
    if (&line == &lines.front()) continue;  // the request line
    const std::string name = lower(line.substr(0, line.find(':')));
    hosts += name == "host";
    authorizations += name == "proxy-authorization";
    if (name.starts_with("proxy-") && name != "proxy-authorization") {
      violation(original, "a proxy header sent on");
    }
    if (name == "transfer-encoding") violation(original, "a transfer coding sent on");
  }
  if (hosts != 1) violation(original, "not exactly one Host");
  if (authorizations != (upstream ? 1 : 0)) violation(original, "another proxy's credentials");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  std::optional<zarnel::ProxyRequest> request = zarnel::parseProxyRequest(head);
  if (!request) return 0;

  if (head.find("\r\n\r\n") != head.size() - 4) violation(head, "accepted an unfinished head");
  const std::string requestLine(head.substr(0, head.find("\r\n")));
  const size_t first = requestLine.find(' ');
  const size_t last = requestLine.rfind(' ');
  if (first == std::string::npos || first == last) violation(head, "accepted a broken line");
  const std::string method = requestLine.substr(0, first);
  const std::string target = requestLine.substr(first + 1, last - first - 1);
  if (request->connect != (method == "CONNECT")) violation(head, "another method");
  if (request->password && head.find("\r\nProxy-Authorization:") == std::string_view::npos &&
      lower(head).find("\r\nproxy-authorization:") == std::string::npos) {
    violation(head, "credentials from nowhere");
  }

  if (request->connect) {
    checkAuthority(head, target, 0, *request);
    return 0;
  }
  if (lower(target.substr(0, 7)) != "http://") violation(head, "a target that is not http");
  const std::string afterScheme = target.substr(7);
  const size_t pathStart = afterScheme.find_first_of("/?");
  checkAuthority(head, afterScheme.substr(0, pathStart), 80, *request);
  if (afterScheme.substr(0, pathStart).find('@') != std::string::npos) {
    violation(head, "user information accepted");
  }
  if (request->method != method || request->target.empty() || request->target[0] != '/') {
    violation(head, "another request");
  }

  const std::string origin = request->originHead();
  if (origin.rfind(method + " " + request->target + " HTTP/1.1\r\n", 0) != 0) {
    violation(head, "another request line");
  }
  checkSentHead(head, origin, false);
  const std::string upstream = request->upstreamHead("Basic dTpw");
  checkSentHead(head, upstream, true);

  // What the upstream proxy reads is the same request.
  std::optional<zarnel::ProxyRequest> again = zarnel::parseProxyRequest(upstream);
  if (!again || again->host != request->host || again->port != request->port ||
      again->target != request->target || again->method != request->method ||
      again->headers != request->headers || again->bodyLength != request->bodyLength) {
    violation(head, "read back differently");
  }
  return 0;
}
