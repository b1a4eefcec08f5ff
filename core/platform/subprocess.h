#ifndef ZARNEL_CORE_PLATFORM_SUBPROCESS_H_
#define ZARNEL_CORE_PLATFORM_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/child_process.h"

namespace zarnel {

// Where one of a child's output streams goes.
struct OutputTarget {
  enum class Kind {
    kNull,        // /dev/null
    kPipe,        // a pipe whose read end the parent gets (stdout only)
    kSameAsStdout,  // stderr only: the same destination as stdout
    kFile,        // a descriptor the caller opened; the child gets a copy
  };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kFile; the caller keeps ownership

  static OutputTarget null() { return {Kind::kNull, -1}; }
  static OutputTarget pipe() { return {Kind::kPipe, -1}; }
  static OutputTarget sameAsStdout() { return {Kind::kSameAsStdout, -1}; }
  static OutputTarget file(int fd) { return {Kind::kFile, fd}; }
};

struct LaunchOptions {
  std::string executable;              // a path; no PATH search, no shell
  std::vector<std::string> arguments;  // without the program name
  OutputTarget stdoutTarget;
  OutputTarget stderrTarget;
  // Standard input is always /dev/null. The child inherits the environment
  // and no descriptor other than 0, 1 and 2.

  // The child gets SIGKILL when the launching thread ends, the whole
  // process's death included, so that it never outlives a killed engine.
  // The kernel ties this to the thread, not the process: only for launches
  // from a thread that lives as long as the child may run (a job queue's).
  bool dieWithParent = false;
  // Variables (named in any letter case) left out of the environment the
  // child inherits.
  std::vector<std::string> withoutVariables = {};
  // A descriptor the child gets as its descriptor 3 (the caller keeps its
  // own), or -1. Only with dieWithParent.
  int passedDescriptor = -1;
};

// One child process in a process group of its own, started with posix_spawn,
// or with fork and exec when it must die with its parent (posix_spawn cannot
// set a parent-death signal).
// Thread-safe: isRunning() and terminate() may be called from any thread
// while one thread reads its output and waits for it.
class Subprocess : public ChildProcess {
 public:
  // Starts the child. Throws EngineError (from errnoError) when it cannot be
  // started, for example when the executable does not exist or cannot run;
  // a started child that then fails is reported by wait(), never here.
  static std::shared_ptr<Subprocess> launch(const LaunchOptions& options);

  ~Subprocess() override;  // closes the pipe; reaps the child if still unreaped (waiting for it)

  pid_t pid() const;

  ssize_t read(void* buffer, size_t size) override;
  bool isRunning() override;
  void terminate() override;
  void kill() override;
  int wait() override;
  std::optional<int> waitFor(std::chrono::milliseconds timeout) override;
  int terminateAndWait(std::chrono::milliseconds grace) override;

 private:
  struct State;
  explicit Subprocess(std::unique_ptr<State> state);
  void signalGroup(int sig);
  // Read end of the stdout pipe (O_CLOEXEC), or -1 when stdout is not a
  // pipe or was closed by terminateAndWait.
  int stdoutFD() const;
  std::unique_ptr<State> state_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_SUBPROCESS_H_
