#ifndef ZARNEL_CORE_SERVER_LOCAL_HTTP_SERVER_H_
#define ZARNEL_CORE_SERVER_LOCAL_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/platform/error.h"
#include "core/platform/unique_fd.h"
#include "core/server/page_site.h"
#include "core/server/request_handler.h"

namespace zarnel {

// What the server holds at most for clients that do not finish their
// requests: a trickling or silent client must not exhaust the engine's
// descriptors or memory.
struct ServerLimits {
  // Connections held at once; 0 means from the descriptor limit: all of it
  // but 512 descriptors (jobs, tools, the forward proxy and the engine's own
  // files), at most 16,384. When a new connection would pass the limit, the
  // oldest connection still sending its request is dropped for it.
  size_t connections = 0;
  // Memory of unfinished requests, all connections together; a receive that
  // would pass it drops the oldest unfinished requests first, and refuses
  // its own when that is not enough.
  size_t partialRequestBytes = 16 << 20;
  // A request must be complete within this time of its acceptance (however
  // steadily its bytes arrive); it is then refused like a stalled one.
  std::chrono::milliseconds requestTime = std::chrono::seconds(10);
  // Response bodies held for connections still sending, all connections
  // together, each shared body counted once: when an answer's body would
  // pass it, the oldest connections still sending other bodies are dropped
  // for it (a slow reader of an old job list must not keep it alive beside
  // every newer one). The newest answer is always sent.
  size_t responseBodyBytes = 64 << 20;
};

// The loopback HTTP/1.1 server on 127.0.0.1: one request per connection,
// answered and closed. It serves the API on its port and, when asked, the
// web page's files on a second port, on the same event loops. What the API
// answers is its handler's (in the engine, the RequestGate); the server
// only reads requests and sends the answers.
//
// start() runs one event-loop thread per hardware thread. Each has its own
// epoll instance watching the one non-blocking listening socket (with
// EPOLLEXCLUSIVE, so a new connection wakes one loop) and serves every
// connection it accepts to completion without blocking: an incremental
// reader, a 5-second inactivity limit per connection and the total time and
// memory of ServerLimits, a non-blocking send of the one response, then
// close. A response's body is sent from the handler's buffer, which may be
// shared by many connections (the job list): a client that takes its bytes
// slowly holds the response's head and its socket's buffer, not a copy,
// and the distinct bodies held stay within ServerLimits. A silent or slow
// client therefore delays no one, and an idle connection costs one small
// record. Each loop keeps its share of the limits
// (the limit divided by the number of loops).
//
// Thread-safety: start() and the destructor are called by the owner on one
// thread; port() may be read from any thread after start().
class LocalHTTPServer {
 public:
  // The web page served beside the API on a port of its own.
  struct PageOptions {
    // 0 asks for an ephemeral port. When another socket holds the port
    // (on 127.0.0.1, or on ::1, where the name localhost may lead the
    // browser), the page is served on an ephemeral port instead: see
    // pagePort().
    uint16_t port;
    std::shared_ptr<const PageFiles> files;
  };

  // Makes the API's handler once start() has bound the ports: apiPort is
  // the bound one, which a request's Host must name, and pagePort the
  // page's bound port (0 when no page is served), the one page origin the
  // API may allow. Called once, by start(), before any request is read; it
  // must return a handler. An EngineError it throws leaves start()
  // as a failed bind does.
  using APIHandlerMaker =
      std::function<std::unique_ptr<RequestHandler>(uint16_t apiPort, uint16_t pagePort)>;

  // Whether the client of an accepted connection may be served.
  using PeerCheck = std::function<bool(int connection)>;

  // port 0 asks for an ephemeral port; see port().
  LocalHTTPServer(uint16_t port, APIHandlerMaker makeAPI, ServerLimits limits = {});
  LocalHTTPServer(const LocalHTTPServer&) = delete;
  LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;
  // Stops the event loops and closes every socket, open connections included.
  ~LocalHTTPServer();

  // Serves the web page beside the API, on its own port and on the same
  // event loops. Call before start().
  void servePage(PageOptions page) { page_ = std::move(page); }

  // Asked of every accepted connection, on both ports, before any of its
  // bytes are read: false closes it unanswered. Called on the event loops'
  // threads, so it must be thread-safe and quick. Call before start();
  // without it every connection is served.
  void admitOnly(PeerCheck allowed) { admit_ = std::move(allowed); }

  // Binds 127.0.0.1 and starts serving; returns at once. Throws EngineError
  // ("无法创建本机服务" or "本机视频服务端口 <port> 已被占用或无法启动",
  // then "：" and the system's text) and leaves no socket open. The page's
  // port is no condition of the start: when it is held by another socket
  // the page moves (see PageOptions); when no port can be had the API
  // serves alone and pageError() says why. Call once.
  void start();

  // The bound port once start() has succeeded, else the requested one.
  uint16_t port() const { return boundPort_; }

  // The page's bound port once it is served, else 0. It differs from the
  // port asked for when another socket held that one. The server also holds
  // ::1 on this port (bound, never listening), so that no one else can
  // answer the page's name localhost there.
  uint16_t pagePort() const { return pagePort_; }
  // Why no page is served ("本机视频页面端口 <port> 已被占用或无法启动：" and
  // the system's text); nothing when it is (on its port or another), or was
  // not asked for.
  const std::optional<EngineError>& pageError() const { return pageError_; }

 private:
  class Worker;

  void stopWorkers();
  void closeSockets();

  void bindPage();

  // Constant after construction.
  const APIHandlerMaker makeAPI_;
  const ServerLimits limits_;

  // Written before start() runs any worker; constant afterwards.
  std::optional<PageOptions> page_;
  PeerCheck admit_;
  uint16_t boundPort_;
  UniqueFD listener_;
  UniqueFD stopEvent_;
  std::unique_ptr<RequestHandler> api_;
  uint16_t pagePort_ = 0;
  UniqueFD pageListener_;
  UniqueFD pageNameGuard_;
  std::unique_ptr<PageSite> pageSite_;
  std::optional<EngineError> pageError_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_SERVER_LOCAL_HTTP_SERVER_H_
