#include "core/net/forward_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/error.h"
#include "core/platform/mutex.h"
#include "core/net/base64.h"
#include "core/net/proxy_request.h"
#include "core/net/socks_handshake.h"
#include "core/policy/ascii_text.h"
#include "core/platform/random_bytes.h"
#include "core/platform/tool_box.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxClients = 64;
constexpr auto kHeadTime = 10s;
constexpr auto kConnectTime = 20s;
constexpr auto kIdleTime = 120s;
constexpr size_t kRelayBuffer = 65536;
constexpr size_t kMaxRecordedUsers = 1024;
constexpr std::string_view kCannotStart = "无法启动网络代理";

std::string statusAnswer(std::string_view statusLine, std::string_view extraHeaders = {}) {
  std::string text = "HTTP/1.1 ";
  text.append(statusLine).append("\r\n").append(extraHeaders);
  text.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  return text;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Waits until fd is ready for events, the proxy stops or the deadline
// passes; true only in the first case.
bool waitFor(int fd, short events, int stopEvent, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopEvent, POLLIN, 0}};
    int n = ::poll(fds, 2, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    return true;
  }
}

bool sendAllBefore(int fd, std::string_view bytes, int stopEvent, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, stopEvent, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Every address of host for port; numericOnly takes literal addresses only
// (in every form the system's resolver reads as one).
std::vector<sockaddr_storage> systemAddresses(const std::string& host, uint16_t port,
                                              bool numericOnly) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* list = nullptr;
  std::vector<sockaddr_storage> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return addresses;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address = {};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    if (address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return addresses;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool equalInConstantTime(std::string_view given, std::string_view secret) {
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    const char g = i < given.size() ? given[i] : 0;
    difference |= static_cast<unsigned char>(g ^ secret[i]);
  }
  return difference == 0;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
        hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One direction of a relay: bytes read from one side, not yet written to
// the other.
struct Flow {
  char bytes[kRelayBuffer];
  size_t begin = 0;
  size_t end = 0;
  bool ended = false;                                     // the source sent its last byte
  size_t allowance = std::numeric_limits<size_t>::max();  // bytes still to take

  bool canRead() const { return !ended && allowance > 0 && end < kRelayBuffer; }
  bool hasData() const { return begin < end; }
  bool done() const { return (ended || allowance == 0) && !hasData(); }

  // false when the source failed.
  bool readFrom(int fd) {
    ssize_t n = ::recv(fd, bytes + end, std::min(kRelayBuffer - end, allowance), MSG_DONTWAIT);
    if (n > 0) {
      end += static_cast<size_t>(n);
      allowance -= static_cast<size_t>(n);
    } else if (n == 0) {
      ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  }
  // false when the destination failed.
  bool writeTo(int fd) {
    ssize_t n = ::send(fd, bytes + begin, end - begin, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      begin += static_cast<size_t>(n);
      if (begin == end) begin = end = 0;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  }
};

// Copies bytes both ways until the server's side has ended and been passed
// on (and, for a tunnel, the client's too), a side fails, the proxy stops,
// or nothing moves for kIdleTime. clientAllowance bounds what is taken from
// the client (a request body); past it the client is no longer read.
void relay(int client, int server, int stopEvent, size_t clientAllowance) {
  auto up = std::make_unique<Flow>();
  auto down = std::make_unique<Flow>();
  up->allowance = clientAllowance;
  const bool tunnel = clientAllowance == std::numeric_limits<size_t>::max();
  bool upShut = false;
  bool downShut = false;
  Clock::time_point deadline = Clock::now() + kIdleTime;
  while (!(down->done() && (up->done() || !tunnel))) {
    auto events = [](bool read, bool write) {
      return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    };
    pollfd fds[3] = {{client, events(up->canRead(), down->hasData()), 0},
                     {server, events(down->canRead(), up->hasData()), 0},
                     {stopEvent, POLLIN, 0}};
    // A side with nothing to do is left out, so that its hang-up cannot
    // wake the loop over and over.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].events == 0) fds[i].fd = -1;
    }
    int n = ::poll(fds, 3, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[2].revents != 0) return;
    deadline = Clock::now() + kIdleTime;
    if (fds[0].revents != 0 && (fds[0].events & POLLIN) && !up->readFrom(client)) return;
    if (fds[1].revents != 0 && (fds[1].events & POLLIN) && !down->readFrom(server)) return;
    // Bytes just read are offered at once: most of the time the other side
    // takes them without another wait.
    if (up->hasData() && !up->writeTo(server)) return;
    if (down->hasData() && !down->writeTo(client)) return;
    // A side that has ended is passed on as an end, so that the other side
    // can finish too.
    if (tunnel && up->done() && !upShut) {
      ::shutdown(server, SHUT_WR);
      upShut = true;
    }
    if (down->done() && !downShut) {
      ::shutdown(client, SHUT_WR);
      downShut = true;
    }
  }
}

}  // namespace

struct ForwardProxy::State {
  explicit State(Options o) : options(std::move(o)) {
    unsigned char random[32];
    fillRandom(random, sizeof(random));
    password = lowercaseHex(random);
    if (!options.resolve) {
      options.resolve = [](const std::string& host, uint16_t port) {
        return systemAddresses(host, port, false);
      };
    }
  }

  // Constant after construction.
  Options options;
  std::string password;

  // Written by start() before the accept thread runs; constant afterwards.
  UniqueFD listener;
  UniqueFD stopEvent;
  uint16_t port = 0;
  std::thread acceptThread;

  Mutex mu;
  CondVar clientsGone{&mu};
  CondVar doorsGone{&mu};
  int clients GUARDED_BY(mu) = 0;
  std::set<std::string, std::less<>> refused GUARDED_BY(mu);
  // The engine's ends of the open doors, each read by a thread of its own.
  std::set<int> doors GUARDED_BY(mu);
  int doorThreads GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;

  // Each client's and door's thread holds self, so that the state outlives
  // its last use of the lock.
  void acceptLoop(const std::shared_ptr<State>& self);
  void serveDoor(const std::shared_ptr<State>& self, int door) EXCLUDES(mu);
  // A client as its door sees it: the descriptor until its thread closes it.
  struct Client {
    Mutex mu;
    int fd GUARDED_BY(mu) = -1;
  };
  // Starts serving client on a thread of its own; nothing when it was
  // turned away.
  std::shared_ptr<Client> admit(const std::shared_ptr<State>& self, UniqueFD client) EXCLUDES(mu);
  void serve(const UniqueFD& client);
  void record(const std::string& user) EXCLUDES(mu);
};

namespace {

enum class Verdict { kGo, kRefused, kUnresolved };

struct Plan {
  Verdict verdict;
  // When this proxy resolves (direct, socks5, socks4): the allowed ones.
  std::vector<sockaddr_storage> addresses;
};

Plan decide(const ForwardProxy::Options& options, const ProxyRequest& request,
            const ForwardProxy::Route& route) {
  // The host as written first: a literal in any spelling, or a name that an
  // upstream proxy may read as a number, is judged before anything resolves.
  if (options.rules.forbiddenName(request.host)) return {Verdict::kRefused, {}};
  std::vector<sockaddr_storage> candidates = systemAddresses(request.host, request.port, true);
  if (candidates.empty()) candidates = options.resolve(request.host, request.port);
  auto forbidden = [&](const sockaddr_storage& address) {
    return options.rules.forbiddenAddress(reinterpret_cast<const sockaddr&>(address));
  };
  if (route.kind == ForwardProxy::Route::Kind::kUpstream || route.socksResolves) {
    // The other proxy resolves the name again, its own way: a name that
    // resolves here to any forbidden address may well do so there.
    if (std::any_of(candidates.begin(), candidates.end(), forbidden)) {
      return {Verdict::kRefused, {}};
    }
    return {Verdict::kGo, {}};
  }
  if (candidates.empty()) return {Verdict::kUnresolved, {}};
  std::erase_if(candidates, forbidden);
  if (candidates.empty()) return {Verdict::kRefused, {}};
  return {Verdict::kGo, std::move(candidates)};
}

// A connection to the first of addresses that answers before the deadline;
// invalid when none does (timedOut tells whether the time ran out).
UniqueFD connectToFirst(const std::vector<sockaddr_storage>& addresses, int stopEvent,
                        Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const sockaddr_storage& address = addresses[i];
    // An address that swallows the attempt must leave time for the others.
    const Clock::time_point now = Clock::now();
    const Clock::time_point giveUp = now + (deadline - now) / (addresses.size() - i);
    UniqueFD fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) == 0) {
      return fd;
    }
    if (errno != EINPROGRESS) continue;
    if (!waitFor(fd.get(), POLLOUT, stopEvent, giveUp)) {
      *timedOut = Clock::now() >= giveUp;
      continue;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      return fd;
    }
  }
  return UniqueFD();
}

