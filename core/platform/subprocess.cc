#include "core/platform/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>
#include <utility>

#include "core/platform/error.h"
#include "core/platform/mutex.h"
#include "core/platform/unique_fd.h"

extern char** environ;

namespace zarnel {

struct Subprocess::State {
  // Constant after construction.
  pid_t pid = -1;
  UniqueFD pidfd;  // -1 on kernels without pidfd_open

  // Guarded by pipeMu: closed early by terminateAndWait.
  Mutex pipeMu;
  UniqueFD stdoutRead GUARDED_BY(pipeMu);

  // A pid may be signalled only while it is unreaped: after that it may
  // already name another process.
  Mutex mu;
  bool reaped GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
};

namespace {

int statusFromWait(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

// Owns the spawn attribute objects for the duration of one launch.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOK_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOK_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOK_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOK_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return actionsOK_ && attrOK_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsOK_ = false;
  bool attrOK_ = false;
};

int addTarget(posix_spawn_file_actions_t* actions, const OutputTarget& target, int childFD,
              int pipeWrite) {
  switch (target.kind) {
    case OutputTarget::Kind::kNull:
      return ::posix_spawn_file_actions_addopen(actions, childFD, "/dev/null", O_WRONLY, 0);
    case OutputTarget::Kind::kPipe:
      return ::posix_spawn_file_actions_adddup2(actions, pipeWrite, childFD);
    case OutputTarget::Kind::kSameAsStdout:
      return ::posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, childFD);
    case OutputTarget::Kind::kFile:
      return ::posix_spawn_file_actions_adddup2(actions, target.fd, childFD);
  }
  return EINVAL;
}

constexpr std::string_view kLaunchFailed = "无法启动外部工具";

// Signals whose disposition a child gets back as the default: the engine may
// ignore SIGPIPE, and a tool must be stoppable.
sigset_t signalsToDefault() {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  return defaults;
}

pid_t spawnChild(const LaunchOptions& options, int pipeWrite, char* const* argv,
                 char* const* envp) {
  SpawnSetup setup;
  if (!setup.ok()) throw errnoError(kLaunchFailed, ENOMEM);
  int err = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                               O_RDONLY, 0);
  if (err == 0) err = addTarget(setup.actions(), options.stdoutTarget, STDOUT_FILENO, pipeWrite);
  if (err == 0) err = addTarget(setup.actions(), options.stderrTarget, STDERR_FILENO, pipeWrite);
  // Descriptors the engine inherited without close-on-exec stay out too.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

