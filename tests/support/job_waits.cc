#include "tests/support/job_waits.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/tool_fixture.h"

namespace zarnel::testing {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool isEnding(JobStatus status) { return !isActive(status); }

VideoJobSnapshot waitForEnding(VideoJobManager& manager, const std::string& id,
                               std::chrono::milliseconds limit) {
  VideoJobSnapshot s;
  bool ended = eventually([&] { return isEnding((s = *manager.snapshot(id)).status); }, limit);
  EXPECT_TRUE(ended) << "job still " << statusText(s.status);
  return s;
}

void releaseAndWait(std::shared_ptr<VideoJobManager>& manager) {
  if (!manager) return;
  // The clean stop waits until the job queue is idle; only then does no
  // work item hold the registry, and dropping it here joins the queue.
  EXPECT_TRUE(manager->shutdown(std::chrono::seconds(60)));
  // The history's writer may still hold it for a last save.
  std::weak_ptr<VideoJobManager> weak = manager;
  manager.reset();
  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::string> workFilesLeft(const std::string& downloads,
                                       const std::string& temporaryDirectory) {
  std::vector<std::string> left;
  for (const std::string& name : folderEntries(temporaryDirectory)) {
    left.push_back(temporaryDirectory + "/" + name);
  }
  for (const std::string& name : folderEntries(downloads)) {
    if (name.rfind(".zarnel-", 0) == 0) left.push_back(downloads + "/" + name);
  }
  return left;
}

}  // namespace zarnel::testing
