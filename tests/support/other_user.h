#ifndef ZARNEL_TESTS_SUPPORT_OTHER_USER_H_
#define ZARNEL_TESTS_SUPPORT_OTHER_USER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarnel::testing {

// The user id another local user's processes run as in these tests (nobody).
inline constexpr unsigned kOtherUser = 65534;

// True when this process may act as another user (it runs as root).
bool canActAsAnotherUser();

// Connects to 127.0.0.1:port as kOtherUser (a child process that drops to
// that user first), sends request and returns everything that came back
// until the connection closed: empty when it was closed unanswered. Nothing
// when the child could not become that user or connect.
std::optional<std::string> askAsAnotherUser(uint16_t port, const std::string& request);

// A socket of kOtherUser listening on 127.0.0.1:port, held by a child
// process that dropped to that user, until destroyed; it never accepts.
class OtherUsersListener {
 public:
  // Nothing when the child could not become that user or listen there.
  static std::unique_ptr<OtherUsersListener> start(uint16_t port);
  ~OtherUsersListener();

 private:
  OtherUsersListener(pid_t child, int release) : child_(child), release_(release) {}

  const pid_t child_;
  const int release_;  // closing it ends the child
};

}  // namespace zarnel::testing

#endif  // ZARNEL_TESTS_SUPPORT_OTHER_USER_H_
