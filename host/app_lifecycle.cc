#include "host/app_lifecycle.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "accounts/account_service.h"
#include "accounts/credential_store.h"
#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "api/item_view.h"
#include "api/loopback_server.h"
#include "engine/ai_chat_client.h"
#include "engine/capture_service.h"
#include "engine/recall_engine.h"
#include "engine/vector_index_store.h"
#include "platform/keychain_store.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "sync/sync_client.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/thread_pool.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

constexpr std::string_view kStartLogA = "Starting, pid ";
constexpr std::string_view kStartLogB = ", data folder: ";
constexpr std::string_view kHomeLog = "Home folder: ";
constexpr std::string_view kSettingsLogA = "AI key: ";
constexpr std::string_view kSettingsLogB = ", server: ";
constexpr std::string_view kDatabaseLog = "Database ready.";
constexpr std::string_view kUserLog = "Current user: ";
constexpr std::string_view kNoUser = "(none)";
constexpr std::string_view kSessionLog = "Session changed; current user: ";
constexpr std::string_view kRecallLog = "Recall engine ready.";
constexpr std::string_view kBaseUrlLog = "Local API at ";
constexpr std::string_view kReadyLog = "Start-up complete.";
constexpr std::string_view kFailedLog = "Start-up failed: ";
constexpr std::string_view kSettingsSavedLog = "Settings saved.";
constexpr std::string_view kSettingsSaveFailedLog = "Saving the settings failed: ";
constexpr std::string_view kShutdownLog = "Shutting down.";
constexpr std::string_view kReindexFailedLog = "Start-up re-index failed: ";

struct State {
  std::mutex init_lock;  // serialises Initialize and Shutdown
  std::mutex mu;         // guards the fields below
  bool ready = false;
  std::string startup_error;
  std::string base_url;
  std::string start_url;
  std::unique_ptr<LoopbackServer> server;
  uint64_t session_subscription = 0;
  // The start-up re-index; cancelled and joined by Shutdown.
  std::shared_ptr<CancellationSource> stopping;
  TaskGroup background;
};

State& GetState() {
  static State* state = new State();  // lives until exit; never destroyed under a running thread
  return *state;
}

std::string FailureText(const std::exception& failure) {
  return FailureTypeName(failure) + ": " + failure.what();
}

constexpr int kStartupSyncDelayMs = 2000;

// Creates the sync client, publishes it (AppServices, so the capture
// service's sync requests reach it, and the API's sync routes), and starts
// its worker when automatic sync is on and the session allows it. Later
// session changes reach it through AppLifecycle::OnSessionChanged.
void StartSync(const std::shared_ptr<CaptureService>& capture, LocalApiServer& api, const AppSettings& settings) {
  SyncClientOptions options;
  options.format_time = [](UtcTime time) { return api::FormatLocalDisplayTime(time); };
  auto sync = std::make_shared<SyncClient>(capture, std::nullopt, std::move(options));
  sync->SetAutoSyncIntervalMinutes(std::max<int32_t>(1, settings.SyncIntervalMinutes));
  AppServices::SetSync(sync);
  api.SetSync(sync);
  const bool configured = sync->IsConfigured();
  AppServices::Log("Sync configured: {}, interval: {} minutes", configured ? "yes" : "no",
                   sync->AutoSyncIntervalMinutes());
  if (settings.AutoSync && configured) {
    sync->StartWorkers();
    sync->RequestSync(kStartupSyncDelayMs);
  }
}

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return {};
}

}  // namespace

std::string AppLifecycle::DefaultDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return files::Join(xdg, DataFolderName);
  }
  return files::Join(files::Join(HomeFolder(), ".local/share"), DataFolderName);
}

bool AppLifecycle::IsReady() {
  std::lock_guard lock(GetState().mu);
  return GetState().ready;
}

std::string AppLifecycle::StartupError() {
  std::lock_guard lock(GetState().mu);
  return GetState().startup_error;
}

std::string AppLifecycle::BaseUrl() {
  std::lock_guard lock(GetState().mu);
  return GetState().base_url;
}

std::string AppLifecycle::StartUrl() {
  std::lock_guard lock(GetState().mu);
  return GetState().start_url;
}

void AppLifecycle::Initialize(const StartupOptions& options) {
  State& state = GetState();
  std::lock_guard init(state.init_lock);
  if (IsReady()) return;
  try {
    InitializeSteps(options);
  } catch (const std::exception& failure) {
    const std::string text = FailureText(failure);
    {
      std::lock_guard lock(state.mu);
      state.startup_error = text;
    }
    AppServices::Log(std::string(kFailedLog) + text);
  } catch (...) {
    std::lock_guard lock(state.mu);
    state.startup_error = "unknown failure";
  }
}

