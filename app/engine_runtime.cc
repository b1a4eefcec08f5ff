#include "app/engine_runtime.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "app/page_address.h"
#include "app/runtime_config.h"
#include "app/tool_keeping.h"
#include "core/jobs/job_history_file.h"
#include "core/net/tool_proxy.h"
#include "core/tools/update_schedule.h"
#include "core/jobs/tool_runner.h"
#include "core/jobs/video_job_manager.h"
#include "core/platform/error.h"
#include "core/platform/locked_temporary_folder.h"
#include "core/platform/socket_owner.h"
#include "core/platform/temporary_directory.h"
#include "core/platform/tool_box.h"
#include "core/server/local_http_server.h"
#include "core/server/page_site.h"
#include "core/server/request_gate.h"

namespace zarnel {
namespace {

constexpr std::string_view kTemporaryPrefix = "zarnel-video-";

// One running engine. Members are destroyed in reverse order: the server
// (no more requests), then the registry, then the temporary folder.
struct Engine {
  std::unique_ptr<LockedTemporaryFolder> temporaryFolder;
  std::shared_ptr<VideoJobManager> manager;
  std::shared_ptr<LocalHTTPServer> server;
};

// Holds a value that is never destroyed: a process that ends without stop()
// (exit from elsewhere) must not wait for a running job on its way out.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { new (storage_) T(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

std::unique_ptr<Engine>& engineSlot() {
  static NoDestructor<std::unique_ptr<Engine>> slot;
  return *slot.get();
}

std::string temporaryRoot(const std::map<std::string, std::string>& environment) {
  auto it = environment.find("TMPDIR");
  return temporaryDirectoryFor(it != environment.end() ? it->second : "");
}

// The run's own folder in the temporary folder, else in /tmp; nothing when
// neither can take one (the jobs then fail to make their files there and
// say so).
std::unique_ptr<LockedTemporaryFolder> makeTemporaryFolder(const std::string& root) {
  for (const std::string& parent : {root, std::string("/tmp")}) {
    try {
      return std::make_unique<LockedTemporaryFolder>(parent, kTemporaryPrefix);
    } catch (const EngineError&) {
    }
  }
  return nullptr;
}

void reportPageFailure(const EngineError& error) {
  std::string line = "Zarnel Video Engine: 无法提供视频页面（" + error.description() +
                     "），本机接口照常在 127.0.0.1:" + std::to_string(kServicePort) +
                     " 上运行。\n";
  std::fputs(line.c_str(), stderr);
}

void reportPageMoved(uint16_t port) {
  std::string line = "Zarnel Video Engine: " + movedPageNotice(port) + "。\n";
  std::fputs(line.c_str(), stderr);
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
  ProcessFacts facts = ProcessFacts::current();
  RuntimeConfig config = resolveRuntimeConfig(facts);
  const std::string root = temporaryRoot(facts.environment);
  auto engine = std::make_unique<Engine>();
  engine->temporaryFolder = makeTemporaryFolder(root);
  const std::string temporaryDirectory =
      engine->temporaryFolder ? engine->temporaryFolder->path() : root;
  // Where the system allows no box, the tools run as they are, behind the
  // proxy on a loopback port, and the tools' status says so.
  const bool boxed = toolBoxWorks(config.toolBox);
  std::shared_ptr<ToolKeeper> keeper = makeToolKeeper(config, boxed, temporaryDirectory);

  VideoJobManager::Options options;
  options.temporaryDirectory = temporaryDirectory;
  options.desktopSearchPath = config.searchPath;
  options.history = std::make_shared<JobHistoryFile>(std::move(config.historyFile));
  options.chooseYtDlp = [keeper] { return keeper->ytDlpForJob(); };
  // The tools reach the network only through it, for the engine's life.
  std::shared_ptr<ForwardProxy> proxy =
      startToolProxy(config.httpProxy, config.httpsProxy,
                     boxed ? ForwardProxy::Entry::kDoorsOnly : ForwardProxy::Entry::kLoopbackPort);
  options.runner = boxed ? std::make_shared<SubprocessToolRunner>(config.toolBox, proxy)
                         : std::make_shared<SubprocessToolRunner>();
  options.proxy = std::move(proxy);
  engine->manager =
      std::make_shared<VideoJobManager>(std::move(config.ytDlp), std::move(config.ffmpeg),
                                        std::move(config.downloads), std::move(options));

  engine->server = std::make_shared<LocalHTTPServer>(
      kServicePort, [jobs = engine->manager, keeper](uint16_t port, uint16_t pagePort) {
        return std::make_unique<RequestGate>(port, pagePort, jobs, keeper);
      });
  // Another local user can send any header; only the engine's own user is
  // answered, on both ports, whatever the request says. A kernel that
  // reports no socket owners at all leaves every connection to the gate.
  if (loopbackPeerOwnersKnown()) {
    engine->server->admitOnly([owner = ::geteuid()](int connection) {
      const std::optional<uid_t> peer = loopbackPeerOwner(connection);
      return peer && *peer == owner;
    });
  } else {
    std::fputs("Zarnel Video Engine: 系统不提供连接所属用户的信息，无法只接受本用户的连接。\n", stderr);
  }
  std::optional<EngineError> pageError;
  try {
    engine->server->servePage({kPagePort, PageFiles::load(config.resourceDirectory + "/web")});
  } catch (const EngineError& error) {
    pageError = error;
  }
  engine->server->start();

  // Only the holder of the service port sweeps, so no other engine of this
  // user runs beside it: what it finds was left by a run that ended.
  LockedTemporaryFolder::removeLeftovers(
      engine->temporaryFolder ? engine->temporaryFolder->parent() : root, kTemporaryPrefix);
  engine->manager->removeLeftoverStagingFolders();
  if (!pageError) pageError = engine->server->pageError();
  if (pageError) {
    reportPageFailure(*pageError);
  } else if (engine->server->pagePort() != kPagePort) {
    reportPageMoved(engine->server->pagePort());
  }
  engineSlot() = std::move(engine);

  Tools& tools = toolsSlot();
  tools.keeper = keeper;
  if (config.automaticUpdates) {
    tools.schedule = std::make_unique<UpdateSchedule>([keeper] { keeper->requestCheck(); },
                                                      std::make_shared<SteadyCheckTimer>());
  }
}

uint16_t EngineRuntime::pagePort() {
  const std::unique_ptr<Engine>& engine = engineSlot();
  return engine ? engine->server->pagePort() : 0;
}

void EngineRuntime::checkForUpdates() {
  if (const std::shared_ptr<ToolKeeper>& keeper = toolsSlot().keeper) keeper->requestCheck();
}

void EngineRuntime::stop() {
  std::unique_ptr<Engine> engine = std::move(engineSlot());
  if (!engine) return;
  // No new check of the tools; one that runs (a download, perhaps) is not
  // waited for: the keeper stays to the end of the process.
  toolsSlot().schedule.reset();
  engine->server.reset();
  if (!engine->manager->shutdown(kStopGrace)) {
    // A job that did not end even after SIGKILL: its thread may not be
    // joined, so the registry is left to the end of the process (the next
    // start removes what the job leaves).
    new std::shared_ptr<VideoJobManager>(std::move(engine->manager));
  }
  engine.reset();
}

}  // namespace zarnel
