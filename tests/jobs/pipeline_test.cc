// The whole job pipeline: scripted stand-ins for what real tools cannot
// produce on demand, then Debian's real yt-dlp and FFmpeg against a local
// media server reached through http_proxy.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/jobs/video_job_manager.h"
#include "tests/support/media_server.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

constexpr std::string_view kUnknownFailure =
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";

bool isEnding(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

class PipelineFixture : public ::testing::Test {
 protected:
  void start(std::string ytDlp, std::string ffmpeg) {
    VideoJobManager::Options options;
    options.sleep = [this](std::chrono::seconds s) {
      pauses_.push_back(static_cast<int>(s.count()));
      if (onPause_) onPause_();
    };
    options.temporaryDirectory = tmp_.path();
    manager_ = std::make_shared<VideoJobManager>(std::move(ytDlp), std::move(ffmpeg), downloads(),
                                                 options);
  }
  std::string downloads() const { return home_.path() + "/Downloads/Zarnel 视频"; }

  VideoJobSnapshot runJob(const std::string& url, const char* mode,
                          std::chrono::seconds limit = 60s) {
    std::string id = manager_->enqueue(url, mode).id;
    return waitForEnding(id, limit);
  }
  VideoJobSnapshot waitForEnding(const std::string& id, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      VideoJobSnapshot s = *manager_->snapshot(id);
      if (isEnding(s.status)) return s;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job still " << s.status;
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Nothing of a job outlives its ending.
  void expectNothingLeft() {
    EXPECT_TRUE(testing::folderEntries(tmp_.path()).empty());
    for (const std::string& name : testing::folderEntries(downloads())) {
      EXPECT_NE(name.rfind(".zarnel-", 0), 0u) << name;
    }
    EXPECT_TRUE(testing::childPids().empty());
  }

  TemporaryFolder home_, tmp_;
  std::vector<int> pauses_;
  std::function<void()> onPause_;
  std::shared_ptr<VideoJobManager> manager_;
};

class PipelineWithFakeToolsTest : public PipelineFixture {
 protected:
  void SetUp() override {
    ::setenv("ZARNEL_FAKE_DIR", fake_.path().c_str(), 1);
    script("probe.sh", "printf '%s' '{\"title\":\"  片名 one \\n\",\"formats\":[{\"vcodec\":\"avc1\"}]}'\n");
    start(testing::fakeTool("yt-dlp"), testing::fakeTool("ffmpeg"));
  }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(fake_.path() + "/" + name) << body;
  }
  int calls(const std::string& needle) {
    std::ifstream in(fake_.path() + "/calls");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
    return count;
  }
  void clearCalls() { std::filesystem::remove(fake_.path() + "/calls"); }

  TemporaryFolder fake_;
};

TEST_F(PipelineWithFakeToolsTest, FailuresAreRetriedOrClassified) {
  struct Case {
    const char* lastLine;
    int attempts;
    std::string_view error;
  } cases[] = {
      {"ERROR: Unable to download webpage: timed out", 3,
       "网络请求失败，已完成限次自动重试；请稍后再试。"},
      {"ERROR: HTTP Error 403: Forbidden", 3, "来源网站拒绝请求，链接可能过期或需要授权。"},
      {"ERROR: Sign in to confirm your age", 1, "网站要求登录或授权。请使用网站允许下载的公开内容。"},
      {"ERROR: This video is DRM protected", 1, "该内容受到 DRM 或加密保护，Zarnel 不支持下载。"},
      {"ERROR: Unsupported URL: x", 1, kUnknownFailure},
  };
  const int descriptorsBefore = testing::openDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastLine);
    clearCalls();
    pauses_.clear();
    script("download.sh", std::string("echo '[download]  50.0%'; echo '") + c.lastLine +
                              "'; echo; exit 1\n");
    VideoJobSnapshot s = runJob("http://media.example.test/v", "mp4");
    EXPECT_EQ(s.status, "failed");
    EXPECT_EQ(s.error, std::string(c.error));
    EXPECT_EQ(s.title, "片名 one");
    EXPECT_EQ(calls("--dump-single-json"), c.attempts);
    EXPECT_EQ(calls("--merge-output-format"), c.attempts);
    EXPECT_EQ(pauses_, (c.attempts == 3 ? std::vector<int>{1, 2} : std::vector<int>{}));
    expectNothingLeft();
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore);
}

