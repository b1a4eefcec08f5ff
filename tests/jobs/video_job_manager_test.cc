#include "core/jobs/video_job_manager.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/policy/engine_policy_error.h"
#include "tests/support/fake_tool_runner.h"
#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolRunner;
using testing::Gate;
using testing::TemporaryFolder;
using testing::ToolCall;
using testing::ToolScript;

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
constexpr char kPage[] = R"({"title":"t","formats":[{"vcodec":"avc1"}]})";

// A registry over tools played in memory. By default the probe holds at a
// gate, so the first job stays "analyzing" and the rest stay "queued"; every
// job is cancelled at the end so that the queue drains at once.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    std::string tool = writeScript(folder_.path() + "/tool", "#!/bin/sh\n");
    runner_->setHandler([this](const ToolCall& call) {
      if (call.kind == ToolCall::Kind::kProbe) {
        ToolScript s = FakeToolRunner::metadata(kPage);
        if (holdProbes_) s.holdUntil = gate_;
        return s;
      }
      if (call.kind == ToolCall::Kind::kDownload) {
        return FakeToolRunner::finishFile(call, "clip " + std::to_string(++files_) + ".mp4");
      }
      return ToolScript{};
    });
    VideoJobManager::Options options;
    options.sleep = [](std::chrono::seconds) {};
    options.temporaryDirectory = tmp_.path();
    options.runner = runner_;
    manager_ = std::make_shared<VideoJobManager>(tool, tool, downloads(), options);
  }
  ~ManagerTest() override {
    if (manager_) {
      for (const std::string& id : ids_) manager_->cancel(id);
    }
    gate_->open();
    testing::releaseAndWait(manager_);
  }
  std::string downloads() const { return folder_.path() + "/downloads"; }
  std::string admit() {
    std::string id = manager_->enqueue(kURL, "mp4").id;
    ids_.push_back(id);
    return id;
  }

  TemporaryFolder folder_, tmp_;
  std::shared_ptr<FakeToolRunner> runner_ = std::make_shared<FakeToolRunner>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::atomic<bool> holdProbes_{true};
  std::atomic<int> files_{0};
  std::shared_ptr<VideoJobManager> manager_;
  std::vector<std::string> ids_;
};

TEST_F(ManagerTest, RacingSubmissionsNeverPassTheLimit) {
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

  // An ended job frees its place, and only one. A queued job ends the moment
  // it is cancelled (the running one would end only with its pipeline).
  std::string queued;
  for (const std::string& id : ids_) {
    if (manager_->snapshot(id)->status == JobStatus::queued) queued = id;
  }
  ASSERT_FALSE(queued.empty());
  EXPECT_TRUE(manager_->cancel(queued));
  admit();
  EXPECT_EQ(errorOf(*manager_, kURL, "mp4"), EnginePolicyError::queueFull);
}

TEST_F(ManagerTest, CancelOfAQueuedJobAnswersOnce) {
  admit();                       // holds the queue
  std::string queued = admit();  // waits behind it
  EXPECT_EQ(manager_->snapshot(queued)->status, JobStatus::queued);
  EXPECT_TRUE(manager_->cancel(queued));
  EXPECT_EQ(manager_->snapshot(queued)->status, JobStatus::cancelled);
  EXPECT_FALSE(manager_->cancel(queued));
  EXPECT_FALSE(manager_->cancel("no-such-job"));
  EXPECT_FALSE(manager_->reveal(queued));
}

TEST_F(ManagerTest, RevealNeedsTheCompletedFileAndStartsNothingOtherwise) {
  // Stand-ins for the desktop's commands record every start.
  const std::string bin = folder_.path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string log = folder_.path() + "/started";
  for (const char* name : {"gdbus", "xdg-open"}) {
    writeScript(bin + "/" + name, "#!/bin/sh\necho \"$0\" >> '" + log + "'\n");
  }
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", bin.c_str(), 1);

  holdProbes_ = false;
  std::string id = admit();
  VideoJobSnapshot s = testing::waitForEnding(*manager_, id);
  ASSERT_EQ(s.status, JobStatus::completed);
  const std::string file = downloads() + "/" + *s.filename;
  ASSERT_TRUE(std::filesystem::exists(file));

  std::filesystem::remove(file);
  EXPECT_FALSE(manager_->reveal(id));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(log)) << "a command started for a file that is gone";

  std::ofstream(file) << "back";
  EXPECT_TRUE(manager_->reveal(id));
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(log); }, 10s));
  ::setenv("PATH", path.c_str(), 1);
}

