#pragma once
// GtkDesktopApplication: DesktopApplication over GtkApplication. The
// application id names the instance: a second launch with the same id
// activates the first (over the session bus) and ends. Without a session
// bus every launch runs on its own. The window's focus maps to activated,
// losing it (outside our own dialogs) or being minimised to background.
//
// Thread-safety: Quit and Loop().Post from any thread; the rest on the
// main thread.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/desktop_application.h"
#include "platform/gtk/gtk_app_window.h"

namespace quelo {

class GtkDesktopApplication final : public DesktopApplication {
 public:
  // `application_id`: a valid GApplication id (see InstanceId).
  GtkDesktopApplication(std::string application_id, GtkAppWindowOptions window_options);
  ~GtkDesktopApplication() override;
  GtkDesktopApplication(const GtkDesktopApplication&) = delete;
  GtkDesktopApplication& operator=(const GtkDesktopApplication&) = delete;

  bool RegisterOrForward() override;
  int Run(DesktopApplicationHandlers handlers) override;
  void Quit() override;
  MainLoop& Loop() override { return loop_; }
  AppWindow& Window() override;

  // An application id for one data folder: `base` and a digest of the
  // folder, so each folder has its own running instance.
  static std::string InstanceId(std::string_view base, std::string_view data_directory);

  struct Signals;

 private:
  std::string id_;
  GtkAppWindowOptions window_options_;
  GtkApplication* app_ = nullptr;
  GtkMainLoop loop_;
  DesktopApplicationHandlers handlers_;
  GtkWidget* gtk_window_ = nullptr;
  std::unique_ptr<GtkAppWindow> window_;
  bool started_ = false;
};

}  // namespace quelo
