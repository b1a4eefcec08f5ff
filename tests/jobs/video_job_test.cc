#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/jobs/video_job.h"

namespace zarnel {
namespace {

// Records terminate calls; "exits" when told to.
class FakeChildProcess : public ChildProcess {
 public:
  explicit FakeChildProcess(bool running) : running_(running) {}
  bool isRunning() override { return running_; }
  void terminate() override { ++terminateCalls; }
  int terminateCalls = 0;

 private:
  bool running_;
};

struct CancelCase {
  const char* status;
  bool hasProcess;
  bool running;
  const char* statusAfter;
  int terminateCalls;
};

TEST(VideoJobTest, CancelInEachStatus) {
  const CancelCase cases[] = {
      {"queued", false, false, "cancelled", 0},
      {"analyzing", true, true, "analyzing", 1},
      {"downloading", true, true, "downloading", 1},
      {"downloading", true, false, "downloading", 0},  // the tool has exited
      {"analyzing", false, false, "analyzing", 0},
      {"completed", true, false, "completed", 0},
      {"failed", false, false, "failed", 0},
      {"cancelled", false, false, "cancelled", 0},
  };
  for (const CancelCase& c : cases) {
    VideoJob job("id-1", "https://example.com/v", VideoMode::mp4);
    auto child = std::make_shared<FakeChildProcess>(c.running);
    {
      MutexLock l(&job.lock);
      job.value.status = c.status;
      if (c.hasProcess) job.process = child;
    }
    job.cancel();
    EXPECT_TRUE(job.isCancelled()) << c.status;
    EXPECT_EQ(job.copyValue().status, c.statusAfter) << c.status;
    EXPECT_EQ(child->terminateCalls, c.terminateCalls) << c.status;
    job.cancel();
    EXPECT_TRUE(job.isCancelled()) << c.status;
    EXPECT_EQ(job.copyValue().status, c.statusAfter) << c.status;
  }
}

TEST(VideoJobTest, StartsQueuedWithItsAddress) {
  VideoJob job("id-2", "HTTPS://Example.com/v?x=1", VideoMode::mp3);
  EXPECT_EQ(job.sourceURL, "HTTPS://Example.com/v?x=1");
  EXPECT_FALSE(job.isCancelled());
  EXPECT_EQ(job.copyValue(), VideoJobSnapshot::make("id-2", VideoMode::mp3));
}

}  // namespace
}  // namespace zarnel
