// Faults injected into running jobs: tools killed, removed or made
// unusable, folders that cannot be created or written, and cancels racing
// the pipeline at each checkpoint. Each job must reach its specified ending,
// and nothing of it (child process, descriptor, temporary file) may remain.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/jobs/video_job_manager.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;
namespace fs = std::filesystem;

constexpr std::string_view kToolsMissing = "本机 yt-dlp 或 FFmpeg 缺失，请重新安装视频引擎。";
const std::set<std::string> kClassified = {
    "该内容受到 DRM 或加密保护，Zarnel 不支持下载。",
    "网站要求登录或授权。请使用网站允许下载的公开内容。",
    "来源网站拒绝请求，链接可能过期或需要授权。",
    "网络请求失败，已完成限次自动重试；请稍后再试。",
    "下载或文件自检失败，已完成限次自动重试。请检查链接是否公开可用，或更新 yt-dlp。",
};

bool isEnding(const std::string& s) {
  return s == "completed" || s == "failed" || s == "cancelled";
}

// Waits up to limit for cond; false when it never held.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
    manager_.reset();  // joins the job queue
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

  void start(std::string downloadFolder = "", std::string temporary = "") {
    VideoJobManager::Options options;
    options.sleep = [this](std::chrono::seconds s) {
      pauses_.push_back(static_cast<int>(s.count()));
      if (onPause_) onPause_();
    };
    options.temporaryDirectory = temporary.empty() ? tmp_.path() : temporary;
    manager_ = std::make_shared<VideoJobManager>(
        ytDlp(), ffmpeg(), downloadFolder.empty() ? downloads() : downloadFolder, options);
  }

  VideoJobSnapshot waitForEnding(const std::string& id, std::chrono::seconds limit = 30s) {
    VideoJobSnapshot s;
    bool ended = eventually([&] { return isEnding((s = *manager_->snapshot(id)).status); }, limit);
    EXPECT_TRUE(ended) << "job still " << s.status;
    return s;
  }

  // Pid that a script wrote into a marker file, once it is there.
  pid_t pidFrom(const std::string& name) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(marker(name));
      return static_cast<bool>(in >> pid);
    }));
    return pid;
  }

  // The pipeline removes its files just after it writes the ending.
  void expectNoTemporaryFiles() {
    EXPECT_TRUE(eventually([&] {
      if (!testing::folderEntries(tmp_.path()).empty()) return false;
      for (const std::string& name : testing::folderEntries(downloads())) {
        if (name.rfind(".zarnel-", 0) == 0) return false;
      }
      return true;
    }, 5s)) << "temporary files remain";
  }

  TemporaryFolder home_, tmp_, fake_;
  std::vector<int> pauses_;
  std::function<void()> onPause_;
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
  EXPECT_EQ(s.status, "completed");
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
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
  EXPECT_TRUE(pauses_.empty());
  expectNoTemporaryFiles();
}

TEST_F(FaultPipelineTest, ToolUnusableAfterTheHealthCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> breakTool;
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }},
      // No execute bit at all: refused even to root.
      {"not executable", [](const std::string& p) { fs::permissions(p, fs::perms(0644)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& tool : {ytDlp(), ffmpeg()}) {
      for (const std::string& t : {ytDlp(), ffmpeg()}) {
        fs::remove(t);
        fs::copy_file(testing::fakeTool(fs::path(t).filename().string()), t);
      }
      start();
      ASSERT_TRUE(manager_->toolsReady());
      c.breakTool(tool);
      VideoJobSnapshot s = waitForEnding(manager_->enqueue("http://media.example.test/v", "mp4").id);
      EXPECT_EQ(s.status, "failed");
      EXPECT_EQ(s.error, std::string(kToolsMissing));
      EXPECT_FALSE(manager_->toolsReady());
      EXPECT_FALSE(fs::exists(marker("calls")));
    }
  }
}

