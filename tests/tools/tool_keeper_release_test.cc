// The tool keeper with its real parts: libcurl against a local HTTPS release
// host with a throw-away certificate authority, gpgv with a test key, the
// keeper's folder on disk, and yt-dlp zip applications made from Debian's
// yt_dlp package, run for real.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/tools/tool_keeper.h"
#include "core/jobs/video_job_manager.h"
#include "core/net/digest.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
#include "tests/support/media_server.h"
#include "tests/support/release_server.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;

constexpr const char* kOld = "2099.01.01";
constexpr const char* kNew = "2099.01.02";

// Starts the real tools and remembers which executable each run used.
class RecordingToolRunner final : public ToolRunner {
 public:
  std::shared_ptr<ChildProcess> start(const LaunchOptions& command, Reach) override {
    {
      MutexLock lock(&mu_);
      executables_.push_back(command.executable);
    }
    return Subprocess::launch(command);
  }
  std::vector<std::string> executables() {
    MutexLock lock(&mu_);
    return executables_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> executables_ GUARDED_BY(mu_);
};

class ToolKeeperWithRealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the yt-dlp beside the engine, which each check asks for
    // its version: a script answers at once.
    std::ofstream(bundled_) << "#!/bin/sh\necho 2023.03.04\n";
    std::filesystem::permissions(bundled_, std::filesystem::perms::owner_all);
  }
  std::unique_ptr<ToolKeeper> makeKeeper(std::optional<std::string> environment = std::nullopt) {
    CurlFetcherOptions fetching;
    fetching.caFile = server_.caFile();
    fetching.connectTimeout = 5s;
    fetching.stallTimeout = 2s;
    ToolKeeper::Parts parts{
        std::make_shared<CurlFetcher>(fetching),
        std::make_shared<GpgvVerifier>(server_.key().publicKey(), server_.key().fingerprint()),
        // No JavaScript runtime on this search path: the copies are
        // Debian's old yt-dlp, which knows no --js-runtimes.
        std::make_shared<SystemToolPrograms>(empty_.path()),
        std::make_shared<FolderToolStore>(tools()),
        [ahead = hoursAhead_] { return std::chrono::system_clock::now() + std::chrono::hours(*ahead); }};
    return std::make_unique<ToolKeeper>(
        ToolKeeper::Settings{bundled_,
                             std::move(environment),
                             {server_.releaseURL(ReleaseChannel::stable),
                              server_.releaseURL(ReleaseChannel::nightly)},
                             true},
        std::move(parts));
  }
  std::string tools() const { return home_.path() + "/tools"; }
  std::string copyOf(const std::string& version) const {
    return tools() + "/yt-dlp/" + version + "/yt-dlp";
  }
  void publish(const std::string& version) {
    server_.publish({version, testing::zipappYtDlp(version)});
  }
  // A job registry whose jobs run the yt-dlp keeper chooses, through runner.
  std::shared_ptr<VideoJobManager> managerOver(ToolKeeper& keeper,
                                               std::shared_ptr<ToolRunner> runner,
                                               const std::string& temporaryDirectory) {
    VideoJobManager::Options options;
    options.temporaryDirectory = temporaryDirectory;
    options.runner = std::move(runner);
    options.chooseYtDlp = [&keeper] { return keeper.ytDlpForJob(); };
    return std::make_shared<VideoJobManager>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg",
                                             home_.path() + "/Downloads", options);
  }
  void expectEachKeepsTheCopyInUse(const std::vector<struct BrokenRelease>& cases);
  // Installed versions and anything else left in the keeper's folder.
  std::vector<std::string> leftInFolder() const {
    std::vector<std::string> out = testing::folderEntries(tools());
    for (const std::string& version : testing::folderEntries(tools() + "/yt-dlp")) {
      out.push_back("yt-dlp/" + version);
    }
    return out;
  }

  // How far the keepers' clock runs ahead of the real one; moved only while
  // no check runs.
  std::shared_ptr<int> hoursAhead_ = std::make_shared<int>(0);
  testing::TemporaryFolder home_, empty_;
  const std::string bundled_ = home_.path() + "/yt-dlp-beside-the-engine";
  ReleaseServer server_;
};

