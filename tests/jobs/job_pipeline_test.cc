// The pipeline's logic, in-process: the tools are played in memory by a fake
// runner, the pauses are recorded, the files are real. What only real
// processes show (groups, signals, the real tools) is in the other suites.

#include "core/jobs/job_pipeline.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/net/base64.h"
#include "core/platform/error.h"
#include "tests/support/fake_tool_network.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolNetwork;
using testing::FakeToolRunner;
using testing::Gate;
using testing::TemporaryFolder;
using testing::ToolCall;
using testing::ToolScript;
namespace fs = std::filesystem;
using Kind = ToolCall::Kind;

constexpr std::string_view kUnknownFailure =
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。";
constexpr std::string_view kUnknownFailureOnce =
    "下载或文件自检失败。请检查链接是否公开可用，或更新 yt-dlp。";
constexpr std::string_view kNetworkFailure = "网络请求失败，已完成限次自动重试；请稍后再试。";
constexpr std::string_view kToolsMissing = "本机 yt-dlp 或 FFmpeg 缺失，请重新安装视频引擎。";
constexpr std::string_view kAudioOnly = "仅检测到音频，已自动按 MP3 下载。";
constexpr std::string_view kNoVideoTrack = "输出中未发现视频轨，已自动改为 MP3。";
constexpr std::string_view kOutsideFolder = "下载输出路径校验失败。";
constexpr std::string_view kLocalAddress = "本机或内网地址不支持下载。";
constexpr char kVideoPage[] = R"({"title":"片名","formats":[{"vcodec":"none"},{"vcodec":"avc1"}]})";
constexpr char kAudioPage[] = R"({"title":"片名","formats":[{"vcodec":"none"}]})";
const std::string kURL = "https://media.example.test/watch?v=1";

std::string writeTool(const std::string& path, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
  return path;
}

ToolScript failing(const std::string& lastLine, int status = 1) {
  ToolScript s;
  s.output = "[download]  10.0%\n" + lastLine + "\n\n";
  s.status = status;
  return s;
}

// A job run start to end on the test's thread, with every tool scripted per
// kind. By default the page has video, the downloader finishes "clip [x].<mode>"
// and every check passes.
class JobPipelineTest : public ::testing::Test {
 public:
  JobPipelineTest() {
    ytDlp_ = writeTool(tools_.path() + "/yt-dlp");
    ffmpeg_ = writeTool(tools_.path() + "/ffmpeg");
    SetUpHandler();
  }

  // Routes every start of the current runner to probe, download or check.
  void SetUpHandler() {
    runner_->setHandler([this](const ToolCall& call) {
      switch (call.kind) {
        case Kind::kProbe:
          return probe(call);
        case Kind::kDownload:
          return download(call);
        case Kind::kCheck:
          return check(call);
      }
      return ToolScript{};
    });
  }

  std::string downloads() const { return home_.path() + "/Downloads/Zarnel 视频"; }

  JobPipeline pipeline(std::string downloadFolder = "", std::string temporary = "") {
    PipelineSettings settings{ytDlp_, ffmpeg_,
                              downloadFolder.empty() ? downloads() : downloadFolder,
                              temporary.empty() ? tmp_.path() : temporary};
    settings.proxy = network_;
    return JobPipeline(std::move(settings), runner_, [this](std::chrono::seconds s) {
                         pauses_.push_back(static_cast<int>(s.count()));
                         if (onPause) onPause();
                       });
  }

  VideoJobSnapshot run(VideoMode mode = VideoMode::mp4) {
    pipeline().run(job(mode));
    return job_->snapshot();
  }

  VideoJob& job(VideoMode mode = VideoMode::mp4) {
    if (!job_) job_ = std::make_unique<VideoJob>("0f8c7d1e-0000-4000-8000-00000000000a", kURL, mode);
    return *job_;
  }

  // Nothing of a job outlives its ending: no work file, no running tool.
  void expectNothingLeft() {
    EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
    EXPECT_EQ(runner_->running(), 0);
  }

  std::function<ToolScript(const ToolCall&)> probe = [](const ToolCall&) {
    return FakeToolRunner::metadata(kVideoPage);
  };
  std::function<ToolScript(const ToolCall&)> download = [](const ToolCall& call) {
    return FakeToolRunner::finishFile(call, "clip [x]." + std::string(rawValue(call.mode)));
  };
  std::function<ToolScript(const ToolCall&)> check = [](const ToolCall&) { return ToolScript{}; };
  std::function<void()> onPause;

  TemporaryFolder home_, tmp_, tools_;
  std::string ytDlp_, ffmpeg_;
  std::shared_ptr<FakeToolRunner> runner_ = std::make_shared<FakeToolRunner>();
  std::shared_ptr<FakeToolNetwork> network_;  // none unless a test sets one
  std::unique_ptr<VideoJob> job_;
  std::vector<int> pauses_;
};

