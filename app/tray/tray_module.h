#ifndef ZARNEL_APP_TRAY_TRAY_MODULE_H_
#define ZARNEL_APP_TRAY_TRAY_MODULE_H_

// The boundary between the engine executable and the tray module, which is
// loaded with dlopen only when the tray runs, so that the headless engine
// links no GUI library. Plain C types only: the module links nothing of the
// core library and reaches the engine through these callbacks.

#ifdef __cplusplus
extern "C" {
#endif

struct ZarnelTrayHost {
  // Starts the engine. Returns 0 on success; otherwise writes the error's
  // Chinese description (NUL-terminated, truncated to size) into error.
  int (*startEngine)(char* error, unsigned long size);
  // The product website's host name; the tray opens https://<host>/video/.
  const char* websiteHost;
};

// The module's one entry point, looked up by this name. Runs the tray
// application on the calling (main) thread; returns the exit status.
typedef int (*ZarnelTrayRunFunction)(int argc, char** argv, const struct ZarnelTrayHost* host);
#define ZARNEL_TRAY_RUN_SYMBOL "zarnel_tray_run"

#ifdef __cplusplus
}
#endif

#endif  // ZARNEL_APP_TRAY_TRAY_MODULE_H_
