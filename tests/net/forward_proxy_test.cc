// The forward proxy with real sockets: a local media server stands for a
// public site (the one address the test's rules allow), a second one for a
// local service that must never be reached.

#include "core/net/forward_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/address_rules.h"
#include "core/platform/tool_box.h"
#include "tests/support/http_client.h"
#include "tests/support/job_waits.h"
#include "tests/support/media_server.h"
#include "tests/support/proxy_client.h"
#include "tests/support/socks_server.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::MediaServer;
using testing::TemporaryFolder;

std::string port(const MediaServer& server) { return std::to_string(server.port()); }

class ForwardProxyTest : public ::testing::Test {
 protected:
  ForwardProxyTest() {
    std::ofstream(site_.path() + "/clip.txt") << kBody;
    std::ofstream(local_.path() + "/secret.txt") << "secret";
  }

  // A proxy whose rules allow the public stand-in only and forbid names
  // ending in ".lan"; http and https go where given.
  void start(ForwardProxy::Route http = {}, ForwardProxy::Route https = {},
             bool systemResolver = false,
             ForwardProxy::Entry entry = ForwardProxy::Entry::kLoopbackPort) {
    const sockaddr_storage allowed = testing::socketAddress("127.0.0.1:" + port(*publicSite_));
    ForwardProxy::Options options;
    options.rules.forbiddenAddress = [allowed](const sockaddr& address) {
      return !testing::sameAddress(address, allowed);
    };
    options.rules.forbiddenName = [policyNames = policyNames_](std::string_view host) {
      return host.ends_with(".lan") || (policyNames && addressPolicyRules().forbiddenName(host));
    };
    options.http = std::move(http);
    options.https = std::move(https);
    if (!systemResolver)
      options.resolve = testing::tableResolver({
          {"site.example", {"127.0.0.1"}},
          {"mixed.example", {"127.0.0.2", "[::1]", "127.0.0.1"}},
          {"vm", {"127.0.0.1"}},
          {"nas.lan", {"127.0.0.1"}},
      });
    proxy_ = std::make_unique<ForwardProxy>(std::move(options));
    proxy_->start(entry);
    url_ = proxy_->proxyURL("job-1");
  }

  // Sends head (the proxy's credentials added unless withCredentials is
  // false) and returns everything the proxy sent back until it closed.
  std::string ask(const std::string& requestLine, const std::string& extra = "",
                  bool withCredentials = true) {
    return testing::askProxy(proxy_->port(), withCredentials ? url_ : "", requestLine, extra);
  }

  static constexpr char kBody[] = "the public site's bytes";
  TemporaryFolder site_, local_;
  std::unique_ptr<MediaServer> publicSite_ = std::make_unique<MediaServer>(site_.path());
  std::unique_ptr<MediaServer> localService_ = std::make_unique<MediaServer>(local_.path());
  // Names are also judged as the engine judges them as written.
  bool policyNames_ = false;
  // The person's SOCKS proxy, which always reaches the public stand-in.
  testing::SocksServer socks_{publicSite_->port()};
  std::unique_ptr<ForwardProxy> proxy_;
  std::string url_;
};

TEST_F(ForwardProxyTest, ForwardsPlainRequestsInOriginFormWithoutProxyHeaders) {
  start();
  std::string answer =
      ask("GET http://site.example:" + port(*publicSite_) + "/clip.txt?a=1 HTTP/1.1",
          "Host: elsewhere.example\r\nProxy-Connection: keep-alive\r\n"
          "Connection: keep-alive\r\nUser-Agent: tool\r\n");
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_TRUE(answer.ends_with(kBody));
  ASSERT_EQ(publicSite_->requestHeads().size(), 1u);
  EXPECT_EQ(publicSite_->requestHeads()[0],
            "GET /clip.txt?a=1 HTTP/1.1\r\nUser-Agent: tool\r\nHost: site.example:" +
                port(*publicSite_) + "\r\nConnection: close");
  EXPECT_FALSE(proxy_->refusedFor("job-1"));
}