TEST_F(ToolKeeperWithRealToolsTest, FirstInstallThenARealDownloadUsesTheNewCopy) {
  auto keeper = makeKeeper();
  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  ASSERT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(status.ytDlp.source, ToolSource::managed);
  EXPECT_EQ(status.ytDlp.version, kNew);
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));
  EXPECT_EQ(leftInFolder(), (std::vector<std::string>{"record.json", "yt-dlp", "yt-dlp/2099.01.02"}));

  // Already current: only the release document is asked for again.
  size_t before = server_.requests().size();
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().state, KeeperState::idle);
  std::vector<std::string> requests = server_.requests();
  EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
            std::vector<std::string>{ReleaseServer::documentPath()});

  // A real job through the media proxy runs the managed copy.
  testing::TemporaryFolder media, tmp;
  testing::MediaServer mediaServer(media.path());
  testing::routeToolsThrough(mediaServer.proxyAddress(), home_.path());
  testing::makeMedia(media.path(), "clip.mp4");
  auto runner = std::make_shared<RecordingToolRunner>();
  auto manager = managerOver(*keeper, runner, tmp.path());
  VideoJobSnapshot job = testing::waitForEnding(
      *manager, manager->enqueue("http://media.example.test/clip.mp4", "mp4").id, 60s);
  ASSERT_EQ(job.status, JobStatus::completed) << job.error.value_or("");
  std::vector<std::string> ran = runner->executables();
  ASSERT_GE(ran.size(), 2u);
  EXPECT_EQ(ran[0], copyOf(kNew));
  EXPECT_EQ(ran[1], copyOf(kNew));
}

// A way a release can be broken, and what the keeper says of it.
struct BrokenRelease {
  const char* name;
  std::function<void(ReleaseServer&)> breakRelease;
  const char* message;
};

// Each broken release leaves the copy in use as it was, leaves nothing of
// itself behind, and says why.
void ToolKeeperWithRealToolsTest::expectEachKeepsTheCopyInUse(
    const std::vector<BrokenRelease>& cases) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
  for (const BrokenRelease& c : cases) {
    SCOPED_TRACE(c.name);
    server_.behave();
    c.breakRelease(server_);
    ASSERT_TRUE(keeper->checkNow());
    ToolsStatus status = keeper->status();
    EXPECT_EQ(status.state, KeeperState::failed);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
    EXPECT_EQ(leftInFolder(), (std::vector<std::string>{"record.json", "yt-dlp", "yt-dlp/2099.01.01"}));
    std::string output;
    ASSERT_EQ(testing::runTool({copyOf(kOld), "--version"}, &output), 0);
    EXPECT_EQ(output, std::string(kOld) + "\n");
  }
}

// An engine killed during an update leaves its unfinished files; the next
// update removes them.
TEST_F(ToolKeeperWithRealToolsTest, WhatAnInterruptedUpdateLeftIsRemovedByTheNext) {
  std::filesystem::create_directories(tools() + "/.staging-Ab12Cd");
  std::ofstream(tools() + "/.staging-Ab12Cd/yt-dlp") << "half a copy";
  std::ofstream(tools() + "/record.json.Ef34Gh") << "{";
  auto keeper = makeKeeper();
  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().state, KeeperState::idle);
  EXPECT_EQ(leftInFolder(), (std::vector<std::string>{"record.json", "yt-dlp", "yt-dlp/2099.01.02"}));
}

TEST_F(ToolKeeperWithRealToolsTest, NoUnverifiedCopyIsEverUsed) {
  const std::string newBytes = testing::zipappYtDlp(kNew);
  expectEachKeepsTheCopyInUse({
      {"checksum mismatch",
       [&](ReleaseServer& server) {
         server.publish({kNew, newBytes, sha256Hex(testing::zipappYtDlp(kOld))});
       },
       "下载的 yt-dlp 与发布的 SHA-256 校验值不符，已放弃这次更新。"},
      {"signed by another key",
       [&](ReleaseServer& server) {
         server.publish({kNew, newBytes, std::nullopt, &server.strangerKey()});
       },
       "yt-dlp 校验清单的签名无效，已放弃这次更新。"},
      {"no signature",
       [&](ReleaseServer& server) { server.publish({kNew, newBytes, std::nullopt, nullptr, false}); },
       "yt-dlp 的发布缺少签名文件，已放弃这次更新。"},
      {"wrong --version",
       [](ReleaseServer& server) { server.publish({kNew, testing::zipappYtDlp("2099.01.03")}); },
       "下载的 yt-dlp 无法运行或版本不符，已放弃这次更新。"},
      // Signed and listed, but its own run changes it: what would be
      // installed is no longer what was verified.
      {"changes itself as it runs",
       [](ReleaseServer& server) {
         server.publish({kNew, "#!/bin/sh\nprintf '#' >> \"$0\"\necho 2099.01.02\n"});
       },
       "下载的 yt-dlp 与发布的 SHA-256 校验值不符，已放弃这次更新。"},
  });
}

