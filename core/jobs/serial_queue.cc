#include "core/jobs/serial_queue.h"

#include <utility>

namespace zarnel {

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
  {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
    state_->wake.signal();
  }
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  MutexLock lock(&state_->mu);
  if (!state_->started) {
    // Throws std::system_error when no thread can be made; nothing has
    // been queued then, and a later call tries again.
    thread_ = std::thread(&SerialQueue::run, state_);
    state_->started = true;
  }
  state_->items.push_back(std::move(work));
  state_->wake.signal();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(&state->mu);
      while (state->items.empty() && !state->stopping) state->wake.wait();
      if (state->items.empty()) return;
      work = std::move(state->items.front());
      state->items.pop_front();
    }
    work();
  }
}

}  // namespace zarnel