void AppLifecycle::InitializeSteps(const StartupOptions& options) {
  State& state = GetState();
  {
    std::lock_guard lock(state.mu);
    state.startup_error.clear();
  }
  // Data directory and log.
  const std::string data_directory = options.data_directory.empty() ? DefaultDataDirectory() : options.data_directory;
  AppServices::SetDataDirectory(data_directory);
  files::EnsureDirectory(data_directory);
  AppServices::SetLogPath(files::Join(data_directory, LogFileName));
  AppServices::Log(std::string(kStartLogA) + std::to_string(::getpid()) + std::string(kStartLogB) + data_directory);
  AppServices::Log(std::string(kHomeLog) + HomeFolder());

  // Settings and database.
  auto settings = std::make_shared<const AppSettings>(AppSettings::Load(data_directory));
  AppServices::SetSettings(settings);
  AppServices::Log(std::string(kSettingsLogA) + (settings->HasAiCredentials() ? "yes" : "no") +
                   std::string(kSettingsLogB) + settings->ServerUrl);
  LocalDatabase::Initialize(data_directory);
  AppServices::Log(std::string(kDatabaseLog));

  // Accounts: the credential key lives in the keychain; the default
  // account owns data while nobody is signed in; a remembered session is
  // restored.
  CredentialStore::SetKeyDelegates(
      [] { return KeychainStore::Get(std::string(CredentialKeyAccount)); },
      [](const std::vector<uint8_t>& key) { KeychainStore::Set(std::string(CredentialKeyAccount), key); });
  AccountService::EnsureDefaultAccount(data_directory);
  // The hosted AI service authenticates with the session token.
  if (!AiChatClient::KeyProvider()) {
    AiChatClient::SetKeyProvider([] { return AccountService::Token(); });
  }
  AccountService::Configure(settings->GetMailApiKey(), settings->MailSender);
  AccountService::ClaimLegacyRows();
  const auto user = AccountService::CurrentUserId();
  AppServices::Log(std::string(kUserLog) + (user ? *user : std::string(kNoUser)));

  // Capture owns the item repository, vector index and AI client; recall
  // and the API share those instances (aliasing pointers keep capture
  // alive while they are in use).
  auto capture = std::make_shared<CaptureService>(data_directory);
  capture->Repository().SetScope(user);
  capture->SyncState().SetScope(user);
  AppServices::SetCapture(capture);
  {
    std::lock_guard lock(state.mu);
    if (state.session_subscription == 0) {
      state.session_subscription = AccountService::SessionChanged().Subscribe(OnSessionChanged);
    }
  }
  std::shared_ptr<MemoryItemRepository> items(capture, &capture->Repository());
  std::shared_ptr<VectorIndexStore> vector_index(capture, &capture->VectorIndex());
  std::shared_ptr<AiChatClient> ai(capture, &capture->Ai());

  auto recall = std::make_shared<RecallEngine>(items, vector_index, ai);
  AppServices::SetRecall(recall);
  AppServices::Log(std::string(kRecallLog));

  // Local API and loopback server.
  LocalApiServer::Dependencies dependencies;
  dependencies.items = items;
  dependencies.ai = ai;
  dependencies.recall = recall;
  dependencies.capture = capture;
  auto api = std::make_shared<LocalApiServer>(std::move(dependencies));
  AppServices::SetApi(api);
  auto server = std::make_unique<LoopbackServer>(
      [api](const ApiRequest& request, const CancellationToken& token) { return api->HandleRequest(request, token); },
      options.port);
  server->Start();
  const std::string base_url = server->BaseUrl();
  api->SetBaseUrl(base_url);
  AppServices::Log(std::string(kBaseUrlLog) + base_url);
  StartSync(capture, *api, *settings);
  AccountService::StartSessionCheck();

  {
    std::lock_guard lock(state.mu);
    state.server = std::move(server);
    state.base_url = base_url;
    state.start_url = base_url + std::string(StartPagePath) + api->AccessToken();
    state.ready = true;
  }
  AppServices::Log(std::string(kReadyLog));

  // Last: bring the vector index up to date, in the background.
  CancellationToken stop_token;
  {
    std::lock_guard lock(state.mu);
    state.stopping = std::make_shared<CancellationSource>();
    stop_token = state.stopping->Token();
  }
  state.background.Post([capture, token = stop_token] {
    try {
      capture->ReindexAllAsync(token);
    } catch (const std::exception& failure) {
      AppServices::Log(std::string(kReindexFailedLog) + failure.what());
    }
  });
}

void AppLifecycle::OnSessionChanged() {
  const std::optional<std::string> user = AccountService::CurrentUserId();
  if (const auto capture = AppServices::Capture()) {
    capture->Repository().SetScope(user);
    capture->SyncState().SetScope(user);
  }
  AppServices::Log(std::string(kSessionLog) + (user ? *user : std::string(kNoUser)));
  // Cancels a running pass of the old session; restarts when configured.
  if (const auto sync = AppServices::Sync()) sync->OnSessionChanged();
}

void AppLifecycle::OnBackground() {
  const std::string data_directory = AppServices::DataDirectory();
  if (data_directory.empty()) return;
  try {
    AppSettings::SavePublished(data_directory);
    AppServices::Log(std::string(kSettingsSavedLog));
  } catch (const std::exception& failure) {
    AppServices::Log(std::string(kSettingsSaveFailedLog) + failure.what());
  }
}

void AppLifecycle::Shutdown() {
  State& state = GetState();
  std::lock_guard init(state.init_lock);
  std::unique_ptr<LoopbackServer> server;
  {
    std::lock_guard lock(state.mu);
    server = std::move(state.server);
    state.ready = false;
  }
  if (server) {
    AppServices::Log(std::string(kShutdownLog));
    server->Stop();
  }
  std::shared_ptr<CancellationSource> stopping;
  {
    std::lock_guard lock(state.mu);
    stopping = state.stopping;
  }
  if (stopping) stopping->Cancel();
  if (const auto sync = AppServices::Sync()) sync->StopWorkers();
  uint64_t subscription = 0;
  {
    std::lock_guard lock(state.mu);
    std::swap(subscription, state.session_subscription);
  }
  if (subscription != 0) AccountService::SessionChanged().Unsubscribe(subscription);
  state.background.Wait();
  // The services stop (and join their background work) here, before the
  // process's static objects go away.
  AppServices::ResetServicesForTesting();
}

}  // namespace quelo