TEST_F(PipelineWithFakeToolsTest, ProbeFailureEndsAtOnce) {
  script("probe.sh", "echo 'ERROR: HTTP Error 404: Not Found' >&2; exit 1\n");
  VideoJobSnapshot s = runJob("http://media.example.test/v", "mp3");
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, std::string(kUnknownFailure));
  EXPECT_EQ(calls("--dump-single-json"), 1);
  EXPECT_TRUE(pauses_.empty());
  expectNothingLeft();
}

TEST_F(PipelineWithFakeToolsTest, OutputMustLieInsideTheDownloadFolder) {
  struct Case {
    std::string reported;  // relative to the downloader's --paths folder
    std::string status;
    std::string finalPath;  // relative to the download folder
  } cases[] = {
      {"/../../../elsewhere.mp3", "failed", ""},
      {"/..", "failed", ""},
      {"/sub/../ok.mp3", "completed", "ok.mp3"},
      {"/sub/deeper.mp3", "completed", "sub/deeper.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    clearCalls();
    script("download.sh", "f=\"$paths" + c.reported +
                              "\"; mkdir -p \"$(dirname \"$f\")\"; [ -d \"$f\" ] || echo data > \"$f\"; "
                              "echo \"$f\" > \"$report\"\n");
    VideoJobSnapshot s = runJob("http://media.example.test/v", "mp3");
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(calls("--extract-audio"), 1);
    if (c.status == "failed") {
      EXPECT_EQ(s.error, "下载输出路径校验失败。");
    } else {
      EXPECT_EQ(s.progress, 100.0);
      EXPECT_EQ(s.filename, std::filesystem::path(c.finalPath).filename().string());
      EXPECT_FALSE(s.error);
      EXPECT_TRUE(std::filesystem::exists(downloads() + "/" + c.finalPath));
    }
    expectNothingLeft();
  }
}

TEST_F(PipelineWithFakeToolsTest, VideoFallsBackToAudioWithinTheAttempt) {
  // The check finds no video stream in the mp4, so the same attempt
  // downloads audio; a same-named file already there is kept.
  script("ffmpeg.sh", "case \"$*\" in *0:v:0*) exit 1 ;; esac\n");
  script("download.sh", "f=\"$paths/clip [x].$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n");
  std::filesystem::create_directories(downloads());
  std::ofstream(downloads() + "/clip [x].mp3") << "older";
  VideoJobSnapshot s = runJob("http://media.example.test/v", "mp4");
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.requestedMode, VideoMode::mp4);
  EXPECT_EQ(s.message, "输出中未发现视频轨，已自动改为 MP3。");
  EXPECT_EQ(s.filename, "clip [x] (2).mp3");
  EXPECT_EQ(calls("--dump-single-json"), 1);
  std::ifstream older(downloads() + "/clip [x].mp3");
  std::string text;
  older >> text;
  EXPECT_EQ(text, "older");
  expectNothingLeft();
}

TEST_F(PipelineWithFakeToolsTest, CancelDuringAPauseStopsFurtherAttempts) {
  script("download.sh", "echo 'ERROR: timed out'; exit 1\n");
  std::string id = manager_->enqueue("http://media.example.test/v", "mp4").id;
  onPause_ = [&] { manager_->cancel(id); };
  VideoJobSnapshot s = waitForEnding(id, 30s);
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(pauses_, std::vector<int>{1});
  EXPECT_EQ(calls("--dump-single-json"), 1);
  expectNothingLeft();
}

TEST_F(PipelineWithFakeToolsTest, MissingToolFails) {
  start(fake_.path() + "/no-yt-dlp", testing::fakeTool("ffmpeg"));
  VideoJobSnapshot s = runJob("http://media.example.test/v", "mp4");
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, "本机 yt-dlp 或 FFmpeg 缺失，请重新安装视频引擎。");
}

class PipelineWithRealToolsTest : public PipelineFixture {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::MediaServer>(media_.path());
    testing::routeToolsThrough(server_->proxyAddress(), home_.path());
    start("/usr/bin/yt-dlp", "/usr/bin/ffmpeg");
  }
  void TearDown() override { manager_.reset(); }

  TemporaryFolder media_;
  std::unique_ptr<testing::MediaServer> server_;
};

