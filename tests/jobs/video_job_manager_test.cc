#include "core/jobs/video_job_manager.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/unique_fd.h"
#include "core/policy/engine_policy.h"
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

// Keeps the jobs in memory, as the history file would. Thread-safe.
class MemoryHistory : public JobHistory {
 public:
  // Each save takes saveTakes, as a write to a slow disk would.
  explicit MemoryHistory(std::vector<VideoJobSnapshot> kept = {},
                         std::chrono::milliseconds saveTakes = {})
      : saveTakes_(saveTakes), kept_(std::move(kept)) {}
  std::vector<VideoJobSnapshot> load() override {
    MutexLock l(&mu_);
    return kept_;
  }
  void save(const std::vector<VideoJobSnapshot>& jobs) override {
    std::this_thread::sleep_for(saveTakes_);
    MutexLock l(&mu_);
    kept_ = jobs;
    ++saves_;
  }
  std::vector<VideoJobSnapshot> kept() {
    MutexLock l(&mu_);
    return kept_;
  }
  int saves() {
    MutexLock l(&mu_);
    return saves_;
  }

 private:
  const std::chrono::milliseconds saveTakes_;
  Mutex mu_;
  std::vector<VideoJobSnapshot> kept_ GUARDED_BY(mu_);
  int saves_ GUARDED_BY(mu_) = 0;
};

// An ending as an earlier run kept it, ended at second `second`.
VideoJobSnapshot keptEnding(const std::string& id, JobStatus status, int64_t second) {
  VideoJobSnapshot s = VideoJobSnapshot::make(id, VideoMode::mp4);
  s.status = status;
  s.url = "https://example.com/" + id;
  s.createdAt = UTCTime(std::chrono::seconds(second - 10));
  s.finishedAt = UTCTime(std::chrono::seconds(second));
  return s;
}

std::vector<std::string> idsOf(const std::vector<VideoJobSnapshot>& jobs) {
  std::vector<std::string> ids;
  for (const VideoJobSnapshot& job : jobs) ids.push_back(job.id);
  return ids;
}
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
    tool_ = tool;
    restart(nullptr);
  }
  // A new registry over the same tools and folders, with history (if any).
  void restart(std::shared_ptr<JobHistory> history) {
    if (manager_) testing::releaseAndWait(manager_);
    VideoJobManager::Options options;
    options.sleep = [](std::chrono::seconds) {};
    options.temporaryDirectory = tmp_.path();
    options.runner = runner_;
    options.history = std::move(history);
    // The desktop's commands are the tests' stand-ins in bin (none unless a
    // test puts them there); the process's PATH is never changed, as other
    // threads read the environment.
    options.desktopSearchPath = folder_.path() + "/bin";
    manager_ = std::make_shared<VideoJobManager>(tool_, tool_, downloads(), options);
  }
  ~ManagerTest() override {
    if (manager_) {
      for (const std::string& id : ids_) manager_->cancel(id);
    }
    gate_->open();
    // Reading each ending takes the job's lock, which the pipeline took last
    // when it ended the job: the last use of this fixture by the tools it
    // played comes before the fixture goes. (A cleared job has ended.)
    if (manager_) {
      for (const std::string& id : ids_) {
        EXPECT_TRUE(testing::eventually([&] {
          std::optional<VideoJobSnapshot> job = manager_->snapshot(id);
          return !job || testing::isEnding(job->status);
        }));
      }
    }
    testing::releaseAndWait(manager_);
  }
  std::string downloads() const { return folder_.path() + "/downloads"; }
  std::string admit() {
    std::string id = manager_->enqueue(kURL, "mp4").id;
    ids_.push_back(id);
    return id;
  }

  TemporaryFolder folder_, tmp_;
  std::string tool_;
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
  // Stand-ins for the desktop's commands record every start, then wait
  // while the hold file exists: one started is still a child afterwards.
  const std::string bin = folder_.path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string log = folder_.path() + "/started";
  const std::string hold = folder_.path() + "/hold";
  std::ofstream(hold) << "";
  for (const char* name : {"gdbus", "xdg-open"}) {
    writeScript(bin + "/" + name, "#!/bin/sh\necho \"$0\" >> '" + log + "'\nwhile [ -e '" + hold +
                                      "' ]; do sleep 0.02; done\n");
  }

  holdProbes_ = false;
  std::string id = admit();
  VideoJobSnapshot s = testing::waitForEnding(*manager_, id);
  ASSERT_EQ(s.status, JobStatus::completed);
  const std::string file = downloads() + "/" + *s.filename;
  ASSERT_TRUE(std::filesystem::exists(file));

  std::filesystem::rename(file, file + ".moved");
  EXPECT_FALSE(manager_->reveal(id));
  EXPECT_TRUE(testing::childPids().empty()) << "a command started for a file that is gone";

  std::filesystem::rename(file + ".moved", file);
  EXPECT_TRUE(manager_->reveal(id));
  EXPECT_EQ(testing::childPids().size(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(log); }, 10s));
  std::filesystem::remove(hold);
  EXPECT_TRUE(testing::eventually([] { return testing::childPids().empty(); }));
}

