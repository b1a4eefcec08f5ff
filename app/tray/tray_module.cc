// The module's exported entry point; see tray_module.h.

#include <gtk/gtk.h>

#include <cstdio>

#include "app/tray/engine_app_delegate.h"
#include "app/tray/tray_module.h"

namespace {

gboolean finishLaunching(gpointer delegate) {
  static_cast<zarnel::EngineAppDelegate*>(delegate)->applicationDidFinishLaunching();
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zarnel_tray_run(int argc, char** argv,
                                                                     const ZarnelTrayHost* host) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs(ZARNEL_TRAY_NO_DISPLAY_MESSAGE, stderr);
    return 1;
  }
  // The name the desktop shows for the program (window lists, accessibility).
  g_set_application_name("Zarnel 视频");
  zarnel::EngineAppDelegate delegate(*host);
  g_idle_add(finishLaunching, &delegate);
  gtk_main();
  return delegate.exitStatus();
}
