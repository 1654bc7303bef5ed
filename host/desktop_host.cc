#include "host/desktop_host.h"

#include "host/host_texts.h"
#include "services/app_services.h"

namespace quelo {

DesktopHost::DesktopHost(DesktopApplication& app, Options options) : app_(app), options_(std::move(options)) {
  if (!options_.start_initialization) {
    options_.start_initialization = [](const StartupOptions& startup) { AppLifecycle::StartInitialization(startup); };
  }
  if (!options_.on_activated) options_.on_activated = [] { AppLifecycle::OnActivated(); };
  if (!options_.on_background) options_.on_background = [] { AppLifecycle::OnBackground(); };
  if (!options_.shutdown) options_.shutdown = [] { AppLifecycle::Shutdown(); };
  if (!options_.request_notifications) {
    options_.request_notifications = [](std::function<void(NotificationAuthorization)> on_status) {
      AppLifecycle::RequestNotificationPermission(std::move(on_status));
    };
  }
  // Shared files carry the data folder's digest in their folder names.
  if (options_.controller.data_directory.empty()) {
    options_.controller.data_directory = options_.startup.data_directory.empty()
                                             ? AppLifecycle::DefaultDataDirectory()
                                             : options_.startup.data_directory;
  }
  // The window asks for the permission after its first page load.
  options_.startup.request_notifications = false;
  // A click on a notification (or its foreground action) shows the window.
  // The services stop before this host goes (Run ends with the shutdown).
  if (!options_.startup.bring_to_front) {
    options_.startup.bring_to_front = [this] {
      app_.Loop().Post([this, alive = std::weak_ptr<bool>(alive_)] {
        const auto live = alive.lock();
        if (live && *live && Controller() != nullptr) app_.Window().Present();
      });
    };
  }
  options_.controller.request_notifications = [this] {
    // The request talks to the session bus: off the main thread.
    requests_.Post([this] {
      options_.request_notifications([this](NotificationAuthorization status) {
        std::lock_guard lock(controller_mu_);
        if (live_controller_ != nullptr) live_controller_->OnAuthorizationChanged(status);
      });
    });
  };
}

DesktopHost::~DesktopHost() {
  *alive_ = false;
  requests_.Wait();
  {
    std::lock_guard lock(controller_mu_);
    live_controller_ = nullptr;
  }
  controller_.reset();
}

bool DesktopHost::Claim() { return app_.RegisterOrForward(); }

void DesktopHost::OnStartup() {
  AppWindow& window = app_.Window();
  controller_ = std::make_unique<MainViewController>(window, app_.Loop(), options_.controller);
  {
    std::lock_guard lock(controller_mu_);
    live_controller_ = controller_.get();
  }
  controller_->ViewDidLoad();
  window.Present();
}

int DesktopHost::Run() {
  options_.start_initialization(options_.startup);
  DesktopApplicationHandlers handlers;
  handlers.startup = [this] { OnStartup(); };
  handlers.reactivated = [this] { app_.Window().Present(); };
  handlers.activated = [this] { options_.on_activated(); };
  handlers.background = [this] { options_.on_background(); };
  handlers.closing = [] { AppServices::Log("Window closed."); };
  const int status = app_.Run(std::move(handlers));

  // The controller goes first (its recording and waits stop), then the
  // settings are saved and the services stopped.
  requests_.Wait();
  {
    std::lock_guard lock(controller_mu_);
    live_controller_ = nullptr;
  }
  controller_.reset();
  options_.on_background();
  const bool ready = AppLifecycle::IsReady();
  options_.shutdown();
  return status != 0 ? status : (ready ? 0 : 1);
}

}  // namespace quelo