// A page that asks again and again while the desktop is slow starts at most
// a few commands, reveals and opens together; the answers stay those of a
// reveal or an open (the file exists).
TEST_F(ManagerTest, ManyRevealsAndOpensStartAFewCommandsAtATime) {
  const std::string bin = folder_.path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string log = folder_.path() + "/started";
  const std::string hold = folder_.path() + "/hold";
  std::ofstream(hold) << "";
  for (const char* name : {"gdbus", "xdg-open"}) {
    writeScript(bin + "/" + name, "#!/bin/sh\necho \"$0\" >> '" + log + "'\nwhile [ -e '" + hold +
                                      "' ]; do sleep 0.02; done\n");
  }

  holdProbes_ = false;
  std::string id = admit();
  ASSERT_EQ(testing::waitForEnding(*manager_, id).status, JobStatus::completed);
  for (int i = 0; i < 3 * VideoJobManager::kDesktopCommandLimit; ++i) {
    EXPECT_TRUE(i % 2 == 0 ? manager_->reveal(id) : manager_->open(id));
  }
  auto started = [&] {
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  EXPECT_TRUE(testing::eventually([&] { return started() == VideoJobManager::kDesktopCommandLimit; }));
  EXPECT_EQ(testing::childPids().size(), static_cast<size_t>(VideoJobManager::kDesktopCommandLimit));

  std::filesystem::remove(hold);
  EXPECT_TRUE(testing::eventually([] { return testing::childPids().empty(); }));
  EXPECT_TRUE(testing::eventually([&] {
    manager_->reveal(id);
    return started() > VideoJobManager::kDesktopCommandLimit;
  }));
}

// A stand-in for a desktop command in folder's bin: records "name args..."
// in folder's log and exits with status.
void desktopStandIn(const std::string& folder, const std::string& name, int status = 0) {
  std::filesystem::create_directories(folder + "/bin");
  writeScript(folder + "/bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + folder +
                                           "/log'\nexit " + std::to_string(status) + "\n");
}

std::string readLog(const std::string& folder) {
  std::ifstream in(folder + "/log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ManagerTest, OpenNeedsTheCompletedFileAndFallsBackToGio) {
  desktopStandIn(folder_.path(), "xdg-open", 1);
  desktopStandIn(folder_.path(), "gio");

  std::string queued = admit();  // held at its probe
  EXPECT_FALSE(manager_->open(queued));
  EXPECT_FALSE(manager_->open("no-such-job"));
  manager_->cancel(queued);
  gate_->open();
  holdProbes_ = false;
  std::string id = admit();
  VideoJobSnapshot s = testing::waitForEnding(*manager_, id);
  ASSERT_EQ(s.status, JobStatus::completed);
  const std::string file = downloads() + "/" + *s.filename;

  std::filesystem::rename(file, file + ".moved");
  EXPECT_FALSE(manager_->open(id));
  std::filesystem::rename(file + ".moved", file);
  EXPECT_EQ(readLog(folder_.path()), "") << "a command started for a file that was not there";

  EXPECT_TRUE(manager_->open(id));
  // xdg-open fails here, so gio opens the file instead.
  EXPECT_TRUE(testing::eventually(
      [&] { return readLog(folder_.path()) == "xdg-open " + file + "\ngio open " + file + "\n"; },
      10s))
      << readLog(folder_.path());
}

TEST_F(ManagerTest, ListsTheRunningJobFirstThenTheQueuedThenTheNewestEndings) {
  auto history = std::make_shared<MemoryHistory>(std::vector<VideoJobSnapshot>{
      keptEnding("old", JobStatus::completed, 1000), keptEnding("new", JobStatus::failed, 3000),
      keptEnding("mid", JobStatus::cancelled, 2000)});
  restart(history);
  std::string running = admit();
  std::string first = admit();
  std::string second = admit();
  std::string cancelled = admit();
  ASSERT_TRUE(testing::eventually(
      [&] { return manager_->snapshot(running)->status == JobStatus::analyzing; }));
  manager_->cancel(cancelled);
  EXPECT_EQ(idsOf(manager_->list()),
            (std::vector<std::string>{running, first, second, cancelled, "new", "mid", "old"}));
  EXPECT_EQ(manager_->snapshot(first)->url, kURL);
}

// Jobs an earlier run kept come back; one that was still active when the
// engine stopped has failed, and says so.
TEST_F(ManagerTest, KeptJobsComeBackAndInterruptedOnesHaveFailed) {
  VideoJobSnapshot downloading = VideoJobSnapshot::make("busy", VideoMode::mp3);
  downloading.status = JobStatus::downloading;
  downloading.title = "片名";
  downloading.progress = 42.7;
  downloading.url = "https://example.com/busy";
  downloading.createdAt = UTCTime(std::chrono::seconds(500));
  downloading.stage = JobStage::download;
  downloading.downloadedBytes = downloading.totalBytes = downloading.speed = downloading.eta = 1;
  VideoJobSnapshot queued = VideoJobSnapshot::make("waiting", VideoMode::mp4);
  queued.createdAt = UTCTime(std::chrono::seconds(400));
  VideoJobSnapshot done = keptEnding("done", JobStatus::completed, 1000);
  auto history = std::make_shared<MemoryHistory>(std::vector<VideoJobSnapshot>{queued, downloading, done});
  restart(history);

  std::vector<VideoJobSnapshot> jobs = manager_->list();
  ASSERT_EQ(idsOf(jobs), (std::vector<std::string>{"done", "busy", "waiting"}));
  EXPECT_EQ(jobs[0], done);
  VideoJobSnapshot interrupted = downloading;
  interrupted.status = JobStatus::failed;
  interrupted.error = "视频引擎已停止，任务未完成。";
  interrupted.updateMayHelp = false;
  interrupted.stage.reset();
  interrupted.downloadedBytes = interrupted.totalBytes = interrupted.speed = interrupted.eta = {};
  EXPECT_EQ(jobs[1], interrupted);
  EXPECT_EQ(jobs[2].status, JobStatus::failed);
  EXPECT_FALSE(manager_->cancel("busy"));
  EXPECT_EQ(history->saves(), 0) << "reading the history writes nothing";

  // Only the kept endings count: twenty new jobs still fit.
  for (int i = 0; i < VideoJobManager::kQueueLimit; ++i) admit();
  EXPECT_EQ(errorOf(*manager_, kURL, "mp4"), EnginePolicyError::queueFull);
}

// Open and reveal act only on what the engine publishes: a regular file
// right in the download folder with its mode's extension, the very file
// published (its device and inode kept with the job). Entries of a history
// written by someone else name anything else, or a file without its
// identity; nothing is started, even when the identity kept is that of the
// entry named.
TEST_F(ManagerTest, OpenAndRevealActOnlyOnAPublishedFile) {
  std::filesystem::create_directories(downloads() + "/folder.mp4");
  std::filesystem::create_directories(downloads() + "/sub");
  std::ofstream(downloads() + "/x.mp4") << "video";
  std::ofstream(downloads() + "/run.desktop") << "[Desktop Entry]";
  std::ofstream(downloads() + "/script.sh") << "#!/bin/sh";
  std::ofstream(downloads() + "/clip.mp3") << "audio";
  std::filesystem::create_symlink("/etc/passwd", downloads() + "/passwd.mp4");
  desktopStandIn(folder_.path(), "gdbus");
  desktopStandIn(folder_.path(), "xdg-open");
  auto identityOf = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(::lstat((downloads() + "/" + name).c_str(), &st), 0) << name;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  };
  const struct {
    std::string filename;
    std::optional<FileIdentity> kept;
  } refused[] = {
      {"run.desktop", identityOf("run.desktop")},
      {"script.sh", identityOf("script.sh")},
      {"folder.mp4", identityOf("folder.mp4")},
      {"passwd.mp4", identityOf("passwd.mp4")},
      {"sub/../x.mp4", identityOf("x.mp4")},
      {"clip.mp3", identityOf("clip.mp3")},  // not the job's mode
      {".mp4", std::nullopt},
      {"x.mp4", std::nullopt},  // kept without its identity, as before it was kept
      {"folder.mp4", std::nullopt},
      {"passwd.mp4", std::nullopt},
      {"gone.mp4", std::nullopt},
      {"x.mp4", identityOf("script.sh")},
  };
  std::vector<VideoJobSnapshot> kept;
  for (size_t i = 0; i < std::size(refused); ++i) {
    VideoJobSnapshot s = keptEnding("refused-" + std::to_string(i), JobStatus::completed, 1000);
    s.filename = refused[i].filename;
    s.publishedFile = refused[i].kept;
    kept.push_back(s);
  }
  VideoJobSnapshot published = keptEnding("published", JobStatus::completed, 2000);
  published.filename = "x.mp4";
  published.publishedFile = identityOf("x.mp4");
  kept.push_back(published);
  restart(std::make_shared<MemoryHistory>(kept));

  for (size_t i = 0; i < std::size(refused); ++i) {
    const std::string id = "refused-" + std::to_string(i);
    EXPECT_FALSE(manager_->open(id)) << i << " " << refused[i].filename;
    EXPECT_FALSE(manager_->reveal(id)) << i << " " << refused[i].filename;
  }
  // The one command started is the published file's.
  EXPECT_TRUE(manager_->open("published"));
  ASSERT_TRUE(testing::eventually([&] { return !readLog(folder_.path()).empty(); }));
  EXPECT_EQ(readLog(folder_.path()), "xdg-open " + downloads() + "/x.mp4\n");
}

// A file the engine published and someone replaced afterwards (another
// file, a link, a folder put at its name) is not the engine's: open and
// reveal start nothing for it. Moved away and back, it is the same file.
TEST_F(ManagerTest, OpenAndRevealRefuseAFileReplacedAfterPublishing) {
  namespace fs = std::filesystem;
  desktopStandIn(folder_.path(), "gdbus");
  desktopStandIn(folder_.path(), "xdg-open");
  holdProbes_ = false;
  const std::string id = admit();
  VideoJobSnapshot s = testing::waitForEnding(*manager_, id);
  ASSERT_EQ(s.status, JobStatus::completed);
  const std::string file = downloads() + "/" + *s.filename;
  // Kept aside meanwhile, so that no replacement can get its inode.
  const std::string aside = folder_.path() + "/aside";
  fs::rename(file, aside);
  const std::function<void()> replacements[] = {
      [&] {
        std::ofstream(file + ".new") << "#!/bin/sh";
        fs::rename(file + ".new", file);
      },
      [&] { fs::copy_file(aside, file); },
      [&] { fs::create_symlink(aside, file); },
      [&] { fs::create_directory(file); },
  };
  for (size_t i = 0; i < std::size(replacements); ++i) {
    replacements[i]();
    EXPECT_FALSE(manager_->open(id)) << i;
    EXPECT_FALSE(manager_->reveal(id)) << i;
    fs::remove(file);
  }
  EXPECT_EQ(readLog(folder_.path()), "") << "a command started for a file the engine did not publish";
  fs::rename(aside, file);
  EXPECT_TRUE(manager_->open(id));
  EXPECT_TRUE(testing::eventually([&] { return readLog(folder_.path()) == "xdg-open " + file + "\n"; }));
}

TEST_F(ManagerTest, KeepsTheNewestFiveHundredEndings) {
  std::vector<VideoJobSnapshot> kept;
  for (int i = 0; i < 600; ++i) {
    kept.push_back(keptEnding("job-" + std::to_string(i), JobStatus::completed, 1000 + i));
  }
  auto history = std::make_shared<MemoryHistory>(kept);
  restart(history);
  std::vector<VideoJobSnapshot> jobs = manager_->list();
  ASSERT_EQ(jobs.size(), VideoJobManager::kEndingsKept);
  EXPECT_EQ(jobs.front().id, "job-599");
  EXPECT_EQ(jobs.back().id, "job-100");
  EXPECT_FALSE(manager_->snapshot("job-99"));

  // A new ending pushes the oldest one out, in memory and in the history.
  holdProbes_ = false;
  std::string id = admit();
  ASSERT_EQ(testing::waitForEnding(*manager_, id).status, JobStatus::completed);
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<VideoJobSnapshot> saved = history->kept();
    return saved.size() == VideoJobManager::kEndingsKept && saved.front().id == id &&
           saved.front().status == JobStatus::completed;
  }));
  EXPECT_FALSE(manager_->snapshot("job-100"));
  EXPECT_EQ(manager_->list().size(), VideoJobManager::kEndingsKept);
  EXPECT_EQ(history->kept().back().id, "job-101");
}

