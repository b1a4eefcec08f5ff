#ifndef ZARNEL_TESTS_SUPPORT_MEDIA_SERVER_H_
#define ZARNEL_TESTS_SUPPORT_MEDIA_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/mutex.h"
#include "core/platform/unique_fd.h"

namespace zarnel::testing {

// A small HTTP/1.1 server on an ephemeral 127.0.0.1 port, serving the files
// under a folder. It also answers absolute-form requests as a forward proxy
// would ("GET http://media.example.test/clip.mp4 HTTP/1.1") without
// forwarding anything, so tools that honour http_proxy reach it for any
// host name. Supports HEAD and single Range requests, optional throttling,
// and records every request line. One request per connection. Thread-safe.
class MediaServer {
 public:
  explicit MediaServer(std::string root);
  ~MediaServer();  // stops accepting, ends every connection, joins threads
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", for http_proxy.
  std::string proxyAddress() const;

  // Bytes per second for response bodies; 0 means as fast as possible.
  void setThrottle(size_t bytesPerSecond);
  // Answers requests for path (e.g. "/gone.mp4") with status and no body.
  void setStatus(const std::string& path, int status) EXCLUDES(mu_);
  // Answers requests for path with 302 Found to location.
  void setRedirect(const std::string& path, const std::string& location) EXCLUDES(mu_);
  // Serves path with this Content-Type instead of the one its extension
  // gives, and without Content-Length (the body ends with the connection,
  // Range requests are ignored) when sized is false.
  void serveAs(const std::string& path, std::string contentType, bool sized = true)
      EXCLUDES(mu_);
  // Closes the connection after `bytes` body bytes of the next `times`
  // answers for path, as a dropped connection would.
  void dropAfter(const std::string& path, size_t bytes, int times) EXCLUDES(mu_);
  std::vector<std::string> requestLines() EXCLUDES(mu_);
  // Every request head received, up to the blank line.
  std::vector<std::string> requestHeads() EXCLUDES(mu_);
  // Answers sent for a Range request (206).
  int partialAnswers() EXCLUDES(mu_);

 private:
  void acceptLoop();
  void serve(UniqueFD connection);

  // Constant after construction.
  const std::string root_;
  UniqueFD listener_;
  UniqueFD wakeRead_;
  UniqueFD wakeWrite_;
  uint16_t port_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<size_t> throttle_{0};

  Mutex mu_;
  std::map<std::string, int> statuses_ GUARDED_BY(mu_);
  std::map<std::string, std::string> redirects_ GUARDED_BY(mu_);
  struct Form {
    std::string contentType;
    bool sized;
  };
  std::map<std::string, Form> forms_ GUARDED_BY(mu_);
  struct Drop {
    size_t bytes;
    int times;
  };
  std::map<std::string, Drop> drops_ GUARDED_BY(mu_);
  int partialAnswers_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> requestLines_ GUARDED_BY(mu_);
  std::vector<std::string> requestHeads_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_ GUARDED_BY(mu_);

  std::thread acceptThread_;
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_MEDIA_SERVER_H_
