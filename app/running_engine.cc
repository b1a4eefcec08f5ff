#include "app/running_engine.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platform/socket_owner.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for events on fd until deadline; false when the time ran out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool isHealthBody(std::string_view body) {
  nlohmann::json health = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!health.is_object()) return false;
  auto is = [&](const char* name, auto test) {
    auto it = health.find(name);
    return it != health.end() && test(*it);
  };
  auto boolean = [](const nlohmann::json& v) { return v.is_boolean(); };
  return is("version", [](const nlohmann::json& v) { return v.is_string(); }) &&
         is("ok", boolean) && is("ytDlp", boolean) && is("ffmpeg", boolean);
}

// A non-blocking connection to 127.0.0.1:port, established by deadline;
// invalid otherwise.
UniqueFD connectBy(uint16_t port, Clock::time_point deadline) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return UniqueFD();
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return UniqueFD();
    }
  }
  return fd;
}

}  // namespace

bool engineAnswersHealth(uint16_t port, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  UniqueFD fd = connectBy(port, deadline);
  if (!fd.valid()) return false;

  const std::string request = "GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }

  // The engine answers once and closes; a health answer is small.
  std::string response;
  char buffer[4096];
  while (response.size() < 65536) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      response.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(fd.get(), POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  size_t headEnd = response.find("\r\n\r\n");
  return response.starts_with("HTTP/1.1 200 ") && headEnd != std::string::npos &&
         isHealthBody(std::string_view(response).substr(headEnd + 4));
}

bool portServedByThisUser(uint16_t port, std::chrono::milliseconds limit) {
  UniqueFD fd = connectBy(port, Clock::now() + limit);
  if (!fd.valid()) return false;
  if (!loopbackPeerOwnersKnown()) return true;
  const std::optional<uid_t> owner = loopbackPeerOwner(fd.get());
  return owner && *owner == ::geteuid();
}

}  // namespace zarnel
