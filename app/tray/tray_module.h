#ifndef ZARNEL_APP_TRAY_TRAY_MODULE_H_
#define ZARNEL_APP_TRAY_TRAY_MODULE_H_

// The boundary between the engine executable and the tray module, which is
// loaded with dlopen only when the tray runs, so that the headless engine
// links no GUI library. Plain C types only: the module links nothing of the
// core library and reaches the engine through these callbacks.

#ifdef __cplusplus
extern "C" {
#endif

// What startEngine returns when the port is taken by an engine of ours that
// already runs: the tray then opens the page and ends with status 0.
#define ZARNEL_TRAY_ENGINE_ALREADY_RUNS 2

struct ZarnelTrayHost {
  // Starts the engine (the job registry and the local HTTP server). Called
  // once, on the main thread. Returns 0 on success,
  // ZARNEL_TRAY_ENGINE_ALREADY_RUNS when another engine of ours already
  // answers on the port; otherwise writes the error's Chinese description
  // (NUL-terminated, truncated to size bytes) into error and returns 1.
  int (*startEngine)(char* error, unsigned long size);
  // The address of the video page that "打开 Zarnel 视频下载" opens, once
  // startEngine has returned 0 or ZARNEL_TRAY_ENGINE_ALREADY_RUNS: the page
  // the engine actually serves (or the build's product site). Empty when
  // there is no page to open. Main thread.
  const char* (*pageAddress)(void);
  // A line about the page, once startEngine has returned 0 (for the menu:
  // its usual address is held by another program and where it is instead)
  // or ZARNEL_TRAY_ENGINE_ALREADY_RUNS (shown when there is no page to open);
  // empty when there is nothing to say. Main thread.
  const char* (*pageNotice)(void);
  // The folder holding the executable's real file (and the module); the
  // tray's icon lies in its "icons" subfolder.
  const char* resourceDirectory;
  // Starts a check for a newer yt-dlp and returns at once. Main thread.
  void (*checkForUpdates)(void);
};

// The module's one entry point, looked up by this name. Runs the tray
// application on the calling (main) thread and returns the exit status:
// 0 after "quit", SIGTERM, SIGINT or SIGHUP, or once the page of an engine
// that already runs was opened; non-zero when there is no display or the
// engine could not start (after the alert was dismissed). The engine is not
// stopped here: the caller stops it after the return. host must outlive the
// call.
typedef int (*ZarnelTrayRunFunction)(int argc, char** argv, const struct ZarnelTrayHost* host);
#define ZARNEL_TRAY_RUN_SYMBOL "zarnel_tray_run"

// The module's path relative to the folder of the executable's real path:
// a folder of its own, so that packaging takes it for the private module it
// is rather than a library for the linker's cache.
#define ZARNEL_TRAY_MODULE_NAME "modules/zarnel-video-engine-tray.so"

// The one standard-error line when no graphical display can be opened; both
// sides print it (the executable before loading the module, the module when
// GTK fails to open the display).
#define ZARNEL_TRAY_NO_DISPLAY_MESSAGE \
  "Zarnel Video Engine: 找不到可用的图形桌面（未设置 DISPLAY 或 WAYLAND_DISPLAY，或无法连接），" \
  "托盘无法显示；如需在无界面环境中运行，请加上 --server 参数。\n"

#ifdef __cplusplus
}
#endif

#endif  // ZARNEL_APP_TRAY_TRAY_MODULE_H_
