// The whole job pipeline with Debian's real yt-dlp and FFmpeg against a
// local media server reached through http_proxy.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/jobs/output_lines.h"
#include "core/jobs/progress_line.h"
#include "core/jobs/video_job_manager.h"
#include "core/platform/subprocess.h"
#include "core/policy/engine_policy.h"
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

// A direct link to a file served as application/octet-stream: the probe's
// document has no "formats" and no codec, and the video is kept.
TEST_F(PipelineWithRealToolsTest, ADirectLinkWithoutAFormatListKeepsItsVideo) {
  testing::makeMedia(media_.path(), "clip.webm");
  server_->serveAs("/clip.webm", "application/octet-stream");
  VideoJobSnapshot s = runJob("http://media.example.test/clip.webm", "mp4");
  ASSERT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
  EXPECT_EQ(s.mode, VideoMode::mp4);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(s.filename, "clip [clip].mp4");
  EXPECT_EQ(testing::streamTypes(downloads() + "/clip [clip].mp4"), "video,audio");
  expectNothingLeft();
}

// The downloader's own output, read line by line as the engine reads it:
// the forms its progress and post-processing lines really take.
TEST_F(PipelineWithRealToolsTest, TheDownloadersLinesGiveFiguresAndStages) {
  testing::makeMedia(media_.path(), "clip.mp4");
  testing::makeMedia(media_.path(), "clip.webm");
  testing::makeMedia(media_.path(), "dash/manifest.mpd");
  std::filesystem::copy_file(testing::makeMedia(media_.path(), "long.mp4"),
                             media_.path() + "/unsized.mp4");
  server_->serveAs("/unsized.mp4", "video/mp4", false);
  const struct {
    const char* page;
    VideoMode mode;
    std::vector<JobStage> stages;
    bool sized;
    bool fragments;
  } cases[] = {
      {"clip.webm", VideoMode::mp4, {JobStage::convert}, true, false},
      {"dash/manifest.mpd", VideoMode::mp4, {JobStage::merge}, true, true},
      {"clip.mp4", VideoMode::mp3, {JobStage::extractAudio}, true, false},
      {"unsized.mp4", VideoMode::mp4, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string document = tmp_.path() + "/document.json";
    std::string metadata;
    ASSERT_EQ(testing::runTool({"/usr/bin/yt-dlp", "--ignore-config", "--dump-single-json",
                                std::string("http://media.example.test/") + c.page},
                               &metadata),
              0);
    std::ofstream(document) << metadata;
    std::vector<std::string> arguments = EnginePolicy::downloadArguments(
        document, c.mode, c.mode == VideoMode::mp4, tmp_.path() + "/out",
        tmp_.path() + "/report.txt", "/usr/bin/ffmpeg");
    auto child = Subprocess::launch(
        {"/usr/bin/yt-dlp", arguments, OutputTarget::pipe(), OutputTarget::sameAsStdout()});
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = child->read(buffer, sizeof(buffer))) > 0;) {
      output.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(child->wait(), 0) << output;

    std::vector<JobStage> stages;
    std::vector<DownloadProgress> reports;
    bool fragmentsReported = false;
    for (std::string_view line : splitNonEmptyLines(output)) {
      if (std::optional<JobStage> stage = stageFromLine(line)) stages.push_back(*stage);
      std::optional<DownloadProgress> report = downloadProgressFromLine(line);
      if (line.starts_with("[download] ") && line.find(" at ") != std::string_view::npos) {
        EXPECT_TRUE(report) << line;
      }
      if (!report) continue;
      reports.push_back(*report);
      fragmentsReported |= line.find("(frag ") != std::string_view::npos && report->totalBytes;
    }
    EXPECT_EQ(stages, c.stages) << output;
    EXPECT_EQ(fragmentsReported, c.fragments) << output;
    ASSERT_FALSE(reports.empty()) << output;
    for (const DownloadProgress& r : reports) EXPECT_TRUE(r.downloadedBytes);
    // Without a Content-Length the size is known only from the closing line.
    EXPECT_EQ(reports.front().totalBytes.has_value(), c.sized);
    if (!c.fragments) {
      // The closing line states the whole file, to its two decimals.
      const auto size = static_cast<double>(
          std::filesystem::file_size(media_.path() + "/" + c.page));
      EXPECT_NEAR(static_cast<double>(*reports.back().totalBytes), size, size * 0.001);
      EXPECT_EQ(reports.back().downloadedBytes, reports.back().totalBytes);
    }
    std::filesystem::remove_all(tmp_.path() + "/out");
  }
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
  VideoJobSnapshot seen;
  while (std::chrono::steady_clock::now() < deadline) {
    VideoJobSnapshot s = *manager_->snapshot(id);
    // Once the downloader has measured its speed, the job shows the size,
    // the bytes so far, the speed and the time left.
    if (s.status == JobStatus::downloading && s.progress > 0 && s.speed) {
      seen = s;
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
  EXPECT_EQ(seen.stage, JobStage::download);
  const auto size = static_cast<double>(std::filesystem::file_size(media_.path() + "/long.mp4"));
  ASSERT_TRUE(seen.totalBytes && seen.downloadedBytes && seen.eta);
  EXPECT_NEAR(static_cast<double>(*seen.totalBytes), size, size * 0.001);
  EXPECT_LE(*seen.downloadedBytes, *seen.totalBytes);
  EXPECT_GT(*seen.speed, 0);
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
