#include "app/tray/engine_app_delegate.h"

#include <glib-unix.h>
#include <signal.h>

#include "app/tray/open_uri.h"
#include "app/tray/status_indicator.h"

namespace zarnel {
namespace {

constexpr char kItemTitle[] = "Zarnel 视频";
constexpr char kAlertHeadline[] = "Zarnel 视频引擎无法启动";
constexpr char kAlertButton[] = "确定";
constexpr char kAlreadyRunsHeadline[] = "Zarnel 视频引擎已在运行";
constexpr char kReadyEntry[] = "本机视频引擎已就绪";
constexpr char kOpenEntry[] = "打开 Zarnel 视频下载";
constexpr char kUpdateEntry[] = "检查更新";
constexpr char kQuitEntry[] = "退出视频引擎";
constexpr char kIndicatorId[] = "zarnel-video-engine";
constexpr char kIconName[] = "zarnel-video-engine";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// How long a watcher gets to answer a registration before the item is built
// again, and how often that is tried.
constexpr guint kRegistrationGraceMs = 2000;
constexpr int kRegistrationRetries = 3;

void onOpenWebsite(GtkMenuItem*, gpointer delegate) { static_cast<EngineAppDelegate*>(delegate)->openWebsite(); }

void onCheckForUpdates(GtkMenuItem*, gpointer delegate) {
  static_cast<EngineAppDelegate*>(delegate)->checkForUpdates();
}

void onQuit(GtkMenuItem*, gpointer delegate) { static_cast<EngineAppDelegate*>(delegate)->quit(); }

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer delegate) {
  static_cast<EngineAppDelegate*>(delegate)->watcherAppeared();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer delegate) {
  static_cast<EngineAppDelegate*>(delegate)->watcherVanished();
}

gboolean onStopSignal(gpointer delegate) {
  static_cast<EngineAppDelegate*>(delegate)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

EngineAppDelegate::EngineAppDelegate(const ZarnelTrayHost& host) : host_(host) {
  // The service's stop, Ctrl+C and a closed terminal end the tray cleanly;
  // the caller then stops the engine.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (size_t i = 0; i < G_N_ELEMENTS(signals); ++i) {
    stopSignals_[i] = g_unix_signal_add(signals[i], onStopSignal, this);
  }
}

EngineAppDelegate::~EngineAppDelegate() {
  for (guint& source : stopSignals_) g_clear_handle_id(&source, g_source_remove);
  g_clear_handle_id(&registrationCheck_, g_source_remove);
  g_clear_handle_id(&watcherWatch_, g_bus_unwatch_name);
  g_clear_object(&statusItem_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_clear_object(&menu_);
  }
  g_clear_object(&accelGroup_);
  g_clear_object(&bus_);
}

void EngineAppDelegate::applicationDidFinishLaunching() {
  char error[1024] = {};
  int started = host_.startEngine(error, sizeof error);
  if (started == ZARNEL_TRAY_ENGINE_ALREADY_RUNS) {
    if (host_.pageAddress()[0] == '\0') {
      showAlert(GTK_MESSAGE_INFO, kAlreadyRunsHeadline, host_.pageNotice());
      quit();
      return;
    }
    openWebsite();
    // A browser started through D-Bus activation is asked on the session
    // bus: the request must leave before the process does.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    quit();
    return;
  }
  if (started != 0) {
    showStartFailure(error);
    return;
  }
  createStatusItem();
}

void EngineAppDelegate::openWebsite() {
  const char* address = host_.pageAddress();
  if (address[0] != '\0') openInDefaultBrowser(address);
}

void EngineAppDelegate::checkForUpdates() { host_.checkForUpdates(); }

void EngineAppDelegate::quit() {
  exitStatus_ = 0;
  gtk_main_quit();
}

void EngineAppDelegate::showStartFailure(const std::string& description) {
  showAlert(GTK_MESSAGE_ERROR, kAlertHeadline, description);
  exitStatus_ = 1;
  gtk_main_quit();
}

void EngineAppDelegate::showAlert(GtkMessageType type, const char* headline, const std::string& text) {
  GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", headline);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(alert), headline);
  // GTK's stock labels follow the locale; the button is ours so it is
  // Chinese everywhere, and Return presses it.
  gtk_dialog_add_button(GTK_DIALOG(alert), kAlertButton, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(alert), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(alert), TRUE);
  gtk_dialog_run(GTK_DIALOG(alert));
  gtk_widget_destroy(alert);
}

void EngineAppDelegate::createStatusItem() {
  accelGroup_ = gtk_accel_group_new();
  menu_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  GtkMenuShell* shell = GTK_MENU_SHELL(menu_);
  gtk_menu_set_accel_group(GTK_MENU(menu_), accelGroup_);

  GtkWidget* ready = gtk_menu_item_new_with_label(kReadyEntry);
  gtk_widget_set_sensitive(ready, FALSE);
  gtk_menu_shell_append(shell, ready);

  const char* notice = host_.pageNotice();
  if (notice[0] != '\0') {
    GtkWidget* line = gtk_menu_item_new_with_label(notice);
    gtk_widget_set_sensitive(line, FALSE);
    gtk_menu_shell_append(shell, line);
  }

  gtk_menu_shell_append(shell, gtk_separator_menu_item_new());

  GtkWidget* open = gtk_menu_item_new_with_label(kOpenEntry);
  g_signal_connect(open, "activate", G_CALLBACK(onOpenWebsite), this);
  gtk_widget_set_sensitive(open, host_.pageAddress()[0] != '\0');
  gtk_menu_shell_append(shell, open);

  GtkWidget* update = gtk_menu_item_new_with_label(kUpdateEntry);
  g_signal_connect(update, "activate", G_CALLBACK(onCheckForUpdates), this);
  gtk_menu_shell_append(shell, update);

  GtkWidget* quitItem = gtk_menu_item_new_with_label(kQuitEntry);
  gtk_widget_add_accelerator(quitItem, "activate", accelGroup_, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(quitItem, "activate", G_CALLBACK(onQuit), this);
  gtk_menu_shell_append(shell, quitItem);

  gtk_widget_show_all(menu_);

  // The indicator opens the session bus and watches the watcher's name at
  // the same time; when the name's answer comes first it never registers
  // (seen with libayatana-appindicator 0.5.90 under load). A bus that is
  // already open narrows that window, and our own watch notices a miss and
  // builds the item again. Without a session bus the item cannot appear; the
  // engine runs on regardless.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  createIndicator();
  if (bus_ != nullptr) {
    watcherWatch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   onWatcherAppeared, onWatcherVanished, this, nullptr);
  }
}

void EngineAppDelegate::createIndicator() {
  g_autofree gchar* iconThemePath = g_build_filename(host_.resourceDirectory, "icons", nullptr);
  statusItem_ = newStatusIndicator(kIndicatorId, kIconName, iconThemePath);
  app_indicator_set_title(statusItem_, kItemTitle);
  // Hosts without label support show the icon instead.
  app_indicator_set_label(statusItem_, kItemTitle, kItemTitle);
  app_indicator_set_menu(statusItem_, GTK_MENU(menu_));
  app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);
}