TEST_F(ForwardProxyTest, RelaysTunnelsBothWays) {
  start();
  UniqueFD fd = testing::connectLoopback(proxy_->port());
  testing::sendAll(fd.get(), "CONNECT site.example:" + port(*publicSite_) + " HTTP/1.0\r\n" +
                                 testing::proxyAuthorization(url_) + "\r\n\r\n");
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string got(established.size(), '\0');
  ASSERT_EQ(::recv(fd.get(), got.data(), got.size(), MSG_WAITALL),
            static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, established);
  // Whatever goes through is the client's business: here plain HTTP.
  testing::sendAll(fd.get(), "GET /clip.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = testing::readAll(fd.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with(kBody));
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{"GET /clip.txt HTTP/1.1"});
}

TEST_F(ForwardProxyTest, RefusesForbiddenDestinationsAndRecordsThem) {
  start();
  const std::string secret = port(*localService_);
  const std::string targets[] = {
      "127.0.0.1:" + secret, "0x7f.1:" + secret, "2130706433:" + secret,
      "[::1]:" + secret,     "vm:" + secret,     "nas.lan:" + port(*publicSite_),
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(ask("GET http://" + target + "/secret.txt HTTP/1.1")
                    .starts_with("HTTP/1.1 403 Forbidden\r\n"));
    // Recorded under the request's user, kept until released.
    EXPECT_TRUE(proxy_->refusedFor("job-1"));
    EXPECT_TRUE(proxy_->refusedFor("job-1"));
    EXPECT_FALSE(proxy_->refusedFor("job-2"));
    proxy_->release("job-1");
    EXPECT_FALSE(proxy_->refusedFor("job-1"));
    EXPECT_TRUE(ask("CONNECT " + target + " HTTP/1.0").starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_TRUE(proxy_->refusedFor("job-1"));
    proxy_->release("job-1");
  }
  EXPECT_EQ(localService_->requestLines(), std::vector<std::string>{});
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{});
}

// The system's resolver, as the engine uses it: a name of this machine
// resolves to loopback and is refused for that.
TEST_F(ForwardProxyTest, JudgesWhatTheSystemResolverAnswers) {
  start({}, {}, true);
  const std::string target = "localhost:" + port(*localService_);
  EXPECT_TRUE(ask("GET http://" + target + "/secret.txt HTTP/1.1").starts_with("HTTP/1.1 403 "));
  EXPECT_TRUE(ask("CONNECT " + target + " HTTP/1.0").starts_with("HTTP/1.1 403 "));
  EXPECT_EQ(localService_->requestLines(), std::vector<std::string>{});
}

