#include "core/platform/serial_queue.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

TEST(SerialQueueTest, RunsItemsOneAtATimeInSubmissionOrder) {
  std::vector<int> order;  // touched only by the queue's thread
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  {
    SerialQueue queue;
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }  // the destructor runs what was submitted
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueueTest, LastOwnerDroppedOnTheQueueThreadDoesNotJoinItself) {
  struct Owner {
    SerialQueue queue;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> released{false};
  std::atomic<bool> checked{false};
  std::weak_ptr<Owner> weak = owner;
  owner->queue.async([held = owner, &released]() mutable {
    // Once the test's own reference is gone, this is the last owner: the
    // queue is destroyed on its own thread.
    while (!released) std::this_thread::yield();
    held.reset();
  });
  // Still run, after its queue is gone.
  owner->queue.async([weak, &checked] {
    EXPECT_EQ(weak.lock(), nullptr);
    checked = true;
  });
  owner.reset();
  released = true;
  while (!checked) std::this_thread::yield();
}

}  // namespace
}  // namespace zarnel
