/*
 * Passes work items through a mutex-guarded deque to one worker thread. async() starts that thread
 * on first use; run() executes each item with the mutex released, so an item may itself queue
 * more. The thread holds its own reference to the shared state, which therefore outlives a
 * detached queue.
 */
#include "core/platform/serial_queue.h"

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

bool SerialQueue::waitIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&state_->mu);
  while (state_->running || !state_->items.empty()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    state_->idle.waitFor(left);
  }
  return true;
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> work;
    {
      MutexLock lock(&state->mu);
      // The previous item and its captures were destroyed before this point, so waitIdle() also
      // waits for whatever their destructors do.
      state->running = false;
      if (state->items.empty()) state->idle.signalAll();
      while (state->items.empty() && !state->stopping) state->wake.wait();
      // Empty here means stopping: items queued before the stop still run first.
      if (state->items.empty()) return;
      work = std::move(state->items.front());
      state->items.pop_front();
      state->running = true;
    }
    work();
  }
}

}  // namespace zarnel
