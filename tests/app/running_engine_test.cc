/*
 * Checks how a launch tells what holds a port: whether an engine's health answer comes from it,
 * and whether the socket listening there belongs to this user. TestServer gives a port that must
 * pass both checks, while Listener plays other programs with one canned reply or with silence. A
 * port with nobody on it comes from a Listener that has already been destroyed.
 */
#include "app/running_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/other_user.h"
#include "tests/support/test_servers.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A listener on an ephemeral port; answers each connection with reply (or
// nothing when empty), then closes it.
class Listener {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, once fd_ and port_ are set. With an empty reply no thread runs,
  // yet the kernel still completes connections into the backlog, so a client connects and waits in
  // vain.
  explicit Listener(std::string reply) : reply_(std::move(reply)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(fd_.get(), 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (!reply_.empty()) thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes the accept4 that serve() may be blocked in; it then fails and the loop returns.
  // The join must come before the members go, since serve() uses fd_ and reply_ until it ends.
  ~Listener() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      UniqueFD connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;
      char buffer[4096];
      ::recv(connection.get(), buffer, sizeof(buffer), 0);
      testing::sendAll(connection.get(), reply_);
    }
  }

  const std::string reply_;
  UniqueFD fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(RunningEngineTest, OnlyOurEnginesHealthAnswerCounts) {
  TestServer engine;
  EXPECT_TRUE(engineAnswersHealth(engine.port(), 5s));

  struct Case {
    const char* name;
    std::string reply;  // empty: accepts and never answers
  } cases[] = {
      {"a silent listener", ""},
      {"another server's page", answer("200 OK", "<html>hello</html>")},
      {"other JSON", answer("200 OK", R"({"ok":true})")},
      {"a health body with the wrong types",
       answer("200 OK", R"({"ok":1,"version":"1","ytDlp":true,"ffmpeg":true})")},
      {"a refusal",
       answer("403 Forbidden", R"({"ok":true,"version":"1.0.0","ytDlp":true,"ffmpeg":true})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(c.reply);
    // Against the silent listener only the timeout ends the wait, so it is short here; answers
    // that must arrive get 5 s.
    EXPECT_FALSE(engineAnswersHealth(listener.port(), 300ms));
  }
  // The types decide, not the values: "ok":false counts, where "ok":1 above did not.
  Listener ours(answer("200 OK", R"({"ok":false,"version":"1.0.0","ytDlp":false,"ffmpeg":false})"));
  EXPECT_TRUE(engineAnswersHealth(ours.port(), 5s));

  uint16_t closed;
  {
    Listener gone("");
    closed = gone.port();
  }
  EXPECT_FALSE(engineAnswersHealth(closed, 5s));
}

// Whose socket listens on the page's port decides whether a second launch
// opens it: this user's (a silent listener or a server), yes; nothing, or
// another user's, no.
TEST(RunningEngineTest, OnlyThisUsersListenerServesThePort) {
  {
    Listener silent("");
    EXPECT_TRUE(portServedByThisUser(silent.port(), 2s));
  }
  TestServer server;
  EXPECT_TRUE(portServedByThisUser(server.port(), 2s));

  uint16_t unused;
  {
    Listener gone("");
    unused = gone.port();
  }
  EXPECT_FALSE(portServedByThisUser(unused, 2s));

  if (!testing::canActAsAnotherUser()) GTEST_SKIP() << "only root can act as another user";
  // Reuses the port just found unserved, so the other user's listener is the one thing that has
  // changed.
  auto foreign = testing::OtherUsersListener::start(unused);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(portServedByThisUser(unused, 2s));
}

}  // namespace
}  // namespace zarnel
