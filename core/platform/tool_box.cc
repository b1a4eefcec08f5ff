/*
 * Runs one outside tool inside fresh user, network and PID namespaces, and builds the command line
 * that asks for this. boxedCommand rewrites a launch into the syntax that runToolBox parses in the
 * helper process. runToolBox unshares, maps the user, raises loopback and opens the listener
 * before it forks, because a new PID namespace takes effect only for children. The child becomes
 * process 1 there, starts the tool and serves the door from one poll loop, while the parent waits
 * and passes its status on.
 */
#include "core/platform/tool_box.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/platform/error.h"

namespace zarnel {

// The tool's path and arguments go behind "--", so a tool argument that looks like an option is
// left alone: /bin/x with -v and a door becomes helper --door -- /bin/x -v.
LaunchOptions boxedCommand(const std::string& helper, LaunchOptions command, int door) {
  std::vector<std::string> arguments;
  arguments.reserve(command.arguments.size() + 3);
  if (door >= 0) arguments.push_back("--door");
  arguments.push_back("--");
  arguments.push_back(std::move(command.executable));
  for (std::string& argument : command.arguments) arguments.push_back(std::move(argument));
  command.executable = helper;
  command.arguments = std::move(arguments);
  command.passedDescriptor = door;
  return command;
}

// A check goes through the same namespace setup as a real run and exits before any tool starts, so
// status 0 means that the setup succeeded.
bool toolBoxWorks(const std::string& helper) {
  LaunchOptions check;
  check.executable = helper;
  check.arguments = {"--check"};
  try {
    return Subprocess::launch(check)->wait() == 0;
  } catch (const EngineError&) {
    return false;
  }
}

namespace {

// Must match the number under which LaunchOptions::passedDescriptor reaches the child.
constexpr int kDoorFD = 3;
constexpr int kNoBox = 125;
constexpr int kNoTool = 127;

// Returns kNoBox so that a caller can report and leave in one expression.
int report(std::string_view what, int err) {
  std::string line = errnoError(what, err).description() + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  return kNoBox;
}

// The text goes out in a single write, as the kernel demands for the ID maps. errno is kept across
// close for the caller's report.
bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// The same user and group inside as outside, so files the tool writes are
// the person's; setgroups must be refused before an unprivileged gid_map.
bool mapOwnUser(uid_t uid, gid_t gid) {
  // ENOENT is let through because a kernel without this file has no setgroups switch to set.
  if (!writeFile("/proc/self/setgroups", "deny") && errno != ENOENT) return false;
  // For uid 1000 this writes "1000 1000 1": the ID inside, the ID outside and a range of one.
  return writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  int err = errno;
  ::close(s);
  errno = err;
  return ok;
}

// Called after unshare, so the port belongs to the box's own network and cannot clash with one in
// use outside.
int listenInside() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kBoxProxyPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(s, 64) != 0) {
    int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return s;
}

// Hands one connection to the engine; the box keeps no copy of it.
void passThroughDoor(int door, int connection) {
  char byte = 'c';
  // A stream socket does not carry control data alone, so one ordinary byte goes with the
  // descriptor.
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &connection, sizeof(int));
  // MSG_NOSIGNAL makes a closed far end an error instead of a SIGPIPE. Only EINTR is retried.
  while (::sendmsg(door, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ::close(connection);
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137.
int exitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

// The box's first process: starts the tool, passes connections on, reaps
// orphans, and ends with the tool, which ends the box.
[[noreturn]] void runFirstProcess(char** program, int listener, int door, int parentAlive) {
  // The box program may have been ended before the signal was armed.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(kNoBox);
  // The box program holds the pipe's only write end and sends nothing, so an event here means that
  // it has ended. getppid could not tell, as a parent outside the PID namespace reads as 0.
  pollfd parent{parentAlive, POLLIN, 0};
  if (::poll(&parent, 1, 0) != 0) ::_exit(kNoBox);

  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  // SIGCHLD was blocked before the fork in runToolBox; unblocked, it would not be queued for this
  // descriptor.
  int childEvents = ::signalfd(-1, &children, SFD_CLOEXEC);
  if (childEvents < 0) ::_exit(report("无法建立工具的隔离环境", errno));

  pid_t tool = ::fork();
  if (tool < 0) ::_exit(report("无法启动外部工具", errno));
  if (tool == 0) {
    // A signal mask survives execv, so without this the tool would start with SIGCHLD blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program[0], program);
    report("无法启动外部工具", errno);
    ::_exit(kNoTool);
  }

  for (;;) {
    pollfd events[2] = {{childEvents, POLLIN, 0}, {listener, POLLIN, 0}};
    if (::poll(events, listener >= 0 ? 2 : 1, -1) < 0) continue;
    if (events[0].revents != 0) {
      signalfd_siginfo info;
      ssize_t ignored = ::read(childEvents, &info, sizeof(info));
      (void)ignored;
      int raw = 0;
      pid_t ended;
      // Pending SIGCHLDs merge into one, so a single read may stand for several ended children;
      // the loop reaps until none is left.
      while ((ended = ::waitpid(-1, &raw, WNOHANG)) > 0) {
        if (ended == tool) ::_exit(exitStatus(raw));
      }
    }
    if (listener >= 0 && (events[1].revents & POLLIN) != 0) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) passThroughDoor(door, connection);
    }
  }
}

}  // namespace

