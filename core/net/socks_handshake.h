#ifndef ZARNEL_CORE_NET_SOCKS_HANDSHAKE_H_
#define ZARNEL_CORE_NET_SOCKS_HANDSHAKE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarnel {

// The client's side of asking a SOCKS server to connect to host:port, as
// bytes in and bytes out (no socket of its own): SOCKS5 (RFC 1928) with no
// authentication or with a user name and password (RFC 1929), and SOCKS4a
// (SOCKS4 for an IPv4 literal, the name for the server to resolve
// otherwise, and the user name as its user id).
//
// The caller sends output() whenever it is not empty, then reads exactly
// wanted() bytes and hands them to receive(), until the state is
// kConnected (the socket now carries the tunnel's bytes) or kFailed.
//
// Thread-compatible: one handshake per connection.
class SocksHandshake {
 public:
  enum class Version { k4a, k5 };
  enum class State { kSending, kReceiving, kConnected, kFailed };

  // host is an IPv4 or IPv6 literal (without brackets) or a name of at most
  // 255 bytes; a name the protocol cannot carry, an IPv6 literal over
  // SOCKS4a, or a user name or password longer than 255 bytes fails at once.
  SocksHandshake(Version version, std::string host, uint16_t port, std::string user,
                 std::string password);

  State state() const { return state_; }

  // The bytes to send now; taking them moves to kReceiving.
  std::string takeOutput();

  // How many bytes to read next (kReceiving only).
  size_t wanted() const { return wanted_; }

  // Takes exactly wanted() bytes.
  void receive(std::string_view bytes);

 private:
  enum class Step { kGreeting, kPassword, kReplyHead, kReplyRest, kSocks4Reply };

  void sendConnect();
  void fail() { state_ = State::kFailed; }

  // Constant after construction.
  const Version version_;
  const std::string host_;
  const uint16_t port_;
  const std::string user_;
  const std::string password_;

  State state_ = State::kSending;
  Step step_ = Step::kGreeting;
  std::string output_;
  size_t wanted_ = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_NET_SOCKS_HANDSHAKE_H_