// A release document whose tag is no yt-dlp version (3.8 MB of dotted
// numbers, say) is refused before anything of it is kept: it is never the
// latest version seen, now or after a restart, nor sent with the status.
TEST_F(ToolKeeperWithRealToolsTest, ATagThatIsNoVersionIsNeverKept) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());
  std::string huge = kNew;
  while (huge.size() < (3800u << 10)) huge += ".1";
  for (const std::string& tag : {huge, std::string(kNew) + ".1.1", "v" + std::string(kNew)}) {
    SCOPED_TRACE(tag.substr(0, 20));
    server_.publish({kNew, testing::zipappYtDlp(kNew), std::nullopt, nullptr, true, tag});
    ASSERT_TRUE(keeper->checkNow());
    ToolsStatus status = keeper->status();
    EXPECT_EQ(status.state, KeeperState::failed);
    EXPECT_EQ(status.message, "无法识别 yt-dlp 的发布信息，已放弃这次更新。");
    // Compared without printing: a failure would print megabytes.
    EXPECT_TRUE(status.ytDlp.latestVersion == kOld);
    EXPECT_LT(status.toJSON().size(), 1024u);
    EXPECT_LT(std::filesystem::file_size(tools() + "/record.json"), 1024u);
    EXPECT_TRUE(makeKeeper()->status().ytDlp.latestVersion == kOld);
    EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
  }
}

TEST_F(ToolKeeperWithRealToolsTest, AFailedDownloadKeepsTheCopyInUse) {
  const std::string binaryPath = ReleaseServer::assetPath(kNew, "yt-dlp");
  expectEachKeepsTheCopyInUse({
      {"truncated file",
       [&](ReleaseServer& server) {
         server.publish({kNew, testing::zipappYtDlp(kNew)});
         server.misbehave(binaryPath, "truncate");
       },
       "下载的 yt-dlp 文件不完整，已放弃这次更新。"},
      {"stalling server",
       [&](ReleaseServer& server) {
         server.publish({kNew, testing::zipappYtDlp(kNew)});
         server.misbehave(binaryPath, "stall");
       },
       "yt-dlp 的发布服务器长时间没有响应，已放弃这次更新。"},
      {"refusing server",
       [](ReleaseServer& server) {
         server.publish({kNew, testing::zipappYtDlp(kNew)});
         server.misbehave(ReleaseServer::documentPath(), "503");
       },
       "yt-dlp 的发布服务器拒绝了请求，请稍后再试。"},
      {"server down", [](ReleaseServer& server) { server.stop(); },
       "无法连接 yt-dlp 的发布服务器，请检查网络后再试。"},
  });
}

TEST_F(ToolKeeperWithRealToolsTest, ACopyThatWillNotRunGoesBackToThePreviousOne) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());
  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));

  {
    std::ofstream damaged(copyOf(kNew), std::ios::trunc);
    damaged << "#!/bin/sh\nexit 1\n";
  }
  server_.stop();
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().message,
            "正在使用的 yt-dlp 已无法运行，已改回上一版本。"
            "无法连接 yt-dlp 的发布服务器，请检查网络后再试。");
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
  EXPECT_EQ(makeKeeper()->ytDlpForJob().path, copyOf(kOld));
}

// Going back needs a previous copy that still runs: one whose bytes are
// intact but that can no longer be run is not gone back to.
TEST_F(ToolKeeperWithRealToolsTest, APreviousCopyThatWillNotRunIsNotGoneBackTo) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());
  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));

  std::filesystem::permissions(copyOf(kOld), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
  {
    std::ofstream damaged(copyOf(kNew), std::ios::trunc);
    damaged << "#!/bin/sh\nexit 1\n";
  }
  server_.stop();
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().message,
            "自动更新的 yt-dlp 已无法运行，已改用视频引擎自带的 yt-dlp。"
            "无法连接 yt-dlp 的发布服务器，请检查网络后再试。");
  EXPECT_EQ(keeper->ytDlpForJob().path, bundled_);
}

