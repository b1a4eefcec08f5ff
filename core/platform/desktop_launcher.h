#ifndef ZARNEL_CORE_PLATFORM_DESKTOP_LAUNCHER_H_
#define ZARNEL_CORE_PLATFORM_DESKTOP_LAUNCHER_H_

#include <memory>
#include <string>
#include <vector>

#include "core/platform/subprocess.h"

namespace zarnel {

// Starts the desktop's helper commands (show a file in the file manager,
// open it with its application) without waiting for them, and at most
// `limit` at a time: a page may ask for many, and each one may open a
// window. Every request that shows or opens something shares one launcher.
//
// Thread-safe. Each started chain is waited for and reaped by a detached
// thread of its own, which keeps the count alive even if the launcher is
// destroyed first.
class DesktopLauncher {
 public:
  // searchPath is where the commands are looked for (colon-separated, as
  // PATH); empty means PATH as it is now.
  DesktopLauncher(int limit, std::string searchPath = {});
  DesktopLauncher(const DesktopLauncher&) = delete;
  DesktopLauncher& operator=(const DesktopLauncher&) = delete;

  // Starts commands[0]; when it cannot start, the next one at once, and when
  // a started one exits with a non-zero status, the next one after it.
  // Returns true when the first command that started was still running right
  // after its start. Returns false, starting nothing, when no command could
  // start or `limit` chains are still running.
  bool launch(std::vector<LaunchOptions> commands);

  const std::string& searchPath() const { return searchPath_; }

 private:
  struct Slots;
  // Constant after construction.
  const std::shared_ptr<Slots> slots_;
  const std::string searchPath_;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_DESKTOP_LAUNCHER_H_
