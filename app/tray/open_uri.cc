#include "app/tray/open_uri.h"

#include <gio/gio.h>

namespace zarnel {
namespace {

void reapChild(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

void openInDefaultBrowser(const char* uri) {
  if (g_app_info_launch_default_for_uri(uri, nullptr, nullptr)) {
    return;
  }
  g_autofree gchar* xdgOpen = g_find_program_in_path("xdg-open");
  if (xdgOpen == nullptr) {
    return;
  }
  gchar* argv[] = {xdgOpen, const_cast<gchar*>(uri), nullptr};
  GPid pid = 0;
  // GLib closes every other descriptor in the child; stdin comes from
  // /dev/null so a browser never reads the terminal.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDIN_FROM_DEV_NULL);
  if (g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, nullptr)) {
    g_child_watch_add(pid, reapChild, nullptr);
  }
}

}  // namespace zarnel
