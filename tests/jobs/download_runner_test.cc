/*
 * Checks how one download attempt runs the tool and turns its output, exit status and report file
 * into a DownloadResult, while progress goes to the job. Most tests use a fake runner whose script
 * decides what the tool prints, writes or throws. One test starts a real process to see that a
 * cancel reaches the tool's children too. The last two cover the splitting of output into lines,
 * first as a stream and then as a whole text.
 */
#include "core/jobs/download_runner.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/jobs/output_lines.h"
#include "core/policy/engine_policy.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
#include "core/platform/error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

// The runner's own logic over a downloader played in memory.
class DownloadRunnerTest : public ::testing::Test {
 protected:
  // Must match the name the runner builds itself, since tests plant and look for files there:
  // attempt 2 as mp3 ends in "-2-mp3.txt".
  std::string reportPath(int attempt, const char* mode) {
    return tmp_.path() + "/zarnel-video-" + id_ + "-" + std::to_string(attempt) + "-" + mode + ".txt";
  }
  // The mode passed here decides the arguments and the report name; job_ itself was created as mp4
  // whatever the mode.
  DownloadResult run(VideoMode mode = VideoMode::mp4, int attempt = 1) {
    return download(job_, mode, attempt, "/tmp/doc.json",
                    {"/tools/yt-dlp", "/tools/ffmpeg", out_.path(), tmp_.path()}, runner_);
  }
  void script(std::function<testing::ToolScript(const testing::ToolCall&)> handler) {
    runner_.setHandler(std::move(handler));
  }
  double progress() { return job_.snapshot().progress; }

  TemporaryFolder tmp_, out_;
  testing::FakeToolRunner runner_;
  // Declared before job_, whose initialiser reads it.
  std::string id_ = "0f8c7d1e-0000-4000-8000-000000000002";
  VideoJob job_{id_, "http://media.example.test/clip.mp4", VideoMode::mp4};
};

TEST_F(DownloadRunnerTest, LinesProgressAndLastLine) {
  const struct {
    const char* output;
    size_t chunk;
    int status;
    double progress;
    // lastLine is the last non-empty line of any kind, errorLine the last one that reports an
    // error, so "[info] cleaning up" replaces the first but not the second. Progress stops short
    // of complete while the tool runs: 100% is recorded as 99.9.
    const char* lastLine;
    const char* errorLine = "";
  } cases[] = {
      // A progress line split across reads counts once its line feed
      // arrives; a line that is not UTF-8 moves nothing; empty lines never
      // become the reason; a last line without a line feed counts.
      {"[download]  42.5% of 1MiB\n[download] 10% \xff\n\n\r\n\nERROR: tail without line feed", 5, 3,
       42.5, "ERROR: tail without line feed", "ERROR: tail without line feed"},
      {"[download] 100% of 1MiB\n[info] done\n\n", 0, 0, 99.9, "[info] done"},
      {"[download]  7.0%\n", 1, 0, 7.0, "[download]  7.0%"},
      {"", 0, 0, 0, ""},
      // The error line is kept when more output follows it, and a line
      // with a stray byte is still a reason, made valid.
      {"ERROR: [generic] x: HTTP Error 404: Not Found\n[info] cleaning up\n", 7, 1, 0,
       "[info] cleaning up", "ERROR: [generic] x: HTTP Error 404: Not Found"},
      {"ERROR: first\n  ERROR: bad \xff byte\n", 0, 1, 0, "  ERROR: bad \uFFFD byte",
       "  ERROR: bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The rows share one job, so without this the row with no output would still show the 7.0 of
    // the row before it.
    job_.fallBack(VideoMode::mp4, "");  // progress back to 0
    script([&](const testing::ToolCall&) {
      testing::ToolScript s;
      s.output = c.output;
      s.chunk = c.chunk;
      s.status = c.status;
      return s;
    });
    DownloadResult result = run();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(progress(), c.progress);
    EXPECT_EQ(result.error, c.lastLine);
    EXPECT_EQ(result.errorLine, c.errorLine);
    EXPECT_FALSE(result.outputPath);
    EXPECT_EQ(runner_.running(), 0);
  }
}

TEST_F(DownloadRunnerTest, ArgumentsFollowTheMode) {
  script([](const testing::ToolCall&) { return testing::ToolScript{}; });
  // Different attempts and modes give the two runs different report files.
  run(VideoMode::mp3, 2);
  run(VideoMode::mp4, 3);
  std::vector<testing::ToolCall> calls = runner_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].executable, "/tools/yt-dlp");
  EXPECT_EQ(calls[0].arguments,
            EnginePolicy::downloadArguments("/tmp/doc.json", VideoMode::mp3, false, out_.path(),
                                            reportPath(2, "mp3"), "/tools/ffmpeg"));
  EXPECT_EQ(calls[1].mode, VideoMode::mp4);
  EXPECT_EQ(calls[1].report, reportPath(3, "mp4"));
}

