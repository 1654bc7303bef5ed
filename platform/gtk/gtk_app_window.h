#pragma once
// GtkAppWindow: AppWindow over GTK 3 and WebKitGTK 4.1. The web view uses
// an ephemeral web context (nothing the page stores reaches the disk), a
// script message handler and a user script at document start in every
// frame; navigations, load events and script dialogs go to the
// WebViewEvents. The status overlay is a spinner and a label above the
// web view; alerts are modal dialogs; a shared file is saved through the
// desktop's save dialog (the portal where there is one); links open in the
// desktop's browser.
//
// GtkMainLoop: MainLoop over the GLib main context.
//
// Thread-safety: main thread only, except GtkMainLoop::Post and
// PostDelayed.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/app_window.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quelo {

class GtkMainLoop final : public MainLoop {
 public:
  void Post(std::function<void()> task) override;
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) override;
};

struct GtkAppWindowOptions {
  std::string title;
  int width = 1100;
  int height = 800;
  // Opens an address outside the window; default: the desktop's browser.
  std::function<void(const std::string&)> opener;
};

class GtkAppWindow final : public AppWindow {
 public:
  // Builds its widgets inside `window` (not owned; a GtkWindow or
  // GtkApplicationWindow that lives at least as long).
  GtkAppWindow(GtkWindow* window, GtkAppWindowOptions options);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  void SetEvents(WebViewEvents* events) override { events_ = events; }
  void BuildWebView(const WebViewConfig& config) override;
  void LoadUrl(const std::string& url) override;
  void Reload() override;
  void EvaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
  void ShowOverlay(const std::string& text) override;
  void ShowOverlayError(const std::string& text) override;
  void HideOverlay() override;
  bool IsPresenting() const override { return presenting_; }
  void PresentAlert(Alert alert) override;
  void SaveFileAs(const std::string& source_path, const std::string& suggested_name,
                  std::function<void(bool)> done) override;
  void OpenExternal(const std::string& url) override;
  void Present() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // The address the web view shows.
  std::string CurrentUrl() const;
  // Writes a PNG of the visible page; `done` says whether it worked.
  void SaveSnapshot(const std::string& path, std::function<void(bool)> done);

  // Signal trampolines (internal).
  struct Signals;

 private:
  GtkWindow* window_;
  GtkAppWindowOptions options_;
  WebViewEvents* events_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* status_box_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  GtkWidget* label_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string handler_name_;
  bool presenting_ = false;
  bool load_failed_ = false;
  // Callbacks of pending asynchronous calls check this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quelo