// Links as long as policy allows fill the history in bytes long before 500
// endings: the oldest go, the newest stay, whoever made them, and the list
// with them is within the bound.
TEST_F(ManagerTest, KeepsTheNewestEndingsWithinTheByteBound) {
  std::vector<VideoJobSnapshot> kept;
  for (int i = 0; i < 400; ++i) {
    VideoJobSnapshot s = keptEnding("long-" + std::to_string(i), JobStatus::completed, 1000 + i);
    s.url = *s.url + "?" + std::string(EnginePolicy::kMaxURLBytes - s.url->size() - 1, 'x');
    kept.push_back(std::move(s));
  }
  for (int i = 0; i < 10; ++i) {
    kept.push_back(keptEnding("mine-" + std::to_string(i), JobStatus::completed, 5000 + i));
  }
  auto history = std::make_shared<MemoryHistory>(kept);
  restart(history);

  // Newest first: the ten short ones, then as many long ones as fit.
  auto checkBound = [](const std::vector<VideoJobSnapshot>& jobs, const std::string& oldest) {
    size_t bytes = 0;
    for (const VideoJobSnapshot& job : jobs) bytes += job.toJSON().size() + 1;
    EXPECT_LE(bytes, VideoJobManager::kEndingsBytes);
    // Nothing was dropped that would still have fitted.
    EXPECT_GT(bytes + keptEnding(oldest, JobStatus::completed, 0).toJSON().size() +
                  EnginePolicy::kMaxURLBytes,
              VideoJobManager::kEndingsBytes);
  };
  std::vector<VideoJobSnapshot> jobs = manager_->list();
  ASSERT_GT(jobs.size(), 10u);
  ASSERT_LT(jobs.size(), 410u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(jobs[i].id, "mine-" + std::to_string(9 - i));
  EXPECT_EQ(jobs[10].id, "long-399");
  const size_t longKept = jobs.size() - 10;
  EXPECT_EQ(jobs.back().id, "long-" + std::to_string(400 - longKept));
  EXPECT_FALSE(manager_->snapshot("long-" + std::to_string(399 - longKept)));
  checkBound(jobs, "long-0");

  // A new long ending pushes the oldest long one out, in memory and in the
  // history; the person's short ones stay.
  holdProbes_ = false;
  const std::string url = "https://example.com/watch?v=" +
                          std::string(EnginePolicy::kMaxURLBytes - 28, 'y');
  std::string id = manager_->enqueue(url, "mp4").id;
  ids_.push_back(id);
  ASSERT_EQ(testing::waitForEnding(*manager_, id).status, JobStatus::completed);
  // A save queued before the ending may still write the job's ending with
  // the old endings beside it; the one after the ending drops them.
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<VideoJobSnapshot> saved = history->kept();
    return !saved.empty() && saved.front().id == id &&
           saved.front().status == JobStatus::completed && saved.size() <= longKept + 10;
  }));
  jobs = history->kept();
  EXPECT_EQ(jobs.size(), longKept + 10);
  EXPECT_EQ(jobs[1].id, "mine-9");
  EXPECT_EQ(jobs.back().id, "long-" + std::to_string(401 - longKept));
  EXPECT_FALSE(manager_->snapshot("long-" + std::to_string(400 - longKept)));
  checkBound(jobs, "long-0");
  // Compared without printing: the links are long.
  EXPECT_TRUE(manager_->list() == jobs);
  EXPECT_TRUE(*manager_->listJSON() == toJSONList(jobs));
}

