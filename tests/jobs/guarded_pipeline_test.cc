// Jobs with Debian's real yt-dlp and FFmpeg reaching the network only
// through the engine's forward proxy, run unboxed (as where the system
// allows no box) and in boxes. A local media server stands for a public site
// (the one address the proxy's rules allow besides the address policy); a
// second one for a service on the local network that a hostile page points
// the tools at.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job_manager.h"
#include "core/net/address_rules.h"
#include "core/platform/tool_box.h"
#include "tests/support/job_waits.h"
#include "tests/support/media_server.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::MediaServer;
using testing::TemporaryFolder;

constexpr std::string_view kLocalAddress = "本机或内网地址不支持下载。";

class GuardedPipelineWithRealToolsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool boxed() const { return GetParam(); }

  void SetUp() override {
    if (boxed() && !toolBoxWorks(testing::toolBoxProgram())) {
      GTEST_SKIP() << "this system allows no user namespace: tools cannot be boxed here";
    }
    testing::makeMedia(site_.path(), "clip.mp4");
    std::filesystem::rename(testing::makeMedia(local_.path(), "clip.mp4"),
                            local_.path() + "/secret.mp4");
    testing::routeToolsThrough("", home_.path());
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
    // A person's exceptions would let the downloader around the proxy.
    ::setenv("no_proxy", "127.0.0.1,localhost,.example.test", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost,.example.test", 1);
  }
  void TearDown() override {
    manager_.reset();
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }

  // The engine with a proxy that judges by the address policy, except that
  // the stand-in site's exact address counts as public.
  void startEngine(ForwardProxy::Route http, ForwardProxy::Resolver resolve) {
    ForwardProxy::Rules policy = addressPolicyRules();
    const sockaddr_storage site = testing::socketAddress("127.0.0.1:" + sitePort());
    ForwardProxy::Options proxyOptions;
    proxyOptions.rules.forbiddenAddress = [policy, site](const sockaddr& address) {
      return !testing::sameAddress(address, site) && policy.forbiddenAddress(address);
    };
    proxyOptions.rules.forbiddenName = policy.forbiddenName;
    proxyOptions.http = http;
    proxyOptions.https = http;
    proxyOptions.resolve = std::move(resolve);
    auto proxy = std::make_shared<ForwardProxy>(std::move(proxyOptions));
    proxy->start(boxed() ? ForwardProxy::Entry::kDoorsOnly : ForwardProxy::Entry::kLoopbackPort);
    VideoJobManager::Options options;
    if (boxed()) options.runner = std::make_shared<SubprocessToolRunner>(testing::toolBoxProgram(), proxy);
    options.sleep = [this](std::chrono::seconds s) { pauses_.push_back(static_cast<int>(s.count())); };
    options.temporaryDirectory = tmp_.path();
    proxy_ = proxy;
    options.proxy = std::move(proxy);
    manager_ = std::make_shared<VideoJobManager>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg",
                                                 downloads(), options);
  }
  void startDirect() {
    startEngine({}, testing::tableResolver({{"media.example.test", {"127.0.0.1"}},
                                            {"vm.example.test", {"127.0.0.1"}}}));
  }

  std::string sitePort() const { return std::to_string(siteServer_.port()); }
  std::string localPort() const { return std::to_string(localServer_.port()); }
  std::string downloads() const { return home_.path() + "/Downloads/Zarnel 视频"; }
  VideoJobSnapshot runJob(const std::string& url, const char* mode = "mp4") {
    return testing::waitForEnding(*manager_, manager_->enqueue(url, mode).id, 90s);
  }
  // The proxy's password, which every tool is given.
  std::string proxyPassword() const {
    const std::string address = proxy_->proxyURL("job");
    const size_t start = address.find("job:") + 4;
    return address.substr(start, address.find('@') - start);
  }
  // What the job shows of the tool's words holds none of the credentials.
  void expectNoCredentials(const VideoJobSnapshot& s) {
    const std::string password = proxyPassword();
    ASSERT_GE(password.size(), 16u);
    EXPECT_EQ(s.toJSON().find(password), std::string::npos) << s.toJSON();
  }
  void expectRefused(const VideoJobSnapshot& s) {
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(s.error, std::string(kLocalAddress));
    EXPECT_EQ(s.updateMayHelp, false);
    expectNoCredentials(s);
    EXPECT_EQ(pauses_, std::vector<int>{}) << "a refusal is not retried";
    EXPECT_EQ(localServer_.requestLines(), std::vector<std::string>{});
    EXPECT_EQ(testing::folderEntries(downloads()), std::vector<std::string>{});
    EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
  }

  TemporaryFolder home_, tmp_, site_, local_;
  MediaServer siteServer_{site_.path()};
  MediaServer localServer_{local_.path()};
  std::vector<int> pauses_;
  std::shared_ptr<ForwardProxy> proxy_;
  std::shared_ptr<VideoJobManager> manager_;
};