// Exactly size bytes from fd before the deadline; false when they do not all
// come.
bool receiveBefore(int fd, size_t size, int stopEvent, Clock::time_point deadline,
                   std::string* bytes) {
  bytes->assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, bytes->data() + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLIN, stopEvent, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Runs handshake over fd until it ends or the deadline passes; true when
// fd now carries the tunnel.
bool shakeHands(int fd, SocksHandshake* handshake, int stopEvent, Clock::time_point deadline) {
  std::string bytes;
  for (;;) {
    switch (handshake->state()) {
      case SocksHandshake::State::kConnected:
        return true;
      case SocksHandshake::State::kFailed:
        return false;
      case SocksHandshake::State::kSending:
        if (!sendAllBefore(fd, handshake->takeOutput(), stopEvent, deadline)) return false;
        break;
      case SocksHandshake::State::kReceiving:
        if (!receiveBefore(fd, handshake->wanted(), stopEvent, deadline, &bytes)) return false;
        handshake->receive(bytes);
        break;
    }
  }
}

std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.ss_family == AF_INET
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
  return ::inet_ntop(address.ss_family, raw, text, sizeof(text)) ? text : "";
}

// A connection through route's SOCKS server to the request's destination:
// its name when the server resolves, otherwise the first of addresses (the
// allowed ones) the server connects to; invalid when none works before the
// deadline (timedOut tells whether the time ran out).
UniqueFD connectThroughSocks(const ForwardProxy::Options& options,
                             const ForwardProxy::Route& route, const ProxyRequest& request,
                             const std::vector<sockaddr_storage>& addresses, int stopEvent,
                             Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  std::vector<std::string> destinations;
  if (route.socksResolves) {
    destinations.push_back(request.host);
  } else {
    for (const sockaddr_storage& address : addresses) {
      // SOCKS4 carries IPv4 addresses only.
      if (route.socksVersion == 4 && address.ss_family != AF_INET) continue;
      destinations.push_back(addressText(address));
    }
  }
  std::vector<sockaddr_storage> servers = systemAddresses(route.host, route.port, true);
  if (servers.empty()) servers = options.resolve(route.host, route.port);
  const SocksHandshake::Version version =
      route.socksVersion == 5 ? SocksHandshake::Version::k5 : SocksHandshake::Version::k4a;
  for (size_t i = 0; i < destinations.size(); ++i) {
    // A destination that swallows the attempt must leave time for the others.
    const Clock::time_point now = Clock::now();
    const Clock::time_point giveUp = now + (deadline - now) / (destinations.size() - i);
    UniqueFD fd = connectToFirst(servers, stopEvent, giveUp, timedOut);
    if (!fd.valid()) continue;
    SocksHandshake handshake(version, destinations[i], request.port, route.user, route.password);
    if (shakeHands(fd.get(), &handshake, stopEvent, giveUp)) return fd;
    *timedOut = Clock::now() >= giveUp;
  }
  return UniqueFD();
}

