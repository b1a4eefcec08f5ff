#include "core/server/local_http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/platform/error.h"
#include "core/server/request_reader.h"
#include "core/server/response_writer.h"

namespace zarnel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 32;
constexpr auto kInactivityLimit = std::chrono::seconds(5);
// Out of descriptors, accept would fail at once for ever: listen again
// after this pause instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr int kMaxEvents = 128;
constexpr int kMaxAcceptsPerWake = 64;

constexpr std::string_view kCannotCreate = "无法创建本机服务";

std::string portTakenMessage(uint16_t port) {
  return "本机视频服务端口 " + std::to_string(port) + " 已被占用或无法启动";
}

std::string pagePortTakenMessage(uint16_t port) {
  return "本机视频页面端口 " + std::to_string(port) + " 已被占用或无法启动";
}

// A non-blocking socket listening on 127.0.0.1:port; port becomes the bound
// one. Throws EngineError (kCannotCreate, or takenMessage for a port that
// cannot be bound) and leaves no socket open.
UniqueFD listenOnLoopback(uint16_t& port, const std::string& takenMessage) {
  UniqueFD listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw errnoError(kCannotCreate, errno);
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    // Made before the socket closes, so that it keeps the failed call's errno.
    EngineError error = errnoError(takenMessage, errno);
    throw error;
  }
  socklen_t length = sizeof(address);
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw errnoError(takenMessage, errno);
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Holds [::1]:port, bound and never listening, without address reuse, so
// that no other socket can listen there: for the name localhost a browser
// may try ::1 before 127.0.0.1. An invalid descriptor when the system has
// no IPv6 loopback (nothing to hold then). Throws EngineError (kCannotCreate,
// or takenMessage when another socket has the address).
UniqueFD holdIPv6Loopback(uint16_t port, const std::string& takenMessage) {
  UniqueFD guard(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!guard.valid()) {
    if (errno == EAFNOSUPPORT) return UniqueFD();
    throw errnoError(kCannotCreate, errno);
  }
  int one = 1;
  ::setsockopt(guard.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  struct sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(guard.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EADDRNOTAVAIL) return UniqueFD();
    EngineError error = errnoError(takenMessage, errno);
    throw error;
  }
  return guard;
}

// How many ports the page tries, the one asked for first, then ports the
// kernel picks (one of which someone may hold on ::1 by chance).
constexpr int kPagePortTries = 8;

// Descriptors kept back from connections for the jobs, their tools, the
// forward proxy and the engine's own files.
constexpr size_t kReservedDescriptors = 512;
constexpr size_t kMaxConnections = 16384;

// Many idle connections need many descriptors. Returns how many
// connections may be held.
size_t raiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  const auto descriptors = static_cast<size_t>(limit.rlim_cur);
  if (descriptors < 2 * kReservedDescriptors) return descriptors / 2;
  return std::min(descriptors - kReservedDescriptors, kMaxConnections);
}

// One event loop's share of the limits.
struct WorkerLimits {
  size_t connections;
  size_t partialRequestBytes;
  Clock::duration requestTime;
  size_t responseBodyBytes;
};

}  // namespace

// One event loop: accepts from the shared listeners and serves its own
// connections, each with the handler of the port it came in on. All members
// are touched only by the loop's thread once it runs.
class LocalHTTPServer::Worker {
 public:
  struct Listener {
    int fd;
    const RequestHandler* handler;
    const PeerCheck* admit;  // empty: every connection is served
  };