// Of a name's addresses only the allowed ones are tried, so a name that
// also resolves to a local address still reaches only the public one.
TEST_F(ForwardProxyTest, ConnectsOnlyToAllowedAddressesOfAName) {
  start();
  std::string answer = ask("GET http://mixed.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_FALSE(proxy_->refusedFor("job-1"));
}

TEST_F(ForwardProxyTest, TakesOnlyItsOwnCredentials) {
  start();
  const std::string request =
      "GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1";
  const std::string password = url_.substr(url_.find(':', 7) + 1, 64);
  std::string wrong = password;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  for (const std::string& credentials :
       {std::string(), "job-1:" + wrong, "job-1:" + password.substr(0, 63),
        "job-1:" + password + "0"}) {
    std::string header;
    if (!credentials.empty()) {
      header = testing::proxyAuthorization("http://" + credentials + "@x") + "\r\n";
    }
    EXPECT_TRUE(ask(request, header, false).starts_with("HTTP/1.1 407 ")) << credentials;
  }
  EXPECT_TRUE(ask(request).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(publicSite_->requestLines().size(), 1u);
}

TEST_F(ForwardProxyTest, RefusesWhatIsNoProxyRequest) {
  start();
  for (const std::string& line :
       {std::string("GET /clip.txt HTTP/1.1"), std::string("GET https://site.example/ HTTP/1.1"),
        "GET http://user@site.example:" + port(*publicSite_) + "/ HTTP/1.1",
        std::string("CONNECT site.example HTTP/1.1")}) {
    EXPECT_TRUE(ask(line).starts_with("HTTP/1.1 400 ")) << line;
  }
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{});
}

// With the person's own proxy, requests go to it; what can be judged here
// is still refused: literal local addresses, local names, and names that
// resolve here to a local address. A name that does not resolve here is
// the upstream proxy's to resolve.
TEST_F(ForwardProxyTest, SendsRequestsOnToAnUpstreamProxy) {
  ForwardProxy::Route upstream =
      ForwardProxy::Route::fromSetting("http://me:p%40ss@127.0.0.1:" + port(*publicSite_));
  ASSERT_EQ(upstream.kind, ForwardProxy::Route::Kind::kUpstream);
  start(upstream, upstream);
  std::string answer = ask("GET http://media.example.test/clip.txt HTTP/1.1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  ASSERT_EQ(publicSite_->requestHeads().size(), 1u);
  EXPECT_EQ(publicSite_->requestHeads()[0],
            "GET http://media.example.test/clip.txt HTTP/1.1\r\nHost: media.example.test\r\n"
            "Proxy-Authorization: Basic bWU6cEBzcw==\r\nConnection: close");

  // The CONNECT goes to the upstream proxy, whose answer the client gets.
  answer = ask("CONNECT media.example.test:443 HTTP/1.0");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
  ASSERT_EQ(publicSite_->requestHeads().size(), 2u);
  EXPECT_EQ(publicSite_->requestHeads()[1],
            "CONNECT media.example.test:443 HTTP/1.1\r\nHost: media.example.test:443\r\n"
            "Proxy-Authorization: Basic bWU6cEBzcw==");

  for (const std::string& target :
       {std::string("127.0.0.1:8080"), std::string("[::1]"), std::string("nas.lan"),
        std::string("vm"), std::string("mixed.example")}) {
    EXPECT_TRUE(ask("GET http://" + target + "/secret.txt HTTP/1.1").starts_with("HTTP/1.1 403 "))
        << target;
    EXPECT_TRUE(proxy_->refusedFor("job-1"));
    proxy_->release("job-1");
  }
  EXPECT_EQ(publicSite_->requestHeads().size(), 2u);
}

TEST(ForwardProxyRouteTest, ReadsProxySettingsAsTheDownloaderDoes) {
  using Kind = ForwardProxy::Route::Kind;
  const struct {
    const char* setting;
    Kind kind;
    const char* host;
    uint16_t port;
    const char* authorization;
  } cases[] = {
      {"", Kind::kDirect, "", 0, ""},
      {"proxy.corp:3128", Kind::kUpstream, "proxy.corp", 3128, ""},
      {"http://Proxy.Corp:3128/", Kind::kUpstream, "proxy.corp", 3128, ""},
      {"HTTPS://proxy.corp", Kind::kUpstream, "proxy.corp", 80, ""},
      {"http://u:p@[::1]:8080", Kind::kUpstream, "::1", 8080, "Basic dTpw"},
      {"http://u@10.0.0.1:8080", Kind::kUpstream, "10.0.0.1", 8080, "Basic dTo="},
      {"socks://127.0.0.1:1080", Kind::kBlocked, "", 0, ""},
      {"socks5://127.0.0.1", Kind::kSocks, "127.0.0.1", 1080, ""},
      {"http://proxy corp:80", Kind::kBlocked, "", 0, ""},
      {"http://proxy:99999", Kind::kBlocked, "", 0, ""},
  };
  for (const auto& c : cases) {
    ForwardProxy::Route route = ForwardProxy::Route::fromSetting(c.setting);
    EXPECT_EQ(route.kind, c.kind) << c.setting;
    EXPECT_EQ(route.host, c.host) << c.setting;
    EXPECT_EQ(route.port, c.port) << c.setting;
    EXPECT_EQ(route.authorization, c.authorization) << c.setting;
  }
}

TEST(ForwardProxyRouteTest, ReadsSocksSettings) {
  const struct {
    const char* setting;
    int version;
    bool serverResolves;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"socks5://127.0.0.1", 5, false, "127.0.0.1", 1080, "", ""},
      {"SOCKS5H://Proxy.Home:9050/", 5, true, "proxy.home", 9050, "", ""},
      {"socks4://u%3a@[::1]", 4, false, "::1", 1080, "u:", ""},
      {"Socks4a://me:p%40ss:x@10.0.0.1:1081", 4, true, "10.0.0.1", 1081, "me", "p@ss:x"},
  };
  for (const auto& c : cases) {
    ForwardProxy::Route route = ForwardProxy::Route::fromSetting(c.setting);
    EXPECT_EQ(route.kind, ForwardProxy::Route::Kind::kSocks) << c.setting;
    EXPECT_EQ(route.socksVersion, c.version) << c.setting;
    EXPECT_EQ(route.socksResolves, c.serverResolves) << c.setting;
    EXPECT_EQ(route.host, c.host) << c.setting;
    EXPECT_EQ(route.port, c.port) << c.setting;
    EXPECT_EQ(route.user, c.user) << c.setting;
    EXPECT_EQ(route.password, c.password) << c.setting;
    EXPECT_EQ(route.authorization, "") << c.setting;
  }
  for (const char* malformed : {"socks5://", "socks5://proxy:99999", "socks6://proxy"}) {
    EXPECT_EQ(ForwardProxy::Route::fromSetting(malformed).kind,
              ForwardProxy::Route::Kind::kBlocked)
        << malformed;
  }
}

// Through the person's SOCKS proxy: the name when that proxy resolves
// (socks5h, socks4a), otherwise only the allowed addresses this proxy
// resolved (of mixed.example: 127.0.0.1 alone); then the request goes on
// in origin form, as when direct.
TEST_F(ForwardProxyTest, SendsPlainRequestsThroughASocksProxy) {
  const std::string socks = "127.0.0.1:" + std::to_string(socks_.port());
  const std::string site = port(*publicSite_);
  const struct {
    std::string setting;
    std::string host;
    std::string asked;
  } cases[] = {
      {"socks5h://" + socks, "site.example", "5 site.example:" + site},
      {"SOCKS4A://" + socks, "site.example", "4 site.example:" + site},
      {"socks5://" + socks, "mixed.example", "5 127.0.0.1:" + site},
      {"socks4://" + socks, "mixed.example", "4 127.0.0.1:" + site},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    start(ForwardProxy::Route::fromSetting(c.setting));
    std::string answer = ask("GET http://" + c.host + ":" + site + "/clip.txt HTTP/1.1");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with(kBody));
    EXPECT_EQ(socks_.requests().back(), c.asked);
    EXPECT_EQ(publicSite_->requestLines().back(), "GET /clip.txt HTTP/1.1");
  }
  EXPECT_EQ(socks_.requests().size(), 4u);
  EXPECT_FALSE(proxy_->refusedFor("job-1"));
}

