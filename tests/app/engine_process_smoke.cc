// The real executable, headless on the service port 8767 and the page port
// 8766: what it serves, how it refuses to start, how it stops, and what it
// leaves behind when it is killed. Each engine gets a HOME and a TMPDIR of
// its own, so that its sweep at start reaches nothing of another test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/error.h"
#include "core/platform/subprocess.h"
#include "tests/support/http_client.h"
#include "tests/support/job_waits.h"
#include "tests/support/media_server.h"
#include "tests/support/other_user.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t kServicePort = 8767;
constexpr uint16_t kPagePort = 8766;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A socket listening on 127.0.0.1:port that never answers.
UniqueFD holdPort(uint16_t port) {
  UniqueFD holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections of an earlier engine may linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(holder.get(), 16), 0);
  return holder;
}

// Terminates the engine if the test ends before it does, so that a failed
// assertion does not wait for the engine's end.
struct StopsAtEnd {
  Subprocess& engine;
  ~StopsAtEnd() {
    if (engine.isRunning()) engine.terminate();
  }
};

class EngineProcessTest : public ::testing::Test {
 protected:
  EngineProcessTest() {
    fs::create_directories(home());
    fs::create_directories(tmp());
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("TMPDIR", tmp().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
      ::unsetenv(name);
    }
    // No test reaches the internet: the engine checks for a newer yt-dlp only
    // when asked.
    ::setenv("ZARNEL_VIDEO_AUTO_UPDATE", "0", 1);
  }

  std::string home() const { return root_.path() + "/home"; }
  std::string tmp() const { return root_.path() + "/tmp"; }
  std::string downloads() const { return home() + "/Downloads/Zarnel 视频"; }
  std::string output() const { return readFile(root_.path() + "/output"); }

  // Starts the engine with stdout and stderr in the output file.
  std::shared_ptr<Subprocess> start(std::vector<std::string> arguments = {"--server"}) {
    const std::string path = root_.path() + "/output";
    UniqueFD out(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    LaunchOptions options;
    options.executable = std::string(ZARNEL_BINARY_DIR) + "/bin/zarnel-video-engine";
    options.arguments = std::move(arguments);
    options.stdoutTarget = OutputTarget::file(out.get());
    options.stderrTarget = OutputTarget::file(out.get());
    return Subprocess::launch(options);
  }

  // Waits until the engine answers health, or has ended.
  bool answers(Subprocess& engine) {
    return eventually([&] {
      return !engine.isRunning() ||
             testing::exchange(kServicePort, makeRequest("GET", "/api/video/health", kServicePort));
    }) && engine.isRunning();
  }

  std::string submit(std::string_view url) {
    std::string body = nlohmann::json{{"url", url}, {"mode", "mp4"}}.dump();
    auto response = testing::exchange(
        kServicePort, makeRequest("POST", "/api/video/jobs", kServicePort,
                                  {kPageOrigin, kMarker, kJSONType}, body));
    EXPECT_TRUE(response && response->status == 202) << (response ? response->body : "no answer");
    return response ? nlohmann::json::parse(response->body).value("id", "") : "";
  }

  std::string status(const std::string& id) {
    auto response = testing::exchange(
        kServicePort, makeRequest("GET", "/api/video/jobs/" + id, kServicePort, {kPageOrigin}));
    return response ? nlohmann::json::parse(response->body).value("status", "") : "";
  }

  // The engine's one tool process once it runs: its pid, which is also its
  // process group's.
  pid_t toolOf(const Subprocess& engine) {
    std::vector<pid_t> children;
    EXPECT_TRUE(eventually([&] { return !(children = childrenOf(engine.pid())).empty(); }));
    return children.empty() ? -1 : children.front();
  }

  std::vector<std::string> stagingFolders() {
    std::vector<std::string> found;
    for (const std::string& name : folderEntries(downloads())) {
      if (name.starts_with(".zarnel-")) found.push_back(name);
    }
    return found;
  }

  TemporaryFolder root_;
};

TEST_F(EngineProcessTest, ServesTheAPIAndThePageAndPrintsNothing) {
  auto engine = start({"--verbose", "--server"});
  ASSERT_TRUE(answers(*engine));
  auto health =
      testing::exchange(kServicePort, makeRequest("GET", "/api/video/health", kServicePort));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(health->body.starts_with("{\"ok\":"));

  // The page comes from the "web" folder beside the executable.
  auto page = testing::exchange(kPagePort, makeRequest("GET", "/", kPagePort));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page->body, readFile(std::string(ZARNEL_BINARY_DIR) + "/bin/web/index.html"));
  auto rebound = testing::exchange(kPagePort, "GET / HTTP/1.1\r\nHost: rebound.test:8766\r\n\r\n");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);

  engine->terminate();
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(folderEntries(tmp()), std::vector<std::string>{});
}