// The list's JSON is one buffer for every reader until something changes,
// and never outlives a change: admission, a running job's steps (start,
// progress, ending), cancel and clearing. (Forgetting the oldest endings is
// in KeepsTheNewestEndingsWithinTheByteBound.)
TEST_F(ManagerTest, TheListJSONIsSharedUntilAJobChanges) {
  auto startDownload = std::make_shared<Gate>();
  auto releaseDownload = std::make_shared<Gate>();
  runner_->setHandler([&, startDownload, releaseDownload](const ToolCall& call) {
    if (call.kind == ToolCall::Kind::kProbe) {
      ToolScript s = FakeToolRunner::metadata(kPage);
      s.holdUntil = gate_;
      return s;
    }
    if (call.kind == ToolCall::Kind::kDownload) {
      // Downloading without progress until the test has looked, then a
      // progress line, held; then the ending.
      startDownload->wait([] { return false; }, std::chrono::seconds(30));
      ToolScript s = FakeToolRunner::finishFile(call, "clip.mp4");
      s.output = "[download]  42.0% of 1.00MiB at 1.00MiB/s ETA 00:01\n";
      s.holdUntil = releaseDownload;
      return s;
    }
    return ToolScript{};
  });
  // Two readers in a row get the same buffer (the pipeline may still make
  // an update that shows no difference, such as entering the stage it is
  // in, so they are asked again until nothing moves between them), and it
  // holds the jobs as they are.
  auto fresh = [&] {
    std::shared_ptr<const std::string> first;
    EXPECT_TRUE(testing::eventually([&] {
      first = manager_->listJSON();
      return manager_->listJSON().get() == first.get();
    })) << "every reader got a copy";
    EXPECT_EQ(*first, toJSONList(manager_->list()));
    return first;
  };
  auto stable = [&](const std::function<bool(const VideoJobSnapshot&)>& reached,
                    const std::string& id) {
    ASSERT_TRUE(testing::eventually([&] {
      std::optional<VideoJobSnapshot> job = manager_->snapshot(id);
      return job && reached(*job);
    }));
  };

  std::shared_ptr<const std::string> before = fresh();
  EXPECT_EQ(*before, R"({"jobs":[]})");
  std::string running = admit();
  // The job may start at any moment, so only its presence is certain here.
  EXPECT_NE(manager_->listJSON()->find(running), std::string::npos);
  stable([](const VideoJobSnapshot& j) { return j.status == JobStatus::analyzing; }, running);
  fresh();
  std::string queued = admit();
  fresh();
  manager_->cancel(queued);
  stable([](const VideoJobSnapshot& j) { return j.status == JobStatus::cancelled; }, queued);
  fresh();
  gate_->open();
  stable([](const VideoJobSnapshot& j) { return j.status == JobStatus::downloading; }, running);
  EXPECT_EQ(fresh()->find("downloadedBytes"), std::string::npos);
  startDownload->open();
  stable([](const VideoJobSnapshot& j) { return j.downloadedBytes.has_value(); }, running);
  EXPECT_NE(fresh()->find("\"downloadedBytes\""), std::string::npos);
  releaseDownload->open();
  stable([](const VideoJobSnapshot& j) { return j.status == JobStatus::completed; }, running);
  fresh();
  EXPECT_EQ(manager_->clearFinished(), 2u);
  EXPECT_EQ(*fresh(), R"({"jobs":[]})");
}

