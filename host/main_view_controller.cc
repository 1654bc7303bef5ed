/*
 * Runs the window's content from start-up to close: it polls the services until they are ready,
 * loads the page, then answers the page's messages and shows alerts. ViewDidLoad comes first,
 * since it builds the web view and the recorder that the later steps use. Page messages pass the
 * bridge and are dispatched by type in OnScriptMessage; recorder states go back as scripts through
 * PostToPage. Work from other threads reaches the window through Queue, which drops it once alive_
 * is false. Folders of shared files stay in open_shares_ until their save dialog has ended.
 */
#include "host/main_view_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "host/app_lifecycle.h"
#include "host/host_texts.h"
#include "host/web_view_delegates.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"
#include "voice/recording_controller.h"

namespace quelo {

namespace texts = host_texts;

namespace {

// In the data folder once the "notifications are off" notice was shown.
constexpr std::string_view kNotificationsNoticeFile = "notifications_notice_shown";

// The voice recording controller behind the page's recording commands.
class VoiceRecording final : public RecordingCommands {
 public:
  explicit VoiceRecording(std::function<void(const std::string&)> post) : controller_(std::move(post)) {}
  void HandleCommand(std::string_view command) override { controller_.HandleCommand(command); }
  void PublishState() override { controller_.PublishState(); }

