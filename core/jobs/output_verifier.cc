#include "core/jobs/output_verifier.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/platform/error.h"
#include "core/policy/engine_policy.h"

namespace zarnel {

bool hasValidMedia(const std::string& path, VideoMode mode, const std::string& ffmpeg,
                   ToolRunner& runner, std::chrono::milliseconds timeLimit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
  std::shared_ptr<ChildProcess> child;
  try {
    child = runner.start(toolCommand(ffmpeg, EnginePolicy::verifyArguments(path, mode),
                                     OutputTarget::null(), OutputTarget::null()),
                         ToolRunner::Reach::kNothing);
  } catch (const EngineError&) {
    return false;
  }
  std::optional<int> status = child->waitFor(timeLimit);
  if (!status) {
    child->terminateAndWait(std::chrono::seconds(5));
    return false;
  }
  return *status == 0;
}

}  // namespace zarnel
