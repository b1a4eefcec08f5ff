#include "core/server/local_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/http_client.h"

namespace zarnel::testing {
namespace {

using std::chrono::steady_clock;

int threadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

std::string healthRequest(uint16_t port) { return makeRequest("GET", "/api/video/health", port); }

TEST(LocalHTTPServerTest, PortTakenIsAClearErrorAndLeavesNoSocket) {
  TestEngine first;
  int descriptors = openDescriptorCount();
  auto manager = std::make_shared<VideoJobManager>("/x", "/y", "/z");
  LocalHTTPServer second(first.port(), manager);
  try {
    second.start();
    FAIL() << "bound a taken port";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), EADDRINUSE);
    EXPECT_EQ(error.description(), "本机视频服务端口 " + std::to_string(first.port()) +
                                       " 已被占用或无法启动：" + systemErrorText(EADDRINUSE));
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

TEST(LocalHTTPServerTest, ListensOnIPv4LoopbackOnly) {
  TestEngine engine;
  UniqueFD v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(engine.port());
  address.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(v6.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  auto response = exchange(engine.port(), healthRequest(engine.port()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(LocalHTTPServerTest, SilentAndSlowClientsDelayNoOne) {
  TestEngine engine;
  std::vector<UniqueFD> silent;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 4 * workers + 8; ++i) silent.push_back(connectLoopback(engine.port()));

  // A request dripped byte by byte is served on its own time...
  std::thread slow([&] {
    UniqueFD fd = connectLoopback(engine.port());
    for (char c : healthRequest(engine.port())) {
      sendAll(fd.get(), std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto response = parseResponse(readAll(fd.get()));
    EXPECT_TRUE(response && response->status == 200);
  });
  // ...while many others are answered at once, well inside the 5-second limit.
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      auto start = steady_clock::now();
      auto response = exchange(engine.port(), healthRequest(engine.port()));
      EXPECT_TRUE(response && response->status == 200);
      EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    });
  }
  for (auto& client : clients) client.join();
  slow.join();
}

TEST(LocalHTTPServerTest, StalledRequestGets400AfterFiveSeconds) {
  TestEngine engine;
  UniqueFD fd = connectLoopback(engine.port());
  auto start = steady_clock::now();
  sendAll(fd.get(), "GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:");
  auto response = parseResponse(readAll(fd.get()));
  auto waited = steady_clock::now() - start;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, R"({"error":"无效请求。"})");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(7));
}

TEST(LocalHTTPServerTest, OversizedAndAbandonedRequestsBreakNothing) {
  TestEngine engine;
  // Exactly the head limit without a blank line: refused.
  auto big = exchange(engine.port(), "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19, 'a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  // Peers that vanish mid-request or reset before the answer.
  for (int i = 0; i < 20; ++i) {
    UniqueFD fd = connectLoopback(engine.port());
    sendAll(fd.get(), i % 2 ? healthRequest(engine.port()) : std::string("GET / HTTP/1.1\r\n"));
    struct linger reset = {1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  auto response = exchange(engine.port(), healthRequest(engine.port()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(LocalHTTPServerTest, DestructionClosesEverySocketAndStopsItsThreads) {
  // A thread started and joined first lets a sanitizer runtime start its own
  // helper thread before the count is taken.
  std::thread([] {}).join();
  int descriptors = openDescriptorCount();
  int threads = threadCount();
  {
    TestEngine engine;
    std::vector<UniqueFD> open;
    for (int i = 0; i < 10; ++i) open.push_back(connectLoopback(engine.port()));
    auto response = exchange(engine.port(), healthRequest(engine.port()));
    ASSERT_TRUE(response);
    // The engine's half of each open connection goes with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

}  // namespace
}  // namespace zarnel::testing
