// The settings routes: GET reads the settings the web application may see,
// POST changes some of them, saves the file and hands the new values to
// the reminder scheduler and the sync client at once.

#include "accounts/account_service.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/memory_item_repository.h"
#include "sync/sync_client.h"
#include "util/disk_full.h"
#include "util/text.h"
#include "util/url.h"

namespace quelo {

namespace {

constexpr std::string_view kRemindersEnabled = "remindersEnabled";
constexpr std::string_view kSyncIntervalMinutes = "syncIntervalMinutes";
constexpr std::string_view kSuggestionsEnabled = "suggestionsEnabled";
constexpr std::string_view kAutoReviewEnabled = "autoReviewEnabled";
constexpr std::string_view kUseHostedService = "useHostedService";
constexpr std::string_view kServerUrl = "serverUrl";

std::string_view OnOff(bool on) { return on ? "on" : "off"; }

// The longest server address accepted, in UTF-16 units.
constexpr std::size_t kServerUrlMaxLength = 2048;

// None for a blank address, or an absolute http or https address of at
// most kServerUrlMaxLength without query or fragment; else the refusal.
std::optional<std::string_view> RefuseServerUrl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text::Utf16Length(text) > kServerUrlMaxLength) return api::kServerUrlMessage;
  const auto url = ParseAbsoluteUrl(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return api::kServerUrlMessage;
  // The calls append their paths to the address: after a query or a
  // fragment they would name another route, or the server's root.
  if (text.find_first_of("?#") != std::string_view::npos) return api::kServerUrlQueryMessage;
  return std::nullopt;
}

// The account server address when the Settings screen's address is blank.
std::string DefaultServerAddress(const AppSettings& settings) {
  AppSettings plain = settings;
  plain.CustomServerUrl.clear();
  return plain.ServerAddress();
}

}  // namespace

ApiResponse LocalApiServer::HandleSettings(const ApiRequest& request, const std::string&,
                                           const CancellationToken& token) {
  if (request.Method == api::kMethodPost) return UpdateSettings(request, token);
  if (!AccountService::IsSignedIn()) return ApiResponse::Json(BuildServerSettingsObject());
  return GetSettings();
}

json::OrderedJson LocalApiServer::BuildServerSettingsObject() {
  const auto settings = AppServices::Settings();
  json::OrderedJson out = json::OrderedJson::object();
  out[kServerUrl] = settings->BaseUrl();
  // The address as the user set it (empty: the default), for the form.
  out["customServerUrl"] = settings->CustomServerUrl;
  // The account server in use, and the one an empty address gives.
  out["serverAddress"] = settings->ServerAddress();
  out["defaultServerAddress"] = DefaultServerAddress(*settings);
  return out;
}

json::OrderedJson LocalApiServer::BuildSettingsObject() const {
  const auto settings = AppServices::Settings();
  json::OrderedJson out = json::OrderedJson::object();
  out[kRemindersEnabled] = settings->RemindersEnabled;
  out["mode"] = api::kReviewModeText;
  out["itemCount"] = ItemStore().CountItems();
  std::optional<std::string> last_run;
  if (const auto scheduler = AppServices::Scheduler()) {
    if (const auto time = scheduler->LastRun()) last_run = api::FormatLocalDisplayTime(*time);
  }
  out["lastReviewRun"] = json::OrNull(last_run);
  out["autoSync"] = settings->AutoSync;
  out[kSyncIntervalMinutes] = settings->SyncIntervalMinutes;
  out[kSuggestionsEnabled] = settings->PromptExtraEnabled;
  out[kAutoReviewEnabled] = settings->PeriodicAnalysisEnabled;
  out[kUseHostedService] = settings->UseHostedService;
  const json::OrderedJson server = BuildServerSettingsObject();
  for (auto it = server.begin(); it != server.end(); ++it) out[it.key()] = it.value();
  return out;
}

ApiResponse LocalApiServer::GetSettings() { return ApiResponse::Json(BuildSettingsObject()); }

