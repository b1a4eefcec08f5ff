#ifndef ZARNEL_CORE_PLATFORM_SERIAL_QUEUE_H_
#define ZARNEL_CORE_PLATFORM_SERIAL_QUEUE_H_

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/platform/mutex.h"

namespace zarnel {

// Runs work items one at a time, in the order they were submitted, on one
// thread of its own (started with the first item). Thread-safe.
class SerialQueue {
 public:
  SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs the items already submitted, then stops the thread. When the last
  // owner is dropped on the queue's own thread, the thread is left to finish
  // by itself instead of joining itself.
  ~SerialQueue();

  // Queues work. Throws std::system_error, queueing nothing, when the
  // queue's thread cannot be started.
  void async(std::function<void()> work);

  // Waits until every item submitted so far has run, at most limit; true
  // when the queue is idle by then. Not from the queue's own thread.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  // Shared with the thread, so that a thread left to finish by itself never
  // touches a destroyed queue.
  struct State {
    Mutex mu;
    CondVar wake{&mu};
    CondVar idle{&mu};
    std::deque<std::function<void()>> items GUARDED_BY(mu);
    bool running GUARDED_BY(mu) = false;
    bool stopping GUARDED_BY(mu) = false;
    bool started GUARDED_BY(mu) = false;
  };

  static void run(const std::shared_ptr<State>& state);

  // Constant after construction.
  const std::shared_ptr<State> state_;

  // Set once by the first async(), under state_->mu.
  std::thread thread_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_SERIAL_QUEUE_H_
