// Hostile and careless clients against a real server: a thousand silent
// connections, clients that vanish before their answer, descriptors running
// out in the serving process (over jobs in memory), and submissions racing
// for the last place (over the real registry).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/policy/engine_policy_error.h"
#include "core/server/local_http_server.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/held_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/test_servers.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::makeRequest;
using testing::TestEngine;
using testing::TestServer;

template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int healthStatus(uint16_t port) {
  auto r = testing::exchange(port, makeRequest("GET", "/api/video/health", port));
  return r ? r->status : 0;
}

TEST(FaultConnectionsTest, ThousandSilentClientsDelayNoOne) {
  TestServer server;
  const int before = testing::openDescriptorCount();
  std::vector<UniqueFD> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(testing::connectLoopback(server.port()));
    ASSERT_TRUE(silent.back().valid()) << i;
  }
  // Requests on four threads while all thousand stay connected, each on a
  // new connection, every one answered.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) answered += healthStatus(server.port()) == 200;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 200);
  silent.clear();
  // The server drops each connection on its end of stream.
  EXPECT_TRUE(eventually([&] { return testing::openDescriptorCount() == before; }, 10s))
      << testing::openDescriptorCount() << " descriptors, " << before << " before";
}

TEST(FaultConnectionsTest, ClientsThatVanishBeforeTheirAnswer) {
  // The default action of SIGPIPE ends the process: a send without
  // MSG_NOSIGNAL to a reset peer would end this test.
  ::signal(SIGPIPE, SIG_DFL);
  TestServer server;
  const int before = testing::openDescriptorCount();
  const std::string health = makeRequest("GET", "/api/video/health", server.port());
  const std::string partialBody =
      makeRequest("POST", "/api/video/jobs", server.port(),
                  {testing::kPageOrigin, testing::kMarker, testing::kJSONType}, std::string(9000, ' '))
          .substr(0, 3000);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        UniqueFD fd = testing::connectLoopback(server.port());
        if (!fd.valid()) continue;
        testing::sendAll(fd.get(), (i + t) % 3 == 2 ? partialBody : health);
        if ((i + t) % 2 == 0) {
          // A reset instead of an orderly close.
          linger reset{1, 0};
          ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else {
          ::shutdown(fd.get(), SHUT_RDWR);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(healthStatus(server.port()), 200);
  EXPECT_TRUE(eventually([&] { return testing::openDescriptorCount() == before; }, 10s));
}

// Entries of /proc/<pid>/<folder>.
std::vector<std::string> procEntries(pid_t pid, const std::string& folder) {
  return testing::folderEntries("/proc/" + std::to_string(pid) + "/" + folder);
}

// The soft limit on open descriptors of process pid.
size_t descriptorLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return std::stoul(line.substr(26));
  }
  return 0;
}

// The time the threads of pid have spent running or ready to run, in
// nanoseconds: a thread that spins adds to it all along, however busy the
// machine (it waits for a processor instead), and one that sleeps does not.
long long runnableTime(pid_t pid) {
  long long total = 0;
  for (const std::string& task : procEntries(pid, "task")) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/schedstat");
    long long running = 0, waiting = 0;
    if (in >> running >> waiting) total += running + waiting;
  }
  return total;
}

// A server in a child process whose descriptor limit leaves room for a
// handful of connections: while exhausted it must wait, not spin, and once
// the clients go away it must serve again by itself.
TEST(FaultConnectionsTest, DescriptorsExhaustedThenRecovered) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (the undefined-
  // behaviour type check probes memory through a pipe), so under exhaustion
  // it reports itself instead of the engine. The plain build runs this test.
  GTEST_SKIP() << "descriptor exhaustion trips the sanitizer runtime itself";
#endif
  int portPipe[2];
  ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LocalHTTPServer server(0, testing::gateOver(std::make_shared<testing::FakeJobService>()));
    server.start();
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(testing::openDescriptorCount() + 6);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    uint16_t port = server.port();
    (void)!::write(portPipe[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(portPipe[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);
  ASSERT_EQ(healthStatus(port), 200);

  // More silent clients than the child has descriptors; the rest wait in
  // the listen backlog.
  std::vector<UniqueFD> silent;
  for (int i = 0; i < 24; ++i) silent.push_back(testing::connectLoopback(port));
  const size_t limit = descriptorLimit(child);
  ASSERT_TRUE(eventually([&] { return procEntries(child, "fd").size() >= limit; }, 20s))
      << procEntries(child, "fd").size() << " descriptors of " << limit;
  const long long before = runnableTime(child);
  std::this_thread::sleep_for(1s);
  const long long used = runnableTime(child) - before;
  // A loop retrying accept would run, or wait to run, the whole second; the
  // loops waking to retry every so often, each a moment.
  EXPECT_LT(used, std::chrono::nanoseconds(500ms).count()) << "ns runnable in one second while exhausted";

  silent.clear();
  bool recovered = eventually([&] { return healthStatus(port) == 200; }, 15s);
  EXPECT_TRUE(recovered) << "no answer after the clients went away";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the server ended before";
}

// Twenty active jobs at most, however the submissions interleave: with 19
// jobs held active, exactly one of many simultaneous submissions gets in.
TEST(FaultConnectionsTest, SubmissionsRaceForTheLastPlace) {
  testing::HeldTools tools;
  TestEngine engine(testing::fakeTool("yt-dlp"), testing::fakeTool("ffmpeg"),
                    testing::withoutPauses());
  std::vector<std::string> ids;
  for (int i = 0; i < 19; ++i) {
    ids.push_back(engine.manager().enqueue("http://media.example.test/v", "mp3").id);
  }

  const std::string body = R"({"url":"https://media.example.test/clip","mode":"mp4"})";
  const std::string full =
      nlohmann::json{{"error", EnginePolicyError::message(EnginePolicyError::queueFull)}}.dump();
  std::mutex mu;
  std::vector<std::optional<testing::HTTPResponse>> responses;
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto response = engine.post("/api/video/jobs", body);
      std::lock_guard<std::mutex> lock(mu);
      responses.push_back(std::move(response));
    });
  }
  go = true;
  for (auto& c : clients) c.join();
  int accepted = 0, refused = 0;
  for (const auto& r : responses) {
    ASSERT_TRUE(r);
    if (r->status == 202) {
      ++accepted;
      ids.push_back(nlohmann::json::parse(r->body).at("id").get<std::string>());
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, full);
      ++refused;
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, 11);

  // Every job ends once the probes go on, and with it every stand-in run.
  tools.release();
  for (const std::string& id : ids) EXPECT_EQ(testing::awaitEnding(engine.manager(), id), "failed");
  EXPECT_FALSE(tools.pids().empty());
  EXPECT_EQ(tools.unfinished(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace zarnel
