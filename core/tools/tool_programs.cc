/*
 * Asks other programs about themselves for the tool keeper, running them through runProgram and
 * finding them through findExecutable in a folder list that the constructor filters once.
 */
#include "core/tools/tool_programs.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/platform/desktop_reveal.h"
#include "core/platform/error.h"

namespace zarnel {

namespace {

// Only the absolute folders of searchPath: a relative one would depend on
// where the engine happened to be started.
std::string absoluteFolders(std::string_view searchPath) {
  std::string out;
  // With "/usr/bin::bin:/bin" the result is "/usr/bin:/bin": the empty entry and "bin" lack a
  // leading slash. A last entry without a colon ends at size(), so start becomes size() + 1 and
  // the loop stops.
  for (size_t start = 0; start <= searchPath.size();) {
    size_t end = std::min(searchPath.find(':', start), searchPath.size());
    std::string_view folder = searchPath.substr(start, end - start);
    if (folder.starts_with('/')) out.append(out.empty() ? "" : ":").append(folder);
    start = end + 1;
  }
  return out;
}

}  // namespace

SystemToolPrograms::SystemToolPrograms(std::string searchPath)
    : searchPath_(absoluteFolders(searchPath)) {}

std::optional<ProgramOutput> SystemToolPrograms::run(const std::string& program,
                                                     const std::vector<std::string>& arguments) {
  try {
    return runProgram(program, arguments, 65536, std::chrono::minutes(1));
  } catch (const EngineError&) {
    // Only EngineError becomes nothing; other exceptions reach the caller.
    return std::nullopt;
  }
}

std::optional<std::string> SystemToolPrograms::find(const std::string& name) {
  if (searchPath_.empty()) return std::nullopt;
  return findExecutable(name, searchPath_);
}

}  // namespace zarnel
