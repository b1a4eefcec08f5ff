#ifndef ZARNEL_CORE_JOBS_TOOL_RUNNER_H_
#define ZARNEL_CORE_JOBS_TOOL_RUNNER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/net/tool_network.h"
#include "core/platform/child_process.h"
#include "core/platform/subprocess.h"

namespace zarnel {

// Starts the external tools of a job: the one seam through which the
// pipeline reaches the operating system's processes (the probe, the
// downloader and FFmpeg's check). Tests run the pipeline in-process over a
// runner that plays the tools' parts in memory.
//
// Thread-safety: implementations may be called from any thread.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;

  // What a tool may reach.
  enum class Reach {
    kNothing,       // no network at all (FFmpeg's check of a file)
    kThroughProxy,  // the network through the tools' proxy only
  };

  // Starts command (made by toolCommand) as it states. Throws EngineError
  // when the tool cannot be started; a tool that starts and then fails
  // reports it through its exit status.
  virtual std::shared_ptr<ChildProcess> start(const LaunchOptions& command, Reach reach) = 0;
};

// How every tool of a job starts: executable with arguments, standard input
// on /dev/null and the output targets given, in a process group of its own
// that dies with the thread that started it (the job queue's, which lives
// as long as the engine, so that no tool outlives a killed engine), and
// without no_proxy in any letter case: given to the downloader, it would
// connect to the hosts it names directly, around the engine's forward proxy.
LaunchOptions toolCommand(std::string executable, std::vector<std::string> arguments,
                          OutputTarget stdoutTarget, OutputTarget stderrTarget);

// The real tools: Subprocess::launch, each run in a box of its own when
// the runner has a box program (see tool_box.h), with a door of network's
// for kThroughProxy.
class SubprocessToolRunner final : public ToolRunner {
 public:
  // Unboxed: the tools reach what the proxy's address and the machine allow.
  SubprocessToolRunner() = default;
  SubprocessToolRunner(std::string boxProgram, std::shared_ptr<ToolNetwork> network)
      : boxProgram_(std::move(boxProgram)), network_(std::move(network)) {}

  std::shared_ptr<ChildProcess> start(const LaunchOptions& command, Reach reach) override;

 private:
  // Constant after construction.
  const std::string boxProgram_;
  const std::shared_ptr<ToolNetwork> network_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_JOBS_TOOL_RUNNER_H_
