// Tools killed from outside while a job runs: only real processes show how
// the pipeline meets a signal. Each job must reach its ending, and nothing of
// it (child process, descriptor, temporary file) may remain.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job_manager.h"
#include "core/platform/tool_box.h"
#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

const std::set<std::string> kClassified = {
    "该内容受到 DRM 或加密保护，Zarnel 不支持下载。",
    "网站要求登录或授权。请使用网站允许下载的公开内容。",
    "来源网站拒绝请求，链接可能过期或需要授权。",
    "页面不存在或已被删除。",
    "网络请求失败，已完成限次自动重试；请稍后再试。",
    "网络请求失败，请稍后再试。",
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。",
    "下载或文件自检失败。请检查链接是否公开可用，或更新 yt-dlp。",
};

class FaultPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZARNEL_FAKE_DIR", fake_.path().c_str(), 1);
    fs::create_directories(fake_.path() + "/tools");
    // Copies, so that a test may remove or change them.
    fs::copy_file(testing::fakeTool("yt-dlp"), ytDlp());
    fs::copy_file(testing::fakeTool("ffmpeg"), ffmpeg());
    script("probe.sh", "printf '%s' '{\"title\":\"t\",\"formats\":[{\"vcodec\":\"avc1\"}]}'\n");
    script("download.sh", "f=\"$paths/clip.$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n");
    descriptorsBefore_ = testing::openDescriptorCount();
  }
  void TearDown() override {
    testing::releaseAndWait(manager_);
    EXPECT_TRUE(testing::childPids().empty());
    EXPECT_EQ(testing::openDescriptorCount(), descriptorsBefore_);
  }

  std::string ytDlp() const { return fake_.path() + "/tools/yt-dlp"; }
  std::string ffmpeg() const { return fake_.path() + "/tools/ffmpeg"; }
  std::string downloads() const { return home_.path() + "/Downloads/Zarnel 视频"; }
  std::string marker(const std::string& name) const { return fake_.path() + "/" + name; }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(fake_.path() + "/" + name) << body;
  }

  // boxed: each tool in a box of its own (with no way out: these tools
  // reach nothing).
  void start(bool boxed = false) {
    VideoJobManager::Options options;
    if (boxed) options.runner = std::make_shared<SubprocessToolRunner>(testing::toolBoxProgram(), nullptr);
    options.sleep = [this](std::chrono::seconds s) { pauses_.push_back(static_cast<int>(s.count())); };
    options.temporaryDirectory = tmp_.path();
    manager_ = std::make_shared<VideoJobManager>(ytDlp(), ffmpeg(), downloads(), options);
  }

  VideoJobSnapshot waitForEnding(const std::string& id) {
    return testing::waitForEnding(*manager_, id);
  }

  // Pid that a script wrote into a marker file, once it is there.
  pid_t pidFrom(const std::string& name) {
    pid_t pid = 0;
    EXPECT_TRUE(testing::eventually([&] {
      std::ifstream in(marker(name));
      return static_cast<bool>(in >> pid);
    }));
    return pid;
  }

  // The pipeline removes its files just after it writes the ending.
  void expectNoTemporaryFiles() {
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::workFilesLeft(downloads(), tmp_.path()).empty(); }, 5s))
        << "temporary files remain";
  }

  TemporaryFolder home_, tmp_, fake_;
  std::vector<int> pauses_;
  std::shared_ptr<VideoJobManager> manager_;
  int descriptorsBefore_ = 0;
};

TEST_F(FaultPipelineTest, DownloaderKilledFromOutsideIsRetried) {
  // The first run reports some progress and hangs until killed; the second
  // completes.
  script("download.sh",
         "if [ ! -f \"$ZARNEL_FAKE_DIR/killed\" ]; then echo '[download]  10.0%'; "
         "echo $$ > \"$ZARNEL_FAKE_DIR/pid\"; exec sleep 60; fi\n"
         "f=\"$paths/clip.$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n");
  start();
  std::string id = manager_->enqueue("http://media.example.test/v", "mp3").id;
  pid_t pid = pidFrom("pid");
  std::ofstream(marker("killed")) << "";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  VideoJobSnapshot s = waitForEnding(id);
  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.progress, 100.0);
  EXPECT_EQ(pauses_, std::vector<int>{1});
  expectNoTemporaryFiles();
}

TEST_F(FaultPipelineTest, ProbeKilledFromOutsideFailsTheJobAtOnce) {
  script("probe.sh", "echo $$ > \"$ZARNEL_FAKE_DIR/pid\"; exec sleep 60\n");
  start();
  std::string id = manager_->enqueue("http://media.example.test/v", "mp4").id;
  ASSERT_EQ(::kill(pidFrom("pid"), SIGKILL), 0);
  VideoJobSnapshot s = waitForEnding(id);
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
  EXPECT_TRUE(pauses_.empty());
  expectNoTemporaryFiles();
}

// A tool that leaves a process behind in a session of its own, deaf to
// SIGTERM and holding the output the pipeline reads: stopping the tool's
// group cannot end it, ending its box does.
TEST_F(FaultPipelineTest, ACancelEndsWhatABoxedToolLeftHoldingItsOutput) {
  if (!toolBoxWorks(testing::toolBoxProgram())) {
    GTEST_SKIP() << "this system allows no user namespace: tools cannot be boxed here";
  }
  script("download.sh",
         "if [ ! -e \"$ZARNEL_FAKE_DIR/held\" ]; then\n"
         "  setsid sh -c 'trap \"\" TERM; echo > \"$ZARNEL_FAKE_DIR/held\"; exec sleep 600' &\n"
         "  wait; exit 0\n"
         "fi\n"
         "f=\"$paths/clip.$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n");
  start(/*boxed=*/true);
  const std::string held = manager_->enqueue("https://example.com/held", "mp4").id;
  const std::string next = manager_->enqueue("https://example.com/next", "mp4").id;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(marker("held")); }));
  ASSERT_TRUE(manager_->cancel(held));
  EXPECT_EQ(waitForEnding(held).status, JobStatus::cancelled);
  VideoJobSnapshot s = waitForEnding(next);
  EXPECT_EQ(s.status, JobStatus::completed) << s.error.value_or("");
}

}  // namespace
}  // namespace zarnel
