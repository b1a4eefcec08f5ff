/*
 * Accepts SOCKS clients on loopback, notes the destination each one asks for, and relays its bytes
 * to one fixed origin port. A single thread does this: acceptLoop takes a connection, and serve
 * carries it through handshake, record and relay before the next is accepted. Every poll also
 * watches a wake pipe, which is how the destructor gets the thread back. The connection count, the
 * request list and the refusal flag are shared with the test's threads under mu_; the sockets,
 * port and credentials are set before the thread starts.
 */
#include "tests/support/socks_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "tests/support/http_client.h"

namespace zarnel::testing {

SocksServer::SocksServer(uint16_t originPort, std::string user, std::string password)
    : originPort_(originPort), user_(std::move(user)), password_(std::move(password)) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero, so the kernel picks a free one; getsockname then writes its choice
  // back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("socks server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  // Started last, because the loop uses the listener and the wake pipe at once.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

SocksServer::~SocksServer() {
  char byte = 0;
  (void)!::write(wakeWrite_.get(), &byte, 1);
  // The thread uses the descriptors and mu_ until it returns, so it must be joined before the
  // members are destroyed.
  acceptThread_.join();
}

// Applies to requests recorded from here on. serve copies the flag under the same lock that adds
// the request, so a connection already being relayed carries on.
void SocksServer::refuseAll() {
  MutexLock l(&mu_);
  refusing_ = true;
}

int SocksServer::connections() {
  MutexLock l(&mu_);
  return connections_;
}

std::vector<std::string> SocksServer::requests() {
  MutexLock l(&mu_);
  return requests_;
}

void SocksServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a client still waiting in the queue does not delay shutdown.
    if (fds[1].revents != 0) return;
    UniqueFD client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    {
      // Counted before the handshake, so a client that never sends a full request appears in
      // connections() but not in requests(). The lock ends before serve, which takes mu_ itself.
      MutexLock l(&mu_);
      ++connections_;
    }
    serve(client.get());
  }
}

// The wake pipe stays readable once written, so every wait ends with it.
bool SocksServer::readExactly(int fd, void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  // A size of zero succeeds without touching the socket, which is how an empty user name or
  // password gets through.
  while (size > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    ssize_t n = ::recv(fd, bytes, size, 0);
    // A close before size bytes have come counts as failure, so callers never act on a partial
    // message.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Goes byte by byte so that nothing after the NUL is consumed: in SOCKS4a the host name follows
// the user ID directly.
bool SocksServer::readUntilNul(int fd, std::string* out) {
  for (char c; readExactly(fd, &c, 1);) {
    if (c == '\0') return true;
    *out += c;
  }
  return false;
}

void SocksServer::serve(int client) {
  unsigned char version;
  if (!readExactly(client, &version, 1)) return;
  std::string host;
  bool refusing;
  if (version == 5) {
    unsigned char count;
    // The count is a single byte, so 255 entries hold the longest possible list.
    unsigned char methods[255];
    if (!readExactly(client, &count, 1) || !readExactly(client, methods, count)) return;
    // Method 0 is no authentication, 2 is user name and password. The client must offer the wanted
    // one, or it gets 0xFF, meaning none is acceptable.
    const unsigned char wanted = user_.empty() ? 0 : 2;
    bool offered = false;
    for (int i = 0; i < count; ++i) offered |= methods[i] == wanted;
    if (!offered) {
      sendAll(client, std::string("\x05\xFF", 2));
      return;
    }
    sendAll(client, std::string("\x05", 1) + static_cast<char>(wanted));
    if (wanted == 2) {
      unsigned char head[2];
      std::string user, password;
      unsigned char size;
      if (!readExactly(client, head, 2)) return;
      // head[1] is the length of the user name; the password's length comes as a separate byte
      // after the name.
      user.resize(head[1]);
      if (!readExactly(client, user.data(), user.size()) || !readExactly(client, &size, 1)) {
        return;
      }
      password.resize(size);
      if (!readExactly(client, password.data(), password.size())) return;
      const bool good = user == user_ && password == password_;
      sendAll(client, std::string("\x01", 1) + (good ? '\0' : '\x01'));
      if (!good) return;
    }
    // Version, command, a reserved byte and the address type. Command 1 is CONNECT.
    unsigned char request[4];
    if (!readExactly(client, request, 4) || request[1] != 1) return;
    // Type 1 is a four-byte IPv4 address, 4 a sixteen-byte IPv6 address, and 3 a name with its
    // length in front.
    if (request[3] == 1 || request[3] == 4) {
      unsigned char raw[16];
      const int family = request[3] == 1 ? AF_INET : AF_INET6;
      if (!readExactly(client, raw, family == AF_INET ? 4 : 16)) return;
      char text[INET6_ADDRSTRLEN];
      host = ::inet_ntop(family, raw, text, sizeof(text));
    } else if (request[3] == 3) {
      unsigned char size;
      if (!readExactly(client, &size, 1)) return;
      host.resize(size);
      if (!readExactly(client, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char port[2];
    if (!readExactly(client, port, 2)) return;
    {
      MutexLock l(&mu_);
      // The port arrives high byte first: 1 and 187 give 1 * 256 + 187 = 443.
      requests_.push_back("5 " + host + ":" + std::to_string(port[0] * 256 + port[1]));
      refusing = refusing_;
    }
    // Connection refused, or succeeded; the bound address is made up.
    sendAll(client, std::string(refusing ? "\x05\x05" : "\x05\x00", 2) +
                        std::string("\x00\x01\x7f\x00\x00\x01\x04\x38", 8));
  } else if (version == 4) {
    unsigned char request[7];
    std::string userID;
    if (!readExactly(client, request, 7) || request[0] != 1 || !readUntilNul(client, &userID)) {
      return;
    }
    if (request[3] == 0 && request[4] == 0 && request[5] == 0 && request[6] != 0) {
      if (!readUntilNul(client, &host)) return;
    } else {
      char text[INET_ADDRSTRLEN];
      host = ::inet_ntop(AF_INET, request + 3, text, sizeof(text));
    }
    {
      MutexLock l(&mu_);
      requests_.push_back("4 " + host + ":" + std::to_string(request[1] * 256 + request[2]));
      refusing = refusing_;
    }
    // The length is passed because the reply begins with a NUL, where a plain C string would end.
    // 0x5A grants the request, 0x5B rejects it.
    sendAll(client, std::string(refusing ? "\x00\x5B" : "\x00\x5A", 2) + std::string(6, '\0'));
  } else {
    return;
  }
  if (refusing) return;

  UniqueFD origin = connectLoopback(originPort_);
  if (!origin.valid()) return;
  bool clientOpen = true;
  bool originOpen = true;
  char buffer[4096];
  while (clientOpen || originOpen) {
    // poll ignores negative descriptors, so a side that has finished drops out while the other can
    // still send.
    pollfd fds[3] = {{clientOpen ? client : -1, POLLIN, 0},
                     {originOpen ? origin.get() : -1, POLLIN, 0},
                     {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
    const int from[2] = {client, origin.get()};
    const int to[2] = {origin.get(), client};
    bool* open[2] = {&clientOpen, &originOpen};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // End of data or an error on one side is passed on as a half-close, so a client that has
      // finished sending still receives the rest of the answer.
      ssize_t n = ::recv(from[i], buffer, sizeof(buffer), 0);
      if (n > 0) {
        sendAll(to[i], std::string_view(buffer, static_cast<size_t>(n)));
      } else {
        *open[i] = false;
        ::shutdown(to[i], SHUT_WR);
      }
    }
  }
}

}  // namespace zarnel::testing
