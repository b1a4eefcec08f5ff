#ifndef ZARNEL_CORE_NET_FORWARD_PROXY_H_
#define ZARNEL_CORE_NET_FORWARD_PROXY_H_

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/tool_network.h"

namespace zarnel {

// An HTTP forward proxy on 127.0.0.1 through which the engine's tools reach
// the network, so that every connection they make is checked where it is
// made: redirects and links found in pages are new requests to the proxy.
//
// It takes only requests that carry its credentials: any user name (the
// caller's label, under which refusals are recorded) and the proxy's own
// random password, compared in constant time. Plain http requests in
// absolute form are sent on in origin form with the proxy headers removed;
// CONNECT tunnels (https) are relayed without being decrypted. Each
// destination is resolved by the proxy itself and connected to at the very
// address that was checked, so a name cannot resolve one way for the check
// and another for the connection.
//
// What is refused is the owner's decision (Rules): a forbidden name, or a
// destination whose every address is forbidden; of a mix, only the allowed
// addresses are tried. A refusal answers 403, closes, and is recorded
// under the request's user name. With an upstream proxy for the request's
// scheme, requests go to it instead (absolute form for http, CONNECT for
// https); the proxy still refuses forbidden literal addresses and names and
// a name that resolves here to any forbidden address, but cannot see where
// the upstream proxy itself connects. With a SOCKS proxy, each connection is
// asked of it instead and then used as a direct one would be: for socks5
// and socks4 the proxy resolves and judges the destination as it does when
// direct and hands the SOCKS server one allowed address at a time; for
// socks5h and socks4a the SOCKS server gets the name, judged as for an
// upstream proxy. The SOCKS server's own address is the person's choice and
// is not judged.
//
// Bounds: at most 64 clients at once (more get 503), 10 s to send a request
// head of at most 64 KiB, 20 s to connect (through a SOCKS proxy: to connect
// to it and finish its handshake), 2 minutes without a byte either
// way ends a relay, 64 KiB buffered per direction; one thread per client.
//
// Thread-safety: every public member may be called from any thread after
// start(). The destructor stops accepting, ends every relay and waits for
// the client threads (a name being resolved finishes first).
class ForwardProxy : public ToolNetwork {
 public:
  // What the owner forbids; both must be set and thread-safe.
  struct Rules {
    // An address a literal or a lookup gave for the destination.
    std::function<bool(const sockaddr& address)> forbiddenAddress;
    // host is lower-cased, as the request names it; asked first, for
    // literals too.
    std::function<bool(std::string_view host)> forbiddenName;
  };

  // Where requests of one scheme go.
  struct Route {
    enum class Kind {
      kDirect,    // to the destination itself
      kUpstream,  // to another HTTP proxy
      kSocks,     // through a SOCKS proxy
      kBlocked,   // nowhere: a proxy setting this proxy cannot follow
    };
    Kind kind = Kind::kDirect;
    std::string host;            // kUpstream, kSocks
    uint16_t port = 0;           // kUpstream, kSocks
    std::string authorization;   // kUpstream: a Proxy-Authorization value, or empty
    int socksVersion = 0;        // kSocks: 4 or 5
    bool socksResolves = false;  // kSocks: the SOCKS server gets the name
    std::string user;            // kSocks: empty for none (SOCKS4: the user id)
    std::string password;        // kSocks, SOCKS5 only

    // The route for a proxy setting as the downloader reads it from
    // http_proxy or https_proxy: empty means direct; "[http://|https://]
    // [user[:password]@]host[:port][/]" (port 80 when absent, user and
    // password percent-decoded) is spoken to in plain HTTP, as the
    // downloader does; "socks5://", "socks5h://", "socks4://" and
    // "socks4a://" (any letter case; the same form, port 1080 when absent)
    // is followed, the SOCKS server resolving names for socks5h and socks4a
    // only; any other scheme or malformed text is blocked rather than
    // bypassed.
    static Route fromSetting(std::string_view setting);
  };

  // Resolves host for port: every address, in the order to try; empty when
  // the name does not resolve. Called on the client's thread.
  using Resolver =
      std::function<std::vector<sockaddr_storage>(const std::string& host, uint16_t port)>;

  struct Options {
    Rules rules;
    Route http;   // plain http requests
    Route https;  // CONNECT requests
    // Empty means getaddrinfo. Literal addresses never reach it.
    Resolver resolve;
  };

  explicit ForwardProxy(Options options);
  ~ForwardProxy() override;
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Where clients come from.
  enum class Entry {
    kLoopbackPort,  // an ephemeral port of 127.0.0.1, and doors
    kDoorsOnly,     // doors only: no port any local user could reach
  };

  // Starts taking clients. Throws EngineError ("无法启动网络代理：" and the
  // system's text). Call once, before any other member.
  void start(Entry entry = Entry::kLoopbackPort);

  // The listening port; kBoxProxyPort (where boxed tools reach their door)
  // for kDoorsOnly.
  uint16_t port() const;

  // "http://<user>:<password>@127.0.0.1:<port>", for the downloader's
  // --proxy. user must be made of letters, digits and "-".
  std::string proxyURL(std::string_view user) const override;

  // A new door: a Unix socket whose other end the proxy reads. Each stream
  // socket sent through it (SCM_RIGHTS) is taken as a client connection,
  // under the same bounds as one accepted on the port. The door closes when
  // every copy of the returned end is closed (its box has ended), and the
  // connections that came through it end then. Throws EngineError as
  // start().
  UniqueFD openDoor() override;

  // Refusals are kept for at most 1024 users at once; a further user
  // pushes out another's.
  bool refusedFor(std::string_view user) const override;
  void release(std::string_view user) override;

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_FORWARD_PROXY_H_
