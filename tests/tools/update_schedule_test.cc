/*
 * Runs an update schedule against a timer that records each requested delay, then against the real
 * one. The schedule and the test share the timer through a shared_ptr, so its records can still be
 * read after the schedule is destroyed.
 */
#include "core/tools/update_schedule.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/job_waits.h"

namespace zarnel {
namespace {

// Lets a given number of waits pass at once, then blocks until stopped.
class CountingTimer final : public CheckTimer {
 public:
  explicit CountingTimer(int passes) : passes_(passes) {}
  bool wait(std::chrono::seconds delay) override {
    MutexLock lock(&mu_);
    // Recorded before the decision to pass or block, so three passes give four waits but only
    // three checks.
    waits_.push_back(delay);
    if (passes_-- > 0 && !stopped_) return true;
    while (!stopped_) wake_.wait();
    return false;
  }
  void stop() override {
    MutexLock lock(&mu_);
    stopped_ = true;
    wake_.signalAll();
  }
  std::vector<std::chrono::seconds> waits() {
    MutexLock lock(&mu_);
    return waits_;
  }

 private:
  Mutex mu_;
  CondVar wake_{&mu_};
  int passes_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::vector<std::chrono::seconds> waits_ GUARDED_BY(mu_);
};

TEST(UpdateScheduleTest, FirstCheckAfterTheDelayThenDaily) {
  auto timer = std::make_shared<CountingTimer>(3);
  std::atomic<int> checks{0};
  {
    UpdateSchedule schedule([&] { ++checks; }, timer);
    ASSERT_TRUE(testing::eventually([&] { return timer->waits().size() == 4; }));
  }
  EXPECT_EQ(checks.load(), 3);
  using std::chrono::seconds;
  // 86400 seconds is 24 * 3600, one day.
  EXPECT_EQ(timer->waits(), (std::vector<seconds>{seconds(10), seconds(86400), seconds(86400),
                                                  seconds(86400)}));
}

TEST(UpdateScheduleTest, TheRealTimerStopsAtOnce) {
  auto timer = std::make_shared<SteadyCheckTimer>();
  std::atomic<int> checks{0};
  { UpdateSchedule schedule([&] { ++checks; }, timer); }
  EXPECT_EQ(checks.load(), 0);
  // A stopped timer must refuse at once even when asked again; otherwise this line would take an
  // hour.
  EXPECT_FALSE(timer->wait(std::chrono::seconds(3600)));
}

}  // namespace
}  // namespace zarnel