// Another local user may send any header it likes: it is told nothing, on
// either port, while the engine's own user is served.
TEST_F(EngineProcessTest, AnotherUserIsClosedUnansweredOnBothPorts) {
  if (!testing::canActAsAnotherUser()) GTEST_SKIP() << "only root can act as another user";
  auto engine = start({"--server"});
  ASSERT_TRUE(answers(*engine));
  const struct {
    uint16_t port;
    std::string request;
  } cases[] = {
      {kServicePort, makeRequest("GET", "/api/video/health", kServicePort)},
      {kServicePort, "GET /api/video/jobs HTTP/1.1\r\nHost: 127.0.0.1:8767\r\n"
                     "Origin: http://127.0.0.1:8766\r\n\r\n"},
      {kPagePort, makeRequest("GET", "/", kPagePort)},
  };
  for (const auto& c : cases) {
    std::optional<std::string> answer = testing::askAsAnotherUser(c.port, c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(*answer, "") << c.request;
    auto own = testing::exchange(c.port, c.request);
    ASSERT_TRUE(own) << c.request;
    EXPECT_EQ(own->status, 200) << c.request;
  }
  engine->terminate();
  EXPECT_EQ(engine->wait(), 0);
}

// Whoever holds the service port, our own engine included, --server prints
// the one line and ends with status 1.
TEST_F(EngineProcessTest, TakenPortIsOneLineOnStandardErrorAndStatus1) {
  const std::string line = "Zarnel Video Engine: 本机视频服务端口 8767 已被占用或无法启动：" +
                           systemErrorText(EADDRINUSE) + "\n";
  {
    UniqueFD holder = holdPort(kServicePort);
    auto engine = start();
    EXPECT_EQ(engine->wait(), 1);
    EXPECT_EQ(output(), line);
  }
  fs::remove(root_.path() + "/output");
  auto first = start();
  ASSERT_TRUE(answers(*first));
  fs::remove(root_.path() + "/output");
  auto second = start();
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(output(), line);
  EXPECT_TRUE(first->isRunning());
  first->terminate();
  EXPECT_EQ(first->wait(), 0);
}

// scripts/run.sh, started while an engine already answers, says so in one
// line (and builds nothing).
TEST_F(EngineProcessTest, RunScriptSaysSoWhenAnEngineAlreadyAnswers) {
  auto engine = start();
  ASSERT_TRUE(answers(*engine));
  const std::string path = root_.path() + "/run.sh.out";
  UniqueFD out(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto script = Subprocess::launch({"/bin/bash",
                                    {std::string(ZARNEL_SOURCE_DIR) + "/scripts/run.sh"},
                                    OutputTarget::file(out.get()),
                                    OutputTarget::file(out.get())});
  EXPECT_EQ(script->wait(), 1);
  std::string said = readFile(root_.path() + "/run.sh.out");
  EXPECT_TRUE(said.starts_with("run.sh: 另一个 Zarnel 视频引擎已在 127.0.0.1:8767 上运行，"
                               "视频页面是 http://127.0.0.1:8766/")) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  engine->terminate();
  EXPECT_EQ(engine->wait(), 0);
}

// Another user's program listening on 8766 before the engine starts (the
// engine's own user when the test cannot act as another): the page moves to
// a port the engine picks and says so in one line, the API allows that
// port's origins and refuses 8766's, whatever the request.
TEST_F(EngineProcessTest, TakenPagePortMovesThePageAndOnlyItsOriginIsAllowed) {
  std::unique_ptr<OtherUsersListener> foreign;
  UniqueFD own;
  if (canActAsAnotherUser()) {
    foreign = OtherUsersListener::start(kPagePort);
    ASSERT_TRUE(foreign);
  } else {
    own = holdPort(kPagePort);
  }
  auto engine = start();
  StopsAtEnd stops{*engine};
  ASSERT_TRUE(answers(*engine));
  EXPECT_TRUE(eventually([&] { return !output().empty(); }));
  const std::string said = output();
  std::smatch found;
  ASSERT_TRUE(std::regex_match(
      said, found,
      std::regex("Zarnel Video Engine: 本机视频页面端口 8766 已被其他程序占用，视频页面改在 "
                 "http://127\\.0\\.0\\.1:([0-9]+)/ 上提供。\n")))
      << said;
  const int moved = std::stoi(found[1]);
  ASSERT_GT(moved, 0);
  ASSERT_LT(moved, 65536);
  ASSERT_NE(moved, kPagePort);
  const uint16_t pagePort = static_cast<uint16_t>(moved);

  auto page = testing::exchange(pagePort, makeRequest("GET", "/", pagePort));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, readFile(std::string(ZARNEL_BINARY_DIR) + "/bin/web/index.html"));

  const struct {
    std::string origin;
    int listStatus;
    int submitStatus;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(pagePort), 200, 202},
      {"http://localhost:" + std::to_string(pagePort), 200, 202},
      {"http://127.0.0.1:8766", 403, 403},
      {"http://localhost:8766", 403, 403},
  };
  for (const auto& c : cases) {
    const std::string origin = "Origin: " + c.origin;
    auto listed = testing::exchange(
        kServicePort, makeRequest("GET", "/api/video/jobs", kServicePort, {origin}));
    ASSERT_TRUE(listed) << c.origin;
    EXPECT_EQ(listed->status, c.listStatus) << c.origin;
    // An address the engine refuses before any tool runs: admitted it is
    // 400, so 403 can only be the gate's.
    auto submitted = testing::exchange(
        kServicePort, makeRequest("POST", "/api/video/jobs", kServicePort,
                                  {origin, kMarker, kJSONType},
                                  R"({"url":"http://127.0.0.1/v","mode":"mp4"})"));
    ASSERT_TRUE(submitted) << c.origin;
    EXPECT_EQ(submitted->status, c.submitStatus == 202 ? 400 : 403) << c.origin;
  }
  engine->terminate();
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_EQ(output(), said);
}

// A download the engine is busy with: the media comes slowly through the
// tests' own server, which the tools reach as their http proxy.
class BusyEngineTest : public EngineProcessTest {
 protected:
  BusyEngineTest() : media_(mediaFolder()) {
    fs::create_directories(mediaFolder());
    makeMedia(mediaFolder(), "long.mp4");
    routeToolsThrough(media_.proxyAddress(), home());
  }

  std::string mediaFolder() const { return root_.path() + "/media"; }

  // Starts a download and waits until its bytes arrive in the staging
  // folder; returns the downloader's pid.
  pid_t startDownloading(Subprocess& engine) {
    media_.setThrottle(fs::file_size(mediaFolder() + "/long.mp4") / 30);
    std::string id = submit("http://media.example.test/long.mp4");
    pid_t tool = -1;
    EXPECT_TRUE(eventually([&] {
      if (status(id) != "downloading") return false;
      std::vector<pid_t> children = childrenOf(engine.pid());
      if (children.empty()) return false;
      tool = children.front();
      for (const std::string& folder : stagingFolders()) {
        if (!folderEntries(downloads() + "/" + folder).empty()) return true;
      }
      return false;
    }, 30s));
    return tool;
  }

  MediaServer media_;
};

class StopSignalTest : public BusyEngineTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_P(StopSignalTest, MidDownloadLeavesNoToolNoStagingFolderNoTemporaryFile) {
  auto engine = start();
  ASSERT_TRUE(answers(*engine));
  pid_t tool = startDownloading(*engine);
  ASSERT_GT(tool, 0);
  ASSERT_FALSE(stagingFolders().empty());

  ASSERT_EQ(::kill(engine->pid(), GetParam()), 0);
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_TRUE(groupGoneWithin(tool, 5s));
  EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
  EXPECT_EQ(folderEntries(tmp()), std::vector<std::string>{});
  EXPECT_EQ(output(), "");
  // The job the stop ended is on disk as such before the process goes.
  const std::string state = home() + "/.local/state/zarnel-video-engine";
  EXPECT_EQ(folderEntries(state), std::vector<std::string>{"jobs.json"});
  nlohmann::json kept = nlohmann::json::parse(readFile(state + "/jobs.json"), nullptr, false);
  ASSERT_TRUE(kept.is_object() && kept["jobs"].is_array() && kept["jobs"].size() == 1) << kept;
  EXPECT_EQ(kept["jobs"][0].value("status", ""), "failed");
  EXPECT_EQ(kept["jobs"][0].value("error", ""), "视频引擎已停止，任务未完成。");
}

// SIGKILL gives the engine no chance to clean up: its tool must die with it
// whatever it is doing (a probe that waits prints nothing, so no broken pipe
// would end it), and the next start removes what is left.
class KilledEngineTest : public BusyEngineTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Moments, KilledEngineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileDownloading" : "WhileProbing";
                         });