// What the downloader's lines say shows in the job while it works: the
// transfer's figures, then the post-processing step instead of a frozen
// percentage. Each downloader holds after its lines until the job shows them.
TEST_F(JobPipelineTest, TheJobShowsTheDownloadersFiguresAndSteps) {
  const struct {
    const char* output;
    std::function<bool(const VideoJobSnapshot&)> shows;
  } cases[] = {
      {"[download] Destination: x.f1.mp4\n"
       "[download]  42.7% of ~  10.00MiB at    1.00MiB/s ETA 00:05 (frag 3/10)\n",
       [](const VideoJobSnapshot& s) {
         return s.stage == JobStage::download && s.progress == 42.7 &&
                s.downloadedBytes == 4477420 && s.totalBytes == 10485760 && s.speed == 1048576 &&
                s.eta == 5;
       }},
      {"[download]  42.7% of ~  10.00MiB at    1.00MiB/s ETA 00:05 (frag 3/10)\n"
       "[download] 100% of   10.00MiB in 00:00:10 at 1.00MiB/s\n"
       "[Merger] Merging formats into \"x.mp4\"\n",
       [](const VideoJobSnapshot& s) {
         return s.stage == JobStage::merge && s.progress == 99.9 && !s.downloadedBytes &&
                !s.totalBytes && !s.speed && !s.eta;
       }},
      {"[download] 100% of   10.00MiB in 00:00:10 at 1.00MiB/s\n"
       "[VideoConvertor] Converting video from webm to mp4; Destination: x.mp4\n",
       [](const VideoJobSnapshot& s) { return s.stage == JobStage::convert; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    job_.reset();
    auto gate = std::make_shared<Gate>();
    download = [&](const ToolCall& call) {
      ToolScript s = FakeToolRunner::finishFile(call, "clip [x].mp4");
      s.output = c.output;
      s.holdUntil = gate;
      return s;
    };
    job();
    std::thread running([&] { run(VideoMode::mp4); });
    VideoJobSnapshot seen;
    EXPECT_TRUE(testing::eventually([&] { return c.shows(seen = job_->snapshot()); }))
        << seen.toJSON();
    gate->open();
    running.join();
    EXPECT_EQ(job_->snapshot().status, JobStatus::completed);
  }
}

TEST_F(JobPipelineTest, CompletesAndPublishesTheCheckedFile) {
  std::vector<VideoJobSnapshot> seen;  // the job as each tool starts
  std::string documentRead;           // what the download was given to read
  auto record = [&](auto next) {
    return [&, next](const ToolCall& call) {
      seen.push_back(job_->snapshot());
      if (call.kind == Kind::kDownload) {
        std::ifstream in(call.metadataFile);
        documentRead.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      return next(call);
    };
  };
  probe = record(probe);
  download = record(download);
  check = record(check);

  VideoJobSnapshot s = run(VideoMode::mp4);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].status, JobStatus::analyzing);
  EXPECT_EQ(seen[0].title, kPlaceholderTitle);
  EXPECT_EQ(seen[0].progress, 0);
  EXPECT_EQ(seen[1].status, JobStatus::downloading);
  EXPECT_EQ(seen[1].title, "片名");
  EXPECT_EQ(seen[1].mode, VideoMode::mp4);
  EXPECT_EQ(seen[2].progress, 99.9);  // the downloader's last progress line said 100%
  // The engine's own check is a stage of its own.
  EXPECT_EQ(seen[1].stage, JobStage::download);
  EXPECT_EQ(seen[2].stage, JobStage::verify);
  EXPECT_FALSE(seen[2].downloadedBytes || seen[2].speed);
  // The download reads the probe's document instead of extracting the page
  // a second time.
  EXPECT_EQ(documentRead, kVideoPage);

  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.progress, 100.0);
  EXPECT_EQ(s.filename, "clip [x].mp4");
  EXPECT_EQ(s.mode, VideoMode::mp4);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.stage);
  EXPECT_TRUE(s.finishedAt);
  EXPECT_TRUE(fs::exists(downloads() + "/clip [x].mp4"));
  // One check of the one file, decoding its video stream.
  std::vector<ToolCall> calls = runner_->calls();
  ASSERT_EQ(runner_->count(Kind::kCheck), 1);
  EXPECT_EQ(calls.back().mode, VideoMode::mp4);
  EXPECT_EQ(calls[0].url, kURL);
  EXPECT_EQ(calls[1].metadataFile, tmp_.path() + "/zarnel-video-" + job_->id() + "-metadata.json");
  EXPECT_EQ(calls[0].executable, ytDlp_);
  EXPECT_EQ(calls[2].executable, ffmpeg_);
  // Every tool dies with the engine and never sees no_proxy.
  for (const ToolCall& call : calls) {
    EXPECT_TRUE(call.dieWithParent) << call.executable;
    EXPECT_EQ(call.withoutVariables, std::vector<std::string>{"no_proxy"}) << call.executable;
  }
  expectNothingLeft();
}

TEST_F(JobPipelineTest, TitleComesFromTheMetadata) {
  const struct {
    const char* metadata;
    const char* title;
  } cases[] = {
      {R"({"title":"  片名 one \n\t","formats":[]})", "片名 one"},
      {R"({"title":"a  b","formats":[]})", "a  b"},
      {R"({"title":" \u3000\n","formats":[]})", "视频下载"},
      {R"({"title":"","formats":[]})", "视频下载"},
      {R"({"title":5,"formats":[]})", "视频下载"},
      {R"({"formats":[]})", "视频下载"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    job_.reset();
    probe = [&](const ToolCall&) { return FakeToolRunner::metadata(c.metadata); };
    VideoJobSnapshot s = run(VideoMode::mp3);
    EXPECT_EQ(s.status, JobStatus::completed);
    EXPECT_EQ(s.title, c.title);
  }
}

TEST_F(JobPipelineTest, ModeFollowsTheRequestAndTheVideoFound) {
  const struct {
    VideoMode requested;
    const char* page;
    VideoMode mode;
    std::optional<std::string_view> message;
  } cases[] = {
      {VideoMode::mp4, kVideoPage, VideoMode::mp4, std::nullopt},
      {VideoMode::mp4, kAudioPage, VideoMode::mp3, kAudioOnly},
      {VideoMode::mp3, kVideoPage, VideoMode::mp3, std::nullopt},
      {VideoMode::mp3, kAudioPage, VideoMode::mp3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.requested)) + " " + c.page);
    job_.reset();
    probe = [&](const ToolCall&) { return FakeToolRunner::metadata(c.page); };
    std::optional<VideoJobSnapshot> duringDownload;
    download = [&](const ToolCall& call) {
      duringDownload = job_->snapshot();
      EXPECT_EQ(call.mode, c.mode);
      return FakeToolRunner::finishFile(call, "f." + std::string(rawValue(call.mode)));
    };
    VideoJobSnapshot s = run(c.requested);
    ASSERT_TRUE(duringDownload);
    EXPECT_EQ(duringDownload->mode, c.mode);
    EXPECT_EQ(duringDownload->message, c.message);
    EXPECT_EQ(s.status, JobStatus::completed);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.requestedMode, c.requested);
    EXPECT_EQ(s.message, c.message);
    fs::remove_all(downloads());
  }
}