TEST_F(ForwardProxyTest, TunnelsThroughASocksProxy) {
  start({}, ForwardProxy::Route::fromSetting("socks5://127.0.0.1:" +
                                             std::to_string(socks_.port())));
  UniqueFD fd = testing::connectLoopback(proxy_->port());
  testing::sendAll(fd.get(), "CONNECT mixed.example:" + port(*publicSite_) + " HTTP/1.0\r\n" +
                                 testing::proxyAuthorization(url_) + "\r\n\r\n");
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::string got(established.size(), '\0');
  ASSERT_EQ(::recv(fd.get(), got.data(), got.size(), MSG_WAITALL),
            static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, established);
  testing::sendAll(fd.get(), "GET /clip.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = testing::readAll(fd.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with(kBody));
  EXPECT_EQ(socks_.requests(),
            std::vector<std::string>{"5 127.0.0.1:" + port(*publicSite_)});
}

TEST_F(ForwardProxyTest, GivesTheSocksProxyItsUserAndPassword) {
  testing::SocksServer guarded(publicSite_->port(), "me", "p@ss");
  const std::string target = "GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1";
  const std::string at = "@127.0.0.1:" + std::to_string(guarded.port());
  start(ForwardProxy::Route::fromSetting("socks5h://me:p%40ss" + at));
  EXPECT_TRUE(ask(target).starts_with("HTTP/1.1 200 OK"));
  // A password the SOCKS proxy does not take fails as a failed connection.
  start(ForwardProxy::Route::fromSetting("socks5h://me:pass" + at));
  EXPECT_TRUE(ask(target).starts_with("HTTP/1.1 502 "));
  start(ForwardProxy::Route::fromSetting("socks5h://127.0.0.1:" + std::to_string(guarded.port())));
  EXPECT_TRUE(ask(target).starts_with("HTTP/1.1 502 "));
  EXPECT_EQ(guarded.requests(), std::vector<std::string>{"5 site.example:" + port(*publicSite_)});
  EXPECT_EQ(publicSite_->requestLines().size(), 1u);
}

// When the SOCKS proxy resolves, what can be judged here is still refused
// before it hears of anything: local names and addresses as written, and a
// name that resolves here to any forbidden address.
TEST_F(ForwardProxyTest, RefusesForbiddenDestinationsBeforeTheSocksProxyResolves) {
  policyNames_ = true;
  const ForwardProxy::Route socks =
      ForwardProxy::Route::fromSetting("socks5h://127.0.0.1:" + std::to_string(socks_.port()));
  start(socks, socks);
  for (std::string host : {"10.0.0.5.", "router.lan", "mixed.example"}) {
    const std::string target = host + ":" + port(*publicSite_);
    EXPECT_TRUE(ask("GET http://" + target + "/clip.txt HTTP/1.1").starts_with("HTTP/1.1 403 "))
        << host;
    EXPECT_TRUE(ask("CONNECT " + target + " HTTP/1.0").starts_with("HTTP/1.1 403 ")) << host;
    EXPECT_TRUE(proxy_->refusedFor("job-1"));
    proxy_->release("job-1");
  }
  // Every answer came after the decision, which comes before any connection.
  EXPECT_EQ(socks_.connections(), 0);
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{});
}

