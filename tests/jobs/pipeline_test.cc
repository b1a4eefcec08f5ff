// The whole job pipeline with Debian's real yt-dlp and FFmpeg against a
// local media server reached through http_proxy.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/jobs/video_job_manager.h"
#include "tests/support/job_waits.h"
#include "tests/support/media_server.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

constexpr std::string_view kUnknownFailure =
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";

class PipelineWithRealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::MediaServer>(media_.path());
    testing::routeToolsThrough(server_->proxyAddress(), home_.path());
    VideoJobManager::Options options;
    options.sleep = [this](std::chrono::seconds s) { pauses_.push_back(static_cast<int>(s.count())); };
    options.temporaryDirectory = tmp_.path();
    manager_ = std::make_shared<VideoJobManager>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg", downloads(),
                                                 options);
  }
  void TearDown() override { testing::releaseAndWait(manager_); }

  std::string downloads() const { return home_.path() + "/Downloads/Zarnel 视频"; }
  VideoJobSnapshot runJob(const std::string& url, const char* mode,
                          std::chrono::seconds limit = 60s) {
    return testing::waitForEnding(*manager_, manager_->enqueue(url, mode).id, limit);
  }
  // Nothing of a job outlives its ending.
  void expectNothingLeft() {
    EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
    EXPECT_TRUE(testing::childPids().empty());
  }

  TemporaryFolder home_, tmp_, media_;
  std::vector<int> pauses_;
  std::unique_ptr<testing::MediaServer> server_;
  std::shared_ptr<VideoJobManager> manager_;
};
TEST_F(PipelineWithRealToolsTest, Mp4ThenMp3OfOnePageKeepsBothFiles) {
  testing::makeMedia(media_.path(), "clip.mp4");
  // HOME's downloader configuration says --simulate; the engine ignores it.
  VideoJobSnapshot video = runJob("http://media.example.test/clip.mp4", "mp4");
  ASSERT_EQ(video.status, JobStatus::completed) << video.error.value_or("");
  EXPECT_EQ(video.filename, "clip [clip].mp4");
  EXPECT_EQ(video.title, "clip");
  EXPECT_EQ(testing::streamTypes(downloads() + "/clip [clip].mp4"), "video,audio");

  VideoJobSnapshot audio = runJob("http://media.example.test/clip.mp4", "mp3");
  ASSERT_EQ(audio.status, JobStatus::completed) << audio.error.value_or("");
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
  ASSERT_EQ(audio.status, JobStatus::completed) << audio.error.value_or("");
  EXPECT_EQ(audio.mode, VideoMode::mp3);
  EXPECT_EQ(audio.message, "仅检测到音频，已自动按 MP3 下载。");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *audio.filename), "audio");

  VideoJobSnapshot recoded = runJob("http://media.example.test/clip.webm", "mp4");
  ASSERT_EQ(recoded.status, JobStatus::completed) << recoded.error.value_or("");
  EXPECT_EQ(recoded.filename->substr(recoded.filename->size() - 4), ".mp4");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *recoded.filename), "video,audio");

  VideoJobSnapshot merged = runJob("http://media.example.test/dash/manifest.mpd", "mp4");
  ASSERT_EQ(merged.status, JobStatus::completed) << merged.error.value_or("");
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *merged.filename), "video,audio");
  EXPECT_FALSE(merged.message);
  expectNothingLeft();
}

TEST_F(PipelineWithRealToolsTest, ADroppedConnectionIsResumed) {
  const std::string original = testing::makeMedia(media_.path(), "long.mp4");
  // Every answer is cut, the extractors' included, until the download
  // itself has been cut and resumed at least once.
  server_->dropAfter("/long.mp4", 64 * 1024, 4);
  VideoJobSnapshot s = runJob("http://media.example.test/long.mp4", "mp4");
  ASSERT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
  EXPECT_TRUE(pauses_.empty()) << "resumed within the attempt";
  EXPECT_GE(server_->partialAnswers(), 1);  // the rest asked for with Range
  EXPECT_EQ(std::filesystem::file_size(downloads() + "/" + *s.filename),
            std::filesystem::file_size(original));
  EXPECT_EQ(testing::streamTypes(downloads() + "/" + *s.filename), "video,audio");
  expectNothingLeft();
}

TEST_F(PipelineWithRealToolsTest, GarbageFailsWithAClassifiedMessage) {
  testing::makeMedia(media_.path(), "garbage.mp4");
  VideoJobSnapshot s = runJob("http://media.example.test/garbage.mp4", "mp4", 90s);
  EXPECT_EQ(s.status, JobStatus::failed);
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
    if (s.status == JobStatus::downloading && s.progress > 0) {
      progress = s.progress;
      std::vector<pid_t> children = testing::childPids();
      if (!children.empty()) downloader = children.front();
      break;
    }
    ASSERT_FALSE(testing::isEnding(s.status)) << statusText(s.status);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(progress, 0);
  EXPECT_LT(progress, 100);
  ASSERT_NE(downloader, 0);
  EXPECT_TRUE(manager_->cancel(id));
  VideoJobSnapshot s = testing::waitForEnding(*manager_, id, 20s);
  EXPECT_EQ(s.status, JobStatus::cancelled);
  // The downloader is reaped before the ending; what it started (FFmpeg)
  // was signalled with it but dies in its own time.
  EXPECT_TRUE(testing::groupGoneWithin(downloader, 10s)) << testing::groupMembers(downloader).size();
  expectNothingLeft();
}

}  // namespace
}  // namespace zarnel
