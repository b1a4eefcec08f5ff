/*
 * Serves small page folders through a real server and checks what the page hands out, what it
 * refuses and which origins the API accepts because of it. A test writes a folder, loads it with
 * PageFiles, passes it to servePage with a wanted port and then calls start(); pagePort() is read
 * after that, since the port may be picked or changed at start. Requests are written out as text,
 * which lets a test send paths and headers that a browser would normalise. The port tests first
 * occupy or free a socket, then compare the API's answers with the port the page ended up on.
 */
#include "core/server/page_site.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/server/local_http_server.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/http_client.h"
#include "tests/support/test_servers.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {
namespace {

namespace fs = std::filesystem;

// Written to secret.txt and searched for in the refusals, so no page file or error text may
// contain these words.
constexpr std::string_view kSecret = "the secret beside the page";

// A page folder inside a folder that also holds a secret, served by a real
// server beside its API (both on ephemeral ports).
class PageSiteTest : public ::testing::Test {
 protected:
  PageSiteTest() {
    write("web/index.html", "<!doctype html><title>页面</title>");
    write("web/app.js", "export const a = 1;\n");
    write("web/styles.css", "body{}");
    write("web/icons/logo.svg", "<svg/>");
    // From here on come files inside the page folder that must still be refused. This one has the
    // same extension as app.js, so its leading dot is what must keep it out; notes.json has an
    // ordinary name but is expected to be unlisted.
    write("web/.hidden.js", "hidden");
    write("web/notes.json", "{}");
    write("web/a b.js", "spaced");
    write("web/.git/config", "hidden folder");
    write("secret.txt", kSecret);
    // The link's name ends in .js like a page script, so a loader judging by name alone would hand
    // out the secret through it.
    fs::create_symlink(root_.path() + "/secret.txt", root_.path() + "/web/link.js");
    // Points back at the folder that contains web, so following it would expose secret.txt and
    // also lead round in a circle: web/up/web/up and so on.
    fs::create_directory_symlink(root_.path(), root_.path() + "/web/up");
    // Both ports are 0, so the kernel picks them and test runs side by side do not collide. The
    // files above must exist before load() looks at the folder.
    server_ = std::make_unique<LocalHTTPServer>(0, gateOver(std::make_shared<FakeJobService>()));
    server_->servePage({0, PageFiles::load(root_.path() + "/web")});
    server_->start();
  }

  void write(const std::string& name, std::string_view text) {
    fs::path path = root_.path() + "/" + name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // text is on file before the folder is loaded.
    std::ofstream(path) << text;
  }

  // The page's port, not the API's. get() uses it both to connect and to build the request,
  // because the page refuses a Host that names another port.
  uint16_t port() const { return server_->pagePort(); }
  std::optional<HTTPResponse> get(std::string_view target,
                                  std::initializer_list<std::string_view> headers = {},
                                  std::string_view method = "GET") {
    return exchange(port(), makeRequest(method, target, port(), headers));
  }

