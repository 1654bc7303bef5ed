#pragma once
// DesktopHost: the program with its window. It claims the running
// instance (a second launch shows the first one's window and ends),
// starts the services on a thread of their own, builds the main view
// controller in the window once the main loop runs, and maps the
// application's lifecycle: the window becoming active to
// AppLifecycle::OnActivated, leaving the front (losing the focus,
// minimised) to AppLifecycle::OnBackground. When the loop ends it stops
// the controller, saves the settings and shuts the services down.
//
// Thread-safety: Quit from any thread (the stop signals); the rest on the
// main thread.

#include <functional>
#include <memory>
#include <mutex>

#include "host/app_lifecycle.h"
#include "host/main_view_controller.h"
#include "platform/desktop_application.h"
#include "util/thread_pool.h"

namespace quelo {

struct DesktopHostOptions {
  StartupOptions startup;
  MainViewControllerOptions controller;
  // The lifecycle steps; default: AppLifecycle's.
  std::function<void(const StartupOptions&)> start_initialization;
  std::function<void()> on_activated;
  std::function<void()> on_background;
  std::function<void()> shutdown;
  // Asks for the notification permission with a status callback; default:
  // AppLifecycle::RequestNotificationPermission.
  std::function<void(std::function<void(NotificationAuthorization)>)> request_notifications;
};

class DesktopHost {
 public:
  using Options = DesktopHostOptions;

  DesktopHost(DesktopApplication& app, Options options = Options());
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  // False when another instance runs (it was asked to show its window).
  bool Claim();
  // Starts the services and runs the window until it closes or Quit;
  // then stops everything. Gives the exit status (1 when start-up failed).
  int Run();
  void Quit() { app_.Quit(); }

  MainViewController* Controller() { return controller_.get(); }

 private:
  void OnStartup();

  DesktopApplication& app_;
  Options options_;
  std::unique_ptr<MainViewController> controller_;
  std::mutex controller_mu_;  // guards live_controller_ for the status callback
  MainViewController* live_controller_ = nullptr;
  // Work queued to the main loop checks this before touching the host.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TaskGroup requests_;
};

}  // namespace quelo
