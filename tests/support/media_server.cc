#include "tests/support/media_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zarnel::testing {
namespace {

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string contentType(const std::string& path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".mp4") || ends(".m4v")) return "video/mp4";
  if (ends(".webm")) return "video/webm";
  if (ends(".m4a")) return "audio/mp4";
  if (ends(".mp3")) return "audio/mpeg";
  if (ends(".mpd")) return "application/dash+xml";
  if (ends(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

MediaServer::MediaServer(std::string root) : root_(std::move(root)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("media server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

MediaServer::~MediaServer() {
  stopping_ = true;
  char byte = 0;
  (void)!::write(wakeWrite_.get(), &byte, 1);
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    MutexLock l(&mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

std::string MediaServer::proxyAddress() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void MediaServer::setThrottle(size_t bytesPerSecond) { throttle_ = bytesPerSecond; }

void MediaServer::setStatus(const std::string& path, int status) {
  MutexLock l(&mu_);
  statuses_[path] = status;
}

void MediaServer::setRedirect(const std::string& path, const std::string& location) {
  MutexLock l(&mu_);
  redirects_[path] = location;
}

std::vector<std::string> MediaServer::requestHeads() {
  MutexLock l(&mu_);
  return requestHeads_;
}

void MediaServer::serveAs(const std::string& path, std::string contentType, bool sized) {
  MutexLock l(&mu_);
  forms_[path] = {std::move(contentType), sized};
}

void MediaServer::dropAfter(const std::string& path, size_t bytes, int times) {
  MutexLock l(&mu_);
  drops_[path] = {bytes, times};
}

int MediaServer::partialAnswers() {
  MutexLock l(&mu_);
  return partialAnswers_;
}

std::vector<std::string> MediaServer::requestLines() {
  MutexLock l(&mu_);
  return requestLines_;
}

void MediaServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    UniqueFD connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    MutexLock l(&mu_);
    connections_.emplace_back(
        [this, fd = connection.release()]() mutable { serve(UniqueFD(fd)); });
  }
}

void MediaServer::serve(UniqueFD connection) {
  timeval timeout{10, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(connection.get(), buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  std::string requestLine = head.substr(0, head.find("\r\n"));
  {
    MutexLock l(&mu_);
    requestLines_.push_back(requestLine);
    requestHeads_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  size_t firstSpace = requestLine.find(' ');
  size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
  std::string method = requestLine.substr(0, firstSpace);
  std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (target.rfind("http://", 0) == 0) {
    size_t slash = target.find('/', 7);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));

  auto respond = [&](int status, const std::string& reason) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(connection.get(), response.data(), response.size());
  };
  int forced = 0;
  std::string location;
  Form form{contentType(target), true};
  {
    MutexLock l(&mu_);
    if (auto it = statuses_.find(target); it != statuses_.end()) forced = it->second;
    if (auto it = redirects_.find(target); it != redirects_.end()) location = it->second;
    if (auto it = forms_.find(target); it != forms_.end()) form = it->second;
  }
  if (forced != 0) return respond(forced, "Forced");
  if (!location.empty()) {
    std::string response = "HTTP/1.1 302 Found\r\nLocation: " + location +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(connection.get(), response.data(), response.size());
    return;
  }
  if (target.find("..") != std::string::npos) return respond(403, "Forbidden");

  std::string path = root_ + target;
  UniqueFD file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return respond(404, "Not Found");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  size_t begin = 0, end = size;  // [begin, end)
  bool partial = false;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  if (size_t range = lower.find("\r\nrange: bytes=");
      form.sized && range != std::string::npos) {
    size_t from = range + 15;
    size_t dash = lower.find('-', from);
    size_t lineEnd = lower.find("\r\n", from);
    if (dash != std::string::npos && dash < lineEnd) {
      begin = std::stoull(lower.substr(from, dash - from));
      std::string last = lower.substr(dash + 1, lineEnd - dash - 1);
      if (!last.empty()) end = std::min(size, static_cast<size_t>(std::stoull(last)) + 1);
      if (begin >= size) return respond(416, "Range Not Satisfiable");
      partial = true;
    }
  }
  std::string response = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  response += "Content-Type: " + form.contentType + "\r\n";
  if (form.sized) {
    response += "Content-Length: " + std::to_string(end - begin) + "\r\n";
    response += "Accept-Ranges: bytes\r\n";
  }
  if (partial) {
    response += "Content-Range: bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) +
                "/" + std::to_string(size) + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  size_t dropAt = end;
  {
    MutexLock l(&mu_);
    if (partial) ++partialAnswers_;
    if (auto it = drops_.find(target); it != drops_.end() && it->second.times > 0 && method != "HEAD") {
      --it->second.times;
      dropAt = std::min(end, begin + it->second.bytes);
    }
  }
  if (!sendAll(connection.get(), response.data(), response.size()) || method == "HEAD") return;

  constexpr size_t kChunk = 8192;
  std::string chunk(kChunk, '\0');
  size_t offset = begin;
  while (offset < dropAt && !stopping_) {
    const size_t rate = throttle_.load();
    // Throttled: a tenth of a second's bytes at a time, so a slow rate trickles.
    size_t want = std::min(rate > 0 ? std::max<size_t>(1, rate / 10) : kChunk, dropAt - offset);
    ssize_t n = ::pread(file.get(), chunk.data(), want, static_cast<off_t>(offset));
    if (n <= 0 || !sendAll(connection.get(), chunk.data(), static_cast<size_t>(n))) return;
    offset += static_cast<size_t>(n);
    if (rate > 0) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::microseconds(n * 1000000LL / static_cast<long long>(rate));
      // In slices, so that the server's end is not kept waiting.
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
}

}  // namespace zarnel::testing