  Worker(std::vector<Listener> listeners, int stopEvent, WorkerLimits limits)
      : listeners_(std::move(listeners)), limits_(limits) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) throw errnoError(kCannotCreate, errno);
    struct epoll_event stop = {};
    stop.events = EPOLLIN;
    stop.data.ptr = &stopTag_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopEvent, &stop) != 0 || !watchListeners()) {
      throw errnoError(kCannotCreate, errno);
    }
  }

  void start() { thread_ = std::thread(&Worker::run, this); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Connection {
    UniqueFD fd;
    Clock::time_point deadline;
    Clock::time_point requestDeadline;
    RequestReader reader;
    size_t charged = 0;  // the reader's bytes as counted in partialBytes_
    // Empty until the request has been read or refused. Its body may be
    // shared with other connections: a client that reads slowly holds its
    // socket's buffer and this record, not a copy of the body.
    FramedResponse response;
    size_t sent = 0;
    bool writing = false;
    bool waitingForOutput = false;
    const RequestHandler* handler = nullptr;
    std::list<Connection>::iterator self;
    std::list<Connection*>::iterator unfinished;  // while not writing
    std::list<Connection*>::iterator sender;      // while holdsBody
    bool holdsBody = false;                       // counted in heldBodyBytes_
  };

  bool isListener(const void* tag) const {
    return tag >= listeners_.data() && tag < listeners_.data() + listeners_.size();
  }

  bool watchListeners() {
    for (Listener& listener : listeners_) {
      struct epoll_event event = {};
      event.events = EPOLLIN | EPOLLEXCLUSIVE;
      event.data.ptr = &listener;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener.fd, &event) != 0) return false;
    }
    return true;
  }

  void run() {
    struct epoll_event events[kMaxEvents];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, waitTimeout());
      if (n < 0 && errno != EINTR) break;
      bool stopping = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stopTag_) {
          stopping = true;
        } else if (isListener(tag)) {
          acceptConnections(*static_cast<const Listener*>(tag));
        } else {
          serve(*static_cast<Connection*>(tag));
        }
      }
      closed_.clear();
      if (stopping) break;
      Clock::time_point now = Clock::now();
      expire(now);
      closed_.clear();
      if (acceptPaused_ && now >= acceptResume_ && watchListeners()) acceptPaused_ = false;
    }
    connections_.clear();
  }

  // Milliseconds until the earliest deadline (connections or paused
  // accept), rounded up; -1 when there is none.
  int waitTimeout() const {
    bool any = false;
    Clock::time_point earliest;
    if (!connections_.empty()) {
      earliest = connections_.front().deadline;
      any = true;
    }
    if (!unfinished_.empty() && unfinished_.front()->requestDeadline < earliest) {
      earliest = unfinished_.front()->requestDeadline;
    }
    if (acceptPaused_ && (!any || acceptResume_ < earliest)) {
      earliest = acceptResume_;
      any = true;
    }
    if (!any) return -1;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
  }

  void acceptConnections(const Listener& listener) {
    for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pauseAccepting();
        }
        return;
      }
      UniqueFD accepted(fd);
      // Before anything is read: a client the check refuses learns nothing.
      if (*listener.admit && !(*listener.admit)(fd)) continue;
      if (connections_.size() >= limits_.connections) {
        // The oldest unfinished request is the likeliest to be a client
        // that never finishes; with none, every place is answering.
        if (unfinished_.empty()) continue;
        close(*unfinished_.front());
      }
      Connection& connection = connections_.emplace_back();
      connection.fd = std::move(accepted);
      const Clock::time_point now = Clock::now();
      connection.deadline = now + kInactivityLimit;
      connection.requestDeadline = now + limits_.requestTime;
      connection.handler = listener.handler;
      connection.self = std::prev(connections_.end());
      connection.unfinished = unfinished_.insert(unfinished_.end(), &connection);
      struct epoll_event event = {};
      event.events = EPOLLIN;
      event.data.ptr = &connection;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) close(connection);
    }
  }

  void pauseAccepting() {
    if (acceptPaused_) return;
    for (const Listener& listener : listeners_) {
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener.fd, nullptr);
    }
    acceptPaused_ = true;
    acceptResume_ = Clock::now() + kAcceptPause;
  }

  // Keeps connections_ ordered by deadline: the limit is the same for all.
  void touch(Connection& connection) {
    connection.deadline = Clock::now() + kInactivityLimit;
    connections_.splice(connections_.end(), connections_, connection.self);
  }

  // Unregisters before closing: a child being spawned may still hold a copy
  // of the socket until its exec, and epoll forgets a registration only when
  // the last copy closes, so it could later report the freed connection.
  // The record itself lives until the current batch of events is handled:
  // a connection dropped for another may still have an event in it.
  void close(Connection& connection) {
    finishReading(connection);
    releaseBody(connection);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    connection.fd.reset();
    closed_.splice(closed_.end(), connections_, connection.self);
  }

  // Counts the body a connection starts sending, once however many send
  // it; past the limit, the oldest senders of other bodies are dropped.
  void holdBody(Connection& connection) {
    const std::string* body = connection.response.body.get();
    if (body == nullptr) return;
    connection.sender = senders_.insert(senders_.end(), &connection);
    connection.holdsBody = true;
    if (bodyHolders_[body]++ == 0) heldBodyBytes_ += body->size();
    for (auto it = senders_.begin();
         heldBodyBytes_ > limits_.responseBodyBytes && *it != &connection;) {
      Connection& oldest = **it++;
      // Dropping a sender of the same body would free nothing.
      if (oldest.response.body.get() != body) close(oldest);
    }
  }

  void releaseBody(Connection& connection) {
    if (!connection.holdsBody) return;
    connection.holdsBody = false;
    senders_.erase(connection.sender);
    const std::string* body = connection.response.body.get();
    auto holders = bodyHolders_.find(body);
    if (--holders->second == 0) {
      heldBodyBytes_ -= body->size();
      bodyHolders_.erase(holders);
    }
    // Let it go now, not when the batch of events ends.
    connection.response.body.reset();
  }

  void finishReading(Connection& connection) {
    if (connection.writing) return;
    partialBytes_ -= connection.charged;
    connection.charged = 0;
    unfinished_.erase(connection.unfinished);
    connection.writing = true;
  }

  // Counts what the reader holds now; past the limit, older unfinished
  // requests are dropped, and this one is refused when they were not enough.
  void charge(Connection& connection) {
    partialBytes_ += connection.reader.bufferedBytes() - connection.charged;
    connection.charged = connection.reader.bufferedBytes();
    while (partialBytes_ > limits_.partialRequestBytes) {
      Connection& oldest = *unfinished_.front();
      if (&oldest == &connection) {
        connection.reader.fail();
        partialBytes_ -= connection.charged;
        connection.charged = 0;
        return;
      }
      close(oldest);
    }
  }

  void serve(Connection& connection) {
    if (!connection.fd.valid()) return;
    if (connection.writing) return send(connection);
    RequestReader& reader = connection.reader;
    while (reader.state() == RequestReader::State::kReading) {
      ssize_t n = ::recv(connection.fd.get(), buffer_, reader.nextReceiveSize(), 0);
      if (n > 0) {
        reader.feed(std::string_view(buffer_, static_cast<size_t>(n)));
        charge(connection);
        touch(connection);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        reader.fail();
      }
    }
    answer(connection);
  }

  void answer(Connection& connection) {
    std::optional<HTTPRequest> request;
    if (connection.reader.state() == RequestReader::State::kDone) {
      request = connection.reader.takeRequest();
    }
    finishReading(connection);
    connection.reader = RequestReader();
    connection.response = connection.handler->answer(request);
    holdBody(connection);
    send(connection);
  }

  void send(Connection& connection) {
    ssize_t n = sendSome(connection.fd.get(), connection.response, connection.sent);
    if (n < 0) return close(connection);
    connection.sent += static_cast<size_t>(n);
    if (connection.sent == connection.response.size()) return close(connection);
    if (n > 0) touch(connection);
    if (!connection.waitingForOutput) {
      struct epoll_event event = {};
      event.events = EPOLLOUT;
      event.data.ptr = &connection;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &event) != 0) {
        return close(connection);
      }
      connection.waitingForOutput = true;
    }
  }

  // A reader that has waited 5 seconds, or not finished its request in the
  // request time, is refused (the peer still gets its 400 if it listens); a
  // peer that takes no bytes for 5 seconds is dropped.
  void expire(Clock::time_point now) {
    while (!unfinished_.empty() && unfinished_.front()->requestDeadline <= now) {
      Connection& connection = *unfinished_.front();
      connection.reader.fail();
      touch(connection);
      answer(connection);
    }
    while (!connections_.empty() && connections_.front().deadline <= now) {
      Connection& connection = connections_.front();
      if (connection.writing) {
        close(connection);
      } else {
        connection.reader.fail();
        touch(connection);
        answer(connection);
      }
    }
  }

  // Constant after construction.
  std::vector<Listener> listeners_;
  const WorkerLimits limits_;
  UniqueFD epoll_;
  char stopTag_ = 0;

  // Loop thread only. Ordered by deadline, earliest first.
  std::list<Connection> connections_;
  // Those still reading their request, in order of acceptance (so of
  // request deadline), and the bytes their readers hold.
  std::list<Connection*> unfinished_;
  size_t partialBytes_ = 0;
  // Those sending a body, in order of their answers, and the bodies they
  // hold: each one's holders, and their sizes, each counted once.
  std::list<Connection*> senders_;
  std::unordered_map<const std::string*, size_t> bodyHolders_;
  size_t heldBodyBytes_ = 0;
  std::list<Connection> closed_;
  bool acceptPaused_ = false;
  Clock::time_point acceptResume_;
  char buffer_[kHeadReceiveSize];

  std::thread thread_;
};