 private:
  voice::RecordingController controller_;
};

// Clears the pending flag of a microphone permission request however the
// request ends: answered, failed, or dropped with the queue.
class PendingPermission {
 public:
  // The flag is shared, not referenced, so a guard that outlives the controller inside a queued
  // closure still writes to valid memory.
  explicit PendingPermission(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) { flag_->store(true); }
  ~PendingPermission() { flag_->store(false); }
  PendingPermission(const PendingPermission&) = delete;
  PendingPermission& operator=(const PendingPermission&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};


}  // namespace

MainViewController::MainViewController(AppWindow& window, MainLoop& loop, Options options)
    : window_(window),
      loop_(loop),
      options_(std::move(options)),
      bridge_([this](const std::string& text) { OnScriptMessage(text); }, [this] { return BaseUrl(); }) {
  // Each step left empty gets the real service here, so a caller can replace single steps and the
  // rest of the class calls them without a null check.
  if (!options_.is_ready) options_.is_ready = [] { return AppLifecycle::IsReady(); };
  if (!options_.startup_error) options_.startup_error = [] { return AppLifecycle::StartupError(); };
  if (!options_.base_url) options_.base_url = [] { return AppLifecycle::BaseUrl(); };
  if (!options_.start_url) options_.start_url = [] { return AppLifecycle::StartUrl(); };
  if (!options_.microphone) options_.microphone = SystemMicrophonePermission();
  if (!options_.make_recording) {
    options_.make_recording = [](std::function<void(const std::string&)> post) {
      return std::make_unique<VoiceRecording>(std::move(post));
    };
  }
  if (!options_.settings_command) {
    options_.settings_command = [](SettingsPanel panel) { return SettingsPanelCommand(panel); };
  }
  if (!options_.start_command) options_.start_command = &StartDetached;
  if (options_.share_root.empty()) options_.share_root = files::RuntimeDirectory();
  if (options_.data_directory.empty()) options_.data_directory = AppServices::DataDirectory();
}

MainViewController::~MainViewController() {
  // The order matters. Cancelling lets a waiting permission task return at its next 100 ms check,
  // and Wait then makes sure no such task still uses this object. The recorder goes while
  // PostToPage can still be called, and the window lets go of the delegates before they are
  // destroyed with the members.
  stopping_.Cancel();
  waits_.Wait();
  recording_.reset();
  window_.SetEvents(nullptr);
  *alive_ = false;
  // The window closes with a save dialog open: the shared text goes now.
  for (const std::string& folder : open_shares_) {
    // The error_code form keeps a failed removal from throwing out of the destructor; a folder
    // that stays behind is found by RemoveLeftoverShares at a later start.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

void MainViewController::Queue(std::function<void()> task) {
  // The task holds only a weak reference to the flag, so one that runs after the controller has
  // gone finds it expired or false and does nothing. Callers may therefore capture this in what
  // they queue.
  loop_.Post([alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
    const auto live = alive.lock();
    if (live && *live) task();
  });
}

std::string MainViewController::BaseUrl() const { return options_.base_url(); }

// ---- Start-up

void MainViewController::ViewDidLoad() {
  // The delegates are in place before the web view is built, so its first events already have a
  // receiver.
  delegates_ = std::make_unique<WebViewDelegates>(*this, bridge_);
  window_.SetEvents(delegates_.get());
  WebViewConfig config;
  config.script_handler_name = std::string(texts::ScriptHandlerName);
  config.user_script = std::string(texts::UserScript);
  config.application_name = std::string(texts::ApplicationName);
  window_.BuildWebView(config);
  web_view_built_ = true;
  // Done before the page is loaded, while no share of this run can exist yet.
  RemoveLeftoverShares();
  recording_ = options_.make_recording([this](const std::string& json) { PostToPage(json); });
  window_.ShowOverlay(std::string(texts::WaitingText));
  WaitForStartup(0);
}

// Attempts count from 0. With max_polls at 3 the services are asked at attempts 0, 1 and 2, and
// attempt 3 shows the error after three poll intervals.
void MainViewController::WaitForStartup(int attempt) {
  if (attempt >= options_.max_polls) {
    ShowLoadError();
    return;
  }
  if (options_.is_ready()) {
    LoadContent();
    return;
  }
  // A non-empty error means start-up has failed for good, so the polling ends at once; an empty
  // one means it is still running.
  if (!options_.startup_error().empty()) {
    ShowLoadError();
    return;
  }
  loop_.PostDelayed(options_.poll_interval, [alive = std::weak_ptr<bool>(alive_), this, attempt] {
    const auto live = alive.lock();
    if (live && *live) WaitForStartup(attempt + 1);
  });
}

void MainViewController::LoadContent() {
  if (!web_view_built_) return;
  // The token travels in the fragment, as it does to a browser: the page
  // keeps it in its own session storage and no server or log sees it.
  window_.LoadUrl(options_.start_url());
  AppServices::Log("Window: loading the page from {}", options_.base_url());
}

// Reached with an error text when start-up failed, or with none when the polls ran out; the second
// case reads "Quelo could not start: start-up did not finish in time."
void MainViewController::ShowLoadError() {
  const std::string error = options_.startup_error();
  window_.ShowOverlayError(std::string(texts::LoadErrorPrefix) +
                           (error.empty() ? std::string(texts::LoadTimeoutText) : error));
  AppServices::Log("Window: the page was not loaded (start-up did not finish)");
}

void MainViewController::OnPageLoaded() {
  // Every load, also one after the page's process restarted, shows what the
  // host records now, not the page's idle default.
  if (recording_) recording_->PublishState();
  // Set once for the controller's life, so a reload (such as the one after saving the key) does
  // not repeat the first-load steps.
  if (page_loaded_) return;
  page_loaded_ = true;
  // Queued so that the overlay and the alerts are handled after the load event has returned.
  Queue([this] { OnFirstPageLoad(); });
}

void MainViewController::OnFirstPageLoad() {
  window_.HideOverlay();
  if (PromptForApiKey()) return;  // its buttons ask for the permission
  if (options_.request_notifications) options_.request_notifications();
}

// True means the alert is up and the permission request is left to its buttons; false means the
// caller asks now. The shown flag is set only when the alert is really presented.
bool MainViewController::PromptForApiKey() {
  const auto settings = AppServices::Settings();
  if (api_key_prompt_shown_ || settings->UseHostedService || !text::IsBlank(settings->ApiKey) ||
      window_.IsPresenting()) {
    return false;
  }
  api_key_prompt_shown_ = true;
  Alert alert;
  alert.title = std::string(texts::ApiKeyTitle);
  alert.message = std::string(texts::ApiKeyMessage);
  alert.field = AlertTextField{std::string(texts::ApiKeyPlaceholder), "", true};
  alert.actions.push_back({std::string(texts::ApiKeySaveTitle), AlertAction::Style::kDefault,
                           [this](const std::string& field_text) {
                             const std::string key = text::Trim(field_text);
                             if (key.empty()) return;
                             SaveApiKey(key);
                             // The page starts over with the key in place. Since page_loaded_ is
                             // already true, this load does not come back to the prompt.
                             window_.Reload();
                             if (options_.request_notifications) options_.request_notifications();
                           }});
  alert.actions.push_back({std::string(texts::ApiKeyLaterTitle), AlertAction::Style::kCancel,
                           [this](const std::string&) {
                             if (options_.request_notifications) options_.request_notifications();
                           }});
  window_.PresentAlert(std::move(alert));
  return true;
}

void MainViewController::SaveApiKey(const std::string& key) {
  // The settings file is replaced atomically with mode 0600; the key is
  // never logged.
  try {
    SettingsFile::UpdateAndSave(AppServices::DataDirectory(),
                                [&key](AppSettings& settings) { settings.ApiKey = key; });
    AppServices::Log("AI key saved.");
  } catch (const std::exception& failure) {
    // Kept for this run at least.
    AppServices::UpdateSettings([&key](AppSettings& settings) { settings.ApiKey = key; });
    AppServices::Log("Saving the AI key failed: {}", EscapeForLog(failure.what(), 400));
  }
}

// May run off the main thread, and DesktopHost holds its controller mutex meanwhile, which the
// main thread also takes when it stops. So this must not wait for the main loop: it only queues
// the alert. The atomic exchange lets a single denied status through, however many arrive.
void MainViewController::OnAuthorizationChanged(NotificationAuthorization status) {
  AppServices::Log("Notifications: {}", static_cast<int>(status));
  if (status == NotificationAuthorization::kDenied && !denied_alert_shown_.exchange(true)) {
    Queue([this] { ShowNotificationsDeniedAlert(); });
  }
}

void MainViewController::ShowNotificationsDeniedAlert() {
  // Comes before the marker is written, so a notice held back by another alert is not recorded as
  // shown and can still appear at a later start.
  if (window_.IsPresenting()) return;
  // Told once per data folder: a desktop without a notification service
  // would otherwise say it at every start.
  const std::string data = AppServices::DataDirectory();
  if (!data.empty()) {
    const std::string marker = files::Join(data, kNotificationsNoticeFile);
    if (files::Exists(marker)) return;
    try {
      // Only the file's existence counts, so it is empty. A failed write does not stop the notice;
      // it may just be shown again at the next start.
      files::WriteAtomic(marker, "");
    } catch (const std::exception& failure) {
      AppServices::Log("Window: the notifications notice was not recorded: {}", EscapeForLog(failure.what(), 400));
    }
  }
  PresentDenied(texts::NotificationsDeniedTitle, texts::NotificationsDeniedMessage, texts::NotificationsSettingsHint,
                SettingsPanel::kNotifications);
}

void MainViewController::PresentDenied(std::string_view title, std::string_view message, std::string_view hint,
                                       SettingsPanel panel) {
  Alert alert;
  alert.title = std::string(title);
  const auto command = options_.settings_command(panel);
  if (!command) {
    alert.message = std::string(message) + std::string(hint);
    alert.actions.push_back({std::string(texts::ConfirmTitle), AlertAction::Style::kCancel, nullptr});
    window_.PresentAlert(std::move(alert));
    return;
  }
  alert.message = std::string(message);
  alert.actions.push_back({std::string(texts::CancelTitle), AlertAction::Style::kCancel, nullptr});
  // The button is pressed after this method has returned, so its handler owns copies of the
  // command and the texts; the string views may no longer be valid by then.
  alert.actions.push_back(
      {std::string(texts::OpenSettingsTitle), AlertAction::Style::kDefault,
       [this, command = *command, title = std::string(title), message = std::string(message),
        hint = std::string(hint)](const std::string&) {
         std::string error;
         if (options_.start_command(command, &error)) return;
         AppServices::Log("Window: the desktop's settings could not be opened: {}", EscapeForLog(error, 400));
         // Said in words instead.
         PresentNotice(title, message + hint, AlertAction::Style::kCancel);
       }});
  window_.PresentAlert(std::move(alert));
}

// The JSON goes into the script as it is, so it must be well-formed: {"a":1} becomes
// window.queloPush({"a":1});. Queueing lets the recorder post from any thread and keeps the pushes
// on the window's own.
void MainViewController::PostToPage(const std::string& json) {
  Queue([this, script = std::string(texts::PushPrefix) + json + std::string(texts::PushSuffix)] {
    if (web_view_built_) window_.EvaluateScript(script);
  });
}

// Gives way to an alert that is already up, and the text is then dropped. PresentNotice makes no
// such check.
void MainViewController::ShowAlert(const std::string& title, const std::string& message) {
  if (window_.IsPresenting()) return;
  PresentNotice(title, message, AlertAction::Style::kDefault);
}

void MainViewController::PresentNotice(std::string title, std::string message, AlertAction::Style style) {
  Alert alert;
  alert.title = std::move(title);
  alert.message = std::move(message);
  alert.actions.push_back({std::string(texts::ConfirmTitle), style, nullptr});
  window_.PresentAlert(std::move(alert));
}

void MainViewController::ReportLoadError(const std::string& text) {
  AppServices::Log("Window: load failed: {}", EscapeForLog(text, 400));
}

void MainViewController::OpenOutside(const std::string& url) {
  Queue([this, url] { window_.OpenExternal(url); });
}

// ---- Script messages

void MainViewController::OnScriptMessage(const std::string& text) {
  // A parse failure comes back as a discarded value, which is tested below, not as an exception.
  const json::Json root = json::ParseOrDiscarded(text);
  std::string type;
  if (root.is_discarded() || !root.is_object()) {
    AppServices::Log("Bridge: unreadable message: {}", EscapeForLog(text, 400));
    return;
  }
  // A type that is not a string makes the message unreadable; a missing one leaves type empty, and
  // the message ends in the unknown-type branch.
  if (const auto member = root.find(texts::TypeMember); member != root.end()) {
    if (!member->is_string()) {
      AppServices::Log("Bridge: unreadable message: {}", EscapeForLog(text, 400));
      return;
    }
    type = member->get<std::string>();
  }

  if (type == texts::RecordStartType) {
    // A start has to pass the microphone permission first, while a stop goes straight to the
    // recorder.
    StartRecordingFlow();
  } else if (type == texts::RecordStopType) {
    if (recording_) recording_->HandleCommand(type);
  } else if (type == texts::DataDirectoryType) {
    ShowDataDirectory();
  } else if (type == texts::ExternalLinkType) {
    OpenExternalLink(root);
  } else if (type == texts::ShareFileType) {
    ShareFile(root);
  } else if (type == texts::LogType) {
    AppServices::Log("page: {}", EscapeForLog(json::StringMember(root, texts::TextMember).value_or("")));
  } else if (type == texts::ErrorLogType) {
    AppServices::Log("page error: {}", EscapeForLog(json::StringMember(root, texts::TextMember).value_or("")));
  } else {
    AppServices::Log("Bridge: unknown message type: {}", EscapeForLog(type, 200));
  }
}

void MainViewController::OpenExternalLink(const json::Json& message) {
  const std::optional<std::string> link = json::StringMember(message, texts::UrlMember);
  if (!link || text::IsBlank(*link)) return;
  // Only the two web schemes, as written (an upper-case scheme is not
  // taken), and only a well-formed absolute address.
  const std::string_view written(*link);
  const bool web_scheme = written.starts_with(std::string(texts::HttpScheme) + ":") ||
                          written.starts_with(std::string(texts::HttpsScheme) + ":");
  if (!web_scheme || !ParseAbsoluteUrl(written)) {
    AppServices::Log("Bridge: link not opened: {}", EscapeForLog(written, 200));
    return;
  }
  OpenOutside(*link);
}

// Turns the page's name into a single path segment, so it cannot lead out of the share folder.
// "a/b/notes" becomes "notes.txt", "x\y.md" becomes "x_y.md", and "a/" has nothing after the slash
// and becomes the default name.
std::string MainViewController::CleanShareFileName(std::string_view name) {
  std::string_view segment = name;
  if (const auto slash = segment.find_last_of('/'); slash != std::string_view::npos) {
    segment = segment.substr(slash + 1);
  }
  std::string cleaned;
  for (const char32_t c : text::CodePoints(text::Trim(segment))) {
    if (c < 0x20 || c == 0x7f || c == U'/' || c == U'\\') {
      cleaned += '_';
    } else {
      text::AppendUtf8(cleaned, c);
    }
  }
  // Room for the extension within the file system's 255-byte limit.
  if (cleaned.size() > 200) cleaned = text::CutUtf16(cleaned, 200);
  while (cleaned.size() > 200) cleaned = text::CutUtf16(cleaned, text::Utf16Length(cleaned) - 1);
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return std::string(texts::DefaultShareFileName);
  const auto dot = cleaned.find_last_of('.');
  // A dot at the start or the end does not count as an extension: ".notes" becomes ".notes.txt".
  if (dot == std::string::npos || dot == 0 || dot + 1 == cleaned.size()) cleaned += texts::DefaultShareExtension;
  return cleaned;
}

void MainViewController::ShareFile(const json::Json& message) {
  const std::optional<std::string> name = json::StringMember(message, texts::FileNameMember);
  const std::optional<std::string> content = json::StringMember(message, texts::ContentMember);
  // Only absent content ends the share; an empty text is still written and offered.
  if (!name || text::IsBlank(*name) || !content) return;
  const std::string file_name = CleanShareFileName(*name);

  // A new private folder (0700, made exclusively) holds the file, which is
  // created exclusively (an existing name or a link there is refused).
  const std::string folder =
      files::CreatePrivateDirectory(options_.share_root, ShareFolderPrefix(options_.data_directory));
  const std::string path = files::Join(folder, file_name);
  // The three bytes are U+FEFF in UTF-8. The extension is compared without regard to case, so
  // "A.TXT" goes without them too.
  const std::string_view byte_order_mark =
      text::EndsWithIgnoreCase(file_name, texts::PlainTextExtension) ? "" : "\xEF\xBB\xBF";
  try {
    files::WriteNew(path, std::string(byte_order_mark) + *content, 0600);
  } catch (...) {
    // Takes away the folder and any partly written file. The exception then travels on to
    // HostBridge, which logs it.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw;
  }
  AppServices::Log("Bridge: sharing {}", EscapeForLog(file_name, 200));
  // Entered before the dialog is queued: if the window closes first, the queued task is dropped
  // and the destructor removes the folder.
  open_shares_.insert(folder);
  Queue([this, path, folder, file_name] {
    // The folder goes whether or not the file was saved, and even when the controller is gone,
    // since the callback owns a copy of the path. Only the entry in open_shares_ needs the living
    // object.
    window_.SaveFileAs(path, file_name, [this, alive = std::weak_ptr<bool>(alive_), folder](bool) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      const auto live = alive.lock();
      if (live && *live) open_shares_.erase(folder);
    });
  });
}

// The same data folder gives the same prefix in every run, which is how a later start recognises
// its own leftovers. Programs on other data folders get other digests and leave each other's
// shares alone. The path must be spelled the same each time, as the digest is of its text.
std::string MainViewController::ShareFolderPrefix(std::string_view data_directory) {
  return fmt::format("{}{}-", texts::ShareFolderPrefix, crypto::Sha256Hex(data_directory).substr(0, 16));
}

void MainViewController::RemoveLeftoverShares() {
  // Only our own folders: the root may be the shared temporary folder.
  const std::string prefix = ShareFolderPrefix(options_.data_directory);
  int removed = 0;
  std::error_code ec;
  // With the error_code forms, a root that cannot be read ends the cleanup quietly and start-up
  // goes on.
  for (std::filesystem::directory_iterator it(options_.share_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // lstat looks at the entry itself, so a link with a matching name is not taken for a folder.
    // The owner is compared because other users can create entries in a shared temporary folder.
    struct stat info {};
    if (!name.starts_with(prefix) || ::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || open_shares_.contains(it->path().string())) {
      continue;
    }
    std::error_code remove_ec;
    if (std::filesystem::remove_all(it->path(), remove_ec) > 0 && !remove_ec) ++removed;
  }
  if (removed > 0) AppServices::Log("Window: removed {} shared files left by an earlier run", removed);
}

void MainViewController::StartRecordingFlow() {
  // A second start command while the permission question is still open is ignored, so there is one
  // request at a time.
  if (!recording_ || permission_pending_->load()) return;
  switch (options_.microphone->Current()) {
    case RecordPermission::kGranted:
      recording_->HandleCommand(texts::RecordStartType);
      return;
    case RecordPermission::kDenied:
      ShowMicrophoneDeniedAlert();
      return;
    case RecordPermission::kUndetermined:
      break;
  }
  // The flag stays set until the answer has been handled, or the request
  // failed or was dropped: the guard goes with the last copy of the work.
  auto guard = std::make_shared<PendingPermission>(permission_pending_);
  std::future<bool> answer;
  try {
    // The guard already exists here, so a request that throws clears the pending flag on the way
    // out and the next start command can ask again.
    answer = options_.microphone->Request();
  } catch (const std::exception& failure) {
    AppServices::Log("Microphone request failed: {}", EscapeForLog(failure.what(), 400));
    return;
  }
  // The wait runs off the main thread, so the window stays responsive while the user decides. A
  // future can only be moved; the shared pointer around it keeps the closure copyable.
  waits_.Post([this, guard, answer = std::make_shared<std::future<bool>>(std::move(answer)),
               token = stopping_.Token()]() mutable {
    // Waits in short steps because a plain get() would not notice the cancellation and would hold
    // up the destructor until the user answered.
    while (answer->wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (token.IsCancelled()) return;
    }
    bool granted = false;
    try {
      granted = answer->get();
    } catch (const std::exception&) {
      return;  // a failed request ends the flow; the guard clears the flag
    }
    // The guard moves on to the answer's step, so the flag clears when that
    // step is done, whenever this waiting closure itself is destroyed.
    Queue([this, guard = std::move(guard), granted] {
      (void)guard;
      FinishPermissionRequest(granted);
    });
  });
}

// Runs on the main loop through Queue. The recorder gets the start command that was held back
// while the question was open.
void MainViewController::FinishPermissionRequest(bool granted) {
  AppServices::Log("Mic ok: {}", granted);
  if (granted) {
    if (recording_) recording_->HandleCommand(texts::RecordStartType);
  } else {
    ShowMicrophoneDeniedAlert();
  }
}

// Has no once-only marker, unlike the notifications notice: each refused attempt to record is
// answered, since the user has just asked for it.
void MainViewController::ShowMicrophoneDeniedAlert() {
  PresentDenied(texts::MicrophoneDeniedTitle, texts::MicrophoneDeniedMessage, texts::MicrophoneSettingsHint,
                SettingsPanel::kMicrophone);
}

void MainViewController::ShowDataDirectory() {
  PresentNotice(std::string(texts::DataDirectoryTitle),
                AppServices::DataDirectory() + std::string(texts::DataDirectorySuffix), AlertAction::Style::kDefault);
}

}  // namespace quelo