int runToolBox(int argc, char** argv) {
  bool check = false;
  bool door = false;
  int first = 1;
  for (; first < argc; ++first) {
    std::string_view argument = argv[first];
    if (argument == "--check") {
      check = true;
    } else if (argument == "--door") {
      door = true;
    } else if (argument == "--") {
      ++first;
      break;
    } else {
      // An unknown word ends the options and is itself taken as the program.
      break;
    }
  }
  if (!check && first >= argc) {
    static constexpr std::string_view kUsage =
        "用法：zarnel-tool-box --check | zarnel-tool-box [--door] -- 程序 [参数…]\n";
    ssize_t ignored = ::write(STDERR_FILENO, kUsage.data(), kUsage.size());
    (void)ignored;
    return 2;
  }
  if (door && ::fcntl(kDoorFD, F_GETFD) < 0) return report("无法建立工具的隔离环境", EBADF);
  // Otherwise the tool would inherit the door through execv.
  if (door) ::fcntl(kDoorFD, F_SETFD, FD_CLOEXEC);

  // Read before unshare: until a map is written, the new user namespace shows overflow IDs
  // instead.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // CLONE_NEWUSER in the same call gives an unprivileged caller the rights to make the other
  // namespaces and to raise loopback.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID) != 0 || !mapOwnUser(uid, gid) ||
      !loopbackUp()) {
    return report("无法建立工具的隔离环境", errno);
  }
  int listener = -1;
  if (door && (listener = listenInside()) < 0) return report("无法建立工具的隔离环境", errno);

  // SIGCHLD stays blocked in the first process, which reads it from a
  // signalfd; the tool gets an open mask.
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, nullptr);
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return report("无法建立工具的隔离环境", errno);

  pid_t firstProcess = ::fork();
  if (firstProcess < 0) return report("无法建立工具的隔离环境", errno);
  if (firstProcess == 0) {
    ::close(alive[1]);
    if (check) ::_exit(0);
    // argv ends in a null pointer, so its tail from first on already serves as the tool's argument
    // vector.
    runFirstProcess(argv + first, listener, door ? kDoorFD : -1, alive[0]);
  }
  ::close(alive[0]);
  // The first process has its own copies of both. alive[1] must stay open here, since its closing
  // tells that process that this one is gone.
  if (listener >= 0) ::close(listener);
  if (door) ::close(kDoorFD);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(firstProcess, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got != firstProcess) return kNoBox;
  return exitStatus(raw);
}

}  // namespace zarnel