TEST_F(JobPipelineTest, VideoWithoutAVideoStreamFallsBackToAudioInTheSameAttempt) {
  // A same-named file already in the download folder is kept.
  fs::create_directories(downloads());
  std::ofstream(downloads() + "/clip [x].mp3") << "older";
  check = [](const ToolCall& call) {
    ToolScript s;
    s.status = call.mode == VideoMode::mp4 ? 1 : 0;
    return s;
  };
  std::optional<VideoJobSnapshot> atFallback;
  download = [&](const ToolCall& call) {
    if (call.mode == VideoMode::mp3) {
      atFallback = job_->snapshot();
      // The video-less file was deleted before audio was asked for.
      EXPECT_FALSE(fs::exists(call.paths + "/clip [x].mp4"));
    }
    return FakeToolRunner::finishFile(call, "clip [x]." + std::string(rawValue(call.mode)));
  };
  VideoJobSnapshot s = run(VideoMode::mp4);
  ASSERT_TRUE(atFallback);
  EXPECT_EQ(atFallback->status, JobStatus::downloading);
  EXPECT_EQ(atFallback->mode, VideoMode::mp3);
  EXPECT_EQ(atFallback->progress, 0);  // back from the first download's 99.9
  EXPECT_EQ(atFallback->message, kNoVideoTrack);

  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.requestedMode, VideoMode::mp4);
  EXPECT_EQ(s.message, kNoVideoTrack);
  EXPECT_EQ(s.filename, "clip [x] (2).mp3");
  EXPECT_EQ(runner_->count(Kind::kProbe), 1);
  EXPECT_EQ(runner_->count(Kind::kCheck), 2);  // each file once
  EXPECT_TRUE(pauses_.empty());
  std::ifstream older(downloads() + "/clip [x].mp3");
  std::string text;
  older >> text;
  EXPECT_EQ(text, "older");
  expectNothingLeft();
}

TEST_F(JobPipelineTest, AnAttemptAfterAFallbackDecidesTheModeAfresh) {
  // Attempt 1: the video has no video stream, and the audio download then
  // times out. Attempt 2 asks for video again and gets it.
  int downloads = 0;
  download = [&](const ToolCall& call) {
    ++downloads;
    if (downloads == 2) return failing("ERROR: Unable to download webpage: timed out");
    return FakeToolRunner::finishFile(call, "clip." + std::string(rawValue(call.mode)));
  };
  int checks = 0;
  check = [&](const ToolCall&) {
    ToolScript s;
    s.status = ++checks == 1 ? 1 : 0;
    return s;
  };
  std::optional<VideoJobSnapshot> atSecondAttempt;
  probe = [&](const ToolCall&) {
    if (runner_->count(Kind::kProbe) == 2) atSecondAttempt = job_->snapshot();
    return FakeToolRunner::metadata(kVideoPage);
  };
  VideoJobSnapshot s = run(VideoMode::mp4);
  std::vector<ToolCall> calls = runner_->calls();
  std::vector<std::pair<Kind, VideoMode>> order;
  for (const ToolCall& c : calls) order.emplace_back(c.kind, c.mode);
  EXPECT_EQ(order, (std::vector<std::pair<Kind, VideoMode>>{
                       {Kind::kProbe, VideoMode::mp4},
                       {Kind::kDownload, VideoMode::mp4},
                       {Kind::kCheck, VideoMode::mp4},
                       {Kind::kDownload, VideoMode::mp3},
                       {Kind::kProbe, VideoMode::mp4},
                       {Kind::kDownload, VideoMode::mp4},
                       {Kind::kCheck, VideoMode::mp4},
                   }));
  EXPECT_EQ(pauses_, std::vector<int>{1});
  ASSERT_TRUE(atSecondAttempt);
  EXPECT_EQ(atSecondAttempt->status, JobStatus::analyzing);
  EXPECT_EQ(atSecondAttempt->progress, 0);
  EXPECT_FALSE(atSecondAttempt->error);
  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.mode, VideoMode::mp4);
  EXPECT_EQ(s.message, kNoVideoTrack);  // never cleared
  EXPECT_EQ(s.filename, "clip.mp4");
  expectNothingLeft();
}

