#pragma once
// MainViewController: the program's one screen. It builds the web view
// (the script bridge under the handler name, the user script, the
// navigation and UI delegates) and the recording controller, shows the
// status overlay while the services start, polls start-up every 150 ms (at
// most 240 times), then loads the start page with the access token in its
// fragment, or shows the start-up error. After the first finished load it
// asks for an AI key when none is configured and then for the notification
// permission. It dispatches the page's script messages (recording start
// and stop, the data-folder alert, opening a link outside, sharing a text
// as a file, two log relays) and pushes state into the page by evaluating
// the page's push call.
//
// Thread-safety: everything runs on the main thread, except PostToPage and
// OnAuthorizationChanged, which may be called from any thread and queue
// their work to it. The destructor (main thread) joins the controller's
// background waits; queued work that runs later finds it gone and does
// nothing.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_bridge.h"
#include "platform/app_window.h"
#include "platform/desktop_settings.h"
#include "platform/microphone_permission.h"
#include "platform/notification_center.h"
#include "util/cancellation.h"
#include "util/json.h"
#include "util/thread_pool.h"

namespace quelo {

class WebViewDelegates;

// The recording commands of the page (the voice recording controller).
class RecordingCommands {
 public:
  virtual ~RecordingCommands() = default;
  virtual void HandleCommand(std::string_view command) = 0;
  // Pushes the whole recording state to the page (after every page load).
  virtual void PublishState() = 0;
};

struct MainViewControllerOptions {
  // Start-up state; default: AppLifecycle's.
  std::function<bool()> is_ready;
  std::function<std::string()> startup_error;
  std::function<std::string()> base_url;
  // The start page with the access token; default AppLifecycle::StartUrl.
  std::function<std::string()> start_url;
  // Asks for the notification permission (its answer comes back through
  // OnAuthorizationChanged). Default: nothing.
  std::function<void()> request_notifications;
  // Default: SystemMicrophonePermission().
  std::shared_ptr<MicrophonePermission> microphone;
  // Builds the recording controller with the push callback; default: the
  // voice recording controller.
  std::function<std::unique_ptr<RecordingCommands>(std::function<void(const std::string&)>)> make_recording;
  // The command that opens the desktop's settings panel of a refused
  // permission, none where the desktop has no known one; default:
  // SettingsPanelCommand.
  std::function<std::optional<std::vector<std::string>>(SettingsPanel)> settings_command;
  // Starts that command (false with the error text); default: StartDetached.
  std::function<bool(const std::vector<std::string>&, std::string*)> start_command;
  // Where the private folders of shared files are made; default
  // $XDG_RUNTIME_DIR, else the temporary folder.
  std::string share_root;
  // The data folder the shared files come from: their folders carry its
  // digest, so a start removes only what an earlier run on the same data
  // folder left. Default: AppServices::DataDirectory() at construction.
  std::string data_directory;
  std::chrono::milliseconds poll_interval{150};
  int max_polls = 240;
};

class MainViewController {
 public:
  using Options = MainViewControllerOptions;

  // `window` and `loop` must outlive the controller.
  MainViewController(AppWindow& window, MainLoop& loop, Options options = Options());
  ~MainViewController();
  MainViewController(const MainViewController&) = delete;
  MainViewController& operator=(const MainViewController&) = delete;

  // Builds the web view and the overlay and starts waiting for start-up.
  void ViewDidLoad();

  // Evaluates the page's push call with the JSON text; any thread.
  void PostToPage(const std::string& json);
  // The notification permission's status; a denial shows the alert once.
  void OnAuthorizationChanged(NotificationAuthorization status);

  // The dispatcher of the bridge's accepted message texts.
  void OnScriptMessage(const std::string& text);

  // Called by the web view delegates.
  void OnPageLoaded();
  void ReportLoadError(const std::string& text);
  void ShowAlert(const std::string& title, const std::string& message);
  // Queues opening the address in the desktop's browser.
  void OpenOutside(const std::string& url);
  std::string BaseUrl() const;
  AppWindow& Window() { return window_; }

  bool PermissionRequestPending() const { return permission_pending_->load(); }

  // The name prefix of the folders of files shared from `data_directory`.
  static std::string ShareFolderPrefix(std::string_view data_directory);

  // A cleaned file name for a shared file: the last path segment, trimmed,
  // NUL, '/' and control characters replaced by '_'; "", "." and ".." give
  // the default name; without an extension the default one is appended.
  static std::string CleanShareFileName(std::string_view name);

 private:
  void WaitForStartup(int attempt);
  void LoadContent();
  void ShowLoadError();
  void OnFirstPageLoad();
  bool PromptForApiKey();
  void SaveApiKey(const std::string& key);
  void ShowNotificationsDeniedAlert();
  // An alert with the message and one confirming button of the style.
  void PresentNotice(std::string title, std::string message, AlertAction::Style style);
  // A refused permission: the message with a button that opens the
  // desktop's panel, or with the hint where there is none.
  void PresentDenied(std::string_view title, std::string_view message, std::string_view hint, SettingsPanel panel);

  // The members of a script message, already read as a JSON object.
  void OpenExternalLink(const json::Json& message);
  void ShareFile(const json::Json& message);
  void StartRecordingFlow();
  void FinishPermissionRequest(bool granted);
  void ShowMicrophoneDeniedAlert();
  void ShowDataDirectory();
  // Removes the folders of shared files that an earlier run on this data
  // folder left behind (it ended with a save dialog open).
  void RemoveLeftoverShares();
  // Runs `task` on the main thread while this controller still exists.
  void Queue(std::function<void()> task);

  AppWindow& window_;
  MainLoop& loop_;
  Options options_;
  HostBridge bridge_;
  std::unique_ptr<WebViewDelegates> delegates_;
  std::unique_ptr<RecordingCommands> recording_;

  // Folders of shared files whose save dialog is still open; removed by
  // the destructor when the window closes first.
  std::set<std::string> open_shares_;
  bool api_key_prompt_shown_ = false;
  bool page_loaded_ = false;
  bool web_view_built_ = false;
  std::atomic<bool> denied_alert_shown_{false};
  // Shared with the pending request's guard, which may outlive a wait.
  std::shared_ptr<std::atomic<bool>> permission_pending_ = std::make_shared<std::atomic<bool>>(false);

  // Work queued to the main loop checks this before touching the
  // controller.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  CancellationSource stopping_;
  TaskGroup waits_;  // last: joined first
};

}  // namespace quelo
