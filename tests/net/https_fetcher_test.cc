// The libcurl fetcher against a local HTTPS server whose certificate
// authority only this test trusts.

#include "core/net/https_fetcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/net/forward_proxy.h"
#include "tests/support/release_server.h"
#include "tests/support/socks_server.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;

class CurlFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.publish({"2099.01.02", body_});
    url_ = base() + testing::ReleaseServer::assetPath("2099.01.02", "yt-dlp");
  }
  std::string base() const {
    // The stable document lies at the server's root.
    std::string release = server_.releaseURL(ReleaseChannel::stable);
    return release.substr(0, release.find("/releases/"));
  }
  CurlFetcher fetcher(CurlFetcherOptions options = {}) {
    options.caFile = server_.caFile();
    options.connectTimeout = 5s;
    options.stallTimeout = 1s;
    return CurlFetcher(std::move(options));
  }
  FetchFailure failureOf(CurlFetcher fetcher, const std::string& url,
                         FetchLimits limits = {1 << 20, 30s}) {
    try {
      fetcher.get(url, limits);
    } catch (const FetchError& error) {
      return error.failure();
    }
    ADD_FAILURE() << url << " was fetched";
    return FetchFailure::unreachable;
  }

  const std::string body_ = std::string(100000, 'x');
  testing::ReleaseServer server_;
  std::string url_;
};

TEST_F(CurlFetcherTest, FetchesWholeBodiesAndReportsProgress) {
  uint64_t lastReceived = 0, lastTotal = 0;
  std::string got = fetcher().get(url_, {body_.size(), 30s}, [&](uint64_t received, uint64_t total) {
    lastReceived = received;
    lastTotal = total;
  });
  EXPECT_EQ(got, body_);
  EXPECT_EQ(lastReceived, body_.size());
  EXPECT_EQ(lastTotal, body_.size());
}

TEST_F(CurlFetcherTest, EachFailureHasItsKind) {
  const std::string path = testing::ReleaseServer::assetPath("2099.01.02", "yt-dlp");
  EXPECT_EQ(failureOf(fetcher(), url_, {body_.size() - 1, 30s}), FetchFailure::tooLarge);
  EXPECT_EQ(failureOf(fetcher(), base() + "/nothing-here"), FetchFailure::httpStatus);
  EXPECT_EQ(failureOf(fetcher(), "http://127.0.0.1:1/x"), FetchFailure::refused);
  EXPECT_EQ(failureOf(fetcher(), "https://user:secret@" + url_.substr(8)), FetchFailure::refused);
  CurlFetcherOptions localOnly;
  localOnly.allowAddress = [](std::string_view address) { return address != "127.0.0.1"; };
  EXPECT_EQ(failureOf(fetcher(localOnly), url_), FetchFailure::refused);
  // Without the test's authority the certificate is not trusted.
  CurlFetcher systemStore({});
  EXPECT_EQ(failureOf(std::move(systemStore), url_), FetchFailure::unreachable);

  server_.misbehave(path, "truncate");
  EXPECT_EQ(failureOf(fetcher(), url_), FetchFailure::truncated);
  server_.misbehave(path, "stall");
  EXPECT_EQ(failureOf(fetcher(), url_), FetchFailure::stalled);
  // A byte every 200 ms never stalls (1 s without a byte) but is not done
  // within the whole fetch's time.
  server_.misbehave(path, "drip");
  EXPECT_EQ(failureOf(fetcher(), url_, {1 << 20, 1500ms}), FetchFailure::stalled);
  server_.stop();
  EXPECT_EQ(failureOf(fetcher(), url_), FetchFailure::unreachable);
}

// A listener that never accepts: a connection that reaches it waits in its
// queue, where a non-blocking accept finds it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }
  bool reached() const {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    close(client);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(CurlFetcherTest, RefusedAddressIsNeverConnectedTo) {
  SilentListener listener;
  CurlFetcherOptions options;
  options.allowAddress = [](std::string_view address) { return address != "127.0.0.1"; };
  std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/yt-dlp";
  EXPECT_EQ(failureOf(fetcher(options), url), FetchFailure::refused);
  EXPECT_FALSE(listener.reached());
}

// Sets an environment variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(CurlFetcherTest, GoesThroughTheProxyWhoseAddressIsNotJudged) {
  auto nothing = [](auto&&) { return false; };
  auto everything = [](auto&&) { return true; };
  ForwardProxy open({{nothing, nothing}, {}, {}, {}});
  open.start();
  CurlFetcherOptions options;
  options.proxy = open.proxyURL("keeper");
  // The proxy is on loopback, which the rules refuse; the destination, seen
  // only by the proxy, too.
  options.allowAddress = [](std::string_view) { return false; };
  EXPECT_EQ(fetcher(options).get(url_, {body_.size(), 30s}), body_);

  // Everything goes to the proxy, whatever no_proxy says: this one refuses
  // the destination, so nothing comes back, and it says it refused.
  ForwardProxy closed({{everything, everything}, {}, {}, {}});
  closed.start();
  options.proxy = closed.proxyURL("keeper");
  options.allowAddress = {};
  ScopedVariable noProxy("no_proxy", "*");
  ScopedVariable noProxyUpper("NO_PROXY", "*");
  // The release server was never reached: not its refusal.
  EXPECT_EQ(failureOf(fetcher(options), url_), FetchFailure::unreachable);
  EXPECT_TRUE(closed.refusedFor("keeper"));
}

TEST_F(CurlFetcherTest, GoesThroughASocksProxy) {
  const std::string destination = url_.substr(8, url_.find('/', 8) - 8);
  const uint16_t originPort =
      static_cast<uint16_t>(std::stoi(destination.substr(destination.rfind(':') + 1)));
  testing::SocksServer socks(originPort);
  const std::string where = "127.0.0.1:" + std::to_string(socks.port());
  // socks5h: the proxy resolves the name; socks5: libcurl does.
  for (const std::string scheme : {"socks5h://", "socks5://"}) {
    CurlFetcherOptions options;
    options.proxy = scheme + where;
    options.allowAddress = [](std::string_view) { return false; };
    EXPECT_EQ(fetcher(options).get(url_, {body_.size(), 30s}), body_) << scheme;
  }
  EXPECT_EQ(socks.requests(), std::vector<std::string>({"5 " + destination, "5 " + destination}));
}

}  // namespace
}  // namespace zarnel
