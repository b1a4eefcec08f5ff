// Latency of a loopback HTTP server while many clients hold silent
// connections, and the time from exec to a server's first answer.
//
//   idle_clients latency PORT IDLE REQUESTS PATH [PID] [HEADER...]
//     opens IDLE connections that send nothing, then makes REQUESTS
//     sequential GETs of PATH, each on a new connection, and prints
//     "p50_us=… p99_us=… max_us=… failures=… rss_kb=…" (the resident memory
//     of PID, read while the idle connections are held; 0 without PID).
//   idle_clients startup PORT PATH PROGRAM [ARG...]
//     spawns PROGRAM, connects and asks for PATH in a tight loop until a
//     200 answer arrives, prints "startup_us=…", then ends the program.
//
// Loopback only. Every connection asks for "Connection: close".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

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

// One request on a new connection; true when the answer's status is 200.
bool request(int port, const std::string& bytes) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ok = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  std::string answer;
  char buffer[4096];
  while (ok) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok && answer.starts_with("HTTP/1.1 200");
}

std::string requestBytes(int port, const std::string& path, const std::vector<std::string>& extra) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n";
  for (const std::string& h : extra) r += h + "\r\n";
  return r + "\r\n";
}

long residentKB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int latency(int argc, char** argv) {
  const int port = std::atoi(argv[2]);
  const int idle = std::atoi(argv[3]);
  const int requests = std::atoi(argv[4]);
  const std::string path = argv[5];
  const long pid = argc > 6 ? std::atol(argv[6]) : 0;
  std::vector<std::string> extra(argv + std::min(argc, 7), argv + argc);
  raiseDescriptorLimit();

  std::vector<int> held;
  held.reserve(static_cast<size_t>(idle));
  for (int i = 0; i < idle; ++i) {
    int fd = connectTo(port);
    if (fd < 0) {
      std::fprintf(stderr, "idle_clients: idle connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    held.push_back(fd);
  }
  // Let the server accept and register every idle connection before timing.
  usleep(200 * 1000);
  const long rss = pid ? residentKB(pid) : 0;

  const std::string bytes = requestBytes(port, path, extra);
  std::vector<double> micros;
  int failures = 0;
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    if (!request(port, bytes)) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (int fd : held) close(fd);
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("p50_us=%.1f p99_us=%.1f max_us=%.1f failures=%d rss_kb=%ld\n", at(0.5), at(0.99),
              micros.back(), failures, rss);
  return failures == 0 ? 0 : 1;
}

int startup(char** argv) {
  const int port = std::atoi(argv[2]);
  const std::string path = argv[3];
  const std::string bytes = requestBytes(port, path, {});
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[4], nullptr, nullptr, argv + 4, environ) != 0) {
    std::perror("idle_clients: spawn");
    return 1;
  }
  bool answered = false;
  while (!answered && Clock::now() - start < std::chrono::seconds(5)) {
    answered = request(port, bytes);
  }
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // SIGTERM, so that a server with worker processes (nginx) ends them too.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!answered) {
    std::fprintf(stderr, "idle_clients: no answer within 5 s\n");
    return 1;
  }
  std::printf("startup_us=%.0f\n", micros);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "latency") == 0) return latency(argc, argv);
  if (argc >= 5 && std::strcmp(argv[1], "startup") == 0) return startup(argv);
  std::fprintf(stderr,
               "usage: idle_clients latency PORT IDLE REQUESTS PATH [PID] [HEADER...]\n"
               "       idle_clients startup PORT PATH PROGRAM [ARG...]\n");
  return 2;
}
