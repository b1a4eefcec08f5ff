#include "core/jobs/output_verifier.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/platform/error.h"
#include "core/platform/subprocess.h"

namespace zarnel {

std::vector<std::string> verifyArguments(const std::string& path, VideoMode mode) {
  const bool video = mode == VideoMode::mp4;
  return {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-map", video ? "0:v:0" : "0:a:0",
          video ? "-frames:v" : "-frames:a", "1", "-f", "null", "-"};
}

bool hasValidMedia(const std::string& path, VideoMode mode, const std::string& ffmpeg,
                   std::chrono::milliseconds timeLimit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return false;
  std::shared_ptr<Subprocess> child;
  try {
    child = Subprocess::launch(
        {ffmpeg, verifyArguments(path, mode), OutputTarget::null(), OutputTarget::null()});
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