TEST_F(ForwardProxyTest, ASocksProxysRefusalFailsTheConnection) {
  socks_.refuseAll();
  const std::string socks = "127.0.0.1:" + std::to_string(socks_.port());
  for (std::string scheme : {"socks5h", "socks5", "socks4a"}) {
    const ForwardProxy::Route route = ForwardProxy::Route::fromSetting(scheme + "://" + socks);
    start(route, route);
    EXPECT_TRUE(ask("GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1")
                    .starts_with("HTTP/1.1 502 "))
        << scheme;
    EXPECT_TRUE(ask("CONNECT site.example:" + port(*publicSite_) + " HTTP/1.0")
                    .starts_with("HTTP/1.1 502 "))
        << scheme;
    EXPECT_FALSE(proxy_->refusedFor("job-1"));
  }
  EXPECT_EQ(socks_.requests().size(), 6u);
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{});
}

TEST_F(ForwardProxyTest, ABlockedRouteSendsNothingAnywhere) {
  start(ForwardProxy::Route::fromSetting("socks://127.0.0.1:1"));
  EXPECT_TRUE(ask("GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1")
                  .starts_with("HTTP/1.1 502 "));
  EXPECT_EQ(publicSite_->requestLines(), std::vector<std::string>{});
}

TEST_F(ForwardProxyTest, HoldsAtMost64ClientsAtOnce) {
  start();
  std::vector<UniqueFD> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(testing::connectLoopback(proxy_->port()));
  // Every place taken (each waits for its head): one more is turned away.
  EXPECT_TRUE(testing::eventually([&] {
    return ask("GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1")
        .starts_with("HTTP/1.1 503 ");
  }));
  silent.clear();
  EXPECT_TRUE(testing::eventually([&] {
    return ask("GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1")
        .starts_with("HTTP/1.1 200 ");
  }));
}

