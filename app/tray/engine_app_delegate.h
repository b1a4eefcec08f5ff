#ifndef ZARNEL_APP_TRAY_ENGINE_APP_DELEGATE_H_
#define ZARNEL_APP_TRAY_ENGINE_APP_DELEGATE_H_

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "app/tray/tray_module.h"

namespace zarnel {

// The tray application's behaviour: starts the engine once GTK is up, then
// shows the status item "Zarnel 视频" with its menu, or, if the engine cannot
// start, an alert with the reason, after which the main loop ends. When an
// engine of ours already runs, it opens that engine's page and ends instead
// (or, when the page's usual port is not that engine's, says so in an alert
// and opens nothing).
// SIGTERM, SIGINT and SIGHUP end the main loop as "quit" does.
//
// Main thread only. GTK must be initialised before construction; the host
// must outlive the delegate.
class EngineAppDelegate {
 public:
  explicit EngineAppDelegate(const ZarnelTrayHost& host);
  ~EngineAppDelegate();

  EngineAppDelegate(const EngineAppDelegate&) = delete;
  EngineAppDelegate& operator=(const EngineAppDelegate&) = delete;

  // Starts the engine and builds the status item, or shows the alert and
  // quits the main loop. Call once, from the running main loop.
  void applicationDidFinishLaunching();

  // Menu action: opens the video page (the host's pageAddress) in the
  // default browser; nothing when there is none.
  void openWebsite();

  // Menu action: asks the engine to check for a newer yt-dlp (the check runs
  // in the background; the page shows how it went).
  void checkForUpdates();

  // Menu action: ends the main loop; the process then exits with status 0.
  void quit();

  // Bus callbacks: the StatusNotifierWatcher's name got or lost an owner.
  void watcherAppeared();
  void watcherVanished();

  // The exit status once the main loop has ended: 0 after quit or when the
  // engine already ran, 1 after a failed start.
  int exitStatus() const { return exitStatus_; }

 private:
  void showStartFailure(const std::string& description);
  // A modal alert with one "确定" button; returns once it is dismissed.
  void showAlert(GtkMessageType type, const char* headline, const std::string& text);
  void createStatusItem();
  void createIndicator();
  void scheduleRegistrationCheck();
  // Builds the item again when a watcher is present but the indicator did
  // not connect to it.
  void checkRegistration();

  const ZarnelTrayHost& host_;
  // Empty until the engine has started; holding it keeps the item on the bus.
  AppIndicator* statusItem_ = nullptr;
  // The item's menu, owned (sunk) here; the indicator holds its own reference.
  GtkWidget* menu_ = nullptr;
  GtkAccelGroup* accelGroup_ = nullptr;
  // The session bus, opened before the indicator, and our own watch of the
  // StatusNotifierWatcher's name, used to notice an item that failed to
  // register (see checkRegistration).
  GDBusConnection* bus_ = nullptr;
  guint watcherWatch_ = 0;
  guint registrationCheck_ = 0;
  guint stopSignals_[3] = {};
  int registrationRetries_ = 0;
  int exitStatus_ = 0;
};

}  // namespace zarnel

#endif  // ZARNEL_APP_TRAY_ENGINE_APP_DELEGATE_H_