LocalHTTPServer::LocalHTTPServer(uint16_t port, APIHandlerMaker makeAPI, ServerLimits limits)
    : makeAPI_(std::move(makeAPI)), limits_(limits), boundPort_(port) {}

LocalHTTPServer::~LocalHTTPServer() { stopWorkers(); }

void LocalHTTPServer::stopWorkers() {
  if (stopEvent_.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(stopEvent_.get(), &one, sizeof(one));
    (void)ignored;
  }
  for (auto& worker : workers_) worker->join();
  workers_.clear();
}

void LocalHTTPServer::closeSockets() {
  listener_.reset();
  pageListener_.reset();
  pageNameGuard_.reset();
  stopEvent_.reset();
}

void LocalHTTPServer::bindPage() {
  const std::string takenMessage = pagePortTakenMessage(page_->port);
  for (int attempt = 0;; ++attempt) {
    uint16_t port = attempt == 0 ? page_->port : 0;
    try {
      UniqueFD listener = listenOnLoopback(port, takenMessage);
      UniqueFD guard = holdIPv6Loopback(port, takenMessage);
      pageListener_ = std::move(listener);
      pageNameGuard_ = std::move(guard);
      pagePort_ = port;
      break;
    } catch (const EngineError& error) {
      // A port someone else holds is worth another; any other failure
      // would repeat.
      if (error.code() != EADDRINUSE || attempt + 1 == kPagePortTries) {
        pageError_ = error;
        return;
      }
    }
  }
  pageSite_ = std::make_unique<PageSite>(pagePort_, boundPort_, page_->files);
}

