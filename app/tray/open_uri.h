#ifndef ZARNEL_APP_TRAY_OPEN_URI_H_
#define ZARNEL_APP_TRAY_OPEN_URI_H_

namespace zarnel {

// Opens uri in the user's default web browser: GIO's default handler for
// the scheme, or else "xdg-open" found on PATH (spawned without a shell and
// reaped from the main loop). Failures are ignored. Main thread only; needs
// a running GLib main loop for the reaping.
void openInDefaultBrowser(const char* uri);

}  // namespace zarnel

#endif  // ZARNEL_APP_TRAY_OPEN_URI_H_
