#ifndef ZARNEL_CORE_JOBS_SERIAL_QUEUE_H_
#define ZARNEL_CORE_JOBS_SERIAL_QUEUE_H_

#include <deque>
#include <functional>
#include <thread>

#include "core/platform/mutex.h"

namespace zarnel {

// Runs work items one at a time, in the order they were submitted, on one
// thread of its own (started with the first item). Thread-safe.
class SerialQueue {
 public:
  SerialQueue() = default;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  // Runs the items already submitted, then stops the thread. When the last
  // owner is dropped on the queue's own thread, the thread is left to finish
  // by itself instead of joining itself.
  ~SerialQueue();

  void async(std::function<void()> work) EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar wake_{&mu_};
  std::deque<std::function<void()>> items_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_SERIAL_QUEUE_H_
