#include "core/jobs/tool_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "core/platform/error.h"

namespace zarnel {

SystemToolPrograms::SystemToolPrograms(std::string searchPath)
    : searchPath_(std::move(searchPath)) {}

std::optional<ProgramOutput> SystemToolPrograms::run(const std::string& program,
                                                     const std::vector<std::string>& arguments) {
  try {
    return runProgram(program, arguments, 65536, std::chrono::minutes(1));
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

std::optional<std::string> SystemToolPrograms::find(const std::string& name) {
  size_t start = 0;
  while (start <= searchPath_.size()) {
    size_t end = searchPath_.find(':', start);
    if (end == std::string::npos) end = searchPath_.size();
    std::string folder = searchPath_.substr(start, end - start);
    start = end + 1;
    // Only absolute folders: a relative one would depend on where the
    // engine happened to be started.
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace zarnel
