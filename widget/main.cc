// quelo-live-activity: draws the app's running Live Activities (the
// lock-screen row and the Dynamic Island presentations) in a small window,
// redrawn whenever the app's activity store replaces its hand-over file.
// The hand-over file is the program's only input.
//
//   quelo-live-activity [--handover FILE] [--print] [--screenshot DIR]
//
// --print writes the page to standard output; --screenshot writes one PNG
// per presentation (lock, expanded, compact-leading, compact-trailing,
// minimal) into DIR and exits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/live_activity_store.h"
#include "util/files.h"
#include "widget/handover_reader.h"
#include "widget/widget_views.h"

namespace {

using quelo::widget::Presentation;

constexpr const char* kUsage =
    "Usage: quelo-live-activity [--handover FILE] [--print] [--screenshot DIR]\n"
    "\n"
    "Shows Quelo's running Live Activities.\n"
    "\n"
    "  --handover FILE   read the activities from FILE (default:\n"
    "                    $XDG_RUNTIME_DIR/quelo/live-activities.json)\n"
    "  --print           write the page to standard output and exit\n"
    "  --screenshot DIR  write one PNG per presentation into DIR and exit\n";

// Shared by all the callbacks through their data pointer. It lives on main's stack, which holds
// because they run inside gtk_main.
struct App {
  std::string handover;
  // Borrowed: the window's container owns the view once it is added.
  WebKitWebView* view = nullptr;
  // The page last loaded by Redraw. It starts empty, which no rendered page equals, so the first
  // Redraw loads.
  std::string shown;
  // Screenshot mode.
  std::string screenshot_dir;
  // Index into AllPresentations of the shot in progress; only OnSnapshot advances it.
  std::size_t next_shot = 0;
  int exit_code = 0;
};

// A file that cannot be read counts as no activities, which renders the placeholder page.
std::vector<quelo::widget::State> ReadStates(const App& app) {
  const auto text = quelo::files::Read(app.handover);
  return text ? quelo::widget::ReadHandover(*text, quelo::UtcTime::Now()) : std::vector<quelo::widget::State>{};
}

void Redraw(App& app) {
  const std::string page = quelo::widget::RenderPage(ReadStates(app));
  // The timer calls this every second, so an unchanged page must not be loaded again.
  if (page == app.shown) return;
  app.shown = page;
  webkit_web_view_load_html(app.view, page.c_str(), "about:blank");
}

// Starts one step of the screenshot chain: this load finishes, OnLoadChanged asks for a snapshot,
// and OnSnapshot saves it and calls here for the next presentation. The file is read again for
// each shot.
void LoadShot(App& app) {
  auto states = ReadStates(app);
  const Presentation presentation = quelo::widget::AllPresentations[app.next_shot];
  webkit_web_view_load_html(app.view, quelo::widget::RenderPage(states, {presentation}).c_str(), "about:blank");
}

// Runs when the snapshot asked for in OnLoadChanged is ready. A failed shot sets the exit code but
// doesn't end the chain, so the remaining presentations are still written.
void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& app = *static_cast<App*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const std::string name(quelo::widget::PresentationName(quelo::widget::AllPresentations[app.next_shot]));
  if (surface) {
    const std::string path = app.screenshot_dir + "/" + name + ".png";
    if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) app.exit_code = 1;
    // The finish call hands over the surface, so it is released here whether or not the write
    // succeeded.
    cairo_surface_destroy(surface);
  } else {
    std::cerr << "quelo-live-activity: no snapshot of " << name << ": " << (error ? error->message : "?") << "\n";
    if (error) g_error_free(error);
    app.exit_code = 1;
  }
  // next_shot moves on only after the name and path of this shot have been used. After the last
  // one the main loop ends and main returns the exit code.
  if (++app.next_shot < std::size(quelo::widget::AllPresentations)) {
    LoadShot(app);
  } else {
    gtk_main_quit();
  }
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // Load events also arrive for the start and commit of a load, when the page isn't complete. In
  // window mode the folder name is empty and no snapshot is taken.
  if (event != WEBKIT_LOAD_FINISHED || app.screenshot_dir.empty()) return;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               OnSnapshot, &app);
}

// Fires for any file in the watched folder. Redraw's comparison makes unrelated changes harmless.
void OnFolderChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
  Redraw(*static_cast<App*>(data));
}

gboolean OnSecond(gpointer data) {
  Redraw(*static_cast<App*>(data));  // an ended activity leaves at its dismissal moment
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Options are read first, then --print is served, then the window is built. The exit status is 2
// for bad usage, 1 for a missing display or a failed screenshot, and 0 otherwise.
int main(int argc, char** argv) {
  App app;
  app.handover = quelo::LiveActivityStore::DefaultHandoverPath();
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--print") {
      print = true;
    } else if (arg == "--handover" && i + 1 < argc) {
      app.handover = argv[++i];
    } else if (arg == "--screenshot" && i + 1 < argc) {
      app.screenshot_dir = argv[++i];
    } else {
      std::cerr << "quelo-live-activity: unknown option " << arg << "\n\n" << kUsage;
      return 2;
    }
  }
  if (app.handover.empty()) {
    std::cerr << "quelo-live-activity: no runtime folder ($XDG_RUNTIME_DIR); pass --handover FILE\n";
    return 2;
  }
  // Handled before GTK starts, so printing works without a display.
  if (print) {
    std::cout << quelo::widget::RenderPage(ReadStates(app)) << "\n";
    return 0;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "quelo-live-activity: no display\n";
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quelo");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  app.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // The page is ours and static: no scripts, no network.
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_enable_javascript(settings, FALSE);
  // Connected before the first load below, or the screenshot chain could miss its finished event.
  g_signal_connect(app.view, "load-changed", G_CALLBACK(OnLoadChanged), &app);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(app.view));
  gtk_widget_show_all(window);

  GFileMonitor* monitor = nullptr;
  if (!app.screenshot_dir.empty()) {
    LoadShot(app);
  } else {
    // The store replaces the file by renaming: watch its folder.
    const std::string folder = app.handover.substr(0, app.handover.find_last_of('/'));
    GFile* file = g_file_new_for_path(folder.c_str());
    monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, nullptr);
    g_object_unref(file);
    // The monitor may be null when the folder cannot be watched. The timer reads the file every
    // second anyway, so changes still show, only later.
    if (monitor) g_signal_connect(monitor, "changed", G_CALLBACK(OnFolderChanged), &app);
    g_timeout_add_seconds(1, OnSecond, &app);
    // Draws at once instead of waiting for the first tick or file change.
    Redraw(app);
  }
  gtk_main();
  if (monitor) g_object_unref(monitor);
  return app.exit_code;
}
