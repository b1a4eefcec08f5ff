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
    write("web/.hidden.js", "hidden");
    write("web/notes.json", "{}");
    write("web/a b.js", "spaced");
    write("web/.git/config", "hidden folder");
    write("secret.txt", kSecret);
    fs::create_symlink(root_.path() + "/secret.txt", root_.path() + "/web/link.js");
    fs::create_directory_symlink(root_.path(), root_.path() + "/web/up");
    server_ = std::make_unique<LocalHTTPServer>(0, gateOver(std::make_shared<FakeJobService>()));
    server_->servePage({0, PageFiles::load(root_.path() + "/web")});
    server_->start();
  }

  void write(const std::string& name, std::string_view text) {
    fs::path path = root_.path() + "/" + name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  uint16_t port() const { return server_->pagePort(); }
  std::optional<HTTPResponse> get(std::string_view target,
                                  std::initializer_list<std::string_view> headers = {},
                                  std::string_view method = "GET") {
    return exchange(port(), makeRequest(method, target, port(), headers));
  }

  TemporaryFolder root_;
  std::unique_ptr<LocalHTTPServer> server_;
};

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
    EXPECT_EQ(response->headers.at("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(response->body, c.body);
    expectSecurityHeaders(*response, server_->port());
  }
  // HEAD: the same head, no body.
  auto head = get("/app.js", {}, "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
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
    std::string request = "GET / HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + "\r\n";
    auto response = exchange(port(), request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->body, "来源未获许可。\n");
  }
  auto byName = exchange(port(), "GET /app.js HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n");
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->status, 200);

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "TRACE"}) {
    SCOPED_TRACE(method);
    auto response = get("/", {}, method);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 405);
    EXPECT_EQ(response->headers.at("allow"), "GET, HEAD");
    EXPECT_EQ(response->body, "不支持此请求方法。\n");
  }

  auto unreadable = exchange(port(), "GET / HTTP/2\r\nHost: 127.0.0.1:" + p + "\r\n\r\n");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->status, 400);
  EXPECT_EQ(unreadable->body, "无效请求。\n");
}

TEST(PageFilesTest, AFolderWithoutItsIndexIsNoPage) {
  TemporaryFolder folder;
  EXPECT_THROW(PageFiles::load(folder.path() + "/missing"), EngineError);
  std::ofstream(folder.path() + "/app.js") << "x";
  EXPECT_THROW(PageFiles::load(folder.path()), EngineError);
  std::ofstream(folder.path() + "/index.html") << "x";
  EXPECT_NE(PageFiles::load(folder.path())->find("/"), nullptr);
}

// A taken page port costs the page, never the API.
TEST(PageSitePortTest, TakenPagePortLeavesTheAPIServing) {
  UniqueFD holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t taken = ntohs(address.sin_port);

  TemporaryFolder folder;
  std::ofstream(folder.path() + "/index.html") << "x";
  LocalHTTPServer server(0, gateOver(std::make_shared<FakeJobService>()));
  server.servePage({taken, PageFiles::load(folder.path())});
  server.start();
  EXPECT_EQ(server.pagePort(), 0);
  ASSERT_TRUE(server.pageError());
  EXPECT_EQ(server.pageError()->code(), EADDRINUSE);
  EXPECT_EQ(server.pageError()->description(), "本机视频页面端口 " + std::to_string(taken) +
                                                   " 已被占用或无法启动：" + systemErrorText(EADDRINUSE));
  auto health = exchange(server.port(), makeRequest("GET", "/api/video/health", server.port()));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace zarnel::testing