ApiResponse LocalApiServer::UpdateSettings(const ApiRequest& request, const CancellationToken& token) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  if (!body.ok || !body.root.is_object()) return ApiResponse::Error(400, api::kInvalidBodyMessage);
  // Without a session only the server address can change (so an address
  // that locks the user out can be put right from the sign-in screen).
  const bool signed_in = AccountService::IsSignedIn();
  if (!signed_in) {
    for (const auto& [name, value] : body.root.items()) {
      if (name != kServerUrl) return ApiResponse::Error(401, api::kSignInMessage);
    }
  }

  // The server address is checked before anything is written: a new
  // account server must answer as one, else nothing changes and the
  // session stays. The default address (an empty field) is always taken,
  // so the user can go back to it whatever answers there. Addresses are
  // compared and kept in their normal form: one server, one address.
  std::optional<std::string> server_url;
  bool address_changes = false;
  std::string previous_address;
  if (body.root.contains(kServerUrl)) {
    const auto text = api::JsonGetString(body, kServerUrl);
    server_url = text::Trim(text.value_or(std::string()));
    if (const auto refusal = RefuseServerUrl(*server_url)) return ApiResponse::Error(400, *refusal);
    const auto current = AppServices::Settings();
    AppSettings changed = *current;
    changed.CustomServerUrl = *server_url;
    const std::string address = changed.ServerAddress();
    if (!server_url->empty()) server_url = address;
    previous_address = current->ServerAddress();
    address_changes = address != previous_address;
    if (address_changes && !address.empty() && address != DefaultServerAddress(changed)) {
      const AccountService::ServerCheckResult check = AccountService::CheckServer(address, token);
      switch (check.outcome) {
        case AccountService::ServerCheck::kAccountServer:
          break;
        case AccountService::ServerCheck::kUnreachable:
          return ApiResponse::Error(502, check.message);
        case AccountService::ServerCheck::kNotAnAccountServer:
          return ApiResponse::Error(400, check.message);
      }
    }
  }
  bool ai_changed = false;
  bool signed_out = false;
  try {
    std::shared_ptr<const AppSettings> saved;
    const auto save = [&] {
      saved = SettingsFile::UpdateAndSave(AppServices::DataDirectory(), [&](AppSettings& settings) {
        if (body.root.contains(kRemindersEnabled)) {
          settings.RemindersEnabled = api::JsonGetBool(body, kRemindersEnabled, settings.RemindersEnabled);
        }
        if (body.root.contains(kSyncIntervalMinutes)) {
          settings.SyncIntervalMinutes = std::clamp(
              api::JsonGetInt(body, kSyncIntervalMinutes, settings.SyncIntervalMinutes), api::kSyncIntervalMin,
              api::kSyncIntervalMax);
        }
        if (body.root.contains(kSuggestionsEnabled)) {
          settings.PromptExtraEnabled = api::JsonGetBool(body, kSuggestionsEnabled, settings.PromptExtraEnabled);
        }
        if (body.root.contains(kAutoReviewEnabled)) {
          settings.PeriodicAnalysisEnabled =
              api::JsonGetBool(body, kAutoReviewEnabled, settings.PeriodicAnalysisEnabled);
        }
        if (body.root.contains(kUseHostedService)) {
          const bool hosted = api::JsonGetBool(body, kUseHostedService, settings.UseHostedService);
          // Another AI service may answer: unfinished items are tried again.
          ai_changed = hosted != settings.UseHostedService;
          settings.UseHostedService = hosted;
        }
        if (server_url) settings.CustomServerUrl = *server_url;
      });
    };
    // A session token only ever goes to the server that issued it: a new
    // server ends the session (after the save, so a failed save keeps it)
    // and at its issuer, and the user signs in at the new one; a sign-in
    // on its way to the old server installs nothing.
    if (address_changes) {
      signed_out = AccountService::ChangeServer(previous_address, save);
      if (signed_out) AppServices::Log("Server address changed: signed out");
    } else {
      save();
    }
    if (const auto scheduler = AppServices::Scheduler()) {
      scheduler->Configure(saved->RemindersEnabled, saved->ReminderIntervalMinutes);
    }
    if (const auto sync = Sync()) sync->SetAutoSyncIntervalMinutes(saved->SyncIntervalMinutes);
    if (ai_changed && services_.capture) services_.capture->Finisher().RunNow();
    AppServices::Log("Settings saved: reminders {}, automatic review {}", OnOff(saved->RemindersEnabled),
                     OnOff(saved->PeriodicAnalysisEnabled));
  } catch (const std::exception& failure) {
    AppServices::Log("Saving the settings failed: {}", failure.what());
    // Like every other write: a full disk is 507. The page is never told a
    // path: a file error gives only its cause.
    if (IsDiskFull(failure)) return ApiResponse::Error(507, api::kDiskFullMessage);
    std::string why = failure.what();
    if (const auto* file_error = dynamic_cast<const std::system_error*>(&failure)) why = file_error->code().message();
    return ApiResponse::Error(500, std::string(api::kSettingsFailedPrefix) + text::SanitizeForDisplay(why));
  }
  json::OrderedJson answer = json::OrderedJson::object();
  answer["settings"] = signed_in && !signed_out ? BuildSettingsObject() : BuildServerSettingsObject();
  answer["ok"] = true;
  // The page shows the signed-out state at once, and why.
  answer["signedOut"] = signed_out;
  if (signed_out) answer["message"] = api::kSignedOutForServerMessage;
  return ApiResponse::Json(answer);
}

}  // namespace quelo
