#ifndef ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_
#define ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace zarnel {

// A started child process as its owner uses it: read its standard output,
// wait for it, stop it. Subprocess is the real one; tests substitute their
// own.
//
// Thread-safety: isRunning() and terminate() may be called from any thread
// (a job's cancel comes from a connection thread) while one thread reads the
// output and waits.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // True from a successful launch until the process has exited.
  virtual bool isRunning() = 0;

  // Asks the process (and every process it started in its group) to end
  // with SIGTERM. Does nothing once the process has been reaped. Never waits.
  virtual void terminate() = 0;

  // Ends the process and its group at once with SIGKILL, for a stop that
  // cannot wait for a process that ignores SIGTERM. Does nothing once the
  // process has been reaped. Never waits.
  virtual void kill() = 0;

  // Reads up to size bytes of standard output when it is a pipe. Returns the
  // count, 0 at end of stream, -1 on error (and when stdout is no pipe).
  virtual ssize_t read(void* buffer, size_t size) = 0;

  // Waits for the process to exit and reaps it; idempotent. Returns the exit
  // status; death by signal N gives 128 + N, so it is never 0.
  virtual int wait() = 0;

  // Waits at most timeout for the process to exit; its status when it did,
  // nothing when the time ran out.
  virtual std::optional<int> waitFor(std::chrono::milliseconds timeout) = 0;

  // Ends the process for good: stops reading its output, sends SIGTERM to
  // the group, waits up to grace, then SIGKILL; reaps it and returns its
  // status. For processes that must not outlive a decision to stop them.
  virtual int terminateAndWait(std::chrono::milliseconds grace) = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_
