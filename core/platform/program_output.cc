#include "core/platform/program_output.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/platform/error.h"
#include "core/platform/subprocess.h"
#include "core/platform/unique_fd.h"

namespace zarnel {

ProgramOutput runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         size_t limit, std::chrono::milliseconds timeout) {
  // Output goes to an anonymous file rather than a pipe, so that waiting
  // with a time limit needs no reader beside it.
  UniqueFD file(::memfd_create("zarnel-program-output", MFD_CLOEXEC));
  if (!file.valid()) throw errnoError("无法运行程序", errno);
  // The caller's thread waits for the child to the end, so the child may
  // die with that thread: a killed engine leaves no program running.
  LaunchOptions options{executable, arguments, OutputTarget::file(file.get()),
                        OutputTarget::null()};
  options.dieWithParent = true;
  std::shared_ptr<Subprocess> child = Subprocess::launch(options);
  ProgramOutput result;
  if (std::optional<int> status = child->waitFor(timeout)) {
    result.status = *status;
  } else {
    result.timedOut = true;
    result.status = child->terminateAndWait(std::chrono::seconds(2));
  }
  result.output.resize(limit);
  size_t filled = 0;
  while (filled < limit) {
    ssize_t n = ::pread(file.get(), result.output.data() + filled, limit - filled,
                        static_cast<off_t>(filled));
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  result.output.resize(filled);
  return result;
}

}  // namespace zarnel