// The request head and whatever followed it in the same receives; false when
// the client sent no complete head in time.
bool readHead(int client, int stopEvent, std::string* head, std::string* rest) {
  const Clock::time_point deadline = Clock::now() + kHeadTime;
  std::string received;
  char buffer[4096];
  for (;;) {
    if (!waitFor(client, POLLIN, stopEvent, deadline)) return false;
    ssize_t n = ::recv(client, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    const size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(buffer, static_cast<size_t>(n));
    const size_t end = received.find("\r\n\r\n", from);
    if (end != std::string::npos && end + 4 <= kProxyHeadLimit) {
      *head = received.substr(0, end + 4);
      *rest = received.substr(end + 4);
      return true;
    }
    if (received.size() >= kProxyHeadLimit) return false;
  }
}

}  // namespace

ForwardProxy::Route ForwardProxy::Route::fromSetting(std::string_view setting) {
  Route route;
  if (setting.empty()) return route;
  route.kind = Kind::kBlocked;
  Kind kind = Kind::kUpstream;
  std::string_view rest = setting;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string name = asciiLowercase(rest.substr(0, scheme));
    if (name == "socks5" || name == "socks5h" || name == "socks4" || name == "socks4a") {
      kind = Kind::kSocks;
      route.socksVersion = name.starts_with("socks5") ? 5 : 4;
      route.socksResolves = name == "socks5h" || name == "socks4a";
    } else if (name != "http" && name != "https") {
      return route;
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string user, password;
  bool hasUser = false;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    const size_t colon = userInfo.find(':');
    user = percentDecoded(userInfo.substr(0, colon));
    password = colon == std::string_view::npos ? "" : percentDecoded(userInfo.substr(colon + 1));
    hasUser = true;
    rest.remove_prefix(at + 1);
  }
  std::string authority(rest);
  if (kind == Kind::kSocks) {
    const size_t colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
      authority += ":1080";
    }
  }
  // The same authority rules as a request's.
  std::optional<ProxyRequest> parsed =
      parseProxyRequest("GET http://" + authority + "/ HTTP/1.1\r\n\r\n");
  if (!parsed) return route;
  route.kind = kind;
  route.host = parsed->host;
  route.port = parsed->port;
  if (kind == Kind::kSocks) {
    route.user = std::move(user);
    route.password = std::move(password);
  } else if (hasUser) {
    route.authorization = "Basic " + encodeBase64(user + ":" + password);
  }
  return route;
}

