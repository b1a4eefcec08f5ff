#include "core/jobs/video_job.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

// Records terminate calls; "exits" when told to.
class RecordingProcess : public ChildProcess {
 public:
  explicit RecordingProcess(bool running) : running_(running) {}
  bool isRunning() override { return running_; }
  void terminate() override { ++terminateCalls; }
  void kill() override { ++killCalls; }
  ssize_t read(void*, size_t) override { return 0; }
  int wait() override { return 0; }
  std::optional<int> waitFor(std::chrono::milliseconds) override { return 0; }
  int terminateAndWait(std::chrono::milliseconds) override { return 0; }
  int terminateCalls = 0;
  int killCalls = 0;

 private:
  bool running_;
};

TEST(VideoJobTest, CancelInEachStatus) {
  const struct {
    const char* name;
    std::function<void(VideoJob&)> bringTo;
    bool running;  // the attached tool still runs
    bool answer;
    JobStatus after;
    int terminateCalls;
  } cases[] = {
      {"queued", [](VideoJob&) {}, false, true, JobStatus::cancelled, 0},
      {"analyzing", [](VideoJob& j) { j.startAttempt(); }, true, true, JobStatus::analyzing, 1},
      {"downloading",
       [](VideoJob& j) {
         j.startAttempt();
         j.probed("t", VideoMode::mp4, std::nullopt);
       },
       true, true, JobStatus::downloading, 1},
      {"downloading, tool exited",
       [](VideoJob& j) {
         j.startAttempt();
         j.probed("t", VideoMode::mp4, std::nullopt);
       },
       false, true, JobStatus::downloading, 0},
      {"completed", [](VideoJob& j) { j.end(JobEnding::completed("f.mp4", VideoMode::mp4)); }, false,
       false, JobStatus::completed, 0},
      {"failed", [](VideoJob& j) { j.end(JobEnding::failed("x")); }, false, false, JobStatus::failed, 0},
      {"cancelled", [](VideoJob& j) { j.end(JobEnding::cancelled()); }, false, false,
       JobStatus::cancelled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoJob job("id-1", "https://example.com/v", VideoMode::mp4);
    c.bringTo(job);
    auto child = std::make_shared<RecordingProcess>(c.running);
    job.attachProcess(child);
    EXPECT_EQ(job.cancel(), c.answer);
    EXPECT_EQ(job.isCancelled(), c.answer);
    EXPECT_EQ(job.status(), c.after);
    EXPECT_EQ(child->terminateCalls, c.terminateCalls);
    // A second cancel of a job still running asks its tool once more; a
    // queued one is an ending by now.
    const bool stillActive = isActive(c.after);
    EXPECT_EQ(job.cancel(), stillActive);
    EXPECT_EQ(job.status(), c.after);
  }
}

TEST(VideoJobTest, AttachingToACancelledJobStopsTheTool) {
  VideoJob job("id-2", "https://example.com/v", VideoMode::mp4);
  job.startAttempt();
  ASSERT_TRUE(job.cancel());
  auto child = std::make_shared<RecordingProcess>(true);
  job.attachProcess(child);
  EXPECT_EQ(child->terminateCalls, 1);
  job.detachProcess();
  EXPECT_EQ(job.cancel(), true);
  EXPECT_EQ(child->terminateCalls, 1);  // detached: no longer reached
}

TEST(VideoJobTest, KillReachesOnlyARunningAttachedTool) {
  VideoJob job("id-5", "https://example.com/v", VideoMode::mp4);
  job.startAttempt();
  job.killProcess();  // nothing attached
  auto running = std::make_shared<RecordingProcess>(true);
  job.attachProcess(running);
  job.killProcess();
  EXPECT_EQ(running->killCalls, 1);
  EXPECT_EQ(job.status(), JobStatus::analyzing);  // a kill changes no state
  job.detachProcess();
  job.killProcess();
  EXPECT_EQ(running->killCalls, 1);

  auto exited = std::make_shared<RecordingProcess>(false);
  job.attachProcess(exited);
  job.killProcess();
  EXPECT_EQ(exited->killCalls, 0);
}

TEST(VideoJobTest, TransitionsWriteTheirFieldsTogether) {
  VideoJob job("id-3", "HTTPS://Example.com/v?x=1", VideoMode::mp4);
  EXPECT_EQ(job.sourceURL(), "HTTPS://Example.com/v?x=1");
  EXPECT_EQ(job.snapshot(), VideoJobSnapshot::make("id-3", VideoMode::mp4));

  job.startAttempt();
  job.probed("片名", VideoMode::mp3, std::string("note"));
  job.setProgress(42.5);
  VideoJobSnapshot s = job.snapshot();
  EXPECT_EQ(s.status, JobStatus::downloading);
  EXPECT_EQ(s.title, "片名");
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.requestedMode, VideoMode::mp4);
  EXPECT_EQ(s.message, "note");
  EXPECT_EQ(s.progress, 42.5);

  job.probed("again", VideoMode::mp4, std::nullopt);  // keeps the message
  EXPECT_EQ(job.snapshot().message, "note");
  job.fallBack(VideoMode::mp3, "fallback");
  s = job.snapshot();
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.message, "fallback");

  job.end(JobEnding::failed("bad"));
  EXPECT_EQ(job.snapshot().error, "bad");
  job.startAttempt();  // a new attempt clears the error
  EXPECT_FALSE(job.snapshot().error);
  EXPECT_EQ(job.snapshot().status, JobStatus::analyzing);

  job.end(JobEnding::completed("f.mp3", VideoMode::mp3));
  s = job.snapshot();
  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.progress, 100.0);
  EXPECT_EQ(s.filename, "f.mp3");
}

TEST(VideoJobTest, AFailureOfACancelledJobEndsCancelled) {
  for (bool cancelled : {false, true}) {
    VideoJob job("id-4", "https://example.com/v", VideoMode::mp4);
    job.startAttempt();
    if (cancelled) job.cancel();
    job.end(JobEnding::failedUnlessCancelled("reason"));
    VideoJobSnapshot s = job.snapshot();
    EXPECT_EQ(s.status, cancelled ? JobStatus::cancelled : JobStatus::failed);
    EXPECT_EQ(s.error, cancelled ? std::nullopt : std::optional<std::string>("reason"));
  }
}

}  // namespace
}  // namespace zarnel
