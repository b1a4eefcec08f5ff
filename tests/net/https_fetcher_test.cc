// The libcurl fetcher against a local HTTPS server whose certificate
// authority only this test trusts.

#include "core/net/https_fetcher.h"

#include <gtest/gtest.h>

#include "tests/support/release_server.h"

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
    std::string release = server_.releaseURL();
    return release.substr(0, release.find("/releases/"));
  }
  CurlFetcher fetcher(CurlFetcherOptions options = {}) {
    options.caFile = server_.caFile();
    options.connectTimeout = 5s;
    options.stallTimeout = 1s;
    return CurlFetcher(std::move(options));
  }
  FetchFailure failureOf(CurlFetcher fetcher, const std::string& url, size_t limit = 1 << 20) {
    try {
      fetcher.get(url, limit);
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
  std::string got = fetcher().get(url_, body_.size(), [&](uint64_t received, uint64_t total) {
    lastReceived = received;
    lastTotal = total;
  });
  EXPECT_EQ(got, body_);
  EXPECT_EQ(lastReceived, body_.size());
  EXPECT_EQ(lastTotal, body_.size());
}

TEST_F(CurlFetcherTest, EachFailureHasItsKind) {
  const std::string path = testing::ReleaseServer::assetPath("2099.01.02", "yt-dlp");
  EXPECT_EQ(failureOf(fetcher(), url_, body_.size() - 1), FetchFailure::tooLarge);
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
  server_.stop();
  EXPECT_EQ(failureOf(fetcher(), url_), FetchFailure::unreachable);
}

}  // namespace
}  // namespace zarnel
