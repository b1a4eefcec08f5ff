#include "core/jobs/video_job_manager.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/policy/engine_policy_error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

std::string writeScript(const std::string& path, const std::string& text, mode_t mode = 0755) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

EnginePolicyError::Case errorOf(VideoJobManager& manager, std::string_view url,
                                std::string_view mode) {
  try {
    manager.enqueue(url, mode);
  } catch (const EnginePolicyError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "admitted " << url;
  return EnginePolicyError::invalidURL;
}

constexpr std::string_view kURL = "https://example.com/watch?v=1";

// Tools that never finish on their own: the first job stays "analyzing" and
// the rest stay "queued", whether or not a pipeline runs them. Every job is
// cancelled at the end so that the queue drains at once.
class BlockingManagerTest : public ::testing::Test {
 protected:
  BlockingManagerTest() {
    std::string tool = writeScript(folder_.path() + "/tool", "#!/bin/sh\nexec sleep 60\n");
    manager_ = std::make_shared<VideoJobManager>(tool, tool, folder_.path() + "/downloads");
  }
  ~BlockingManagerTest() override {
    for (const std::string& id : ids_) manager_->cancel(id);
  }
  std::string admit() {
    std::string id = manager_->enqueue(kURL, "mp4").id;
    ids_.push_back(id);
    return id;
  }

  TemporaryFolder folder_;
  std::shared_ptr<VideoJobManager> manager_;
  std::vector<std::string> ids_;
};

TEST_F(BlockingManagerTest, RacingSubmissionsNeverPassTheLimit) {
  constexpr int kThreads = 32;
  std::vector<std::thread> threads;
  std::vector<std::string> admitted[kThreads];
  int refused[kThreads] = {};
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      try {
        admitted[t].push_back(manager_->enqueue(kURL, t % 2 ? "mp4" : "mp3").id);
      } catch (const EnginePolicyError& error) {
        EXPECT_EQ(error.errorCase(), EnginePolicyError::queueFull);
        ++refused[t];
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  int refusals = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (auto& id : admitted[t]) {
      ids_.push_back(id);
      unique.insert(id);
    }
    refusals += refused[t];
  }
  EXPECT_EQ(unique.size(), 20u);
  EXPECT_EQ(refusals, kThreads - 20);

  // A finished job frees its place; only one.
  EXPECT_TRUE(manager_->cancel(ids_.back()));
  admit();
  EXPECT_EQ(errorOf(*manager_, kURL, "mp4"), EnginePolicyError::queueFull);
}

TEST_F(BlockingManagerTest, CancelOfAQueuedJobAnswersOnce) {
  admit();                      // runs (or waits) first
  std::string queued = admit();  // waits behind it
  EXPECT_TRUE(manager_->cancel(queued));
  EXPECT_EQ(manager_->snapshot(queued)->status, "cancelled");
  EXPECT_FALSE(manager_->cancel(queued));
  EXPECT_FALSE(manager_->cancel("no-such-job"));
  EXPECT_FALSE(manager_->reveal(queued));
}

TEST(VideoJobManagerTest, ToolsReadyNeedsTwoExecutableFiles) {
  TemporaryFolder folder;
  std::string exec = writeScript(folder.path() + "/exec", "#!/bin/sh\n");
  std::string plain = writeScript(folder.path() + "/plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::string ytDlp, ffmpeg;
    bool ready;
  } cases[] = {
      {exec, exec, true},
      {exec, plain, false},
      {plain, exec, false},
      {folder.path() + "/missing", exec, false},
      {folder.path(), exec, false},  // a folder is not a tool
      {exec, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoJobManager(c.ytDlp, c.ffmpeg, folder.path()).toolsReady(), c.ready)
        << c.ytDlp << " " << c.ffmpeg;
  }
  // Read afresh: a tool that appears later counts.
  VideoJobManager later(exec, folder.path() + "/later", folder.path());
  EXPECT_FALSE(later.toolsReady());
  writeScript(folder.path() + "/later", "#!/bin/sh\n");
  EXPECT_TRUE(later.toolsReady());
}

TEST(VideoJobManagerTest, AdmissionChecksModeFirstAndMakesLowerCaseV4Ids) {
  TemporaryFolder folder;
  auto manager = std::make_shared<VideoJobManager>("/nonexistent", "/nonexistent", folder.path());
  EXPECT_EQ(errorOf(*manager, "http://127.0.0.1/v", "MP4"), EnginePolicyError::invalidMode);
  EXPECT_EQ(errorOf(*manager, kURL, " mp3"), EnginePolicyError::invalidMode);
  EXPECT_EQ(errorOf(*manager, "not a url", "mp4"), EnginePolicyError::invalidURL);
  EXPECT_EQ(errorOf(*manager, "http://192.168.1.1/v", "mp4"), EnginePolicyError::unsupportedAddress);

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    VideoJobSnapshot job = manager->enqueue(kURL, "mp3");
    EXPECT_TRUE(std::regex_match(job.id, v4)) << job.id;
    EXPECT_EQ(job.requestedMode, VideoMode::mp3);
    ids.insert(job.id);
    std::string upper = job.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(manager->snapshot(upper));
    EXPECT_EQ(manager->snapshot(job.id)->id, job.id);
  }
  EXPECT_EQ(ids.size(), 15u);
}

}  // namespace
}  // namespace zarnel