  // A group of its own, so that a stop reaches the tools the child starts;
  // signal state reset, since the engine may ignore SIGPIPE or block signals.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = signalsToDefault();
  if (err == 0) {
    err = ::posix_spawnattr_setflags(
        setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) err = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (err == 0) err = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (err != 0) throw errnoError(kLaunchFailed, err);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result, so a missing
  // or unrunnable executable never looks like a child that exited.
  err = ::posix_spawn(&pid, argv[0], setup.actions(), setup.attr(), argv, envp);
  if (err != 0) throw errnoError(kLaunchFailed, err);
  return pid;
}

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child of a threaded process may only make async-signal-safe
// calls, so it allocates nothing.
struct ChildPlan {
  char* const* argv;
  char* const* envp;
  int stdoutSource;  // a descriptor, or -1 for /dev/null
  int stderrSource;  // a descriptor, -1 for /dev/null, or kStdoutSource
  int errorPipe;     // write end, close-on-exec: a failure's errno goes here
  int passed;        // to become descriptor 3, or -1
  pid_t parent;
  sigset_t defaults;
};

constexpr int kStdoutSource = -2;

int sourceOf(const OutputTarget& target, int pipeWrite) {
  switch (target.kind) {
    case OutputTarget::Kind::kNull: return -1;
    case OutputTarget::Kind::kPipe: return pipeWrite;
    case OutputTarget::Kind::kSameAsStdout: return kStdoutSource;
    case OutputTarget::Kind::kFile: return target.fd;
  }
  return -1;
}

constexpr int kPassedFD = STDERR_FILENO + 1;

// Keeps fd clear of 0, 1, 2 and the passed descriptor's place, which the
// child is about to fill.
int aboveStandardStreams(int fd) {
  return fd >= 0 && fd <= kPassedFD ? ::fcntl(fd, F_DUPFD_CLOEXEC, kPassedFD + 1) : fd;
}

// Makes fd the child's descriptor target, open across exec.
bool placeAt(int fd, int target) {
  if (fd < 0) return false;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

int openNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

[[noreturn]] void failChild(int errorPipe, int err) {
  ssize_t ignored = ::write(errorPipe, &err, sizeof(err));
  (void)ignored;
  ::_exit(127);
}

// The child between fork and exec.
[[noreturn]] void runChild(ChildPlan plan) {
  // The parent may have died before the signal was armed: then nobody will
  // ever send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(plan.errorPipe, errno);
  if (::getppid() != plan.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) failChild(plan.errorPipe, errno);

  plan.errorPipe = aboveStandardStreams(plan.errorPipe);
  if (plan.errorPipe < 0) ::_exit(127);
  plan.stdoutSource = aboveStandardStreams(plan.stdoutSource);
  if (plan.passed >= 0 && (plan.passed = aboveStandardStreams(plan.passed)) < 0) {
    failChild(plan.errorPipe, errno);
  }
  if (plan.stderrSource != kStdoutSource) {
    plan.stderrSource = aboveStandardStreams(plan.stderrSource);
  }
  if (!placeAt(openNull(O_RDONLY), STDIN_FILENO) ||
      !placeAt(plan.stdoutSource >= 0 ? plan.stdoutSource : openNull(O_WRONLY), STDOUT_FILENO) ||
      !placeAt(plan.stderrSource == kStdoutSource ? STDOUT_FILENO
               : plan.stderrSource >= 0           ? plan.stderrSource
                                                  : openNull(O_WRONLY),
               STDERR_FILENO)) {
    failChild(plan.errorPipe, errno);
  }
  if (plan.passed >= 0 && !placeAt(plan.passed, kPassedFD)) failChild(plan.errorPipe, errno);
  // Everything else closes at exec, the error pipe included (so its reader
  // learns of success); descriptors inherited without close-on-exec too.
  const unsigned firstClosed = plan.passed >= 0 ? kPassedFD + 1 : kPassedFD;
  if (::close_range(firstClosed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    if (plan.errorPipe > static_cast<int>(firstClosed)) {
      ::close_range(firstClosed, static_cast<unsigned>(plan.errorPipe) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(plan.errorPipe) + 1, ~0U, 0);
  }

  // Every signal is blocked here (see forkChild). A handler must not run in
  // the child, so each caught signal goes back to its default before the
  // mask opens; ignored ones stay ignored across exec unless listed.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    bool caught = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (caught || (current.sa_handler == SIG_IGN && sigismember(&plan.defaults, sig) == 1)) {
      struct sigaction standard = {};
      standard.sa_handler = SIG_DFL;
      ::sigaction(sig, &standard, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.argv[0], plan.argv, plan.envp);
  failChild(plan.errorPipe, errno);
}

pid_t forkChild(const LaunchOptions& options, int pipeWrite, char* const* argv,
                char* const* envp) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errnoError(kLaunchFailed, errno);
  UniqueFD errorRead(fds[0]);
  UniqueFD errorWrite(fds[1]);
  const ChildPlan plan{argv,
                       envp,
                       sourceOf(options.stdoutTarget, pipeWrite),
                       sourceOf(options.stderrTarget, pipeWrite),
                       errorWrite.get(),
                       options.passedDescriptor,
                       ::getpid(),
                       signalsToDefault()};

  // Signals stay blocked across the fork, so no handler runs in the child
  // before it has reset them; the parent's mask comes back at once.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errorWrite.reset();
  if (pid < 0) throw errnoError(kLaunchFailed, forkError);

  // End of stream: the exec succeeded (or the child died before it, which
  // its exit status reports).
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &childError, sizeof(childError));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof(childError))) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  throw errnoError(kLaunchFailed, childError);
}