void EngineAppDelegate::watcherAppeared() {
  registrationRetries_ = 0;
  scheduleRegistrationCheck();
}

void EngineAppDelegate::watcherVanished() { g_clear_handle_id(&registrationCheck_, g_source_remove); }

void EngineAppDelegate::scheduleRegistrationCheck() {
  g_clear_handle_id(&registrationCheck_, g_source_remove);
  registrationCheck_ = g_timeout_add(
      kRegistrationGraceMs,
      [](gpointer delegate) -> gboolean {
        auto* self = static_cast<EngineAppDelegate*>(delegate);
        self->registrationCheck_ = 0;
        self->checkRegistration();
        return G_SOURCE_REMOVE;
      },
      this);
}

void EngineAppDelegate::checkRegistration() {
  gboolean connected = FALSE;
  g_object_get(statusItem_, "connected", &connected, nullptr);
  if (connected || registrationRetries_ >= kRegistrationRetries) {
    return;
  }
  ++registrationRetries_;
  // Pending bus calls may still hold the failed indicator: dispose of it now
  // so that it leaves the bus before its successor takes the same path.
  g_object_run_dispose(G_OBJECT(statusItem_));
  g_clear_object(&statusItem_);
  createIndicator();
  scheduleRegistrationCheck();
}

}  // namespace zarnel