void ForwardProxy::State::record(const std::string& user) {
  MutexLock l(&mu);
  if (refused.size() >= kMaxRecordedUsers) refused.erase(refused.begin());
  refused.insert(user);
}

void ForwardProxy::State::serve(const UniqueFD& client) {
  const int stop = stopEvent.get();
  const Clock::time_point answerBy = Clock::now() + kConnectTime;
  auto reply = [&](std::string_view text) { sendAllBefore(client.get(), text, stop, answerBy); };
  std::string head, rest;
  if (!readHead(client.get(), stop, &head, &rest)) return;
  std::optional<ProxyRequest> request = parseProxyRequest(head);
  if (!request) return reply(statusAnswer("400 Bad Request"));
  if (!request->user || !request->password || !equalInConstantTime(*request->password, password)) {
    return reply(statusAnswer("407 Proxy Authentication Required",
                              "Proxy-Authenticate: Basic realm=\"engine\"\r\n"));
  }
  const Route& route = request->connect ? options.https : options.http;
  if (route.kind == Route::Kind::kBlocked) return reply(statusAnswer("502 Bad Gateway"));

  Plan plan = decide(options, *request, route);
  if (plan.verdict == Verdict::kRefused) {
    record(*request->user);
    return reply(statusAnswer("403 Forbidden"));
  }
  if (plan.verdict == Verdict::kUnresolved) return reply(statusAnswer("502 Bad Gateway"));
  const bool upstream = route.kind == Route::Kind::kUpstream;
  if (upstream) {
    plan.addresses = systemAddresses(route.host, route.port, true);
    if (plan.addresses.empty()) plan.addresses = options.resolve(route.host, route.port);
  }
  bool timedOut = false;
  const Clock::time_point connectBy = Clock::now() + kConnectTime;
  // Through a SOCKS server, the connection is then used as a direct one.
  UniqueFD server =
      route.kind == Route::Kind::kSocks
          ? connectThroughSocks(options, route, *request, plan.addresses, stop, connectBy,
                                &timedOut)
          : connectToFirst(plan.addresses, stop, connectBy, &timedOut);
  if (!server.valid()) {
    return reply(statusAnswer(timedOut ? "504 Gateway Timeout" : "502 Bad Gateway"));
  }

  std::string opening;
  size_t clientAllowance = std::numeric_limits<size_t>::max();
  if (request->connect) {
    if (upstream) {
      opening = request->upstreamHead(route.authorization);
    } else if (!sendAllBefore(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", stop,
                              answerBy)) {
      return;
    }
    opening += rest;
  } else {
    opening = upstream ? request->upstreamHead(route.authorization) : request->originHead();
    const size_t early = std::min(rest.size(), request->bodyLength);
    opening.append(rest, 0, early);
    clientAllowance = request->bodyLength - early;
  }
  if (!sendAllBefore(server.get(), opening, stop, Clock::now() + kIdleTime)) return;
  relay(client.get(), server.get(), stop, clientAllowance);
}

std::shared_ptr<ForwardProxy::State::Client> ForwardProxy::State::admit(
    const std::shared_ptr<State>& self, UniqueFD client) {
  {
    MutexLock l(&mu);
    if (clients >= kMaxClients) {
      std::string busy = statusAnswer("503 Service Unavailable");
      ::send(client.get(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return nullptr;
    }
    ++clients;
  }
  auto tracked = std::make_shared<Client>();
  {
    MutexLock l(&tracked->mu);
    tracked->fd = client.get();
  }
  try {
    std::thread([self, tracked, served = std::make_shared<UniqueFD>(std::move(client))] {
      self->serve(*served);
      {
        // Closed under the lock, so that a door never shuts a reused number.
        MutexLock l(&tracked->mu);
        served->reset();
        tracked->fd = -1;
      }
      MutexLock l(&self->mu);
      if (--self->clients == 0) self->clientsGone.signal();
    }).detach();
  } catch (const std::system_error&) {
    MutexLock l(&mu);
    if (--clients == 0) clientsGone.signal();
    return nullptr;
  }
  return tracked;
}

void ForwardProxy::State::acceptLoop(const std::shared_ptr<State>& self) {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stopEvent.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    UniqueFD client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client.valid()) {
      // Out of descriptors: wait a little rather than spin.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(100ms);
      continue;
    }
    admit(self, std::move(client));
  }
}

