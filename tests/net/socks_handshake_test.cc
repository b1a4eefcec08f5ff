/*
 * Plays the server's side of SOCKS5 and SOCKS4a handshakes from fixed byte strings, with no socket
 * involved. Each test lists turns, and play() moves them through the handshake: it takes the
 * output, compares it with the turn, then feeds the answer in the sizes the handshake asks for.
 * The state left at the end is the result, connected or failed. Input that the protocol has no
 * room for must already have failed when the constructor returns.
 */
#include "core/net/socks_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarnel {
namespace {

using Version = SocksHandshake::Version;
using State = SocksHandshake::State;

// Takes ints so that a value above 127, such as 0xBB, needs no cast where it is listed. Zero bytes
// are kept, which a string made from a plain C literal would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One exchange: what the client must send, then what the server answers.
struct Turn {
  std::string sent;
  std::string answer;
};

// Plays the turns; returns the final state. Every byte the client sends must
// be the turn's, and it must ask for exactly the answer's length.
State play(SocksHandshake& handshake, const std::vector<Turn>& turns) {
  for (const Turn& turn : turns) {
    EXPECT_EQ(handshake.state(), State::kSending);
    EXPECT_EQ(handshake.takeOutput(), turn.sent);
    // With no answer awaited there is nothing to feed, so the remaining turns are skipped and the
    // caller's check of the state shows it.
    if (handshake.state() != State::kReceiving) return handshake.state();
    // Answers arrive in the pieces the handshake asks for.
    size_t at = 0;
    // wanted() is asked anew each round, because the length of a reply may depend on bytes already
    // read. The bound on at ends the loop when the handshake wants more than the answer holds; the
    // state is then still kReceiving, and the caller's check fails.
    while (handshake.state() == State::kReceiving && at < turn.answer.size()) {
      const size_t n = handshake.wanted();
      EXPECT_LE(at + n, turn.answer.size());
      handshake.receive(std::string_view(turn.answer).substr(at, n));
      at += n;
    }
    // Catches a handshake that finished early and left bytes unread: on a real connection they
    // would be taken for the destination's first data.
    EXPECT_EQ(at, turn.answer.size());
  }
  return handshake.state();
}

const std::string kReplyV4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90});

// Type 3 is a name with its length in front: "media.example" has 13 bytes. Port 443 goes high byte
// first, 1 * 256 + 0xBB.
TEST(SocksHandshakeTest, Socks5AsksTheServerToResolveANameAndConnects) {
  SocksHandshake h(Version::k5, "media.example", 443, "", "");
  EXPECT_EQ(play(h, {{bytes({5, 1, 0}), bytes({5, 0})},
                     {bytes({5, 1, 0, 3, 13}) + "media.example" + bytes({1, 0xBB}), kReplyV4}}),
            State::kConnected);
}

TEST(SocksHandshakeTest, Socks5SendsLiteralsAsAddresses) {
  SocksHandshake v4(Version::k5, "93.184.216.34", 80, "", "");
  EXPECT_EQ(play(v4, {{bytes({5, 1, 0}), bytes({5, 0})},
                      {bytes({5, 1, 0, 1, 93, 184, 216, 34, 0, 80}), kReplyV4}}),
            State::kConnected);
  SocksHandshake v6(Version::k5, "2a00::1", 80, "", "");
  // Type 4 carries 16 address bytes, so this reply is 4 + 16 + 2 = 22 bytes long, against 10 for
  // IPv4.
  const std::string reply6 = bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 80});
  EXPECT_EQ(play(v6, {{bytes({5, 1, 0}), bytes({5, 0})},
                      {bytes({5, 1, 0, 4, 0x2A, 0}) + std::string(13, '\0') + bytes({1, 0, 80}),
                       reply6}}),
            State::kConnected);
}

TEST(SocksHandshakeTest, Socks5ReadsABoundNameOfItsOwnLength) {
  SocksHandshake h(Version::k5, "a.example", 80, "", "");
  // The fifth byte gives the name's length, so the reply is 5 + 4 + 2 = 11 bytes. A handshake that
  // assumed the 10 bytes of an IPv4 reply would leave one unread.
  const std::string reply = bytes({5, 0, 0, 3, 4}) + "bind" + bytes({0, 80});
  EXPECT_EQ(play(h, {{bytes({5, 1, 0}), bytes({5, 0})},
                     {bytes({5, 1, 0, 3, 9}) + "a.example" + bytes({0, 80}), reply}}),
            State::kConnected);
}

