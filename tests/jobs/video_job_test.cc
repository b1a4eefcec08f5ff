/*
 * Takes a VideoJob through its life and checks what each step does to its snapshot and to the
 * attached tool. A job starts queued, startAttempt makes it analyzing, probed makes it
 * downloading, and end gives it a final status. Cancelling a queued job ends it at once, while
 * cancelling an analyzing or downloading one only records the request and terminates a running
 * tool, leaving the final status to a later end. The tool is a fake process that counts the calls
 * it gets.
 */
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
  // The remaining calls return at once with zero, so no test can block on a process that does not
  // exist.
  ssize_t read(void*, size_t) override { return 0; }
  int wait() override { return 0; }
  std::optional<int> waitFor(std::chrono::milliseconds) override { return 0; }
  int terminateAndWait(std::chrono::milliseconds) override { return 0; }
  int terminateCalls = 0;
  int killCalls = 0;

 private:
  // Set only by the constructor. A terminate or kill leaves it alone, so a fake created as running
  // stays running and can be asked again.
  bool running_;
};

TEST(VideoJobTest, CancelInEachStatus) {
  const struct {
    const char* name;
    std::function<void(VideoJob&)> bringTo;
    bool running;  // the attached tool still runs
    // Expected both from the first cancel and from isCancelled after it.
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
      {"completed", [](VideoJob& j) { j.end(JobEnding::completed("f.mp4", VideoMode::mp4, {})); }, false,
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
    // Tells whether a cancel was accepted, not what the status is: the job ended with
    // JobEnding::cancelled() has that status, yet answers false here.
    EXPECT_EQ(job.isCancelled(), c.answer);
    EXPECT_EQ(job.status(), c.after);
    // Read before the second cancel below, which may reach the tool again. The count also covers
    // attachProcess, so attaching to a job that is not cancelled must not terminate anything.
    EXPECT_EQ(child->terminateCalls, c.terminateCalls);
    // Only a job that reached an ending knows when it ended.
    EXPECT_EQ(job.snapshot().finishedAt.has_value(), !isActive(c.after));
    // A second cancel of a job still running asks its tool once more; a
    // queued one is an ending by now.
    const bool stillActive = isActive(c.after);
    // The queued job answers true the first time and false now; an analyzing job answers true both
    // times.
    EXPECT_EQ(job.cancel(), stillActive);
    EXPECT_EQ(job.status(), c.after);
  }
}

TEST(VideoJobTest, AttachingToACancelledJobStopsTheTool) {
  VideoJob job("id-2", "https://example.com/v", VideoMode::mp4);
  job.startAttempt();
  // No tool is attached yet, so there is nothing to terminate. The job has to remember the request
  // and pass it on when a tool arrives, or a tool started just after the cancel would run on.
  ASSERT_TRUE(job.cancel());
  auto child = std::make_shared<RecordingProcess>(true);
  job.attachProcess(child);
  EXPECT_EQ(child->terminateCalls, 1);
  job.detachProcess();
  // The answer depends on the job still being active, not on a tool being there to stop.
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
  // Taken before the job exists, so the creation time must lie between this and a reading made
  // afterwards.
  const UTCTime before = currentUTCTime();
  VideoJob job("id-3", "HTTPS://Example.com/v?x=1", VideoMode::mp4);
  EXPECT_EQ(job.sourceURL(), "HTTPS://Example.com/v?x=1");
  VideoJobSnapshot s = job.snapshot();
  VideoJobSnapshot start = VideoJobSnapshot::make("id-3", VideoMode::mp4);
  start.url = "HTTPS://Example.com/v?x=1";
  // Copied over because the exact time cannot be predicted; the comparison then shows that a new
  // job differs from make only in url and createdAt.
  start.createdAt = s.createdAt;
  EXPECT_EQ(s, start);
  ASSERT_TRUE(s.createdAt);
  EXPECT_LE(before, *s.createdAt);
  EXPECT_LE(*s.createdAt, currentUTCTime());

  job.startAttempt();
  EXPECT_FALSE(job.snapshot().stage);
  // The probe may settle on another mode than the one asked for: mode becomes mp3 while
  // requestedMode stays mp4.
  job.probed("片名", VideoMode::mp3, std::string("note"));
  s = job.snapshot();
  EXPECT_EQ(s.status, JobStatus::downloading);
  EXPECT_EQ(s.stage, JobStage::download);
  EXPECT_EQ(s.title, "片名");
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.requestedMode, VideoMode::mp4);
  EXPECT_EQ(s.message, "note");

  job.downloadProgress({42.5, 100, 1000, 50, 18});
  s = job.snapshot();
  EXPECT_EQ(s.progress, 42.5);
  EXPECT_EQ(s.downloadedBytes, 100);
  EXPECT_EQ(s.totalBytes, 1000);
  EXPECT_EQ(s.speed, 50);
  EXPECT_EQ(s.eta, 18);
  // A line without a percentage keeps the progress; what it does not state
  // is no longer known.
  job.downloadProgress({std::nullopt, 300, std::nullopt, std::nullopt, std::nullopt});
  s = job.snapshot();
  EXPECT_EQ(s.progress, 42.5);
  EXPECT_EQ(s.downloadedBytes, 300);
  EXPECT_FALSE(s.totalBytes || s.speed || s.eta);
  // Fills all the transfer figures again, so that their absence after enterStage is the work of
  // that call. The progress is not one of them and stays at 99.9.
  job.downloadProgress({99.9, 1000, 1000, 50, 0});
  job.enterStage(JobStage::merge);
  s = job.snapshot();
  EXPECT_EQ(s.stage, JobStage::merge);
  EXPECT_EQ(s.progress, 99.9);
  EXPECT_FALSE(s.downloadedBytes || s.totalBytes || s.speed || s.eta);

  job.probed("again", VideoMode::mp4, std::nullopt);  // keeps the message
  EXPECT_EQ(job.snapshot().message, "note");
  // Moves the stage away from download, so that fallBack is seen to set it back.
  job.enterStage(JobStage::verify);
  // Starts the transfer over in the other mode: progress drops from 99.9 to 0 and the earlier note
  // is replaced.
  job.fallBack(VideoMode::mp3, "fallback");
  s = job.snapshot();
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.message, "fallback");
  EXPECT_EQ(s.stage, JobStage::download);

  // Gives the job figures and a stage to lose, since end has to clear them for a failure too.
  job.downloadProgress({10, 100, 1000, 50, 18});
  job.end(JobEnding::failed("bad"));
  s = job.snapshot();
  EXPECT_EQ(s.error, "bad");
  EXPECT_FALSE(s.stage || s.downloadedBytes || s.totalBytes || s.speed || s.eta);
  ASSERT_TRUE(s.finishedAt);
  const UTCTime ended = *s.finishedAt;
  EXPECT_LE(*s.createdAt, ended);
  job.startAttempt();  // a new attempt clears the error
  EXPECT_FALSE(job.snapshot().error);
  EXPECT_EQ(job.snapshot().status, JobStatus::analyzing);

  // No progress was reported in this attempt, so the 100 checked below comes from the completed
  // ending itself.
  job.end(JobEnding::completed("f.mp3", VideoMode::mp3, {}));
  s = job.snapshot();
  EXPECT_EQ(s.status, JobStatus::completed);
  EXPECT_EQ(s.progress, 100.0);
  EXPECT_EQ(s.filename, "f.mp3");
  EXPECT_EQ(s.finishedAt, ended);  // the first ending's time stays
}