// The list's bytes are the API's of old: the objects of toJSON() in listing
// order inside {"jobs":[...]}, nothing added, nothing reformatted.
TEST_F(ManagerTest, TheListJSONKeepsItsBytes) {
  VideoJobSnapshot done = keptEnding("job-a", JobStatus::completed, 2000);
  done.progress = 100;
  done.title = "标题 \"引号\"";
  done.filename = "clip.mp4";
  VideoJobSnapshot failed = keptEnding("job-b", JobStatus::failed, 3000);
  failed.mode = VideoMode::mp3;
  failed.requestedMode = VideoMode::mp3;
  failed.progress = 12.5;
  failed.error = "下载失败。";
  failed.message = "说明";
  restart(std::make_shared<MemoryHistory>(std::vector<VideoJobSnapshot>{done, failed}));
  EXPECT_EQ(
      *manager_->listJSON(),
      R"({"jobs":[{"id":"job-b","status":"failed","progress":12.5,"title":"正在读取视频标题…",)"
      R"("mode":"mp3","requestedMode":"mp3","message":"说明","error":"下载失败。",)"
      R"("url":"https://example.com/job-b","createdAt":"1970-01-01T00:49:50.000Z",)"
      R"("finishedAt":"1970-01-01T00:50:00.000Z"},{"id":"job-a","status":"completed",)"
      R"("progress":100.0,"title":"标题 \"引号\"","mode":"mp4","requestedMode":"mp4",)"
      R"("filename":"clip.mp4","url":"https://example.com/job-a",)"
      R"("createdAt":"1970-01-01T00:33:10.000Z","finishedAt":"1970-01-01T00:33:20.000Z"}]})");
}

