// The box program as built, running shell commands as its tools.
#include "core/platform/tool_box.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/unique_fd.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

class ToolBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolBoxWorks(testing::toolBoxProgram())) {
      GTEST_SKIP() << "this system allows no user namespace: no box can be made here";
    }
  }

  // The shell script in a box (with door unless -1), its output in a pipe.
  std::shared_ptr<Subprocess> box(const std::string& script, int door = -1) {
    LaunchOptions command;
    command.executable = "/bin/bash";
    command.arguments = {"-c", script};
    command.stdoutTarget = OutputTarget::pipe();
    command.stderrTarget = OutputTarget::sameAsStdout();
    command.dieWithParent = true;
    return Subprocess::launch(boxedCommand(testing::toolBoxProgram(), command, door));
  }
};

TEST_F(ToolBoxTest, TheToolsStatusIsTheBoxs) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(box(c.script)->wait(), c.status) << c.script;
  }
  // A tool that cannot be started is 127, as from a shell.
  LaunchOptions missing;
  missing.executable = "/nonexistent/tool";
  missing.dieWithParent = true;
  EXPECT_EQ(Subprocess::launch(boxedCommand(testing::toolBoxProgram(), missing, -1))->wait(), 127);
}

TEST_F(ToolBoxTest, TheToolKeepsTheUserAndFilesAndSeesOnlyItsOwnLoopback) {
  testing::TemporaryFolder folder;
  // A service of this machine on its loopback, which the box must not reach.
  UniqueFD service(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(service.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(service.get(), 8), 0);
  ASSERT_EQ(::getsockname(service.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  auto child = box("id -u; echo made > '" + folder.path() +
                   "/file'; tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' ';"
                   "(exec 3<>/dev/tcp/127.0.0.1/" + port + ") 2>/dev/null && echo reached;"
                   "(exec 3<>/dev/tcp/10.0.0.5/80) 2>/dev/null && echo reached; echo done");
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = child->read(buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(out, std::to_string(::getuid()) + "\nlo\ndone\n");
  struct stat st;
  ASSERT_EQ(::stat((folder.path() + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The box has ended: a connection it had made would wait here.
  pollfd waiting{service.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
}

TEST_F(ToolBoxTest, EachConnectionToTheProxyPortComesThroughTheDoor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFD engineSide(pair[0]);
  UniqueFD boxSide(pair[1]);
  auto child = box("exec 4<>/dev/tcp/127.0.0.1/" + std::to_string(kBoxProxyPort) +
                       "; printf 'hello\\n' >&4; read -r answer <&4; echo \"got $answer\"",
                   boxSide.get());
  boxSide.reset();

  char byte;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ASSERT_EQ(::recvmsg(engineSide.get(), &message, MSG_CMSG_CLOEXEC), 1);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(header->cmsg_type, SCM_RIGHTS);
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
  UniqueFD connection(fd);

  std::string heard;
  char c;
  while (::read(connection.get(), &c, 1) == 1 && c != '\n') heard += c;
  EXPECT_EQ(heard, "hello");
  ASSERT_EQ(::write(connection.get(), "engine\n", 7), 7);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = child->read(buffer, sizeof(buffer))) > 0;) out.append(buffer, n);
  EXPECT_EQ(out, "got engine\n");
  EXPECT_EQ(child->wait(), 0);
  // The box kept no copy of its end: the door is closed once it has ended.
  EXPECT_EQ(::recv(engineSide.get(), &byte, 1, 0), 0);
}

TEST_F(ToolBoxTest, EndingTheBoxEndsEveryProcessInItWhateverTheyHold) {
  // A grandchild that left the group, ignores SIGTERM and holds the output
  // pipe: only the end of the box can end it.
  auto child = box("setsid bash -c 'trap \"\" TERM; echo started; exec sleep 600' & wait");
  char buffer[64];
  ASSERT_GT(child->read(buffer, sizeof(buffer)), 0);
  child->terminate();
  // End of stream: no process of the box holds the pipe any more.
  for (ssize_t n; (n = child->read(buffer, sizeof(buffer))) > 0;) {
  }
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace zarnel