TEST(SocksHandshakeTest, Socks5LogsInWithAUserNameAndPassword) {
  // A user name makes the greeting offer two methods, 0 and 2. Once the server picks 2, the login
  // goes out with its own version byte, 1, and a length before each of the two strings.
  SocksHandshake h(Version::k5, "a.example", 80, "me", "secret");
  EXPECT_EQ(play(h, {{bytes({5, 2, 0, 2}), bytes({5, 2})},
                     {bytes({1, 2}) + "me" + bytes({6}) + "secret", bytes({1, 0})},
                     {bytes({5, 1, 0, 3, 9}) + "a.example" + bytes({0, 80}), kReplyV4}}),
            State::kConnected);
}

TEST(SocksHandshakeTest, Socks4aSendsTheNameOrTheIPv4Address) {
  SocksHandshake name(Version::k4a, "a.example", 80, "me", "");
  EXPECT_EQ(play(name, {{bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "me" + bytes({0}) + "a.example" +
                             bytes({0}),
                         bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}),
            State::kConnected);
  SocksHandshake literal(Version::k4a, "8.8.4.4", 443, "", "");
  EXPECT_EQ(play(literal, {{bytes({4, 1, 1, 0xBB, 8, 8, 4, 4, 0}),
                            bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}),
            State::kConnected);
}

// The refusing connect replies stop after five bytes, and play() demands that all of them be
// taken: the handshake must fail on the head of the reply, not wait for an address that may never
// come.
TEST(SocksHandshakeTest, FailsOnWhatTheServerRefusesOrCannotBeSaid) {
  const std::string connect = bytes({5, 1, 0, 3, 9}) + "a.example" + bytes({0, 80});
  const struct {
    const char* name;
    Version version;
    std::string host;
    std::string user;
    std::vector<Turn> turns;
  } cases[] = {
      {"no acceptable method", Version::k5, "a.example", "", {{bytes({5, 1, 0}), bytes({5, 0xFF})}}},
      {"password asked, none given", Version::k5, "a.example", "", {{bytes({5, 1, 0}), bytes({5, 2})}}},
      {"wrong version", Version::k5, "a.example", "", {{bytes({5, 1, 0}), bytes({4, 0})}}},
      {"password refused", Version::k5, "a.example", "u",
       {{bytes({5, 2, 0, 2}), bytes({5, 2})}, {bytes({1, 1}) + "u" + bytes({0}), bytes({1, 1})}}},
      {"connection refused", Version::k5, "a.example", "",
       {{bytes({5, 1, 0}), bytes({5, 0})}, {connect, bytes({5, 5, 0, 1, 0})}}},
      {"unknown address type", Version::k5, "a.example", "",
       {{bytes({5, 1, 0}), bytes({5, 0})}, {connect, bytes({5, 0, 0, 9, 0})}}},
      {"socks4 refused", Version::k4a, "8.8.4.4", "",
       {{bytes({4, 1, 0, 80, 8, 8, 4, 4, 0}), bytes({0, 0x5B, 0, 0, 0, 0, 0, 0})}}},
  };
  for (const auto& c : cases) {
    SocksHandshake h(c.version, c.host, 80, c.user, "");
    EXPECT_EQ(play(h, c.turns), State::kFailed) << c.name;
  }
  // What the protocol cannot carry fails before a byte is sent.
  EXPECT_EQ(SocksHandshake(Version::k5, std::string(256, 'a'), 80, "", "").state(), State::kFailed);
  EXPECT_EQ(SocksHandshake(Version::k5, "", 80, "", "").state(), State::kFailed);
  // SOCKS5 writes these lengths in one byte, so 255 is the longest it can state.
  EXPECT_EQ(SocksHandshake(Version::k5, "a", 80, std::string(256, 'u'), "").state(), State::kFailed);
  // SOCKS4a has four bytes for an address, too few for IPv6.
  EXPECT_EQ(SocksHandshake(Version::k4a, "2a00::1", 80, "", "").state(), State::kFailed);
}

}  // namespace
}  // namespace zarnel
