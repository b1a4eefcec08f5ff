#include "app/engine_runtime.h"

#include <memory>
#include <new>
#include <utility>

#include "app/runtime_config.h"
#include "app/tool_keeping.h"
#include "core/jobs/job_history_file.h"
#include "core/jobs/tool_proxy.h"
#include "core/jobs/update_schedule.h"
#include "core/jobs/video_job_manager.h"
#include "core/server/local_http_server.h"

namespace zarnel {
namespace {

constexpr uint16_t kServicePort = 8767;

// Holds a value that is never destroyed: quitting ends the process without
// stopping the server or waiting for a running job.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { new (storage_) T(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

std::shared_ptr<LocalHTTPServer>& serverSlot() {
  static NoDestructor<std::shared_ptr<LocalHTTPServer>> slot;
  return *slot.get();
}

// The tool keeper and its automatic checks, set once by start().
struct Tools {
  std::shared_ptr<ToolKeeper> keeper;
  std::unique_ptr<UpdateSchedule> schedule;
};

Tools& toolsSlot() {
  static NoDestructor<Tools> slot;
  return *slot.get();
}

}  // namespace

void EngineRuntime::start() {
  RuntimeConfig config = resolveRuntimeConfig(ProcessFacts::current());
  std::shared_ptr<ToolKeeper> keeper = makeToolKeeper(config);
  VideoJobManager::Options options;
  options.history = std::make_shared<JobHistoryFile>(std::move(config.historyFile));
  options.chooseYtDlp = [keeper] { return keeper->ytDlpForJob(); };
  // The tools reach the network only through it, for the engine's life.
  options.proxy = startToolProxy(config.httpProxy, config.httpsProxy);
  auto manager = std::make_shared<VideoJobManager>(std::move(config.ytDlp),
                                                   std::move(config.ffmpeg),
                                                   std::move(config.downloads), std::move(options));
  auto server = std::make_shared<LocalHTTPServer>(kServicePort, std::move(manager), keeper);
  server->start();
  serverSlot() = std::move(server);
  Tools& tools = toolsSlot();
  tools.keeper = keeper;
  if (config.automaticUpdates) {
    tools.schedule = std::make_unique<UpdateSchedule>([keeper] { keeper->requestCheck(); },
                                                      std::make_shared<SteadyCheckTimer>());
  }
}

void EngineRuntime::checkForUpdates() {
  if (const std::shared_ptr<ToolKeeper>& keeper = toolsSlot().keeper) keeper->requestCheck();
}

}  // namespace zarnel
