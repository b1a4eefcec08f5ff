#include "tests/support/proxy_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>

#include "core/net/base64.h"
#include "core/net/proxy_request.h"
#include "tests/support/http_client.h"

namespace zarnel::testing {

sockaddr_storage socketAddress(const std::string& text) {
  sockaddr_storage storage = {};
  const size_t colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  const auto port = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  if (host.starts_with("[")) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1) {
      throw std::invalid_argument(text);
    }
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) throw std::invalid_argument(text);
  }
  return storage;
}

bool sameAddress(const sockaddr& a, const sockaddr_storage& b) {
  if (a.sa_family != b.ss_family) return false;
  const size_t size = a.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return std::memcmp(&a, &b, size) == 0;
}

ForwardProxy::Resolver tableResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const std::string& host, uint16_t port) {
    std::vector<sockaddr_storage> found;
    auto it = table.find(host);
    if (it == table.end()) return found;
    for (const std::string& address : it->second) {
      found.push_back(socketAddress(address + ":" + std::to_string(port)));
    }
    return found;
  };
}

std::string proxyAuthorization(const std::string& proxyURL) {
  // http://user:password@127.0.0.1:port
  const std::string credentials = proxyURL.substr(7, proxyURL.find('@') - 7);
  return "Proxy-Authorization: Basic " + encodeBase64(credentials);
}

std::string askProxy(uint16_t port, const std::string& proxyURL, const std::string& requestLine,
                     const std::string& extra) {
  UniqueFD fd = connectLoopback(port);
  std::string head = requestLine + "\r\n" + extra;
  if (!proxyURL.empty()) head += proxyAuthorization(proxyURL) + "\r\n";
  sendAll(fd.get(), head + "\r\n");
  return readAll(fd.get());
}

}  // namespace zarnel::testing
