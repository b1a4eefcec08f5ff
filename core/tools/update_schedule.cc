#include "core/tools/update_schedule.h"

#include <utility>

namespace zarnel {

bool SteadyCheckTimer::wait(std::chrono::seconds delay) {
  auto deadline = std::chrono::steady_clock::now() + delay;
  MutexLock lock(&mu_);
  while (!stopped_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    wake_.waitFor(deadline - now);
  }
  return false;
}

void SteadyCheckTimer::stop() {
  MutexLock lock(&mu_);
  stopped_ = true;
  wake_.signalAll();
}

UpdateSchedule::UpdateSchedule(std::function<void()> check, std::shared_ptr<CheckTimer> timer,
                               std::chrono::seconds firstDelay, std::chrono::seconds interval)
    : timer_(std::move(timer)) {
  thread_ = std::thread([timer = timer_, check = std::move(check), firstDelay, interval] {
    std::chrono::seconds delay = firstDelay;
    while (timer->wait(delay)) {
      check();
      delay = interval;
    }
  });
}

UpdateSchedule::~UpdateSchedule() {
  timer_->stop();
  thread_.join();
}

}  // namespace zarnel
