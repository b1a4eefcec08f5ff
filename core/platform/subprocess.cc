#include "core/platform/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

std::shared_ptr<Subprocess> Subprocess::launch(const LaunchOptions& options,
                                               const std::vector<std::string>& withoutVariables) {
  if (options.stdoutTarget.kind == OutputTarget::Kind::kSameAsStdout ||
      options.stderrTarget.kind == OutputTarget::Kind::kPipe ||
      (options.stdoutTarget.kind == OutputTarget::Kind::kFile && options.stdoutTarget.fd < 0) ||
      (options.stderrTarget.kind == OutputTarget::Kind::kFile && options.stderrTarget.fd < 0)) {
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

  SpawnSetup setup;
  if (!setup.ok()) throw errnoError(kLaunchFailed, ENOMEM);
  int err = ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                               O_RDONLY, 0);
  if (err == 0) err = addTarget(setup.actions(), options.stdoutTarget, STDOUT_FILENO, pipeWrite.get());
  if (err == 0) err = addTarget(setup.actions(), options.stderrTarget, STDERR_FILENO, pipeWrite.get());
  // Descriptors the engine inherited without close-on-exec stay out too.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

  // A group of its own, so that a stop reaches the tools the child starts;
  // signal state reset, since the engine may ignore SIGPIPE or block signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  if (err == 0) {
    err = ::posix_spawnattr_setflags(
        setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) err = ::posix_spawnattr_setpgroup(setup.attr(), 0);
  if (err == 0) err = ::posix_spawnattr_setsigmask(setup.attr(), &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (err != 0) throw errnoError(kLaunchFailed, err);

  std::vector<char*> argv;
  argv.reserve(options.arguments.size() + 2);
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const std::string& argument : options.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<char*> environment = inheritedEnvironment(withoutVariables);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result, so a missing
  // or unrunnable executable never looks like a child that exited.
  err = ::posix_spawn(&pid, options.executable.c_str(), setup.actions(), setup.attr(), argv.data(),
                      environment.data());
  if (err != 0) throw errnoError(kLaunchFailed, err);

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

void Subprocess::terminate() {
  MutexLock l(&state_->mu);
  if (!state_->reaped) ::kill(-state_->pid, SIGTERM);
}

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
  {
    MutexLock l(&state_->mu);
    if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
  }
  return wait();
}

}  // namespace zarnel