TEST(VideoJobTest, AKeptJobComesBackAsItWas) {
  // Every field that differs from a new job is set here, times included. Restoring must take them
  // over as they are and not stamp the current time.
  VideoJobSnapshot kept = VideoJobSnapshot::make("id-5", VideoMode::mp3);
  kept.status = JobStatus::completed;
  kept.progress = 100;
  kept.filename = "a.mp3";
  kept.url = "https://example.com/a";
  kept.createdAt = UTCTime(std::chrono::milliseconds(1000));
  kept.finishedAt = UTCTime(std::chrono::milliseconds(2000));
  VideoJob job(kept);
  EXPECT_EQ(job.snapshot(), kept);
  EXPECT_EQ(job.id(), "id-5");
  EXPECT_EQ(job.sourceURL(), "https://example.com/a");
  EXPECT_EQ(job.requestedMode(), VideoMode::mp3);
  // The restored status counts: a job that came back completed has nothing left to cancel.
  EXPECT_FALSE(job.cancel());
}

TEST(VideoJobTest, AFailureOfACancelledJobEndsCancelled) {
  for (bool cancelled : {false, true}) {
    VideoJob job("id-4", "https://example.com/v", VideoMode::mp4);
    job.startAttempt();
    // Cancelling while analyzing leaves the job active, so the ending below still decides the
    // final status.
    if (cancelled) job.cancel();
    job.end(JobEnding::failedUnlessCancelled("reason"));
    VideoJobSnapshot s = job.snapshot();
    EXPECT_EQ(s.status, cancelled ? JobStatus::cancelled : JobStatus::failed);
    // The same ending carries a reason both times, but a cancelled job drops it and shows no
    // error.
    EXPECT_EQ(s.error, cancelled ? std::nullopt : std::optional<std::string>("reason"));
  }
}

}  // namespace
}  // namespace zarnel