bool sameNameIgnoringCase(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(entry[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// The engine's environment without the named variables, null-terminated.
std::vector<char*> inheritedEnvironment(const std::vector<std::string>& without) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (std::none_of(without.begin(), without.end(), [&](const std::string& name) {
          return sameNameIgnoringCase(text, name);
        })) {
      entries.push_back(*entry);
    }
  }
  entries.push_back(nullptr);
  return entries;
}

}  // namespace

std::shared_ptr<Subprocess> Subprocess::launch(const LaunchOptions& options) {
  if (options.stdoutTarget.kind == OutputTarget::Kind::kSameAsStdout ||
      options.stderrTarget.kind == OutputTarget::Kind::kPipe ||
      (options.stdoutTarget.kind == OutputTarget::Kind::kFile && options.stdoutTarget.fd < 0) ||
      (options.stderrTarget.kind == OutputTarget::Kind::kFile && options.stderrTarget.fd < 0) ||
      (options.passedDescriptor >= 0 && !options.dieWithParent)) {
    throw errnoError(kLaunchFailed, EINVAL);
  }

  auto state = std::make_unique<State>();
  UniqueFD pipeWrite;
  if (options.stdoutTarget.kind == OutputTarget::Kind::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw errnoError(kLaunchFailed, errno);
    MutexLock l(&state->pipeMu);
    state->stdoutRead.reset(fds[0]);
    pipeWrite.reset(fds[1]);
  }

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const std::string& argument : options.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<char*> environment = inheritedEnvironment(options.withoutVariables);
  pid_t pid = options.dieWithParent
                  ? forkChild(options, pipeWrite.get(), argv.data(), environment.data())
                  : spawnChild(options, pipeWrite.get(), argv.data(), environment.data());
  state->pid = pid;
  // The child is unreaped, so the pid still names it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) state->pidfd.reset(pidfd);
  return std::shared_ptr<Subprocess>(new Subprocess(std::move(state)));
}

Subprocess::Subprocess(std::unique_ptr<State> state) : state_(std::move(state)) {}

Subprocess::~Subprocess() {
  {
    MutexLock l(&state_->pipeMu);
    state_->stdoutRead.reset();
  }
  wait();
}

pid_t Subprocess::pid() const { return state_->pid; }

int Subprocess::stdoutFD() const {
  MutexLock l(&state_->pipeMu);
  return state_->stdoutRead.get();
}

ssize_t Subprocess::read(void* buffer, size_t size) {
  int fd = stdoutFD();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool Subprocess::isRunning() {
  MutexLock l(&state_->mu);
  if (state_->reaped) return false;
  siginfo_t info{};
  if (::waitid(P_PID, state_->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void Subprocess::signalGroup(int sig) {
  MutexLock l(&state_->mu);
  if (!state_->reaped) ::kill(-state_->pid, sig);
}

void Subprocess::terminate() { signalGroup(SIGTERM); }

void Subprocess::kill() { signalGroup(SIGKILL); }

int Subprocess::wait() {
  {
    MutexLock l(&state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait without reaping and outside the lock, so terminate() stays
  // callable meanwhile and never signals a pid that was already reaped.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, state_->pid, &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);

  MutexLock l(&state_->mu);
  if (state_->reaped) return state_->status;
  state_->reaped = true;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  // Reaped by someone else (SIGCHLD ignored): the status is unknown, and
  // unknown is not success.
  state_->status = got == state_->pid ? statusFromWait(raw) : 1;
  return state_->status;
}

std::optional<int> Subprocess::waitFor(std::chrono::milliseconds timeout) {
  {
    MutexLock l(&state_->mu);
    if (state_->reaped) return state_->status;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, state_->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
      return wait();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (state_->pidfd.valid()) {
      pollfd p{state_->pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

int Subprocess::terminateAndWait(std::chrono::milliseconds grace) {
  {
    MutexLock l(&state_->pipeMu);
    state_->stdoutRead.reset();
  }
  terminate();
  if (std::optional<int> status = waitFor(grace)) return *status;
  kill();
  return wait();
}

}  // namespace zarnel
