#ifndef ZARNEL_CORE_TOOLS_TOOL_PROGRAMS_H_
#define ZARNEL_CORE_TOOLS_TOOL_PROGRAMS_H_

#include <optional>
#include <string>
#include <vector>

#include "core/platform/program_output.h"

namespace zarnel {

// How the tool keeper asks programs about themselves ("--version"): the one
// seam through which it runs anything. Tests answer in memory.
//
// Thread-safety: implementations may be called from any thread.
class ToolPrograms {
 public:
  virtual ~ToolPrograms() = default;

  // Runs program with arguments and returns how it ended and what it
  // printed; nothing when it cannot be started.
  virtual std::optional<ProgramOutput> run(const std::string& program,
                                           const std::vector<std::string>& arguments) = 0;

  // The first executable file called name in the folders of the search
  // path; nothing when there is none.
  virtual std::optional<std::string> find(const std::string& name) = 0;
};

// The real programs: runProgram with a one-minute limit and 64 KiB of
// output, and a search path in $PATH form of which only the absolute
// folders count.
class SystemToolPrograms final : public ToolPrograms {
 public:
  explicit SystemToolPrograms(std::string searchPath);
  std::optional<ProgramOutput> run(const std::string& program,
                                   const std::vector<std::string>& arguments) override;
  std::optional<std::string> find(const std::string& name) override;

 private:
  // Constant after construction.
  const std::string searchPath_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_TOOL_PROGRAMS_H_