TEST_F(ManagerTest, KeepsTheJobsAfterAdmissionEndingAndClearing) {
  auto history = std::make_shared<MemoryHistory>();
  restart(history);
  std::string id = admit();  // held at its probe
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<VideoJobSnapshot> saved = history->kept();
    return saved.size() == 1 && saved[0].id == id && isActive(saved[0].status);
  }));
  gate_->open();
  ASSERT_EQ(testing::waitForEnding(*manager_, id).status, JobStatus::completed);
  ASSERT_TRUE(testing::eventually([&] {
    std::vector<VideoJobSnapshot> saved = history->kept();
    return saved.size() == 1 && saved[0].status == JobStatus::completed && saved[0].finishedAt;
  }));

  holdProbes_ = false;
  std::string second = admit();
  testing::waitForEnding(*manager_, second);
  EXPECT_EQ(manager_->clearFinished(), 2u);
  EXPECT_EQ(manager_->list(), std::vector<VideoJobSnapshot>{});
  EXPECT_EQ(manager_->clearFinished(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return history->kept().empty(); }));

  // A change not yet kept is kept when the registry goes.
  restart(history);
  std::string last = admit();
  // The registry may go on another thread (the job's turn holds it), and
  // its last save with it.
  testing::releaseAndWait(manager_);
  ASSERT_TRUE(testing::eventually([&] { return history->kept().size() == 1; }));
  EXPECT_EQ(history->kept()[0].id, last);
  ids_.clear();
  restart(nullptr);
}