TEST_P(KilledEngineTest, TheToolDiesWithItAndTheNextStartSweeps) {
  if (!GetParam()) {
    // A probe that waits without a word: no output to break, no connection
    // to lose, so only the parent-death signal can end it. A stand-in, since
    // the real downloader notices when the engine's forward proxy goes.
    const std::string standIn = root_.path() + "/silent-yt-dlp";
    std::ofstream(standIn) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(standIn, fs::perms::owner_all);
    ::setenv("ZARNEL_VIDEO_YTDLP", standIn.c_str(), 1);
  }
  auto engine = start();
  ASSERT_TRUE(answers(*engine));
  ASSERT_EQ(folderEntries(tmp()).size(), 1u);
  const std::string killedRun = folderEntries(tmp()).front();
  pid_t tool = -1;
  if (GetParam()) {
    tool = startDownloading(*engine);
  } else {
    std::string id = submit("http://media.example.test/long.mp4");
    tool = toolOf(*engine);
    EXPECT_EQ(status(id), "analyzing");
  }
  ASSERT_GT(tool, 0);

  ASSERT_EQ(::kill(engine->pid(), SIGKILL), 0);
  engine->wait();
  EXPECT_TRUE(groupGoneWithin(tool, 5s)) << "the tool outlived the killed engine";
  ASSERT_EQ(stagingFolders().size(), 1u);
  ASSERT_EQ(folderEntries(tmp()), std::vector<std::string>{killedRun});

  auto next = start();
  ASSERT_TRUE(answers(*next));
  EXPECT_TRUE(eventually([&] { return stagingFolders().empty(); }));
  std::vector<std::string> left = folderEntries(tmp());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left.front(), killedRun);
  next->terminate();
  EXPECT_EQ(next->wait(), 0);
  EXPECT_EQ(folderEntries(tmp()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarnel::testing
