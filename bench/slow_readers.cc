// What clients that ask for the job list and then read nothing cost the
// engine: its resident memory before, while they hold their connections,
// and after they have gone.
//
//   slow_readers PORT PID READERS
//     reads the job list once in full (its size is printed), samples the
//     resident memory of PID, opens READERS connections that each send one
//     list request and read nothing, samples the memory every 50 ms for 3
//     seconds (well inside the engine's 5-second limit for a peer that
//     takes nothing) while timing one full list read by another client,
//     closes them, and samples again after 1 s and after 8 s. Prints
//     "list_bytes=… rss_before_kb=… rss_during_kb=… rss_after_1s_kb=…
//     rss_after_8s_kb=… other_read_ms=…" (during: the highest sample).
//
// Loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string listRequest(int port) {
  return "GET /api/video/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: http://127.0.0.1:8766\r\nConnection: close\r\n\r\n";
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The whole answer's size in bytes, read to the end; 0 on failure.
size_t readList(int port) {
  int fd = connectTo(port);
  if (fd < 0 || !sendAll(fd, listRequest(port))) return 0;
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return 0;
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? 0 : answer.size() - head - 4;
}

long rssKB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: slow_readers PORT PID READERS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const int readers = std::atoi(argv[3]);

  const size_t listBytes = readList(port);
  if (listBytes == 0) {
    std::fprintf(stderr, "slow_readers: the list could not be read\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = rssKB(pid);

  std::vector<int> slow;
  const std::string request = listRequest(port);
  for (int i = 0; i < readers; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || !sendAll(fd, request)) {
      std::fprintf(stderr, "slow_readers: connection %d failed\n", i);
      return 1;
    }
    slow.push_back(fd);
  }

  long during = 0;
  double otherMs = -1;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    if (readList(port) == listBytes) {
      otherMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  });
  const auto end = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < end) {
    during = std::max(during, rssKB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  other.join();
  for (int fd : slow) close(fd);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after1 = rssKB(pid);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long after8 = rssKB(pid);
  std::printf(
      "list_bytes=%zu rss_before_kb=%ld rss_during_kb=%ld rss_after_1s_kb=%ld "
      "rss_after_8s_kb=%ld other_read_ms=%.1f\n",
      listBytes, before, during, after1, after8, otherMs);
  return 0;
}
