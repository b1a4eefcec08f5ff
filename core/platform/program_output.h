#ifndef ZARNEL_CORE_PLATFORM_PROGRAM_OUTPUT_H_
#define ZARNEL_CORE_PLATFORM_PROGRAM_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace zarnel {

// What a short-lived program printed and how it ended.
struct ProgramOutput {
  int status = 0;      // exit status; 128 + N for signal N
  bool timedOut = false;  // ended by us after the time limit
  std::string output;  // standard output, at most the limit given
};

// Runs executable (a path: no PATH search, no shell) with arguments,
// standard input on /dev/null, standard error on /dev/null and standard
// output collected in memory; ends its process group (SIGTERM, then
// SIGKILL) when it is still running after timeout. The program gets SIGKILL
// when the engine dies (Subprocess's dieWithParent). Keeps the first limit
// bytes of output. Throws EngineError when the program cannot be started.
// Blocks the caller until the program has ended; thread-safe.
ProgramOutput runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         size_t limit, std::chrono::milliseconds timeout);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_PROGRAM_OUTPUT_H_
