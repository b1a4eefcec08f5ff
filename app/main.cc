#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/engine_runtime.h"
#include "app/tray_loader.h"
#include "core/platform/error.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") != 0) continue;
    try {
      zarnel::EngineRuntime::start();
    } catch (const zarnel::EngineError& error) {
      std::string line = "Zarnel Video Engine: " + error.description() + "\n";
      std::fputs(line.c_str(), stderr);
      return 1;
    }
    // The server's threads do all the work; the process ends when killed.
    for (;;) ::pause();
  }
  return zarnel::runTrayApplication(argc, argv);
}
