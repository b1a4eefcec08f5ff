#include "core/jobs/serial_queue.h"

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
  std::atomic<bool> ran{false};
  std::weak_ptr<Owner> weak = owner;
  owner->queue.async([held = owner, &ran]() mutable {
    held.reset();  // usually the last owner: the queue dies on its own thread
    ran = true;
  });
  owner->queue.async([weak] { EXPECT_EQ(weak.lock(), nullptr); });
  owner.reset();
  while (!ran) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace zarnel