// A damaged copy of the current release is replaced by a fresh one of the
// same version: the damaged version's folder gives way.
TEST_F(ToolKeeperWithRealToolsTest, ADamagedCopyIsReplacedByTheSameVersion) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());
  {
    std::ofstream damaged(copyOf(kOld), std::ios::trunc);
    damaged << "#!/bin/sh\nexit 1\n";
  }
  std::ofstream(tools() + "/yt-dlp/" + kOld + "/left-beside") << "from the damaged copy";
  ASSERT_TRUE(keeper->checkNow());
  ToolsStatus status = keeper->status();
  EXPECT_EQ(status.state, KeeperState::idle) << status.message.value_or("");
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
  EXPECT_EQ(testing::folderEntries(tools() + "/yt-dlp/" + kOld), std::vector<std::string>{"yt-dlp"});
  std::string output;
  ASSERT_EQ(testing::runTool({copyOf(kOld), "--version"}, &output), 0);
  EXPECT_EQ(output, std::string(kOld) + "\n");
}

TEST_F(ToolKeeperWithRealToolsTest, TheEnvironmentsYtDlpIsNeverTouched) {
  const std::string mine = home_.path() + "/my-yt-dlp";
  std::filesystem::copy_file("/usr/bin/yt-dlp", mine);
  struct stat before;
  ASSERT_EQ(::stat(mine.c_str(), &before), 0);
  auto keeper = makeKeeper(mine);
  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().state, KeeperState::idle);
  EXPECT_EQ(keeper->ytDlpForJob().path, mine);
  EXPECT_EQ(keeper->status().ytDlp.source, ToolSource::environment);
  struct stat after;
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Each channel's release is checked alike: the same key signs both, and a
// switch installs from the channel chosen.
TEST_F(ToolKeeperWithRealToolsTest, EachChannelInstallsItsOwnSignedRelease) {
  auto keeper = makeKeeper();
  server_.publish({kOld, testing::zipappYtDlp(kOld)}, ReleaseChannel::stable);
  server_.publish({kNew, testing::zipappYtDlp(kNew), std::nullopt, &server_.strangerKey()},
                  ReleaseChannel::nightly);
  ASSERT_TRUE(keeper->checkNow());
  EXPECT_EQ(keeper->status().message, "yt-dlp 校验清单的签名无效，已放弃这次更新。");
  EXPECT_EQ(keeper->ytDlpForJob().path, bundled_);

  ASSERT_TRUE(keeper->setChannel(ReleaseChannel::stable));
  ASSERT_TRUE(testing::eventually([&] { return keeper->status().state != KeeperState::checking &&
                                               keeper->status().state != KeeperState::updating; },
                                  60s));
  ASSERT_EQ(keeper->status().state, KeeperState::idle) << keeper->status().message.value_or("");
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));

  server_.publish({kNew, testing::zipappYtDlp(kNew)}, ReleaseChannel::nightly);
  ASSERT_TRUE(keeper->setChannel(ReleaseChannel::nightly));
  ASSERT_TRUE(testing::eventually([&] { return keeper->status().state != KeeperState::checking &&
                                               keeper->status().state != KeeperState::updating; },
                                  60s));
  EXPECT_EQ(keeper->status().state, KeeperState::idle) << keeper->status().message.value_or("");
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));
  std::vector<std::string> requests = server_.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      ReleaseServer::assetPath(kNew, "yt-dlp", ReleaseChannel::nightly)),
            requests.end());
}

