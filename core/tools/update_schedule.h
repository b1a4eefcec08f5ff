#ifndef ZARNEL_CORE_TOOLS_UPDATE_SCHEDULE_H_
#define ZARNEL_CORE_TOOLS_UPDATE_SCHEDULE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/platform/mutex.h"

namespace zarnel {

// Waits between automatic checks: the one seam through which the schedule
// meets the clock. Tests count the waits and end them at will.
//
// Thread-safety: wait() runs on the schedule's thread while stop() may come
// from any thread.
class CheckTimer {
 public:
  virtual ~CheckTimer() = default;
  // Waits for delay; false when stop() came first (or had come).
  virtual bool wait(std::chrono::seconds delay) = 0;
  // Ends the current wait and every later one.
  virtual void stop() = 0;
};

// The real timer on the steady clock.
class SteadyCheckTimer final : public CheckTimer {
 public:
  bool wait(std::chrono::seconds delay) override EXCLUDES(mu_);
  void stop() override EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar wake_{&mu_};
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The automatic checks while the engine runs: once after firstDelay (so
// that the engine's first answers never wait for one), then once every
// interval. Each check is asked for with check(), which returns at once.
//
// Thread-safety: constructed and destroyed by one owner; the checks are
// asked for on the schedule's own thread.
class UpdateSchedule {
 public:
  static constexpr std::chrono::seconds kFirstDelay{10};
  static constexpr std::chrono::seconds kInterval{24 * 60 * 60};

  UpdateSchedule(std::function<void()> check, std::shared_ptr<CheckTimer> timer,
                 std::chrono::seconds firstDelay = kFirstDelay,
                 std::chrono::seconds interval = kInterval);
  // Stops the timer and joins the thread.
  ~UpdateSchedule();
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;

 private:
  // Constant after construction.
  const std::shared_ptr<CheckTimer> timer_;
  std::thread thread_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_UPDATE_SCHEDULE_H_