void ForwardProxy::State::serveDoor(const std::shared_ptr<State>& self, int door) {
  std::vector<std::shared_ptr<Client>> admitted;
  for (;;) {
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(door, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        UniqueFD client(fd);
        // Only a stream socket is a client; anything else the box sends is dropped.
        int type = 0;
        socklen_t length = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
          continue;
        }
        if (std::shared_ptr<Client> served = admit(self, std::move(client))) {
          std::erase_if(admitted, [](const std::shared_ptr<Client>& c) {
            MutexLock l(&c->mu);
            return c->fd < 0;
          });
          admitted.push_back(std::move(served));
        }
      }
    }
  }
  // The box has ended (or the proxy stops): what it left open ends now,
  // rather than holding a place and a connection upstream until it idles out.
  for (const std::shared_ptr<Client>& c : admitted) {
    MutexLock l(&c->mu);
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
  MutexLock l(&mu);
  doors.erase(door);
  ::close(door);
  if (--doorThreads == 0) doorsGone.signal();
}

ForwardProxy::ForwardProxy(Options options) : state_(std::make_shared<State>(std::move(options))) {}

ForwardProxy::~ForwardProxy() {
  State& s = *state_;
  if (!s.stopEvent.valid()) return;
  uint64_t one = 1;
  ssize_t ignored = ::write(s.stopEvent.get(), &one, sizeof(one));
  (void)ignored;
  if (s.acceptThread.joinable()) s.acceptThread.join();
  MutexLock l(&s.mu);
  s.stopping = true;
  for (int door : s.doors) ::shutdown(door, SHUT_RDWR);
  while (s.doorThreads > 0) s.doorsGone.wait();
  while (s.clients > 0) s.clientsGone.wait();
}

void ForwardProxy::start(Entry entry) {
  State& s = *state_;
  UniqueFD stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopEvent.valid()) throw errnoError(kCannotStart, errno);
  if (entry == Entry::kDoorsOnly) {
    s.port = kBoxProxyPort;
    s.stopEvent = std::move(stopEvent);
    return;
  }
  UniqueFD listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw errnoError(kCannotStart, errno);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw errnoError(kCannotStart, errno);
  }
  s.port = ntohs(address.sin_port);
  s.listener = std::move(listener);
  s.stopEvent = std::move(stopEvent);
  try {
    s.acceptThread = std::thread([self = state_] { self->acceptLoop(self); });
  } catch (const std::system_error& error) {
    s.stopEvent.reset();
    throw errnoError(kCannotStart, error.code().value());
  }
}

UniqueFD ForwardProxy::openDoor() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw errnoError(kCannotStart, errno);
  }
  UniqueFD engineSide(pair[0]);
  UniqueFD boxSide(pair[1]);
  State& s = *state_;
  MutexLock l(&s.mu);
  if (s.stopping) throw errnoError(kCannotStart, ESHUTDOWN);
  const int door = engineSide.get();
  try {
    std::thread([self = state_, door] { self->serveDoor(self, door); }).detach();
  } catch (const std::system_error& error) {
    throw errnoError(kCannotStart, error.code().value());
  }
  engineSide.release();
  s.doors.insert(door);
  ++s.doorThreads;
  return boxSide;
}

uint16_t ForwardProxy::port() const { return state_->port; }

std::string ForwardProxy::proxyURL(std::string_view user) const {
  return "http://" + std::string(user) + ":" + state_->password +
         "@127.0.0.1:" + std::to_string(state_->port);
}

bool ForwardProxy::refusedFor(std::string_view user) const {
  MutexLock l(&state_->mu);
  return state_->refused.contains(user);
}

void ForwardProxy::release(std::string_view user) {
  MutexLock l(&state_->mu);
  if (auto it = state_->refused.find(user); it != state_->refused.end()) state_->refused.erase(it);
}

}  // namespace zarnel