TEST_F(FaultPipelineTest, DownloaderRemovedBetweenProbeAndDownload) {
  script("probe.sh",
         "rm -f \"$ZARNEL_FAKE_DIR/tools/yt-dlp\"\n"
         "printf '%s' '{\"title\":\"t\",\"formats\":[{\"vcodec\":\"avc1\"}]}'\n");
  start();
  VideoJobSnapshot s = waitForEnding(manager_->enqueue("http://media.example.test/v", "mp4").id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
  EXPECT_TRUE(pauses_.empty());  // a start failure is not retried
  expectNoTemporaryFiles();
}

TEST_F(FaultPipelineTest, DownloadFolderCannotBeCreated) {
  // A regular file where a parent folder should be.
  std::ofstream(home_.path() + "/Downloads") << "not a folder";
  start();
  VideoJobSnapshot s = waitForEnding(manager_->enqueue("http://media.example.test/v", "mp4").id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
  EXPECT_FALSE(fs::exists(marker("calls")));  // no tool ran
  EXPECT_TRUE(testing::folderEntries(tmp_.path()).empty());
}

TEST_F(FaultPipelineTest, DownloadFolderNotWritable) {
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
  script("download.sh",
         "f=\"$paths/clip.$mode\"; if ! echo data > \"$f\"; then "
         "echo 'ERROR: unable to open for writing: Read-only file system'; exit 1; fi; "
         "echo \"$f\" > \"$report\"\n");
  start(folder);
  VideoJobSnapshot s = waitForEnding(manager_->enqueue("http://media.example.test/v", "mp3").id);
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
  EXPECT_TRUE(testing::folderEntries(folder).empty());
  EXPECT_TRUE(testing::folderEntries(tmp_.path()).empty());
  if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  fs::permissions(folder, fs::perms(0755));
}

TEST_F(FaultPipelineTest, TemporaryFolderNotWritable) {
  // The probe's error file cannot be opened: the parent is a regular file.
  std::ofstream(home_.path() + "/file") << "x";
  const std::string bad = home_.path() + "/file/tmp";
  for (bool throughEnvironment : {false, true}) {
    SCOPED_TRACE(throughEnvironment ? "TMPDIR" : "option");
    if (throughEnvironment) ::setenv("TMPDIR", bad.c_str(), 1);
    VideoJobManager::Options options;
    options.sleep = [](std::chrono::seconds) {};
    if (!throughEnvironment) options.temporaryDirectory = bad;
    manager_ = std::make_shared<VideoJobManager>(ytDlp(), ffmpeg(), downloads(), options);
    VideoJobSnapshot s = waitForEnding(manager_->enqueue("http://media.example.test/v", "mp4").id);
    EXPECT_EQ(s.status, "failed");
    EXPECT_TRUE(s.error && kClassified.count(*s.error)) << s.error.value_or("(none)");
    ::unsetenv("TMPDIR");
  }
}

// A cancel arriving while the pipeline stands at each place a job can be:
// every one ends "cancelled", with nothing left behind.
TEST_F(FaultPipelineTest, CancelRacesEveryCheckpoint) {
  const std::string block =
      "echo $$ > \"$ZARNEL_FAKE_DIR/at\"; "
      "while [ ! -f \"$ZARNEL_FAKE_DIR/go\" ]; do sleep 0.01; done\n";
  const std::string download =
      "f=\"$paths/clip.$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n";
  const std::string probe =
      "printf '%s' '{\"title\":\"t\",\"formats\":[{\"vcodec\":\"avc1\"}]}'\n";
  struct Case {
    const char* place;
    std::string probe, download, ffmpeg;
  } cases[] = {
      {"probe", block + probe, download, ""},
      {"download", probe, block + download, ""},
      {"verification", probe, download, block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    fs::remove(marker("at"));
    fs::remove(marker("go"));
    script("probe.sh", c.probe);
    script("download.sh", c.download);
    script("ffmpeg.sh", c.ffmpeg);
    start();
    std::string id = manager_->enqueue("http://media.example.test/v", "mp4").id;
    // A second job waits behind the first and is cancelled while queued.
    std::string queued = manager_->enqueue("http://media.example.test/w", "mp3").id;
    pidFrom("at");
    EXPECT_TRUE(manager_->cancel(queued));
    EXPECT_EQ(manager_->snapshot(queued)->status, "cancelled");
    EXPECT_TRUE(manager_->cancel(id));
    // The verification is not interrupted: release it.
    std::ofstream(marker("go")) << "";
    EXPECT_EQ(waitForEnding(id).status, "cancelled");
    EXPECT_EQ(waitForEnding(queued).status, "cancelled");
    EXPECT_FALSE(manager_->cancel(id));
    manager_.reset();
    EXPECT_TRUE(testing::childPids().empty());
    expectNoTemporaryFiles();
  }
}

// Cancels at random moments while jobs run: every job reaches an ending,
// an ending never changes, and no status goes back to an earlier one.
TEST_F(FaultPipelineTest, RandomCancelsNeverLoseAnEnding) {
  script("download.sh",
         "echo '[download]  50.0%'; sleep 0.0$(($$ % 5)); "
         "f=\"$paths/clip-$$.$mode\"; echo data > \"$f\"; echo \"$f\" > \"$report\"\n");
  start();
  std::mt19937 random(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(manager_->enqueue("http://media.example.test/v", "mp3").id);
  std::thread canceller([&] {
    std::mt19937 r(11);
    for (const std::string& id : ids) {
      std::this_thread::sleep_for(std::chrono::milliseconds(r() % 60));
      manager_->cancel(id);
    }
  });
  const std::map<std::string, int> order = {{"queued", 0},    {"analyzing", 1}, {"downloading", 2},
                                            {"completed", 3}, {"failed", 3},    {"cancelled", 3}};
  std::map<std::string, std::string> last;
  bool allEnded = eventually(
      [&] {
        bool all = true;
        for (const std::string& id : ids) {
          std::string now = manager_->snapshot(id)->status;
          std::string& before = last[id];
          if (!before.empty()) {
            EXPECT_LE(order.at(before), order.at(now)) << before << " -> " << now;
            if (isEnding(before)) {
              EXPECT_EQ(before, now);
            }
          }
          before = now;
          all = all && isEnding(now);
        }
        return all;
      },
      60s);
  canceller.join();
  EXPECT_TRUE(allEnded);
  for (const std::string& id : ids) {
    VideoJobSnapshot s = *manager_->snapshot(id);
    EXPECT_TRUE(s.status == "completed" || s.status == "cancelled") << s.status;
  }
  expectNoTemporaryFiles();
}

}  // namespace
}  // namespace zarnel
