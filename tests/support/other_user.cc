#include "tests/support/other_user.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/unique_fd.h"

namespace zarnel::testing {

bool canActAsAnotherUser() { return ::geteuid() == 0; }

std::optional<std::string> askAsAnotherUser(uint16_t port, const std::string& request) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFD readEnd(fds[0]), writeEnd(fds[1]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // Only system calls between fork and exit: the test runs threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(3);
    }
    (void)!::write(s, request.data(), request.size());
    char buffer[4096];
    for (ssize_t n; (n = ::read(s, buffer, sizeof(buffer))) > 0;) {
      (void)!::write(writeEnd.get(), buffer, static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  writeEnd.reset();
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

std::unique_ptr<OtherUsersListener> OtherUsersListener::start(uint16_t port) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
  UniqueFD readyRead(ready[0]), readyWrite(ready[1]);
  if (::pipe2(release, O_CLOEXEC) != 0) return nullptr;
  UniqueFD releaseRead(release[0]), releaseWrite(release[1]);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  if (child < 0) return nullptr;
  if (child == 0) {
    // Only system calls between fork and exit: the test runs threads.
    releaseWrite.reset();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(s, 16) != 0) {
      ::_exit(3);
    }
    (void)!::write(readyWrite.get(), "r", 1);
    char byte;
    while (::read(releaseRead.get(), &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  readyWrite.reset();
  releaseRead.reset();
  char byte;
  if (::read(readyRead.get(), &byte, 1) != 1) {
    releaseWrite.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  return std::unique_ptr<OtherUsersListener>(new OtherUsersListener(child, releaseWrite.release()));
}

OtherUsersListener::~OtherUsersListener() {
  ::close(release_);
  while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zarnel::testing