// The message claims retries only when they were made; the detail is the
// downloader's error line, else its last line; the update button only for
// what a newer downloader may fix.
TEST_F(JobPipelineTest, FailuresAreRetriedOrClassified) {
  const struct {
    const char* lastLines;
    int attempts;
    std::string_view error;
    const char* detail;
    bool updateMayHelp;
  } cases[] = {
      {"ERROR: Unable to download webpage: timed out", 3, kNetworkFailure,
       "ERROR: Unable to download webpage: timed out", false},
      {"ERROR: HTTP Error 403: Forbidden", 3, "来源网站拒绝请求，链接可能过期或需要授权。",
       "ERROR: HTTP Error 403: Forbidden", true},
      {"", 3, kUnknownFailure, "[download]  10.0%", false},
      {"ERROR: unable to download video data: HTTP Error 404: Not Found\n[info] cleaning up", 3,
       "页面不存在或已被删除。", "ERROR: unable to download video data: HTTP Error 404: Not Found",
       false},
      {"ERROR: Sign in to confirm your age", 1, "网站要求登录或授权。请使用网站允许下载的公开内容。",
       "ERROR: Sign in to confirm your age", false},
      {"ERROR: This video is DRM protected", 1, "该内容受到 DRM 或加密保护，Zarnel 不支持下载。",
       "ERROR: This video is DRM protected", false},
      {"ERROR: Unsupported URL: x", 1, kUnknownFailureOnce, "ERROR: Unsupported URL: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastLines);
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    pauses_.clear();
    download = [&](const ToolCall&) { return failing(c.lastLines); };
    VideoJobSnapshot s = run(VideoMode::mp4);
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(s.error, std::string(c.error));
    EXPECT_EQ(s.detail, std::string(c.detail));
    EXPECT_EQ(s.updateMayHelp, c.updateMayHelp);
    EXPECT_EQ(s.title, "片名");
    EXPECT_EQ(runner_->count(Kind::kProbe), c.attempts);
    EXPECT_EQ(runner_->count(Kind::kDownload), c.attempts);
    EXPECT_EQ(runner_->count(Kind::kCheck), 0);  // nothing finished, nothing to check
    EXPECT_EQ(pauses_, (c.attempts == 3 ? std::vector<int>{1, 2} : std::vector<int>{}));
    expectNothingLeft();
  }
}

// A failure that was retried once and then not again still says it retried.
TEST_F(JobPipelineTest, AFailureAfterARetrySaysSo) {
  int probes = 0;
  probe = [&](const ToolCall&) {
    if (++probes == 1) return FakeToolRunner::metadata(kVideoPage);
    ToolScript s;
    s.errorOutput = "WARNING: slow\nERROR: [generic] x: Unable to download webpage\n";
    s.status = 1;
    return s;
  };
  download = [](const ToolCall&) { return failing("ERROR: fragment 3 not found"); };
  VideoJobSnapshot s = run(VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, std::string(kUnknownFailure));
  EXPECT_EQ(s.detail, "ERROR: [generic] x: Unable to download webpage");
  EXPECT_EQ(s.updateMayHelp, true);
  EXPECT_EQ(pauses_, std::vector<int>{1});
  expectNothingLeft();
}

// The proxy's password reaches the downloader; whatever the downloader
// prints of it, the job never shows it.
TEST_F(JobPipelineTest, TheDetailNeverHoldsTheProxysCredentials) {
  network_ = std::make_shared<FakeToolNetwork>();
  const std::string password(FakeToolNetwork::kPassword);
  const std::string address = network_->proxyURL(job().id());
  const std::string basic = "Basic " + encodeBase64(job().id() + ":" + password);
  const struct {
    std::string probeError;  // empty: the probe succeeds
    std::string downloadLine;
  } cases[] = {
      {"ERROR: Unable to connect to proxy " + address + "\n", ""},
      {"ERROR: bad proxy password " + password + "\n", ""},
      {"", "ERROR: sent Proxy-Authorization: " + basic + " to 127.0.0.1:9"},
      {"", "ERROR: proxy " + std::string("wanted ") + basic.substr(6) + " and " + password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probeError + c.downloadLine);
    job_.reset();
    job();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    probe = [&](const ToolCall&) {
      if (c.probeError.empty()) return FakeToolRunner::metadata(kVideoPage);
      ToolScript s;
      s.errorOutput = c.probeError;
      s.status = 1;
      return s;
    };
    download = [&](const ToolCall&) { return failing(c.downloadLine, 2); };
    VideoJobSnapshot s = run(VideoMode::mp4);
    EXPECT_EQ(s.status, JobStatus::failed);
    ASSERT_TRUE(s.detail);
    EXPECT_NE(s.detail->find("***"), std::string::npos) << *s.detail;
    EXPECT_EQ(s.toJSON().find(password), std::string::npos) << *s.detail;
    EXPECT_EQ(s.toJSON().find(basic.substr(6)), std::string::npos) << *s.detail;
  }
}

TEST_F(JobPipelineTest, AFileThatFailsItsCheckIsRetriedAndNeverPublished) {
  check = [](const ToolCall&) {
    ToolScript s;
    s.status = 1;
    return s;
  };
  VideoJobSnapshot s = run(VideoMode::mp3);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, std::string(kUnknownFailure));
  EXPECT_EQ(pauses_, (std::vector<int>{1, 2}));
  EXPECT_EQ(runner_->count(Kind::kCheck), 3);
  EXPECT_TRUE(testing::folderEntries(downloads()).empty());
  expectNothingLeft();
}