  TemporaryFolder root_;
  // Declared after root_, so the server is destroyed before the folder it was loaded from.
  std::unique_ptr<LocalHTTPServer> server_;
};

// Holds for refusals as well as for served files. The policy names the API's port, not the page's:
// the page's scripts call an API on another port, which 'self' does not cover.
void expectSecurityHeaders(const HTTPResponse& response, uint16_t apiPort) {
  EXPECT_EQ(response.headers.at("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.headers.at("content-security-policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "font-src 'self'; manifest-src 'self'; connect-src http://127.0.0.1:" +
                std::to_string(apiPort) + " http://localhost:" + std::to_string(apiPort) +
                "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(response.headers.at("referrer-policy"), "no-referrer");
  EXPECT_EQ(response.headers.at("x-frame-options"), "DENY");
  EXPECT_EQ(response.headers.at("cache-control"), "no-cache");
  EXPECT_EQ(response.headers.at("connection"), "close");
}

TEST_F(PageSiteTest, ServesThePageFilesWithFixedTypes) {
  ASSERT_NE(port(), 0);
  EXPECT_NE(port(), server_->port());
  struct Case {
    const char* target;
    const char* type;
    std::string_view body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>页面</title>"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>页面</title>"},
      {"/?from=tray", "text/html; charset=utf-8", "<!doctype html><title>页面</title>"},
      {"/app.js", "text/javascript; charset=utf-8", "export const a = 1;\n"},
      {"/styles.css", "text/css; charset=utf-8", "body{}"},
      {"/icons/logo.svg", "image/svg+xml", "<svg/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.at("content-type"), c.type);
    // The length counts bytes, not characters: the index has 32 characters, but its two Chinese
    // ones take three bytes each in UTF-8, which makes 36.
    EXPECT_EQ(response->headers.at("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(response->body, c.body);
    expectSecurityHeaders(*response, server_->port());
  }
  // HEAD: the same head, no body.
  auto head = get("/app.js", {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // "export const a = 1;" is 19 bytes and its newline makes 20: HEAD announces the length that GET
  // would send.
  EXPECT_EQ(head->headers.at("content-length"), "20");
  EXPECT_EQ(head->body, "");
  // The API still answers on its own port, and only there.
  auto health = exchange(server_->port(), makeRequest("GET", "/api/video/health", server_->port()));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(get("/api/video/health")->status, 404);
}

// Whatever the spelling, a request reaches nothing but the page's files:
// not the folder around it, not a link, not a hidden or unlisted file, and
// no listing of a folder.
TEST_F(PageSiteTest, NothingOutsideThePageFilesInAnySpelling) {
  const std::string secretPath = root_.path() + "/secret.txt";
  // The escapes test decoding. %2e, %2f and %5c are a dot, a slash and a backslash; %252e becomes
  // %2e after one decoding and a dot after a second; %c0%ae, %c0%af and %e0%80%ae are overlong
  // UTF-8 forms of a dot and a slash. The string with a raw zero byte needs its length, 11 + 1 + 3
  // = 15, or it would be cut at the zero to plain /index.html, which is served.
  const std::string targets[] = {
      "/../secret.txt",
      "/web/../secret.txt",
      "/icons/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/.%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%af..%c0%afsecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/..\\secret.txt",
      "\\..\\secret.txt",
      "/..%5csecret.txt",
      "//secret.txt",
      secretPath,
      "/" + secretPath,
      "file://" + secretPath,
      "http://127.0.0.1:" + std::to_string(port()) + "/../secret.txt",
      "/index.html%00",
      "/index.html%00.png",
      std::string("/index.html\0.js", 15),
      "/link.js",
      "/up/secret.txt",
      "/up/web/index.html",
      "/.hidden.js",
      "/.git/config",
      "/notes.json",
      "/a%20b.js",
      "/a b.js",
      "/icons/",
      "/icons",
      "/.",
      "/index.html/",
      "/INDEX.HTML",
      "*",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto response = get(target);
    ASSERT_TRUE(response);
    // Either status will do: some targets are well formed but name no page file, while others,
    // such as the one with a bare space, can already spoil the request line.
    EXPECT_TRUE(response->status == 404 || response->status == 400) << response->status;
    EXPECT_EQ(response->body.find(kSecret), std::string::npos);
    EXPECT_EQ(response->headers.at("content-type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(*response, server_->port());
  }
  EXPECT_EQ(get("/../secret.txt")->body, "找不到这个页面文件。\n");
}

TEST_F(PageSiteTest, HostMethodAndFramingAreChecked) {
  const std::string p = std::to_string(port());
  // DNS rebinding and every other Host but the page's own two names.
  for (const std::string& host :
       std::vector<std::string>{"evil.test:" + p, "127.0.0.1", "localhost", "LOCALHOST:" + p, "127.0.0.1:" + p + ".evil.test",
        "127.0.0.1:" + std::to_string(server_->port()), "[::1]:" + p, std::string()}) {
    SCOPED_TRACE(host);
    // An empty host stands for a request with no Host line at all, not for one with an empty
    // value.
    std::string request = "GET / HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n";
    auto response = exchange(port(), request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->body, "来源未获许可。\n");
  }
  auto byName = exchange(port(), "GET /app.js HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->status, 200);

  // Method names are case-sensitive, so "get" is refused like any other unknown method. The
  // requests carry the page's own port, so the method is what decides.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "TRACE"}) {
    SCOPED_TRACE(method);
    auto response = get("/", {}, method);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 405);
    EXPECT_EQ(response->headers.at("allow"), "GET, HEAD");
    EXPECT_EQ(response->body, "不支持此请求方法。\n");
  }

  // The Host is an accepted one, so the 400 comes from the version in the request line and not
  // from the Host check.
  auto unreadable = exchange(port(), "GET / HTTP/2\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);
  EXPECT_EQ(unreadable->body, "无效请求。\n");
}

// The same folder is loaded at each stage: absent, then with a script but no index, then with
// both. Finding "/" at the end shows that the root path leads to the index.
TEST(PageFilesTest, AFolderWithoutItsIndexIsNoPage) {
  TemporaryFolder folder;
  EXPECT_THROW(PageFiles::load(folder.path() + "/missing"), EngineError);
  std::ofstream(folder.path() + "/app.js") << "x";
  EXPECT_THROW(PageFiles::load(folder.path()), EngineError);
  std::ofstream(folder.path() + "/index.html") << "x";
  EXPECT_NE(PageFiles::load(folder.path())->find("/"), nullptr);
}

// A socket listening on an ephemeral port of the loopback address of
// family (127.0.0.1 or ::1), as another program's page would; invalid when
// the system has no such address.
UniqueFD listenElsewhere(int family, uint16_t& port) {
  // Sets port only on success. The caller must keep the returned descriptor, since the port is
  // free again once it closes.
  UniqueFD holder(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Large enough for either family, and zeroed, so the port in it is 0 and bind lets the kernel
  // choose.
  struct sockaddr_storage storage = {};
  socklen_t length;
  if (family == AF_INET) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    int one = 1;
    ::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  // The order is fixed: getsockname can tell the chosen port only after bind. It overwrites
  // storage with the real address, which is read below.
  if (!holder.valid() || ::bind(holder.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(holder.get(), 1) != 0 ||
      ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return UniqueFD();
  }
  // The port is stored in network byte order at a place that depends on the family.
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return holder;
}

// Whether another socket can take [::1]:port (with address reuse, as a
// listener would ask).
bool ipv6LoopbackFree(uint16_t port) {
  // False also when no IPv6 socket can be made, so the answer means something only where ::1 is
  // known to work. The probe closes on return and does not keep the port.
  UniqueFD probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  // With SO_REUSEADDR, leftovers of closed connections do not block the bind, but a listening
  // socket still does.
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// The parameter is the address family on which the other program holds the port.
class TakenPagePortTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Holders, TakenPagePortTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names may not contain dots or colons, so the addresses are
                           // spelled out.
                           return info.param == AF_INET ? "On127001" : "OnIPv6LoopbackOnly";
                         });

// Another program listening on the page's port (on 127.0.0.1, or on ::1
// only, where the name localhost may lead): the page moves to a port the
// kernel picks, the API allows that port's two origins and refuses the
// taken one's, and no one else can listen on the new port under either
// address.
TEST_P(TakenPagePortTest, ThePageMovesAndOnlyItsNewOriginIsAllowed) {
  uint16_t taken = 0;
  // Stays open to the end of the test, so the wanted port is taken for as long as the server runs.
  UniqueFD holder = listenElsewhere(GetParam(), taken);
  if (!holder.valid()) GTEST_SKIP() << "no IPv6 loopback here";

  TemporaryFolder folder;
  std::ofstream(folder.path() + "/index.html") << "x";
  LocalHTTPServer server(0, gateOver(std::make_shared<FakeJobService>()));
  server.servePage({taken, PageFiles::load(folder.path())});
  server.start();
  const uint16_t moved = server.pagePort();
  ASSERT_NE(moved, 0);
  EXPECT_NE(moved, taken);
  // Moving to another port counts as success, not as a page error.
  EXPECT_FALSE(server.pageError());

  auto page = testing::exchange(moved, makeRequest("GET", "/", moved));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "x");

  // Each origin is tried on a read and on a submission. Both names of the old port must be
  // refused, or the program holding it could use the API from its own page.
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(moved), 200},
      {"http://localhost:" + std::to_string(moved), 200},
      {"http://127.0.0.1:" + std::to_string(taken), 403},
      {"http://localhost:" + std::to_string(taken), 403},
  };
  for (const auto& c : cases) {
    const std::string origin = "Origin: " + c.origin;
    auto listed =
        exchange(server.port(), makeRequest("GET", "/api/video/jobs", server.port(), {origin}));
    ASSERT_TRUE(listed) << c.origin;
    EXPECT_EQ(listed->status, c.status) << c.origin;
    auto submitted =
        exchange(server.port(), makeRequest("POST", "/api/video/jobs", server.port(),
                                            {origin, kMarker, kJSONType},
                                            R"({"url":"https://example.com/v","mode":"mp4"})"));
    ASSERT_TRUE(submitted) << c.origin;
    // An allowed submission answers 202 where the list answers 200; a refused origin gets 403 from
    // both.
    EXPECT_EQ(submitted->status, c.status == 200 ? 202 : 403) << c.origin;
  }

  // Asked in this case alone, because here the holder has already proved that the system has ::1.
  if (GetParam() == AF_INET6) {
    EXPECT_FALSE(ipv6LoopbackFree(moved));
  }
}

// The page's port when it is free: no move, and the API allows its origins.
TEST(PageSitePortTest, AFreePagePortIsKeptAndItsOriginAllowed) {
  uint16_t port = 0;
  {
    // Borrows a port number from the kernel. The inner scope closes the probe before the server
    // starts; left open, it would make the page move.
    UniqueFD probe = listenElsewhere(AF_INET, port);
    ASSERT_TRUE(probe.valid());
  }
  TemporaryFolder folder;
  std::ofstream(folder.path() + "/index.html") << "x";
  LocalHTTPServer server(0, gateOver(std::make_shared<FakeJobService>()));
  server.servePage({port, PageFiles::load(folder.path())});
  server.start();
  ASSERT_EQ(server.pagePort(), port);
  const std::string origin = "Origin: http://localhost:" + std::to_string(port);
  auto listed =
      exchange(server.port(), makeRequest("GET", "/api/video/jobs", server.port(), {origin}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
}

// Without a page, no page origin at all: not even the usual one.
TEST(PageSitePortTest, WithoutAPageNoPageOriginIsAllowed) {
  // servePage is never called here, so the API has no page port from which to derive an allowed
  // origin.
  LocalHTTPServer server(0, gateOver(std::make_shared<FakeJobService>()));
  server.start();
  for (std::string_view origin : {"Origin: http://127.0.0.1:8766", "Origin: http://localhost:8766"}) {
    auto listed =
        exchange(server.port(), makeRequest("GET", "/api/video/jobs", server.port(), {origin}));
    ASSERT_TRUE(listed) << origin;
    EXPECT_EQ(listed->status, 403) << origin;
  }
}

}  // namespace
}  // namespace zarnel::testing
