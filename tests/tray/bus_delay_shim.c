// LD_PRELOAD shim for the tray tests: delays the first g_bus_get result that
// libayatana-appindicator asks for by 300 ms. The library also watches the
// StatusNotifierWatcher's name and, when that answer comes first, uses its
// still-empty connection and never registers the item; the shim makes that
// race happen on every run.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*BusGetFunction)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Delayed {
  GAsyncReadyCallback callback;
  gpointer userData;
  GObject* source;
  GAsyncResult* result;
};

static gboolean deliver(gpointer data) {
  struct Delayed* delayed = data;
  delayed->callback(delayed->source, delayed->result, delayed->userData);
  g_clear_object(&delayed->source);
  g_object_unref(delayed->result);
  g_free(delayed);
  return G_SOURCE_REMOVE;
}

static void hold(GObject* source, GAsyncResult* result, gpointer data) {
  struct Delayed* delayed = data;
  delayed->source = source ? g_object_ref(source) : NULL;
  delayed->result = g_object_ref(result);
  g_timeout_add(300, deliver, delayed);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
  static gboolean delayedOnce = FALSE;
  // GIO comes with the tray module, loaded RTLD_LOCAL after this shim.
  static BusGetFunction real = NULL;
  if (real == NULL) {
    real = (BusGetFunction)dlsym(dlopen("libgio-2.0.so.0", RTLD_NOW), "g_bus_get");
  }
  Dl_info caller;
  if (!delayedOnce && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname != NULL &&
      strstr(caller.dli_fname, "appindicator") != NULL) {
    delayedOnce = TRUE;
    struct Delayed* delayed = g_new0(struct Delayed, 1);
    delayed->callback = callback;
    delayed->userData = userData;
    real(type, cancellable, hold, delayed);
    return;
  }
  real(type, cancellable, callback, userData);
}