TEST_F(JobPipelineTest, ProbeAndStartFailuresEndTheJobAtOnce) {
  const struct {
    const char* name;
    std::function<void(JobPipelineTest*)> arrange;
  } cases[] = {
      {"probe fails",
       [](JobPipelineTest* t) {
         t->probe = [](const ToolCall&) {
           ToolScript s;
           s.errorOutput = "ERROR: [generic] None: Unable to download webpage: HTTP Error 403: Forbidden\n";
           s.status = 1;
           return s;
         };
       }},
      {"probe prints no object",
       [](JobPipelineTest* t) { t->probe = [](const ToolCall&) { return FakeToolRunner::metadata("[]"); }; }},
      {"probe cannot start",
       [](JobPipelineTest* t) {
         t->probe = [](const ToolCall&) -> ToolScript { throw errnoError("无法启动外部工具", ENOENT); };
       }},
      {"downloader cannot start",
       [](JobPipelineTest* t) {
         t->download = [](const ToolCall&) -> ToolScript { throw errnoError("无法启动外部工具", EACCES); };
       }},
      {"unexpected error",
       [](JobPipelineTest* t) {
         t->download = [](const ToolCall&) -> ToolScript { throw std::runtime_error("boom"); };
       }},
  };
  const std::map<std::string, std::string_view> expected = {
      {"probe fails", "来源网站拒绝请求，链接可能过期或需要授权。"},
      {"probe prints no object", kUnknownFailureOnce},
      {"probe cannot start", kUnknownFailureOnce},
      {"downloader cannot start", kUnknownFailureOnce},
      {"unexpected error", kUnknownFailureOnce},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    probe = [](const ToolCall&) { return FakeToolRunner::metadata(kVideoPage); };
    download = [](const ToolCall& call) { return FakeToolRunner::finishFile(call, "f.mp4"); };
    c.arrange(this);
    VideoJobSnapshot s = run(VideoMode::mp4);
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(s.error, std::string(expected.at(c.name)));
    EXPECT_EQ(runner_->count(Kind::kProbe), 1);
    EXPECT_TRUE(pauses_.empty());
    expectNothingLeft();
  }
}

TEST_F(JobPipelineTest, OutputMustLieInsideTheDownloadFolder) {
  const struct {
    std::string reported;  // relative to the downloader's --paths folder
    JobStatus status;
    std::string finalPath;  // relative to the download folder
  } cases[] = {
      {"/../../../elsewhere.mp3", JobStatus::failed, ""},
      {"/..", JobStatus::failed, ""},
      {"/sub/../ok.mp3", JobStatus::completed, "ok.mp3"},
      {"/sub/deeper.mp3", JobStatus::completed, "sub/deeper.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    download = [&](const ToolCall& call) {
      std::string path = call.paths + c.reported;
      fs::create_directories(fs::path(path).parent_path());
      if (!fs::is_directory(path)) std::ofstream(path) << "data";
      std::ofstream(call.report) << path << "\n";
      return ToolScript{};
    };
    VideoJobSnapshot s = run(VideoMode::mp3);
    EXPECT_EQ(s.status, c.status);
    if (c.status == JobStatus::failed) {
      EXPECT_EQ(s.error, kOutsideFolder);
      EXPECT_EQ(runner_->count(Kind::kDownload), 1) << "never retried";
    } else {
      EXPECT_EQ(s.filename, fs::path(c.finalPath).filename().string());
      EXPECT_TRUE(fs::exists(downloads() + "/" + c.finalPath));
    }
    expectNothingLeft();
  }
}