// Cancels at random moments while jobs run: every job reaches an ending, an
// ending never changes, and no status goes back to an earlier one.
TEST_F(ManagerTest, RandomCancelsNeverLoseAnEnding) {
  holdProbes_ = false;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(admit());
  std::thread canceller([&] {
    std::mt19937 r(11);
    for (const std::string& id : ids) {
      std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
      manager_->cancel(id);
    }
  });
  std::map<std::string, JobStatus> last;
  bool allEnded = testing::eventually(
      [&] {
        bool all = true;
        for (const std::string& id : ids) {
          JobStatus now = manager_->snapshot(id)->status;
          auto before = last.find(id);
          if (before != last.end()) {
            EXPECT_LE(std::min(static_cast<int>(before->second), 3), std::min(static_cast<int>(now), 3))
                << statusText(before->second) << " -> " << statusText(now);
            if (testing::isEnding(before->second)) {
              EXPECT_EQ(before->second, now);
            }
          }
          last[id] = now;
          all = all && testing::isEnding(now);
        }
        return all;
      },
      60s);
  canceller.join();
  EXPECT_TRUE(allEnded);
  for (const std::string& id : ids) {
    JobStatus s = manager_->snapshot(id)->status;
    EXPECT_TRUE(s == JobStatus::completed || s == JobStatus::cancelled) << statusText(s);
  }
  // A job cancelled while queued ends at once but may still take its turn
  // on the queue (and tidy up after itself there).
  testing::releaseAndWait(manager_);
  EXPECT_EQ(runner_->running(), 0);
  EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARNEL_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARNEL_SANITIZED_BUILD 1
#endif
// The sanitizers reserve address space of their own, so a limit on it
// cannot single out one thread's stack there.
#ifndef ZARNEL_SANITIZED_BUILD
// Submits with no address space left for the queue thread's stack, then
// with the limit lifted; exits 0 when the registry came through unchanged.
[[noreturn]] void submitWithoutAQueueThread(VideoJobManager& manager) {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t size = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  rlimit tight = {size + (2 << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(10);
  try {
    manager.enqueue(kURL, "mp4");
    ::_exit(11);  // admitted without a queue
  } catch (const EngineError& e) {
    if (e.description() != "本机视频引擎暂时无法开始下载，请稍后再试。") ::_exit(12);
  } catch (...) {
    ::_exit(13);
  }
  rlimit loose = {RLIM_INFINITY, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &loose);
  // Twenty jobs fit again: the failed one holds no place.
  for (int i = 0; i < VideoJobManager::kQueueLimit; ++i) {
    try {
      manager.enqueue(kURL, "mp4");
    } catch (...) {
      ::_exit(14);
    }
  }
  ::_exit(0);  // the queue's thread dies with the process
}

// No thread for the job queue: the submission fails with a message and
// leaves the registry as it was. It runs in a freshly started copy of this
// test program, whose thread-stack cache is still empty.
TEST_F(ManagerTest, AJobThatCannotStartLeavesTheRegistryAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(submitWithoutAQueueThread(*manager_), ::testing::ExitedWithCode(0), "");
}
#endif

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
  // The mode is the exact text "mp4" or "mp3", and is checked first.
  for (const char* mode : {"MP4", "Mp3", " mp3", "mp4 ", "mp4\n", "", "mp5"}) {
    EXPECT_EQ(errorOf(*manager, "http://127.0.0.1/v", mode), EnginePolicyError::invalidMode) << mode;
  }
  EXPECT_EQ(errorOf(*manager, "not a url", "mp4"), EnginePolicyError::invalidURL);
  EXPECT_EQ(errorOf(*manager, "http://192.168.1.1/v", "mp4"), EnginePolicyError::unsupportedAddress);

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    VideoJobSnapshot job = manager->enqueue(kURL, i % 2 ? "mp3" : "mp4");
    EXPECT_TRUE(std::regex_match(job.id, v4)) << job.id;
    EXPECT_EQ(job.requestedMode, i % 2 ? VideoMode::mp3 : VideoMode::mp4);
    EXPECT_EQ(job.mode, job.requestedMode);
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
