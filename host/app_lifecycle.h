#pragma once
// AppLifecycle: the composition root. Initialize builds the service graph
// once per process in a fixed order (data directory, log, settings,
// database, AI key provider, local API, loopback server) and publishes it
// in AppServices; IsReady or StartupError tells how it ended. Shutdown
// stops what Initialize started, in reverse order.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/ai_chat_client.h"
#include "platform/notification_center.h"
#include "platform/watch_session.h"
#include "util/clock.h"

namespace quelo {

class CaptureService;

namespace http {
class LoopbackServer;
}

struct StartupOptions {
  // Empty: DefaultDataDirectory().
  std::string data_directory;
  // The loopback port to try first; a port the system chooses when taken.
  int port = 5174;
  // The clock every component reads; it must outlive the application.
  const Clock* clock = &Clock::System();
  // Ask for the notification permission during start-up (a program without
  // a window); the window asks after its first page load instead.
  bool request_notifications = true;
  // The companion watch connection; default: none on this desktop.
  std::shared_ptr<WatchSession> watch_session = nullptr;
  // Brings the window to the front when a notification is clicked or its
  // foreground action chosen (called on a pool thread). Default: nothing
  // (a program without a window).
  std::function<void()> bring_to_front = nullptr;
  // The AI client's time limits (tests shorten them).
  AiClientLimits ai_limits = {};
};

class AppLifecycle {
 public:
  AppLifecycle() = delete;

  // File and folder names.
  static constexpr std::string_view DataFolderName = "quelo";
  static constexpr std::string_view LogFileName = "quelo.log";
  // The keychain entry of the credential key.
  static constexpr std::string_view CredentialKeyAccount = "credential-key";
  // The page the host opens, followed by the token in the fragment, which
  // the browser never sends to a server.
  static constexpr std::string_view StartPagePath = "index.html#token=";

  // Runs the start-up sequence once (later calls after success return at
  // once; after a failure they run it again). Never throws: a failure
  // stops the sequence and its full text becomes StartupError.
  static void Initialize(const StartupOptions& options);
  // Runs Initialize on a thread of its own and returns at once (the window
  // shows its overlay meanwhile). Shutdown joins it.
  static void StartInitialization(const StartupOptions& options);

  static bool IsReady();
  static std::string StartupError();
  // The loopback server's address, "http://127.0.0.1:<port>/".
  static std::string BaseUrl();
  // The address of the start page with the access token.
  static std::string StartUrl();

  // The window became active: delivered notifications are looked at, the
  // reminders refreshed and, when sync is configured, a sync requested
  // after 1.5 s. Failures are logged.
  static void OnActivated();
  // The window went to the background (and the program's step before it
  // stops): saves the settings when the data directory is known, refreshes
  // the reminders and plans the next background refresh.
  static void OnBackground();
  // Asks for the notification permission; `on_status` (optional) gets each
  // resulting status, on the thread that learns it. Does nothing before
  // start-up built the desktop services. Must not run while Shutdown does.
  static void RequestNotificationPermission(std::function<void(NotificationAuthorization)> on_status);
  // Re-scopes the capture service's stores to the new current user and
  // resumes that account's cut-short dictations in the background
  // (subscribed to AccountService::SessionChanged; runs on the thread that
  // changed the session).
  static void OnSessionChanged();
  // Stops the loopback server and the services Initialize started. Safe
  // to call more than once and after a failed start.
  static void Shutdown();

  // $XDG_DATA_HOME/quelo, else $HOME/.local/share/quelo, else the user's
  // home directory from the password database joined the same way.
  static std::string DefaultDataDirectory();

 private:
  static void InitializeSteps(const StartupOptions& options);
  // Posts a resume of the pending dictations (for the account signed in
  // when it runs); nothing before start-up has finished or once the quit
  // has begun.
  static void ResumeDictationsInBackground(const std::shared_ptr<CaptureService>& capture);
};

}  // namespace quelo
