#include "app/tray_loader.h"

#include <dlfcn.h>
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/engine_runtime.h"
#include "app/page_address.h"
#include "app/running_engine.h"
#include "app/tray/tray_module.h"
#include "build_config.h"
#include "core/platform/error.h"

namespace zarnel {
namespace {

// How long a running engine gets to answer before the port counts as
// taken by someone else.
constexpr std::chrono::milliseconds kHealthLimit{2000};

// The page the tray opens and its menu's line about it, set by startEngine.
TrayPage& trayPageSlot() {
  static TrayPage page;
  return page;
}

const char* pageAddress() { return trayPageSlot().address.c_str(); }
const char* pageNotice() { return trayPageSlot().notice.c_str(); }

// Called from the module's C and GTK frames, so no exception may leave it.
int startEngine(char* error, unsigned long size) {
  std::string description;
  try {
    EngineRuntime::start();
    trayPageSlot() = trayPage(kPageAddress, EngineRuntime::pagePort());
    return 0;
  } catch (const EngineError& e) {
    // A second launch (the menu entry twice, autostart beside the service)
    // finds its own engine on the port: not a failure.
    if (e.code() == EADDRINUSE && engineAnswersHealth(kServicePort, kHealthLimit)) {
      trayPageSlot() = runningEnginePage(
          kPageAddress, portServedByThisUser(kPagePort, kHealthLimit));
      return ZARNEL_TRAY_ENGINE_ALREADY_RUNS;
    }
    description = e.description();
  } catch (const std::exception& e) {
    description = std::string("启动本机视频引擎时发生意外错误：") + e.what();
  }
  if (size > 0) {
    std::size_t length = description.copy(error, size - 1);
    // Never cut a UTF-8 sequence in half.
    while (length > 0 && length < description.size() &&
           (static_cast<unsigned char>(description[length]) & 0xC0) == 0x80) {
      --length;
    }
    error[length] = '\0';
  }
  return 1;
}

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') {
      return true;
    }
  }
  return false;
}

void reportLoadFailure(const char* detail) {
  std::fprintf(stderr,
               "Zarnel Video Engine: 无法加载托盘模块（%s），托盘无法显示；"
               "如需在无界面环境中运行，请加上 --server 参数。\n",
               detail);
}

}  // namespace

int runTrayApplication(int argc, char** argv) {
  if (!hasDisplay()) {
    std::fputs(ZARNEL_TRAY_NO_DISPLAY_MESSAGE, stderr);
    return 1;
  }

  // The real path, so that a symlink in bin/ still finds the module.
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    reportLoadFailure(ec.message().c_str());
    return 1;
  }
  const std::string directory = executable.parent_path().string();
  const std::string modulePath = directory + "/" + ZARNEL_TRAY_MODULE_NAME;

  // Never closed: GTK cannot be unloaded once it has run.
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    reportLoadFailure(dlerror());
    return 1;
  }
  auto run = reinterpret_cast<ZarnelTrayRunFunction>(dlsym(module, ZARNEL_TRAY_RUN_SYMBOL));
  if (run == nullptr) {
    reportLoadFailure(dlerror());
    return 1;
  }

  const ZarnelTrayHost host{startEngine, pageAddress, pageNotice, directory.c_str(),
                            EngineRuntime::checkForUpdates};
  int status = run(argc, argv, &host);
  EngineRuntime::stop();
  return status;
}

}  // namespace zarnel
