#include "core/jobs/tool_runner.h"

#include <utility>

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

}  // namespace zarnel