// The inodes of this process's listening TCP sockets.
std::set<std::string> listeningSockets() {
  std::set<std::string> ours;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string_view(target).starts_with("socket:[")) {
        ours.insert(std::string(target + 8, std::strlen(target) - 9));
      }
    }
    ::closedir(fds);
  }
  std::set<std::string> listening;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && ours.contains(inode)) listening.insert(inode);
    }
  }
  return listening;
}

// Sends connection through door as a box does.
void passThrough(int door, int connection) {
  char byte = 'c';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &connection, sizeof(int));
  ASSERT_EQ(::sendmsg(door, &message, MSG_NOSIGNAL), 1);
}

std::string readUntilClosed(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  return out;
}

TEST_F(ForwardProxyTest, WithDoorsOnlyItListensNowhereAndServesWhatComesThroughADoor) {
  const std::set<std::string> before = listeningSockets();
  start({}, {}, false, ForwardProxy::Entry::kDoorsOnly);
  EXPECT_EQ(listeningSockets(), before) << "no port another local user could reach";
  EXPECT_EQ(proxy_->port(), kBoxProxyPort);
  EXPECT_TRUE(url_.ends_with("@127.0.0.1:" + std::to_string(kBoxProxyPort))) << url_;

  UniqueFD door = proxy_->openDoor();
  const std::string request =
      "GET http://site.example:" + port(*publicSite_) + "/clip.txt HTTP/1.1\r\nHost: site.example\r\n";
  const struct {
    bool credentials;
    const char* answer;
  } cases[] = {{true, "HTTP/1.1 200 OK"}, {false, "HTTP/1.1 407 "}};
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFD tool(pair[0]);
    UniqueFD boxed(pair[1]);
    const std::string head =
        request + (c.credentials ? testing::proxyAuthorization(url_) + "\r\n" : std::string()) + "\r\n";
    ASSERT_EQ(::write(tool.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    passThrough(door.get(), boxed.get());
    boxed.reset();
    std::string answer = readUntilClosed(tool.get());
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    if (c.credentials) {
      EXPECT_TRUE(answer.ends_with(kBody)) << answer;
    }
  }
  // Anything but a stream socket is dropped; the door still serves.
  int datagrams[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  UniqueFD a(datagrams[0]), b(datagrams[1]);
  passThrough(door.get(), b.get());
  EXPECT_EQ(publicSite_->requestLines().size(), 1u);

  // A proxy that ends with a door still open ends its reader too.
  UniqueFD open = proxy_->openDoor();
  proxy_.reset();
}

TEST(ForwardProxyDoorTest, WhatCameThroughADoorEndsWhenItCloses) {
  // A destination that takes the connection and never says a word.
  UniqueFD silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto nothing = [](auto&&) { return false; };
  ForwardProxy proxy({{nothing, nothing}, {}, {}, {}});
  proxy.start(ForwardProxy::Entry::kDoorsOnly);
  UniqueFD door = proxy.openDoor();

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFD tool(pair[0]);
  UniqueFD boxed(pair[1]);
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                             " HTTP/1.1\r\n" + testing::proxyAuthorization(proxy.proxyURL("job")) +
                             "\r\n\r\n";
  ASSERT_EQ(::write(tool.get(), tunnel.data(), tunnel.size()), static_cast<ssize_t>(tunnel.size()));
  passThrough(door.get(), boxed.get());
  boxed.reset();
  char buffer[256];
  ssize_t n = ::read(tool.get(), buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  ASSERT_TRUE(std::string_view(buffer, n).starts_with("HTTP/1.1 200 ")) << std::string(buffer, n);

  // The box has ended: its tunnel ends now, not when it would idle out.
  door.reset();
  pollfd closed{tool.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&closed, 1, 60000), 1) << "the tunnel outlived its door";
  EXPECT_EQ(::read(tool.get(), buffer, sizeof(buffer)), 0);
}

}  // namespace
}  // namespace zarnel
