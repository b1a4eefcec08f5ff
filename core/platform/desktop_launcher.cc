#include "core/platform/desktop_launcher.h"

#include <stdlib.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/platform/error.h"
#include "core/platform/mutex.h"

namespace zarnel {

struct DesktopLauncher::Slots {
  explicit Slots(int limit) : limit(limit) {}

  // Constant after construction.
  const int limit;

  Mutex mu;
  int running GUARDED_BY(mu) = 0;

  bool take() EXCLUDES(mu) {
    MutexLock l(&mu);
    if (running >= limit) return false;
    ++running;
    return true;
  }
  void give() EXCLUDES(mu) {
    MutexLock l(&mu);
    --running;
  }
};

namespace {

// The first command of commands[from...] that starts, and its index.
std::shared_ptr<Subprocess> startFirst(const std::vector<LaunchOptions>& commands, size_t* index) {
  for (; *index < commands.size(); ++*index) {
    try {
      return Subprocess::launch(commands[*index]);
    } catch (const EngineError&) {
    }
  }
  return nullptr;
}

}  // namespace

namespace {

std::string currentSearchPath() {
  const char* path = ::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

DesktopLauncher::DesktopLauncher(int limit, std::string searchPath)
    : slots_(std::make_shared<Slots>(limit)),
      searchPath_(searchPath.empty() ? currentSearchPath() : std::move(searchPath)) {}

bool DesktopLauncher::launch(std::vector<LaunchOptions> commands) {
  if (!slots_->take()) return false;
  size_t index = 0;
  std::shared_ptr<Subprocess> first = startFirst(commands, &index);
  if (!first) {
    slots_->give();
    return false;
  }
  const bool running = first->isRunning();
  auto waiter = [slots = slots_, child = first, commands = std::move(commands), index]() mutable {
    for (;;) {
      if (child->wait() == 0) break;
      ++index;
      child = startFirst(commands, &index);
      if (!child) break;
    }
    slots->give();
  };
  try {
    std::thread(std::move(waiter)).detach();
  } catch (const std::system_error&) {
    // No thread for the waiter: stop the child rather than block the caller
    // or leave it unreaped.
    first->terminate();
    first->wait();
    slots_->give();
  }
  return running;
}

}  // namespace zarnel
