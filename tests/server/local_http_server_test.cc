#include "core/server/local_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/http_client.h"
#include "tests/support/job_waits.h"
#include "tests/support/test_servers.h"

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

// What became of a client's connection, seen from the client.
enum class Fate { kHeld, kDropped, kAnswered };

Fate fateOf(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return Fate::kHeld;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fate::kHeld;
  return n > 0 ? Fate::kAnswered : Fate::kDropped;
}

size_t countFate(const std::vector<UniqueFD>& fds, Fate fate) {
  size_t count = 0;
  for (const UniqueFD& fd : fds) count += fateOf(fd.get()) == fate;
  return count;
}

TEST(LocalHTTPServerTest, PortTakenIsAClearErrorAndLeavesNoSocket) {
  TestServer first;
  int descriptors = openDescriptorCount();
  LocalHTTPServer second(first.port(), gateOver(std::make_shared<FakeJobService>()));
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
  TestServer server;
  UniqueFD v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(server.port());
  address.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(v6.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  auto response = exchange(server.port(), healthRequest(server.port()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

// A connection with a small receive buffer that sends request and then
// reads nothing.
UniqueFD slowReader(uint16_t port, const std::string& request) {
  UniqueFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 16 << 10;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_TRUE(sendAll(fd.get(), request));
  return fd;
}

// Clients that ask for a large answer and read none of it hold the one
// shared body, not a copy each, delay no one, and let it go when they leave.
TEST(LocalHTTPServerTest, ReadersThatTakeNothingShareTheListAndDelayNoOne) {
  auto jobs = std::make_shared<FakeJobService>();
  jobs->setToolsReady(true);
  // Far more than the kernel's socket buffers take in: every connection
  // still has most of it to send.
  auto list = std::make_shared<const std::string>(
      R"({"jobs":[)" + std::string(16 << 20, ' ') + "]}");
  jobs->setListJSON(list);
  TestServer server({}, jobs);
  const std::string request =
      makeRequest("GET", "/api/video/jobs", server.port(), {kPageOrigin});
  constexpr long kReaders = 40;
  std::vector<UniqueFD> silent;
  for (long i = 0; i < kReaders; ++i) silent.push_back(slowReader(server.port(), request));
  // Held by this test, the jobs and each answering connection: no copies.
  EXPECT_TRUE(eventually([&] { return list.use_count() == 2 + kReaders; }))
      << list.use_count();

  auto health = server.get("/api/video/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto whole = server.get("/api/video/jobs");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == *list);

  silent.clear();
  EXPECT_TRUE(eventually([&] { return list.use_count() == 2; })) << list.use_count();
}

// Readers that take nothing while the list changes between them hold only
// as many versions of it as the limit leaves room for: each newer answer
// drops the oldest readers of other versions, never a reader of its own.
TEST(LocalHTTPServerTest, ReadersOfOldListsAreDroppedPastTheBodyLimit) {
  auto jobs = std::make_shared<FakeJobService>();
  jobs->setToolsReady(true);
  ServerLimits limits;
  limits.responseBodyBytes = 1;  // room for no body beside the newest
  TestServer server(limits, jobs);
  const std::string request =
      makeRequest("GET", "/api/video/jobs", server.port(), {kPageOrigin});
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  const size_t versions = loops + 4;
  std::vector<std::shared_ptr<const std::string>> lists;
  std::vector<UniqueFD> silent;
  for (size_t i = 0; i < versions; ++i) {
    // Far more than the kernel's socket buffers take in.
    lists.push_back(std::make_shared<const std::string>(
        R"({"jobs":[)" + std::string(6 << 20, static_cast<char>('a' + i % 26)) + "]}"));
    jobs->setListJSON(lists.back());
    silent.push_back(slowReader(server.port(), request));
    // Held by this test, the jobs and the answering connection.
    ASSERT_TRUE(eventually([&] { return lists.back().use_count() == 3; }))
        << lists.back().use_count();
  }
  // At most one version per event loop is still held by a connection.
  size_t held = 0;
  for (size_t i = 0; i + 1 < versions; ++i) held += lists[i].use_count() > 1 ? 1 : 0;
  EXPECT_LT(held, loops);
  // A second reader of the newest version drops none of its readers.
  silent.push_back(slowReader(server.port(), request));
  EXPECT_TRUE(eventually([&] { return lists.back().use_count() == 4; }))
      << lists.back().use_count();
  auto health = server.get("/api/video/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(LocalHTTPServerTest, SilentAndSlowClientsDelayNoOne) {
  TestServer server;
  std::vector<UniqueFD> silent;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 4 * workers + 8; ++i) silent.push_back(connectLoopback(server.port()));

  // A request dripped byte by byte is served on its own time...
  std::thread slow([&] {
    UniqueFD fd = connectLoopback(server.port());
    for (char c : healthRequest(server.port())) {
      sendAll(fd.get(), std::string_view(&c, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto response = parseResponse(readAll(fd.get()));
    EXPECT_TRUE(response && response->status == 200);
  });
  // ...while many others are answered at once: while every silent client is
  // still held, not once the silent ones are refused after 5 seconds.
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      auto response = exchange(server.port(), healthRequest(server.port()));
      EXPECT_TRUE(response && response->status == 200);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(countFate(silent, Fate::kHeld), silent.size());
  slow.join();
}

TEST(LocalHTTPServerTest, StalledRequestGets400AfterFiveSeconds) {
  TestServer server;
  UniqueFD fd = connectLoopback(server.port());
  auto start = steady_clock::now();
  sendAll(fd.get(), "GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:");
  auto response = parseResponse(readAll(fd.get()));
  auto waited = steady_clock::now() - start;
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, R"({"error":"无效请求。"})");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST(LocalHTTPServerTest, OversizedAndAbandonedRequestsBreakNothing) {
  TestServer server;
  // Exactly the head limit without a blank line: refused.
  auto big = exchange(server.port(), "GET / HTTP/1.1\r\nX: " + std::string(65536 - 19, 'a'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 400);
  // Peers that vanish mid-request or reset before the answer.
  for (int i = 0; i < 20; ++i) {
    UniqueFD fd = connectLoopback(server.port());
    sendAll(fd.get(), i % 2 ? healthRequest(server.port()) : std::string("GET / HTTP/1.1\r\n"));
    struct linger reset = {1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  }
  auto response = exchange(server.port(), healthRequest(server.port()));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

bool healthAnswered(uint16_t port) {
  auto response = testing::exchange(port, healthRequest(port));
  return response && response->status == 200;
}

// Clients that send a byte every second never stall for the 5 seconds of
// one receive; the total time ends them, and health requests are answered
// all along.
TEST(LocalHTTPServerTest, TricklingClientsAreRefusedAfterTheRequestTime) {
  ServerLimits limits;
  limits.requestTime = std::chrono::seconds(2);
  TestServer server(limits);
  const std::string head = healthRequest(server.port());
  std::vector<UniqueFD> tricklers;
  for (int i = 0; i < 40; ++i) tricklers.push_back(connectLoopback(server.port()));
  size_t sent = 0;
  auto give = steady_clock::now() + std::chrono::seconds(30);
  while (countFate(tricklers, Fate::kHeld) > 0 && steady_clock::now() < give &&
         sent + 1 < head.size()) {
    for (const UniqueFD& fd : tricklers) {
      if (fateOf(fd.get()) == Fate::kHeld) ::send(fd.get(), &head[sent], 1, MSG_NOSIGNAL);
    }
    ++sent;
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(healthAnswered(server.port()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_EQ(countFate(tricklers, Fate::kHeld), 0u) << "bytes sent each: " << sent;
  for (const UniqueFD& fd : tricklers) {
    auto response = parseResponse(readAll(fd.get()));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
  }
}

// Past the cap, a new connection takes the place of the oldest unfinished
// one, so a health request still gets through a crowd of silent clients.
TEST(LocalHTTPServerTest, ConnectionsAreCapped) {
  const size_t workers = std::max(1u, std::thread::hardware_concurrency());
  ServerLimits limits;
  limits.connections = 2 * workers;
  TestServer server(limits);
  std::vector<UniqueFD> silent;
  for (size_t i = 0; i < 8 * workers + 16; ++i) silent.push_back(connectLoopback(server.port()));
  EXPECT_TRUE(eventually(
      [&] { return countFate(silent, Fate::kDropped) >= silent.size() - limits.connections; }))
      << countFate(silent, Fate::kHeld) << " held";
  EXPECT_LE(countFate(silent, Fate::kHeld), limits.connections);
  EXPECT_TRUE(healthAnswered(server.port()));
}

// Unfinished heads of 60,000 bytes: past the memory bound the oldest are
// dropped, and what stays held fits in it.
TEST(LocalHTTPServerTest, PartialRequestMemoryIsBounded) {
  ServerLimits limits;
  limits.partialRequestBytes = 4 << 20;
  TestServer server(limits);
  const std::string partial = "GET / HTTP/1.1\r\nX: " + std::string(60000 - 19, 'a');
  std::vector<UniqueFD> heavy;
  for (int i = 0; i < 200; ++i) {
    heavy.push_back(connectLoopback(server.port()));
    sendAll(heavy.back().get(), partial);
  }
  const size_t most = limits.partialRequestBytes / partial.size();
  EXPECT_TRUE(eventually(
      [&] { return countFate(heavy, Fate::kDropped) >= heavy.size() - most; }))
      << countFate(heavy, Fate::kHeld) << " held";
  EXPECT_LE(countFate(heavy, Fate::kHeld) * partial.size(), limits.partialRequestBytes);
  EXPECT_TRUE(healthAnswered(server.port()));
}

TEST(LocalHTTPServerTest, DestructionClosesEverySocketAndStopsItsThreads) {
  // A thread started and joined first lets a sanitizer runtime start its own
  // helper thread before the count is taken.
  std::thread([] {}).join();
  int descriptors = openDescriptorCount();
  int threads = threadCount();
  {
    TestServer server;
    const int serverOnly = openDescriptorCount();
    std::vector<UniqueFD> open;
    for (int i = 0; i < 10; ++i) open.push_back(connectLoopback(server.port()));
    auto response = exchange(server.port(), healthRequest(server.port()));
    ASSERT_TRUE(response);
    // The server's half of each open connection goes with it: once it has
    // accepted them all.
    ASSERT_TRUE(eventually([&] { return openDescriptorCount() >= serverOnly + 20; }))
        << openDescriptorCount() - serverOnly;
  }
  EXPECT_EQ(threadCount(), threads);
  EXPECT_EQ(openDescriptorCount(), descriptors);
}

// The check sees each connection once; a refused one is closed unanswered,
// on the page's port too.
TEST(LocalHTTPServerTest, OnlyConnectionsTheCheckAdmitsAreServed) {
  LocalHTTPServer server(0, gateOver(std::make_shared<FakeJobService>()));
  server.servePage({0, std::make_shared<PageFiles>(PageFiles{})});
  std::atomic<bool> admit{false};
  std::atomic<int> asked{0};
  server.admitOnly([&](int) {
    ++asked;
    return admit.load();
  });
  server.start();
  for (uint16_t port : {server.port(), server.pagePort()}) {
    UniqueFD refused = connectLoopback(port);
    ASSERT_TRUE(sendAll(refused.get(), healthRequest(port)));
    EXPECT_EQ(readAll(refused.get()), "") << port;
  }
  admit = true;
  auto answer = exchange(server.port(), healthRequest(server.port()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(asked.load(), 3);
}

}  // namespace
}  // namespace zarnel::testing