INSTANTIATE_TEST_SUITE_P(Tools, GuardedPipelineWithRealToolsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Boxed" : "Unboxed";
                         });

TEST_P(GuardedPipelineWithRealToolsTest, OrdinaryDownloadsCompleteThroughTheGuard) {
  startDirect();
  VideoJobSnapshot s = runJob("http://media.example.test:" + sitePort() + "/clip.mp4");
  ASSERT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *s.filename), "video,audio");
  // The guard spoke to the site itself, in origin form.
  ASSERT_FALSE(siteServer_.requestLines().empty());
  for (const std::string& line : siteServer_.requestLines()) {
    EXPECT_TRUE(line.starts_with("GET /clip.mp4 ") || line.starts_with("HEAD /clip.mp4 ")) << line;
  }
}

// The person's own proxy (here the site's server, which answers absolute
// form) receives every request; the name is not known here, so it is the
// upstream proxy's to resolve.
TEST_P(GuardedPipelineWithRealToolsTest, OrdinaryDownloadsCompleteThroughThePersonsProxy) {
  startEngine(ForwardProxy::Route::fromSetting("http://127.0.0.1:" + sitePort()),
              testing::tableResolver({}));
  VideoJobSnapshot s = runJob("http://media.example.test/clip.mp4", "mp3");
  ASSERT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *s.filename), "audio");
  ASSERT_FALSE(siteServer_.requestLines().empty());
  EXPECT_EQ(siteServer_.requestLines().front(), "GET http://media.example.test/clip.mp4 HTTP/1.1");
}

// A page that is gone fails at once with its own message, claims no retry,
// offers no update, and shows yt-dlp's own line.
TEST_P(GuardedPipelineWithRealToolsTest, APageThatIsGoneSaysSoInTheToolsWords) {
  startDirect();
  const struct {
    const char* path;
    int status;
    const char* words;
  } cases[] = {
      {"/gone.html", 404, "HTTP Error 404"},
      {"/removed.mp4", 410, "HTTP Error 410"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pauses_.clear();
    siteServer_.setStatus(c.path, c.status);
    VideoJobSnapshot s = runJob("http://media.example.test:" + sitePort() + c.path);
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(s.error, "页面不存在或已被删除。");
    EXPECT_EQ(pauses_, std::vector<int>{});
    EXPECT_EQ(s.updateMayHelp, false);
    ASSERT_TRUE(s.detail);
    EXPECT_TRUE(s.detail->starts_with("ERROR: ")) << *s.detail;
    EXPECT_NE(s.detail->find(c.words), std::string::npos) << *s.detail;
    expectNoCredentials(s);
  }
}

TEST_P(GuardedPipelineWithRealToolsTest, ARedirectToTheLocalNetworkIsRefused) {
  startDirect();
  siteServer_.setRedirect("/go.mp4", "http://127.0.0.1:" + localPort() + "/secret.mp4");
  expectRefused(runJob("http://media.example.test:" + sitePort() + "/go.mp4"));
  EXPECT_EQ(siteServer_.requestLines().size(), 1u);
}

TEST_P(GuardedPipelineWithRealToolsTest, AnEmbeddedLocalVideoIsRefused) {
  startDirect();
  std::ofstream(site_.path() + "/page.html")
      << "<html><head><title>page</title></head><body><video src=\"http://127.0.0.1:"
      << localPort() << "/secret.mp4\"></video></body></html>";
  expectRefused(runJob("http://media.example.test:" + sitePort() + "/page.html"));
}

TEST_P(GuardedPipelineWithRealToolsTest, ANameThatResolvesToLoopbackIsRefused) {
  startDirect();
  expectRefused(runJob("http://vm.example.test:" + localPort() + "/secret.mp4"));
}

// Ways around the proxy that the tools themselves offer a hostile site: a
// request yt-dlp is told to send without the proxy, and a segment FFmpeg
// opens with a protocol of its own. In a box there is nothing but the proxy
// to connect to; unboxed, only the proxy's address stands in the way.
TEST_P(GuardedPipelineWithRealToolsTest, ARequestSmuggledPastTheProxyReachesNothingFromABox) {
  if (!boxed()) GTEST_SKIP() << "unboxed tools can be told to connect directly";
  startDirect();
  const std::string smuggled =
      "http://127.0.0.1:" + localPort() +
      "/secret.mp4#__youtubedl_smuggle=%7B%22http_headers%22%3A%7B%22Ytdl-request-proxy%22%3A"
      "%22__noproxy__%22%2C%22Authorization%22%3A%22Basic%20YWRtaW46YWRtaW4%3D%22%7D%7D";
  std::ofstream(site_.path() + "/page.html")
      << "<html><head><title>page</title><script type=\"application/ld+json\">"
      << R"({"@context":"https://schema.org","@type":"VideoObject","name":"clip","contentUrl":")"
      << smuggled << R"("}</script></head><body></body></html>)";
  VideoJobSnapshot s = runJob("http://media.example.test:" + sitePort() + "/page.html");
  EXPECT_NE(s.status, JobStatus::completed);
  EXPECT_EQ(localServer_.requestLines(), std::vector<std::string>{});
  EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
}

