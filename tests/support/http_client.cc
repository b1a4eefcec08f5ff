#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarnel::testing {

UniqueFD connectLoopback(uint16_t port) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return UniqueFD();
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<HTTPResponse> parseResponse(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HTTPResponse response;
  response.head = std::string(raw.substr(0, end));
  response.body = std::string(raw.substr(end + 4));
  response.status = std::stoi(std::string(raw.substr(9, 3)));
  size_t start = response.head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t next = response.head.find("\r\n", start);
    std::string line = response.head.substr(start, next == std::string::npos ? next : next - start);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = line.substr(colon + 2);
    }
    start = next;
  }
  return response;
}

std::optional<HTTPResponse> exchange(uint16_t port, std::string_view bytes) {
  UniqueFD fd = connectLoopback(port);
  if (!fd.valid()) return std::nullopt;
  sendAll(fd.get(), bytes);
  return parseResponse(readAll(fd.get()));
}

std::string makeRequest(std::string_view method, std::string_view target, uint16_t port,
                        std::initializer_list<std::string_view> headerLines,
                        std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
  for (std::string_view line : headerLines) {
    out += line;
    out += "\r\n";
  }
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace zarnel::testing