TEST_F(DownloadRunnerTest, ReportFileGivesTheLastPathAndIsRemoved) {
  script([&](const testing::ToolCall& call) {
    // The stream is a temporary, closed at the end of the statement, so the report is complete
    // before the tool appears to exit. The expected path is the last non-empty line; the line ends
    // and the blank line after it are not part of it.
    std::ofstream(call.report) << out_.path() << "/first.mp3\r\n" << out_.path() << "/视频 [x].mp3\n\n";
    return testing::ToolScript{};
  });
  DownloadResult result = run(VideoMode::mp3, 2);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.outputPath, out_.path() + "/视频 [x].mp3");
  EXPECT_FALSE(std::filesystem::exists(reportPath(2, "mp3")));

  // A report left from an earlier run is deleted first, never read back.
  std::ofstream(reportPath(1, "mp4")) << "/stale/path.mp4\n";
  // This tool writes no report, so a path in the result could only come from the stale file.
  script([](const testing::ToolCall&) {
    testing::ToolScript s;
    s.status = 1;
    return s;
  });
  EXPECT_FALSE(run(VideoMode::mp4, 1).outputPath);
  EXPECT_FALSE(std::filesystem::exists(reportPath(1, "mp4")));
}

TEST_F(DownloadRunnerTest, LaunchFailureThrows) {
  // The return type is spelled out because the body only throws and nothing could be deduced from
  // it.
  script([](const testing::ToolCall&) -> testing::ToolScript {
    throw errnoError("无法启动外部工具", ENOENT);
  });
  EXPECT_THROW(run(), EngineError);
  EXPECT_EQ(runner_.running(), 0);
}

// A real downloader: a cancel must end its whole process group (as FFmpeg
// is yt-dlp's child) and come back as a status.
TEST(DownloadProcessTest, CancelEndsTheWholeGroupAndReturnsAStatus) {
  TemporaryFolder fake, tmp, out;
  ::setenv("ZARNEL_FAKE_DIR", fake.path().c_str(), 1);
  // The shell reports progress, then waits for a background sleep. That sleep is a grandchild of
  // the test, and ending the shell alone would leave it running.
  std::ofstream(fake.path() + "/download.sh") << "echo '[download]  1.0%'; sleep 30 & wait\n";
  VideoJob job("0f8c7d1e-0000-4000-8000-000000000003", "http://media.example.test/clip.mp4",
               VideoMode::mp4);
  SubprocessToolRunner runner;
  pid_t group = 0;
  // download() blocks this thread until the tool ends, so the cancel has to come from another. It
  // waits for progress first, which proves that the tool has started.
  std::thread canceller([&] {
    testing::eventually([&] { return job.snapshot().progress > 0; }, std::chrono::seconds(10));
    // The leader of its own group.
    std::vector<pid_t> children = testing::childPids();
    // Read before the cancel, while the child still exists. The main thread looks at group only
    // after the join, so the two never race.
    if (children.size() == 1) group = children.front();
    job.cancel();
  });
  DownloadResult result =
      download(job, VideoMode::mp4, 1, tmp.path() + "/doc.json",
               {testing::fakeTool("yt-dlp"), "/usr/bin/ffmpeg", out.path(), tmp.path()}, runner);
  canceller.join();
  // A tool ended by a signal is reported the way a shell does it: 128 plus the signal number, not
  // an exception.
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_TRUE(testing::childPids().empty());
  ASSERT_NE(group, 0);
  // The limit is well below the 30 s sleep, so a sleep that survived the cancel cannot pass by
  // simply running out.
  EXPECT_TRUE(testing::groupGoneWithin(group, std::chrono::seconds(10)));
}

TEST(LineSplitterTest, KeepsOnlyABoundedPartialLine) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  splitter.append("a\nb", collect);
  // The held "b" is joined to "c" across the two calls. Only the line feed ends a line here, so
  // the carriage return stays in "bc\r" and the empty line is passed on; "d" remains held.
  splitter.append("c\r\n\nd", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc\r", ""}));
  std::string endless(1 << 20, 'x');
  // Four appends of 1 MiB without a line feed: what is kept must stop at the limit, or a tool that
  // never ends its line would use up memory. Taking the remainder also clears it.
  for (int i = 0; i < 4; ++i) splitter.append(endless, collect);
  EXPECT_EQ(splitter.takeRemainder().size(), LineSplitter::kMaxPartialLine);
  EXPECT_EQ(splitter.takeRemainder(), "");
}

TEST(OutputLinesTest, LineBreaks) {
  // Besides CR and LF this splits at vertical tab, form feed, U+0085, U+2028 and U+2029, and drops
  // empty pieces, so "\r\n" adds no line. The literal is broken before "f" because the hex escape
  // \x85 would otherwise take in that letter as another digit.
  auto lines = splitNonEmptyLines("a\rb\r\nc\vd\fe\xc2\x85" "f\xe2\x80\xa8g\xe2\x80\xa9h\n\n");
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

}  // namespace
}  // namespace zarnel