// The proxy's credentials let anyone use it; a command line is readable by
// every local user, so they reach the downloader in a file of this user's.
TEST_F(JobPipelineTest, TheProxysCredentialsStayOutOfCommandLines) {
  network_ = std::make_shared<FakeToolNetwork>();
  const std::string password(FakeToolNetwork::kPassword);
  std::vector<std::string> seen;  // the options file as each downloader run found it
  auto look = [&](const ToolCall& call) {
    for (const std::string& argument : call.arguments) {
      EXPECT_EQ(argument.find(password), std::string::npos) << argument;
    }
    struct stat st;
    if (::lstat(call.optionsFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      seen.push_back("missing");
      return;
    }
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(call.optionsFile);
    seen.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  probe = [&](const ToolCall& call) {
    look(call);
    return FakeToolRunner::metadata(kVideoPage);
  };
  download = [&](const ToolCall& call) {
    look(call);
    return FakeToolRunner::finishFile(call, "clip [x].mp4");
  };
  EXPECT_EQ(run().status, JobStatus::completed);
  const std::string expected = "--proxy '" + network_->proxyURL(job().id()) + "'\n";
  EXPECT_EQ(seen, (std::vector<std::string>{expected, expected}));
  expectNothingLeft();
}

// The proxy refuses a destination that a tool was sent to (a redirect or a
// page pointing at a local address), under the job named in the tool's
// options file. Unless the job was cancelled or a checked file came anyway,
// the job fails at once with the address policy's message, never retried.
TEST_F(JobPipelineTest, ARefusedDestinationEndsTheJobAtOnce) {
  const struct {
    const char* name;
    Kind refusedTool;
    bool cancelled;     // the person cancels as the tool is refused
    bool fileAnyway;    // the refused request was not one the file needed
    JobStatus status;
    std::optional<std::string_view> error;
    int downloads;
  } cases[] = {
      {"probe", Kind::kProbe, false, false, JobStatus::failed, kLocalAddress, 0},
      {"download", Kind::kDownload, false, false, JobStatus::failed, kLocalAddress, 1},
      {"probe while cancelled", Kind::kProbe, true, false, JobStatus::cancelled, {}, 0},
      {"download while cancelled", Kind::kDownload, true, false, JobStatus::cancelled, {}, 1},
      {"download with a checked file", Kind::kDownload, false, true, JobStatus::completed, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    pauses_.clear();
    network_ = std::make_shared<FakeToolNetwork>();
    // The site's own refusal reads like one that a later attempt may pass.
    const std::string forbidden = "ERROR: Unable to download webpage: HTTP Error 403: Forbidden";
    auto refused = [&](const ToolCall& call) {
      network_->refuse(call);
      EXPECT_TRUE(network_->refusedFor(job_->id()));
      if (c.cancelled) {
        EXPECT_TRUE(job_->cancel());
      }
    };
    probe = [&](const ToolCall& call) {
      if (c.refusedTool != Kind::kProbe) return FakeToolRunner::metadata(kVideoPage);
      refused(call);
      ToolScript s;
      s.errorOutput = forbidden + "\n";
      s.status = 1;
      return s;
    };
    download = [&](const ToolCall& call) {
      refused(call);
      return c.fileAnyway ? FakeToolRunner::finishFile(call, "clip.mp4") : failing(forbidden);
    };
    VideoJobSnapshot s = run(VideoMode::mp4);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(runner_->count(Kind::kProbe), 1);
    EXPECT_EQ(runner_->count(Kind::kDownload), c.downloads);
    EXPECT_EQ(pauses_, std::vector<int>{});
    EXPECT_FALSE(network_->refusedFor(job_->id())) << "released at the job's end";
    expectNothingLeft();
  }
}

TEST_F(JobPipelineTest, MissingToolsFailBeforeAnythingElse) {
  const struct {
    const char* name;
    std::string ytDlp, ffmpeg;
    bool cancelledFirst;
  } cases[] = {
      {"no downloader", tools_.path() + "/none", writeTool(tools_.path() + "/ff"), false},
      {"checker not executable", writeTool(tools_.path() + "/yt"),
       writeTool(tools_.path() + "/plain", 0644), false},
      {"a folder", tools_.path(), writeTool(tools_.path() + "/ff"), false},
      // Even a job cancelled while queued learns that the engine cannot run.
      {"cancelled while queued", tools_.path() + "/none", writeTool(tools_.path() + "/ff"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ytDlp_ = c.ytDlp;
    ffmpeg_ = c.ffmpeg;
    job_.reset();
    if (c.cancelledFirst) {
      EXPECT_TRUE(job().cancel());
    }
    VideoJobSnapshot s = run();
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(s.error, std::string(kToolsMissing));
    EXPECT_TRUE(runner_->calls().empty());
    EXPECT_FALSE(fs::exists(downloads()));
  }
}

TEST_F(JobPipelineTest, FolderProblemsFailWithAClassifiedMessage) {
  // A regular file where the download folder's parent should be, and a
  // temporary folder that cannot hold the probe's error file.
  std::ofstream(home_.path() + "/file") << "x";
  {
    VideoJob job("a", kURL, VideoMode::mp4);
    pipeline(home_.path() + "/file/Zarnel 视频").run(job);
    EXPECT_EQ(job.snapshot().status, JobStatus::failed);
    EXPECT_EQ(job.snapshot().error, std::string(kUnknownFailureOnce));
    EXPECT_TRUE(runner_->calls().empty());
  }
  {
    VideoJob job("b", kURL, VideoMode::mp4);
    pipeline("", home_.path() + "/file/tmp").run(job);
    EXPECT_EQ(job.snapshot().status, JobStatus::failed);
    EXPECT_EQ(job.snapshot().error, std::string(kUnknownFailureOnce));
    EXPECT_TRUE(runner_->calls().empty());
  }
  expectNothingLeft();
}

TEST_F(JobPipelineTest, AReadOnlyDownloadFolderFailsTheJob) {
  // Permission bits do not stop root: there, a read-only tmpfs does.
  const std::string folder = home_.path() + "/readonly";
  fs::create_directories(folder);
  bool mounted = false;
  if (::geteuid() == 0) {
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "root without the right to mount a read-only tmpfs";
  } else {
    fs::permissions(folder, fs::perms(0555));
  }
  VideoJob job("c", kURL, VideoMode::mp3);
  pipeline(folder).run(job);
  EXPECT_EQ(job.snapshot().status, JobStatus::failed);
  EXPECT_EQ(job.snapshot().error, std::string(kUnknownFailureOnce));
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_TRUE(testing::folderEntries(folder).empty());
  if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  fs::permissions(folder, fs::perms(0755));
}

// A cancel arriving at each place a job can be. Tools that wait are held at
// a gate; a terminate (from the cancel) ends them at once.
class CancelTest : public JobPipelineTest {
 public:
  // Runs the job on a thread of its own and cancels it once `ready` says
  // the job stands where the case wants it.
  VideoJobSnapshot runAndCancelWhen(const std::function<bool()>& ready, VideoMode mode,
                                    const std::function<void()>& afterCancel = nullptr) {
    VideoJob& j = job(mode);
    JobPipeline p = pipeline();
    std::thread worker([&] { p.run(j); });
    EXPECT_TRUE(testing::eventually(ready, 10s));
    EXPECT_TRUE(j.cancel());
    if (afterCancel) afterCancel();
    worker.join();
    return j.snapshot();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(CancelTest, WhileQueued) {
  EXPECT_TRUE(job().cancel());
  EXPECT_EQ(job().status(), JobStatus::cancelled);
  VideoJobSnapshot s = run();
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_FALSE(job().cancel());
  expectNothingLeft();
}

TEST_F(CancelTest, WhileTheProbeRuns) {
  probe = [&](const ToolCall&) {
    ToolScript s = FakeToolRunner::metadata(kVideoPage);
    s.holdUntil = gate_;
    return s;
  };
  VideoJobSnapshot s =
      runAndCancelWhen([&] { return runner_->count(Kind::kProbe) == 1; }, VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(runner_->count(Kind::kDownload), 0);
  expectNothingLeft();
}

TEST_F(CancelTest, BetweenALaunchAndItsRegistrationReachesTheTool) {
  // The cancel lands after the probe has started but before the job knows
  // its process: attaching must stop it, or the probe would run to its end
  // (here: until the watchdog opens the gate) and the download would follow.
  auto done = std::make_shared<Gate>();
  std::thread watchdog([gate = gate_, done] {
    done->wait([] { return false; }, 5s);
    gate->open();
  });
  probe = [&](const ToolCall&) {
    EXPECT_TRUE(job_->cancel());
    ToolScript s = FakeToolRunner::metadata(kVideoPage);
    s.holdUntil = gate_;
    return s;
  };
  VideoJobSnapshot s = run(VideoMode::mp4);
  done->open();
  watchdog.join();
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_EQ(runner_->count(Kind::kDownload), 0);
  expectNothingLeft();
}

TEST_F(CancelTest, WhileTheDownloadRuns) {
  download = [&](const ToolCall& call) {
    ToolScript s = FakeToolRunner::finishFile(call, "clip.mp4");
    fs::remove(call.report);  // not finished yet: nothing reported
    s.holdUntil = gate_;
    return s;
  };
  VideoJobSnapshot s =
      runAndCancelWhen([&] { return runner_->count(Kind::kDownload) == 1; }, VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_EQ(runner_->count(Kind::kCheck), 0);
  EXPECT_TRUE(testing::folderEntries(downloads()).empty());  // the partial file went with staging
  expectNothingLeft();
}

TEST_F(CancelTest, DuringTheCheckTheCheckedFileIsKept) {
  // The check is not interrupted; a file it passes goes to the download
  // folder even though the job ends "cancelled".
  check = [&](const ToolCall&) {
    ToolScript s;
    s.holdUntil = gate_;
    return s;
  };
  VideoJobSnapshot s = runAndCancelWhen([&] { return runner_->count(Kind::kCheck) == 1; },
                                        VideoMode::mp3, [&] { gate_->open(); });
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_FALSE(s.filename);
  EXPECT_EQ(testing::folderEntries(downloads()), std::vector<std::string>{"clip [x].mp3"});
  expectNothingLeft();
}

TEST_F(CancelTest, AFileThatFailsItsCheckNeverLeavesStaging) {
  // mp3: the finished file failed its check, so it goes with the staging
  // folder. mp4: the failing check still starts the audio download, which
  // the cancel stops at once.
  for (VideoMode mode : {VideoMode::mp3, VideoMode::mp4}) {
    SCOPED_TRACE(rawValue(mode));
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    gate_ = std::make_shared<Gate>();
    check = [&](const ToolCall&) {
      ToolScript s;
      s.status = 1;
      s.holdUntil = gate_;
      return s;
    };
    VideoJobSnapshot s = runAndCancelWhen([&] { return runner_->count(Kind::kCheck) == 1; }, mode,
                                          [&] { gate_->open(); });
    EXPECT_EQ(s.status, JobStatus::cancelled);
    EXPECT_EQ(runner_->count(Kind::kDownload), mode == VideoMode::mp4 ? 2 : 1);
    EXPECT_EQ(runner_->count(Kind::kCheck), 1);
    EXPECT_TRUE(testing::folderEntries(downloads()).empty());
    expectNothingLeft();
  }
}

TEST_F(CancelTest, DuringAPauseStopsFurtherAttempts) {
  download = [](const ToolCall&) { return failing("ERROR: timed out"); };
  onPause = [&] { EXPECT_TRUE(job_->cancel()); };
  VideoJobSnapshot s = run(VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::cancelled);
  EXPECT_EQ(pauses_, std::vector<int>{1});
  EXPECT_EQ(runner_->count(Kind::kProbe), 1);
  expectNothingLeft();
}

// What another program (or a hostile page's title) may put in the engine's
// way: special files and links where work files go, and texts without
// bound. Each ends harmlessly: the job reaches an ending, the queue is never
// held, and nothing outside the download folder changes.
class HostileFilesTest : public JobPipelineTest {
 public:
  std::string temporary(const std::string& suffix) const {
    return tmp_.path() + "/zarnel-video-" + job_->id() + suffix;
  }
  // Runs the job on a thread of its own; a job stuck in an open of a FIFO
  // is a test failure (then released, so that the test can end).
  VideoJobSnapshot runWithin(std::chrono::seconds limit, VideoMode mode,
                             const std::vector<std::string>& fifos) {
    VideoJob& j = job(mode);
    JobPipeline p = pipeline();
    std::atomic<bool> done{false};
    std::thread worker([&] {
      p.run(j);
      done = true;
    });
    bool ended = testing::eventually([&] { return done.load(); }, limit);
    EXPECT_TRUE(ended) << "the job hung on a planted file";
    while (!done) {
      for (const std::string& fifo : fifos) {
        int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      std::this_thread::sleep_for(10ms);
    }
    worker.join();
    return j.snapshot();
  }
};

TEST_F(HostileFilesTest, FIFOsWhereWorkFilesGoNeverHoldTheJob) {
  job(VideoMode::mp4);
  std::vector<std::string> fifos;
  for (const char* suffix : {"-metadata.stderr", "-metadata.json", "-1-mp4.txt"}) {
    fifos.push_back(temporary(suffix));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  VideoJobSnapshot s = runWithin(10s, VideoMode::mp4, fifos);
  EXPECT_EQ(s.status, JobStatus::completed);
  expectNothingLeft();

  // A FIFO in place of the downloader's report: read back without
  // blocking, and refused as not a regular file.
  job_.reset();
  runner_ = std::make_shared<FakeToolRunner>();
  SetUpHandler();
  job(VideoMode::mp3);
  download = [&](const ToolCall& call) {
    ToolScript s = FakeToolRunner::finishFile(call, "clip.mp3");
    ::unlink(call.report.c_str());
    EXPECT_EQ(::mkfifo(call.report.c_str(), 0600), 0);
    return s;
  };
  std::vector<std::string> reports;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    reports.push_back(temporary("-" + std::to_string(attempt) + "-mp3.txt"));
  }
  s = runWithin(10s, VideoMode::mp3, reports);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, std::string(kUnknownFailure));
  EXPECT_EQ(runner_->count(Kind::kDownload), 3);
  expectNothingLeft();
}

TEST_F(HostileFilesTest, LinksNeverLeadOutsideTheDownloadFolder) {
  // Somewhere outside, with a file the links below point at.
  TemporaryFolder outside;
  const std::string secret = outside.path() + "/secret.mp4";
  std::ofstream(secret) << "secret";
  fs::create_directories(outside.path() + "/dir");
  std::ofstream(outside.path() + "/dir/x.mp3") << "secret";
  auto outsideIntact = [&] {
    EXPECT_EQ(testing::folderEntries(outside.path()), (std::vector<std::string>{"dir", "secret.mp4"}));
    EXPECT_EQ(testing::folderEntries(outside.path() + "/dir"), std::vector<std::string>{"x.mp3"});
    std::ifstream in(secret);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "secret");
  };

  // A link planted in place of the job's staging folder: never used.
  fs::create_directories(downloads());
  job(VideoMode::mp4);
  fs::create_directory_symlink(outside.path(), downloads() + "/.zarnel-" + job_->id());
  VideoJobSnapshot s = run(VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, std::string(kUnknownFailureOnce));
  EXPECT_TRUE(runner_->calls().empty());
  outsideIntact();
  fs::remove(downloads() + "/.zarnel-" + job_->id());

  // Links inside the staging folder, reported as the finished file: to a
  // file outside, and through a linked folder. They are never checked,
  // moved or followed; the fallback's delete removes the link itself.
  const struct {
    const char* name;
    std::function<std::string(const ToolCall&)> plant;  // returns the reported path
  } cases[] = {
      {"file link",
       [&](const ToolCall& call) {
         std::string path = call.paths + "/clip." + std::string(rawValue(call.mode));
         fs::create_symlink(secret, path);
         return path;
       }},
      {"folder link",
       [&](const ToolCall& call) {
         fs::create_directory_symlink(outside.path() + "/dir", call.paths + "/sub");
         return call.paths + "/sub/x.mp3";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_.reset();
    runner_ = std::make_shared<FakeToolRunner>();
    SetUpHandler();
    download = [&](const ToolCall& call) {
      std::string reported = c.plant(call);
      std::ofstream(call.report) << reported << "\n";
      return ToolScript{};
    };
    s = run(VideoMode::mp4);
    EXPECT_EQ(s.status, JobStatus::failed);
    EXPECT_EQ(runner_->count(Kind::kCheck), 0);
    outsideIntact();
    EXPECT_TRUE(testing::folderEntries(downloads()).empty());
    expectNothingLeft();
  }
}

// A folder (not a link) already where the job's staging folder goes, with a
// file the job could take for its own download: never used, never emptied.
TEST_F(HostileFilesTest, AFolderAlreadyWhereTheStagingFolderGoesIsNeverUsed) {
  fs::create_directories(downloads());
  const std::string staging = ".zarnel-" + job(VideoMode::mp4).id();
  fs::create_directory(downloads() + "/" + staging);
  std::ofstream(downloads() + "/" + staging + "/clip.mp4") << "someone else's";
  VideoJobSnapshot s = run(VideoMode::mp4);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, std::string(kUnknownFailureOnce));
  EXPECT_TRUE(runner_->calls().empty());
  EXPECT_EQ(testing::folderEntries(downloads()), std::vector<std::string>{staging});
  EXPECT_EQ(testing::folderEntries(downloads() + "/" + staging), std::vector<std::string>{"clip.mp4"});
}

TEST_F(HostileFilesTest, TextsFromTheSiteAreBounded) {
  // A 5 MB title is cut to 1,000 characters, at a character boundary.
  std::string huge;
  while (huge.size() < 5 * 1024 * 1024) huge += "标题";
  probe = [&](const ToolCall&) {
    return FakeToolRunner::metadata(nlohmann::json{{"title", "  " + huge}, {"formats", nlohmann::json::array()}}.dump());
  };
  VideoJobSnapshot s = run(VideoMode::mp3);
  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.title, huge.substr(0, 999 * 3) + "…");
  EXPECT_LT(s.toJSON().size(), 4096u);

  // A probe that prints megabytes of errors: the reason at its end counts.
  job_.reset();
  probe = [](const ToolCall&) {
    ToolScript script;
    script.errorOutput = std::string(3 * 1024 * 1024, 'x') + "\nERROR: HTTP Error 403: Forbidden\n";
    script.status = 1;
    return script;
  };
  s = run(VideoMode::mp3);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.error, "来源网站拒绝请求，链接可能过期或需要授权。");
  expectNothingLeft();
}

}  // namespace
}  // namespace zarnel
