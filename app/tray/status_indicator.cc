#include "app/tray/status_indicator.h"

namespace {

struct StatusIndicator {
  AppIndicator parent;
};

struct StatusIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(StatusIndicator, status_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* noFallback(AppIndicator*) { return nullptr; }

void noUnfallback(AppIndicator*, GtkStatusIcon*) {}

void status_indicator_class_init(StatusIndicatorClass* klass) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = noFallback;
  indicator->unfallback = noUnfallback;
}

void status_indicator_init(StatusIndicator*) {}

}  // namespace

namespace zarnel {

AppIndicator* newStatusIndicator(const char* id, const char* iconName, const char* iconThemePath) {
  return APP_INDICATOR(g_object_new(status_indicator_get_type(), "id", id, "category", "ApplicationStatus",
                                    "icon-name", iconName, "icon-theme-path", iconThemePath, nullptr));
}

}  // namespace zarnel
