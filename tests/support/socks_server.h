#ifndef ZARNEL_TESTS_SUPPORT_SOCKS_SERVER_H_
#define ZARNEL_TESTS_SUPPORT_SOCKS_SERVER_H_

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/mutex.h"
#include "core/platform/unique_fd.h"

namespace zarnel::testing {

// A small SOCKS server on an ephemeral 127.0.0.1 port: SOCKS5 (CONNECT, by
// name or address, with no authentication or, when a user is given, a user
// name and password) and SOCKS4/4a. Whatever destination it is asked for,
// it records it and connects to 127.0.0.1:originPort instead, then relays
// both ways. Connections are served one at a time. Thread-safe.
class SocksServer {
 public:
  // An empty user means no authentication; otherwise only that user and
  // password are taken.
  explicit SocksServer(uint16_t originPort, std::string user = "", std::string password = "");
  ~SocksServer();  // stops accepting, ends the connection, joins the thread
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  uint16_t port() const { return port_; }

  // From now on, every CONNECT is answered with a failure.
  void refuseAll() EXCLUDES(mu_);

  // Connections accepted so far.
  int connections() EXCLUDES(mu_);
  // Each destination asked for, as "<version> <host>:<port>" (e.g.
  // "5 site.example:80", "5 127.0.0.1:80", "4 site.example:80"), host as
  // sent: a name, or an address in text.
  std::vector<std::string> requests() EXCLUDES(mu_);

 private:
  void acceptLoop();
  void serve(int client);
  bool readExactly(int fd, void* out, size_t size);
  bool readUntilNul(int fd, std::string* out);

  // Constant after construction.
  const uint16_t originPort_;
  const std::string user_;
  const std::string password_;
  UniqueFD listener_;
  UniqueFD wakeRead_;
  UniqueFD wakeWrite_;
  uint16_t port_ = 0;

  Mutex mu_;
  bool refusing_ GUARDED_BY(mu_) = false;
  int connections_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> requests_ GUARDED_BY(mu_);

  std::thread acceptThread_;
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_SOCKS_SERVER_H_