// A job the copy in use fails on with an extractor's error makes the keeper
// check at once; the newer copy it installs runs the job once more, and the
// job says so. A second such failure within the quiet time checks nothing.
TEST_F(ToolKeeperWithRealToolsTest, AnExtractorErrorBringsANewerCopyAndTheJobCompletesWithIt) {
  auto keeper = makeKeeper();
  server_.publish({kOld, testing::zipappYtDlp(kOld)}, ReleaseChannel::nightly);
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, copyOf(kOld));
  server_.publish({kNew, testing::zipappYtDlp(kNew)}, ReleaseChannel::nightly);
  *hoursAhead_ = 7;

  testing::TemporaryFolder tmp;
  auto runner = std::make_shared<testing::FakeToolRunner>([&](const testing::ToolCall& call) {
    if (call.kind == testing::ToolCall::Kind::kProbe) {
      if (call.executable != copyOf(kNew)) {
        testing::ToolScript script;
        script.errorOutput = "ERROR: [youtube] abc: Unable to extract nsig function code\n";
        script.status = 1;
        return script;
      }
      return testing::FakeToolRunner::metadata(R"({"title":"clip","formats":[{"vcodec":"avc1"}]})");
    }
    if (call.kind == testing::ToolCall::Kind::kDownload) {
      return testing::FakeToolRunner::finishFile(call, "clip.mp4");
    }
    return testing::ToolScript{};
  });
  VideoJobManager::Options options;
  options.temporaryDirectory = tmp.path();
  options.runner = runner;
  options.chooseYtDlp = [&keeper] { return keeper->ytDlpForJob(); };
  options.checkForNewerYtDlp = [&keeper](const std::function<bool()>& abandoned) {
    return keeper->checkAfterFailure(abandoned);
  };
  auto manager = std::make_shared<VideoJobManager>("/usr/bin/yt-dlp", "/usr/bin/ffmpeg",
                                                   home_.path() + "/Downloads", options);
  VideoJobSnapshot job = testing::waitForEnding(
      *manager, manager->enqueue("https://example.com/watch?v=abc", "mp4").id, 60s);
  EXPECT_EQ(job.status, JobStatus::completed) << job.error.value_or("");
  EXPECT_EQ(job.message, "已自动更新 yt-dlp 并重试。");
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));
  std::vector<std::string> probes;
  for (const testing::ToolCall& call : runner->calls()) {
    if (call.kind == testing::ToolCall::Kind::kProbe) probes.push_back(call.executable);
  }
  EXPECT_EQ(probes, (std::vector<std::string>{copyOf(kOld), copyOf(kNew)}));

  // The check just made counts: the next failure asks the host nothing.
  server_.publish({"2099.01.03", testing::zipappYtDlp("2099.01.03")}, ReleaseChannel::nightly);
  size_t asked = server_.requests().size();
  runner->setHandler([](const testing::ToolCall&) {
    testing::ToolScript script;
    script.errorOutput = "ERROR: [generic] Unsupported URL: https://example.com/x\n";
    script.status = 1;
    return script;
  });
  job = testing::waitForEnding(*manager, manager->enqueue("https://example.com/x", "mp4").id, 60s);
  EXPECT_EQ(job.status, JobStatus::failed);
  EXPECT_EQ(job.message, std::nullopt);
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));
}

// A job keeps the copy it started with; the next job gets the new one.
TEST_F(ToolKeeperWithRealToolsTest, AJobRunningDuringASwitchFinishesWithItsCopy) {
  auto keeper = makeKeeper();
  publish(kOld);
  ASSERT_TRUE(keeper->checkNow());

  testing::TemporaryFolder tmp;
  auto probeHeld = std::make_shared<testing::Gate>();
  auto runner = std::make_shared<testing::FakeToolRunner>([&](const testing::ToolCall& call) {
    if (call.kind == testing::ToolCall::Kind::kProbe) {
      testing::ToolScript script = testing::FakeToolRunner::metadata(
          R"({"title":"clip","formats":[{"vcodec":"avc1"}]})");
      if (call.executable == copyOf(kOld)) script.holdUntil = probeHeld;
      return script;
    }
    if (call.kind == testing::ToolCall::Kind::kDownload) {
      return testing::FakeToolRunner::finishFile(call, "clip.mp4");
    }
    return testing::ToolScript{};
  });
  auto manager = managerOver(*keeper, runner, tmp.path());
  std::string first = manager->enqueue("https://example.com/first", "mp4").id;
  ASSERT_TRUE(testing::eventually([&] { return runner->running() == 1; }));

  publish(kNew);
  ASSERT_TRUE(keeper->checkNow());
  ASSERT_EQ(keeper->ytDlpForJob().path, copyOf(kNew));
  probeHeld->open();
  EXPECT_EQ(testing::waitForEnding(*manager, first, 30s).status, JobStatus::completed);
  std::string second = manager->enqueue("https://example.com/second", "mp4").id;
  EXPECT_EQ(testing::waitForEnding(*manager, second, 30s).status, JobStatus::completed);

  std::vector<std::string> used;
  for (const testing::ToolCall& call : runner->calls()) {
    if (call.kind != testing::ToolCall::Kind::kCheck) used.push_back(call.executable);
  }
  EXPECT_EQ(used, (std::vector<std::string>{copyOf(kOld), copyOf(kOld), copyOf(kNew),
                                            copyOf(kNew)}));
}

}  // namespace
}  // namespace zarnel