TEST_F(PipelineWithRealToolsTest, Mp4ThenMp3OfOnePageKeepsBothFiles) {
  testing::makeMedia(media_.path(), "clip.mp4");
  // HOME's downloader configuration says --simulate; the engine ignores it.
  VideoJobSnapshot video = runJob("http://media.example.test/clip.mp4", "mp4");
  ASSERT_EQ(video.status, "completed") << video.error.value_or("");
  EXPECT_EQ(video.filename, "clip [clip].mp4");
  EXPECT_EQ(video.title, "clip");
  EXPECT_EQ(testing::streamTypes(downloads() + "/clip [clip].mp4"), "video,audio");

  VideoJobSnapshot audio = runJob("http://media.example.test/clip.mp4", "mp3");
  ASSERT_EQ(audio.status, "completed") << audio.error.value_or("");
  EXPECT_EQ(audio.filename, "clip [clip].mp3");
  EXPECT_EQ(testing::streamTypes(downloads() + "/clip [clip].mp3"), "audio");
  EXPECT_EQ(testing::folderEntries(downloads()),
            (std::vector<std::string>{"clip [clip].mp3", "clip [clip].mp4"}));
  EXPECT_FALSE(server_->requestLines().empty());
  EXPECT_EQ(server_->requestLines().front().rfind("GET http://media.example.test/clip.mp4", 0), 0u);
  expectNothingLeft();
}

TEST_F(PipelineWithRealToolsTest, AudioOnlyRecodedAndMergedMedia) {
  testing::makeMedia(media_.path(), "audio.m4a");
  testing::makeMedia(media_.path(), "clip.webm");
  testing::makeMedia(media_.path(), "dash/manifest.mpd");

  VideoJobSnapshot audio = runJob("http://media.example.test/audio.m4a", "mp4");
  ASSERT_EQ(audio.status, "completed") << audio.error.value_or("");
  EXPECT_EQ(audio.mode, VideoMode::mp3);
  EXPECT_EQ(audio.message, "仅检测到音频，已自动按 MP3 下载。");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *audio.filename), "audio");

  VideoJobSnapshot recoded = runJob("http://media.example.test/clip.webm", "mp4");
  ASSERT_EQ(recoded.status, "completed") << recoded.error.value_or("");
  EXPECT_EQ(recoded.filename->substr(recoded.filename->size() - 4), ".mp4");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *recoded.filename), "video,audio");

  VideoJobSnapshot merged = runJob("http://media.example.test/dash/manifest.mpd", "mp4");
  ASSERT_EQ(merged.status, "completed") << merged.error.value_or("");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *merged.filename), "video,audio");
  EXPECT_FALSE(merged.message);
  expectNothingLeft();
}

TEST_F(PipelineWithRealToolsTest, GarbageFailsWithAClassifiedMessage) {
  testing::makeMedia(media_.path(), "garbage.mp4");
  VideoJobSnapshot s = runJob("http://media.example.test/garbage.mp4", "mp4", 90s);
  EXPECT_EQ(s.status, "failed");
  EXPECT_EQ(s.error, std::string(kUnknownFailure));
  EXPECT_EQ(s.message, "输出中未发现视频轨，已自动改为 MP3。");
  EXPECT_EQ(pauses_, (std::vector<int>{1, 2}));
  expectNothingLeft();
}

TEST_F(PipelineWithRealToolsTest, ThrottledDownloadShowsProgressAndCancels) {
  testing::makeMedia(media_.path(), "long.mp4");
  server_->setThrottle(60 * 1024);
  std::string id = manager_->enqueue("http://media.example.test/long.mp4", "mp4").id;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  double progress = 0;
  pid_t downloader = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    VideoJobSnapshot s = *manager_->snapshot(id);
    if (s.status == "downloading" && s.progress > 0) {
      progress = s.progress;
      std::vector<pid_t> children = testing::childPids();
      if (!children.empty()) downloader = children.front();
      break;
    }
    ASSERT_FALSE(isEnding(s.status)) << s.status;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 100);
  ASSERT_NE(downloader, 0);
  EXPECT_TRUE(manager_->cancel(id));
  VideoJobSnapshot s = waitForEnding(id, 20s);
  EXPECT_EQ(s.status, "cancelled");
  // The downloader is reaped before the ending; what it started (FFmpeg)
  // was signalled with it but dies in its own time.
  EXPECT_TRUE(testing::groupGoneWithin(downloader, 10s)) << testing::groupMembers(downloader).size();
  expectNothingLeft();
}

}  // namespace
}  // namespace zarnel
