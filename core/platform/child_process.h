#ifndef ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_
#define ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_

namespace zarnel {

// What a job needs of the tool process it currently runs: whether it still
// runs, and a way to stop it. Implementations are thread-safe: a job's cancel
// calls these from a connection thread while the pipeline waits for the
// process on the job queue.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // True from a successful launch until the process has exited.
  virtual bool isRunning() = 0;

  // Asks the process (and every process it started in its group) to end
  // with SIGTERM. Does nothing once the process has been reaped. Never waits.
  virtual void terminate() = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_CHILD_PROCESS_H_
