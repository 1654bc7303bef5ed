/*
 * Runs the program as a GtkApplication and turns GLib signals into calls of the
 * DesktopApplicationHandlers. RegisterOrForward settles whether this process is the primary
 * instance; Run then enters the main loop, where the first activation calls startup. The window is
 * built on the first call of Window, which needs app_ to exist, and its signals feed the
 * activated, background and closing handlers. Every signal carries a raw pointer to this object,
 * so the object has to outlive the loop.
 */
#include "platform/gtk/gtk_desktop_application.h"

#include "util/app_log.h"
#include "util/crypto.h"

namespace quelo {

// Nested in the class so that these plain C callbacks can reach its private members.
struct GtkDesktopApplication::Signals {
  static void OnActivate(GApplication*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    // The activation a later launch forwards arrives here too; started_ keeps it from running
    // startup twice.
    if (!self->started_) {
      self->started_ = true;
      if (self->handlers_.startup) self->handlers_.startup();
    } else if (self->handlers_.reactivated) {
      self->handlers_.reactivated();
    }
  }
  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    if (self->handlers_.activated) self->handlers_.activated();
    return FALSE;
  }
  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    // Our own dialogs take the focus without the program leaving the front.
    if (self->window_ && self->window_->IsPresenting()) return FALSE;
    if (self->handlers_.background) self->handlers_.background();
    return FALSE;
  }
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    // Both masks are needed: an event that changes only another state while the window is
    // minimised must not report background again.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0 && self->handlers_.background) {
      self->handlers_.background();
    }
    return FALSE;
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktopApplication*>(data);
    if (self->handlers_.closing) self->handlers_.closing();
    return FALSE;  // the window closes; the application ends with it
  }
};

GtkDesktopApplication::GtkDesktopApplication(std::string application_id, GtkAppWindowOptions window_options)
    : id_(std::move(application_id)), window_options_(std::move(window_options)) {}

GtkDesktopApplication::~GtkDesktopApplication() {
  window_.reset();
  if (app_ != nullptr) g_object_unref(app_);
}

std::string GtkDesktopApplication::InstanceId(std::string_view base, std::string_view data_directory) {
  // The folder text is hashed as given, so two spellings of one folder give two ids. The "d" is
  // there because an element of an application id must not begin with a digit, which a hex digest
  // may do.
  return std::string(base) + ".d" + crypto::Sha256Hex(data_directory).substr(0, 16);
}

bool GtkDesktopApplication::RegisterOrForward() {
  // One instance per id needs the session bus; without it each launch
  // runs alone.
  GError* error = nullptr;
  // The connection serves only to learn whether a bus exists.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  const bool unique = bus != nullptr;
  if (bus != nullptr) g_object_unref(bus);
  if (error != nullptr) g_error_free(error);
  app_ = gtk_application_new(id_.c_str(), unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "activate", G_CALLBACK(Signals::OnActivate), this);
  error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    AppLog::Write("Application registration failed: {}", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    // The launch goes on as if it were the first instance.
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // Running a remote instance only asks the running one to show its
    // window, and unregisters cleanly.
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    return false;
  }
  return true;
}

int GtkDesktopApplication::Run(DesktopApplicationHandlers handlers) {
  handlers_ = std::move(handlers);
  if (app_ == nullptr && !RegisterOrForward()) return 0;
  return g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void GtkDesktopApplication::Quit() {
  GApplication* app = G_APPLICATION(app_);
  if (app == nullptr) return;
  // The idle source owns this reference until it is removed, so the application stays valid even
  // if this object is destroyed before the quit runs on the main context.
  g_object_ref(app);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        g_application_quit(G_APPLICATION(data));
        return G_SOURCE_REMOVE;
      },
      app, g_object_unref);
}

AppWindow& GtkDesktopApplication::Window() {
  if (!window_) {
    gtk_window_ = gtk_application_window_new(app_);
    window_ = std::make_unique<GtkAppWindow>(GTK_WINDOW(gtk_window_), window_options_);
    g_signal_connect(gtk_window_, "focus-in-event", G_CALLBACK(Signals::OnFocusIn), this);
    g_signal_connect(gtk_window_, "focus-out-event", G_CALLBACK(Signals::OnFocusOut), this);
    g_signal_connect(gtk_window_, "window-state-event", G_CALLBACK(Signals::OnWindowState), this);
    g_signal_connect(gtk_window_, "delete-event", G_CALLBACK(Signals::OnDelete), this);
  }
  return *window_;
}

}  // namespace quelo
