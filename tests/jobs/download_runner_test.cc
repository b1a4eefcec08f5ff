#include "core/jobs/download_runner.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/jobs/output_lines.h"
#include "core/platform/error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

class DownloadRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZARNEL_FAKE_DIR", fake_.path().c_str(), 1); }
  void downloadScript(const std::string& body) {
    std::ofstream(fake_.path() + "/download.sh") << body;
  }
  std::string reportPath(int attempt, const char* mode) {
    return tmp_.path() + "/zarnel-video-" + id_ + "-" + std::to_string(attempt) + "-" + mode + ".txt";
  }
  DownloadResult run(VideoMode mode = VideoMode::mp4, int attempt = 1) {
    return download(job_, mode, attempt,
                    {testing::fakeTool("yt-dlp"), "/usr/bin/ffmpeg", out_.path(), tmp_.path()});
  }
  double progress() { return job_.copyValue().progress; }

  TemporaryFolder fake_, tmp_, out_;
  std::string id_ = "0f8c7d1e-0000-4000-8000-000000000002";
  VideoJob job_{id_, "http://media.example.test/clip.mp4", VideoMode::mp4};
};

TEST_F(DownloadRunnerTest, LinesProgressAndLastLine) {
  // A progress line split across writes counts once its line feed arrives;
  // a line that is not UTF-8 is dropped; empty lines never become the reason;
  // stderr shares the pipe.
  downloadScript(
      "printf '[download]  4'; sleep 0.2; printf '2.5%% of 1MiB\\n'\n"
      "printf '[download] 10%% \\377\\n\\n\\r\\n' \n"
      "printf '\\n' ; printf 'ERROR: tail without line feed' >&2; exit 3\n");
  DownloadResult result = run();
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(progress(), 42.5);
  EXPECT_EQ(result.error, "ERROR: tail without line feed");
  EXPECT_FALSE(result.outputPath);

  downloadScript("echo '[download] 100% of 1MiB'; echo '[info] done'; echo\n");
  result = run();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(progress(), 99.9);
  EXPECT_EQ(result.error, "[info] done");

  downloadScript(":\n");
  EXPECT_EQ(run().error, "");
}

TEST_F(DownloadRunnerTest, ReportFileGivesTheLastPathAndIsRemoved) {
  downloadScript(
      "case \"$report\" in *-2-mp3.txt) ;; *) exit 9 ;; esac\n"
      "printf '%s/first.mp3\\r\\n%s/视频 [x].mp3\\n\\n' \"$paths\" \"$paths\" > \"$report\"\n");
  DownloadResult result = run(VideoMode::mp3, 2);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.outputPath, out_.path() + "/视频 [x].mp3");
  EXPECT_FALSE(std::filesystem::exists(reportPath(2, "mp3")));

  // A report left from an earlier run is deleted first, never read back.
  std::ofstream(reportPath(1, "mp4")) << "/stale/path.mp4\n";
  downloadScript("exit 1\n");
  EXPECT_FALSE(run(VideoMode::mp4, 1).outputPath);
  EXPECT_FALSE(std::filesystem::exists(reportPath(1, "mp4")));
}

TEST_F(DownloadRunnerTest, CancelEndsTheWholeGroupAndReturnsAStatus) {
  // The downloader's own child (as FFmpeg is for yt-dlp) must stop too.
  downloadScript("echo '[download]  1.0%'; sleep 30 & wait\n");
  pid_t group = 0;
  std::thread canceller([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (progress() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Registered while it runs, and the leader of its own group.
    std::vector<pid_t> children = testing::childPids();
    if (children.size() == 1) group = children.front();
    job_.cancel();
  });
  DownloadResult result = run();
  canceller.join();
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_TRUE(testing::childPids().empty());
  ASSERT_NE(group, 0);
  EXPECT_TRUE(testing::groupGoneWithin(group, std::chrono::seconds(10)));
  MutexLock l(&job_.lock);
  EXPECT_EQ(job_.process, nullptr);
}

TEST_F(DownloadRunnerTest, LaunchFailureThrows) {
  EXPECT_THROW(download(job_, VideoMode::mp4, 1, {fake_.path() + "/missing", "", out_.path(), tmp_.path()}),
               EngineError);
  MutexLock l(&job_.lock);
  EXPECT_EQ(job_.process, nullptr);
}

TEST(LineSplitterTest, KeepsOnlyABoundedPartialLine) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  splitter.append("a\nb", collect);
  splitter.append("c\r\n\nd", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc\r", ""}));
  std::string endless(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) splitter.append(endless, collect);
  EXPECT_EQ(splitter.takeRemainder().size(), LineSplitter::kMaxPartialLine);
  EXPECT_EQ(splitter.takeRemainder(), "");
}

TEST(OutputLinesTest, UTF8AndLineBreaks) {
  EXPECT_TRUE(isValidUTF8("视频 ok"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe8\xa7"}) {
    EXPECT_FALSE(isValidUTF8(bad)) << bad;
  }
  auto lines = splitNonEmptyLines("a\rb\r\nc\vd\fe\xc2\x85" "f\xe2\x80\xa8g\xe2\x80\xa9h\n\n");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

}  // namespace
}  // namespace zarnel
