// Load for bench/soak.sh: REQUESTS requests over THREADS threads against a
// loopback server, in a fixed mix, each on its own connection, while one more
// thread keeps up to STALLED connections that send half a head and stop.
//
//   soak_client PORT JOB_ID REQUESTS THREADS STALLED
//
// Mix per 100 requests: 55 health, 25 polls of JOB_ID, 10 malformed heads
// (expect 400), 5 clients that send a request and vanish with a reset before
// the answer, 5 slow clients that send a health request a few bytes at a time.
// Prints the counts and exits 1 when any answer was not the expected one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

int gPort;
std::string gHealth, gJob;
std::vector<std::string> gMalformed;
std::atomic<long> gNext{0}, gOk{0}, gWrong{0}, gConnectFailures{0}, gStalled{0};
std::atomic<bool> gDone{false};

int connectTo() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(gPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval timeout{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      return fd;
    }
    close(fd);
    // Ephemeral ports run short under one-request-per-connection load.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ++gConnectFailures;
  return -1;
}

std::string readAll(int fd) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

void exchange(const std::string& bytes, const char* expect, size_t pieceSize) {
  int fd = connectTo();
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    send(fd, bytes.data() + at, std::min(pieceSize, bytes.size() - at), MSG_NOSIGNAL);
    if (pieceSize < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::string answer = readAll(fd);
  close(fd);
  (answer.starts_with(expect) ? gOk : gWrong)++;
}

void vanish(const std::string& bytes) {
  int fd = connectTo();
  if (fd < 0) return;
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  ++gOk;
}

void worker(long total) {
  for (long i = gNext++; i < total; i = gNext++) {
    const int kind = static_cast<int>(i % 100);
    if (kind < 55) {
      exchange(gHealth, "HTTP/1.1 200 ", 1 << 20);
    } else if (kind < 80) {
      exchange(gJob, "HTTP/1.1 200 ", 1 << 20);
    } else if (kind < 90) {
      const std::string& bytes = gMalformed[static_cast<size_t>(i / 100) % gMalformed.size()];
      // A head past the limit is refused while bytes are still arriving; the
      // close then resets the connection and the 400 may be lost with it.
      exchange(bytes, bytes.size() > 65536 ? "" : "HTTP/1.1 400 ", 1 << 20);
    } else if (kind < 95) {
      vanish(kind % 2 ? gHealth : gJob);
    } else {
      exchange(gHealth, "HTTP/1.1 200 ", 7);
    }
  }
}

// Keeps up to `limit` connections that sent half a head; the server drops
// each after its inactivity limit and a new one takes its place.
void staller(int limit) {
  std::deque<int> held;
  while (!gDone) {
    while (static_cast<int>(held.size()) < limit && !gDone) {
      int fd = connectTo();
      if (fd < 0) break;
      send(fd, "GET /api/video/health HTTP/1.1\r\nHo", 34, MSG_NOSIGNAL);
      held.push_back(fd);
      ++gStalled;
    }
    for (size_t n = held.size(); n > 0; --n) {
      int fd = held.front();
      held.pop_front();
      char c;
      if (recv(fd, &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN) {
        held.push_back(fd);
      } else {
        close(fd);  // answered 400 or closed by the server
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : held) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: soak_client PORT JOB_ID REQUESTS THREADS STALLED\n");
    return 2;
  }
  gPort = std::atoi(argv[1]);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(gPort) + "\r\n";
  gHealth = "GET /api/video/health HTTP/1.1\r\n" + host + "\r\n";
  gJob = "GET /api/video/jobs/" + std::string(argv[2]) + " HTTP/1.1\r\n" + host +
         "Origin: http://localhost:3000\r\n\r\n";
  gMalformed = {
      "GET /api/video/health HTTP/2\r\n" + host + "\r\n",
      "\r\nGET /api/video/health HTTP/1.1\r\n" + host + "\r\n",
      "POST /api/video/jobs HTTP/1.1\r\n" + host + "Content-Length: 1e3\r\n\r\n",
      "POST /api/video/jobs HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
      "POST /api/video/jobs HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n",
      "GET /api/video/health HTTP/1.1\r\n" + host + "X: \xff\xfe\r\n\r\n",
      "GET /api/video/health HTTP/1.1\r\n" + host + "\r\nextra",
      "GET /a HTTP/1.1\r\n" + std::string(70000, 'a'),
      "GET /api/video/health HTTP/1.1\n" + host + "\n",  // never completes: closed by us
  };
  gMalformed.pop_back();  // the LF-only head waits for the time limit; the stallers cover it
  const long total = std::atol(argv[3]);
  const int threads = std::atoi(argv[4]);
  const int stalled = std::atoi(argv[5]);

  auto start = std::chrono::steady_clock::now();
  std::thread stall(staller, stalled);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, total);
  for (auto& t : pool) t.join();
  gDone = true;
  stall.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests=%ld ok=%ld wrong=%ld connect_failures=%ld stalled=%ld seconds=%.1f rate=%.0f/s\n",
              total, gOk.load(), gWrong.load(), gConnectFailures.load(), gStalled.load(), secs,
              total / secs);
  return gWrong == 0 && gConnectFailures == 0 ? 0 : 1;
}
