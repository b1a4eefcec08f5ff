#ifndef ZARNEL_APP_TRAY_STATUS_INDICATOR_H_
#define ZARNEL_APP_TRAY_STATUS_INDICATOR_H_

#include <libayatana-appindicator/app-indicator.h>

namespace zarnel {

// Creates the status item: a StatusNotifierItem with a D-Bus menu. Unlike a
// plain AppIndicator it never falls back to an XEmbed tray icon when no
// StatusNotifierWatcher runs: such an icon is a window of its own, and the
// item registers by itself once a watcher appears. Main thread only; the
// caller owns the returned reference.
AppIndicator* newStatusIndicator(const char* id, const char* iconName, const char* iconThemePath);

}  // namespace zarnel

#endif  // ZARNEL_APP_TRAY_STATUS_INDICATOR_H_