TEST_F(ManagerTest, ClearingKeepsTheActiveJobs) {
  std::string running = admit();
  std::string queued = admit();
  std::string cancelled = admit();
  manager_->cancel(cancelled);
  EXPECT_EQ(manager_->clearFinished(), 1u);
  EXPECT_EQ(idsOf(manager_->list()), (std::vector<std::string>{running, queued}));
  EXPECT_FALSE(manager_->snapshot(cancelled));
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

// The engine's clean stop: the running job and the queued ones end as a
// stopped engine leaves them (kept, "failed" with kInterrupted), the queued
// ones without a tool ever starting for them; a job the person cancelled
// stays cancelled; no staging folder or temporary file stays. The process
// ends right after the stop, so the history holds all that by then.
TEST_F(ManagerTest, ShutdownEndsEveryJobAndLeavesNoWorkFile) {
  auto history = std::make_shared<MemoryHistory>(std::vector<VideoJobSnapshot>{}, 100ms);
  restart(history);
  std::string running = admit();
  std::string queued[] = {admit(), admit()};
  std::string cancelled = admit();
  ASSERT_TRUE(manager_->cancel(cancelled));
  ASSERT_TRUE(testing::eventually([&] { return runner_->count(ToolCall::Kind::kProbe) == 1; }));
  ASSERT_FALSE(testing::workFilesLeft(downloads(), tmp_.path()).empty());

  EXPECT_TRUE(manager_->shutdown(5s));
  for (const std::string& id : {running, queued[0], queued[1]}) {
    VideoJobSnapshot job = *manager_->snapshot(id);
    EXPECT_EQ(job.status, JobStatus::failed) << id;
    EXPECT_EQ(job.error, VideoJobManager::kInterrupted) << id;
  }
  EXPECT_EQ(manager_->snapshot(cancelled)->status, JobStatus::cancelled);
  std::vector<VideoJobSnapshot> kept = history->kept();
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                          [](const VideoJobSnapshot& job) {
                            return job.status == JobStatus::failed &&
                                   job.error == VideoJobManager::kInterrupted;
                          }),
            3);
  EXPECT_EQ(runner_->count(ToolCall::Kind::kProbe), 1);
  EXPECT_EQ(runner_->running(), 0);
  EXPECT_EQ(testing::workFilesLeft(downloads(), tmp_.path()), std::vector<std::string>{});
  EXPECT_THROW(manager_->enqueue(kURL, "mp4"), EngineError);
}

// A registry with the engine's own pause and real processes.
std::shared_ptr<VideoJobManager> managerWithDefaults(const std::string& tool,
                                                     const std::string& downloads,
                                                     const std::string& tmp,
                                                     std::shared_ptr<ToolRunner> runner = nullptr) {
  VideoJobManager::Options options;
  options.temporaryDirectory = tmp;
  options.runner = std::move(runner);
  return std::make_shared<VideoJobManager>(tool, tool, downloads, options);
}