void LocalHTTPServer::start() {
  const size_t fromDescriptors = raiseDescriptorLimit();
  const size_t connectionLimit = limits_.connections != 0 ? limits_.connections : fromDescriptors;
  uint16_t port = boundPort_;
  UniqueFD listener = listenOnLoopback(port, portTakenMessage(boundPort_));
  UniqueFD stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopEvent.valid()) throw errnoError(kCannotCreate, errno);

  boundPort_ = port;
  listener_ = std::move(listener);
  stopEvent_ = std::move(stopEvent);
  // The page first: the API allows the origin of the port it got.
  if (page_) bindPage();
  try {
    api_ = makeAPI_(boundPort_, pagePort_);
  } catch (...) {
    closeSockets();
    throw;
  }
  std::vector<Worker::Listener> listeners = {{listener_.get(), api_.get(), &admit_}};
  if (pageSite_) listeners.push_back({pageListener_.get(), pageSite_.get(), &admit_});
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  const WorkerLimits share = {std::max<size_t>(1, connectionLimit / count),
                              limits_.partialRequestBytes / count, limits_.requestTime,
                              limits_.responseBodyBytes / count};
  try {
    for (unsigned i = 0; i < count; ++i) {
      workers_.push_back(std::make_unique<Worker>(listeners, stopEvent_.get(), share));
    }
    for (auto& worker : workers_) worker->start();
  } catch (const std::system_error& error) {
    stopWorkers();
    closeSockets();
    throw errnoError(kCannotCreate, error.code().value());
  } catch (...) {
    stopWorkers();
    closeSockets();
    throw;
  }
}

}  // namespace zarnel
