#include "core/jobs/tool_runner.h"

#include <unistd.h>

#include <utility>

#include "core/platform/error.h"
#include "core/platform/tool_box.h"

namespace zarnel {

LaunchOptions toolCommand(std::string executable, std::vector<std::string> arguments,
                          OutputTarget stdoutTarget, OutputTarget stderrTarget) {
  LaunchOptions command;
  command.executable = std::move(executable);
  command.arguments = std::move(arguments);
  command.stdoutTarget = stdoutTarget;
  command.stderrTarget = stderrTarget;
  command.dieWithParent = true;
  command.withoutVariables = {"no_proxy"};
  return command;
}

std::shared_ptr<ChildProcess> SubprocessToolRunner::start(const LaunchOptions& command,
                                                        Reach reach) {
  if (boxProgram_.empty()) return Subprocess::launch(command);
  // In the box a missing tool would only be an exit status: say it here,
  // as an unboxed launch does.
  if (::access(command.executable.c_str(), X_OK) != 0) {
    throw errnoError("无法启动外部工具", errno);
  }
  if (reach == Reach::kNothing || !network_) {
    return Subprocess::launch(boxedCommand(boxProgram_, command, -1));
  }
  // The box keeps the door's end it inherits; this copy closes here.
  UniqueFD door = network_->openDoor();
  return Subprocess::launch(boxedCommand(boxProgram_, command, door.get()));
}

}  // namespace zarnel