// The pauses between attempts last 1 s, then 2 s; the stop must not wait
// for the second.
TEST(VideoJobManagerTest, ShutdownCutsThePauseBetweenAttemptsShort) {
  TemporaryFolder folder, tmp;
  std::string tool = writeScript(folder.path() + "/tool", "#!/bin/sh\n");
  auto runner = std::make_shared<FakeToolRunner>([](const ToolCall& call) {
    if (call.kind == ToolCall::Kind::kProbe) return FakeToolRunner::metadata(kPage);
    ToolScript failing;
    failing.output = "ERROR: timed out\n";
    failing.status = 1;
    return failing;
  });
  auto manager = managerWithDefaults(tool, folder.path() + "/downloads", tmp.path(), runner);
  std::string id = manager->enqueue(kURL, "mp4").id;
  ASSERT_TRUE(testing::eventually(
      [&] { return runner->count(ToolCall::Kind::kDownload) == 2 && runner->running() == 0; }));

  EXPECT_TRUE(manager->shutdown(500ms));
  EXPECT_EQ(manager->snapshot(id)->error, VideoJobManager::kInterrupted);
  EXPECT_EQ(runner->count(ToolCall::Kind::kProbe), 2);
  EXPECT_EQ(testing::workFilesLeft(folder.path() + "/downloads", tmp.path()),
            std::vector<std::string>{});
}

// A tool that ignores SIGTERM is killed after the grace; the job still ends
// and cleans up.
TEST(VideoJobManagerTest, ShutdownKillsAToolThatIgnoresTerminate) {
  TemporaryFolder folder, tmp;
  const std::string pidFile = folder.path() + "/pid";
  std::string tool = writeScript(folder.path() + "/tool",
                                 "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidFile +
                                     "'\nwhile :; do sleep 0.05; done\n");
  auto manager = managerWithDefaults(tool, folder.path() + "/downloads", tmp.path());
  std::string id = manager->enqueue(kURL, "mp4").id;
  pid_t pid = 0;
  ASSERT_TRUE(testing::eventually([&] { return bool(std::ifstream(pidFile) >> pid); }));

  EXPECT_TRUE(manager->shutdown(200ms));
  EXPECT_EQ(manager->snapshot(id)->error, VideoJobManager::kInterrupted);
  EXPECT_TRUE(testing::groupGoneWithin(pid, 5s));
  EXPECT_EQ(testing::workFilesLeft(folder.path() + "/downloads", tmp.path()),
            std::vector<std::string>{});
}

// What a killed engine left goes, a folder named for a job that has ended
// too; what belongs to an active job of this registry, what is no folder of
// its own, and every other name stay.
TEST_F(ManagerTest, RemovesOnlyStagingFoldersThatNoActiveJobOwns) {
  namespace fs = std::filesystem;
  std::string live = admit();
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(downloads() + "/.zarnel-" + live); }));
  std::string ended = admit();  // queued behind the live one, then cancelled
  ASSERT_TRUE(manager_->cancel(ended));
  fs::create_directories(downloads() + "/.zarnel-" + ended);
  const std::string outside = folder_.path() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  fs::create_directories(downloads() + "/.zarnel-dead/sub");
  std::ofstream(downloads() + "/.zarnel-dead/clip.mp4.part") << "partial";
  fs::create_directories(downloads() + "/.zarnel-");
  fs::create_directories(downloads() + "/zarnel-dead");
  fs::create_directories(downloads() + "/.zarnelx");
  std::ofstream(downloads() + "/.zarnel-file") << "x";
  fs::create_directory_symlink(outside, downloads() + "/.zarnel-link");

  manager_->removeLeftoverStagingFolders();
  EXPECT_EQ(testing::folderEntries(downloads()),
            (std::vector<std::string>{".zarnel-", ".zarnel-" + live, ".zarnel-file", ".zarnel-link",
                                      ".zarnelx", "zarnel-dead"}));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

// Another engine's job (not in this registry) holds its staging folder
// locked while it runs: the sweep leaves it, and removes it once let go.
TEST_F(ManagerTest, TheSweepLeavesAStagingFolderAnotherRunHolds) {
  namespace fs = std::filesystem;
  const std::string held = downloads() + "/.zarnel-elsewhere";
  fs::create_directories(held + "/sub");
  std::ofstream(held + "/clip.mp4.part") << "partial";
  UniqueFD lock(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  manager_->removeLeftoverStagingFolders();
  EXPECT_EQ(testing::folderEntries(held), (std::vector<std::string>{"clip.mp4.part", "sub"}));
  lock.reset();
  manager_->removeLeftoverStagingFolders();
  EXPECT_FALSE(fs::exists(held));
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
