#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/engine_runtime.h"
#include "app/tray_loader.h"
#include "core/platform/error.h"

namespace {

// Headless: runs until SIGTERM (the service's stop), SIGINT (Ctrl+C) or
// SIGHUP (a closed terminal), then stops cleanly and returns 0.
int runHeadless() {
  // Blocked before any thread starts, so that every thread inherits the
  // mask and only sigwait below takes them (children get a clear mask).
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    zarnel::EngineRuntime::start();
  } catch (const zarnel::EngineError& error) {
    std::string line = "Zarnel Video Engine: " + error.description() + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  int received = 0;
  while (::sigwait(&stops, &received) != 0) {
  }
  zarnel::EngineRuntime::stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0) return runHeadless();
  }
  return zarnel::runTrayApplication(argc, argv);
}