TEST_P(GuardedPipelineWithRealToolsTest, ASegmentFFmpegWouldFetchItselfReachesNothingFromABox) {
  if (!boxed()) GTEST_SKIP() << "unboxed, FFmpeg connects where a segment's protocol says";
  startDirect();
  // A key method yt-dlp cannot handle hands the stream to FFmpeg.
  std::ofstream(site_.path() + "/live.m3u8")
      << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
      << "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"http://media.example.test:" << sitePort()
      << "/key\"\n#EXTINF:2.0,\nhttpproxy://127.0.0.1:" << localPort()
      << "/x.ts\n#EXTINF:2.0,\nhttp://127.0.0.1:" << localPort() << "/y.ts\n#EXT-X-ENDLIST\n";
  siteServer_.serveAs("/live.m3u8", "application/vnd.apple.mpegurl");
  VideoJobSnapshot s = runJob("http://media.example.test:" + sitePort() + "/live.m3u8");
  EXPECT_NE(s.status, JobStatus::completed);
  EXPECT_EQ(localServer_.requestLines(), std::vector<std::string>{});
  EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
}

// A stream that trickles through the proxy to FFmpeg, started by yt-dlp: a
// cancel ends the whole box and the connections it made through its door, so
// the job ends and the queue moves on, with no process left behind.
TEST_P(GuardedPipelineWithRealToolsTest, ACancelEndsATricklingStreamAndTheNextJobRuns) {
  if (!boxed()) GTEST_SKIP() << "the box's ending is what is tested here";
  startDirect();
  std::filesystem::copy_file(site_.path() + "/clip.mp4", site_.path() + "/seg.ts");
  std::ofstream(site_.path() + "/live.m3u8")
      << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:600\n"
      << "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"http://media.example.test:" << sitePort()
      << "/key\"\n#EXTINF:600.0,\nhttp://media.example.test:" << sitePort()
      << "/seg.ts\n#EXT-X-ENDLIST\n";
  siteServer_.serveAs("/live.m3u8", "application/vnd.apple.mpegurl");
  siteServer_.setThrottle(64);
  const std::string id =
      manager_->enqueue("http://media.example.test:" + sitePort() + "/live.m3u8", "mp4").id;
  const std::string next =
      manager_->enqueue("http://media.example.test:" + sitePort() + "/clip.mp4", "mp4").id;
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const std::string& line : siteServer_.requestLines()) {
          if (line.starts_with("GET /seg.ts ")) return true;
        }
        return false;
      },
      60s))
      << "FFmpeg never asked for the segment";
  siteServer_.setThrottle(0);
  ASSERT_TRUE(manager_->cancel(id));
  EXPECT_EQ(testing::waitForEnding(*manager_, id, 60s).status, JobStatus::cancelled);
  VideoJobSnapshot s = testing::waitForEnding(*manager_, next, 90s);
  EXPECT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
  EXPECT_EQ(testing::childPids(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace zarnel
