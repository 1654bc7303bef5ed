#include "host/app_lifecycle.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "accounts/account_service.h"
#include "accounts/credential_store.h"
#include "ai/ai_chat_client.h"
#include "api/api_texts.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "host/private_files.h"
#include "host/watch_bridge.h"
#include "http/loopback_server.h"
#include "import/source_import_worker.h"
#include "notify/desktop_services.h"
#include "platform/keychain_store.h"
#include "recall/recall_engine.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "sync/sync_client.h"
#include "util/allocator.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"
#include "util/thread_pool.h"
#include "vectors/vector_index_store.h"
#include "voice/pending_dictations.h"

namespace quelo {

using namespace text;

namespace {

constexpr std::string_view kNoUser = "(none)";
// The start-up error of a failure that is not a standard exception.
constexpr std::string_view kUnknownFailure = "unknown failure";

struct State {
  std::mutex init_lock;  // serialises Initialize and Shutdown
  std::mutex mu;         // guards the fields below
  bool ready = false;
  std::string startup_error;
  std::string base_url;
  std::string start_url;
  std::unique_ptr<http::LoopbackServer> server;
  uint64_t session_subscription = 0;
  // The start-up re-index; cancelled and joined by Shutdown.
  std::shared_ptr<CancellationSource> stopping;
  // Notifications, refresh timer, background refresh, Live Activities.
  std::unique_ptr<DesktopServices> desktop;
  // The companion watch's bridge (inactive where there is no watch).
  std::unique_ptr<WatchBridge> watch;
  // Gives the heaps' free memory back once requests have freed it.
  std::unique_ptr<FreeMemoryTrimmer> trimmer;
  // StartInitialization's thread; joined by Shutdown.
  std::thread init_thread;
  uint64_t authorization_subscription = 0;
  TaskGroup background;
};

// ---- Background services: the reminder scheduler, the source import
// worker and the API's background task. Started once the API serves;
// stopped and joined by Shutdown before the services are dropped.

// The folder the import worker reads when the settings name none.
constexpr std::string_view kDefaultImportFolder = "import";

void StartBackgroundServices(const std::shared_ptr<CaptureService>& capture,
                             const std::shared_ptr<ReminderScheduler>& scheduler, LocalApiServer& api,
                             const AppSettings& settings, const std::string& data_directory, const Clock* clock) {
  AppServices::SetScheduler(scheduler);
  scheduler->Configure(settings.RemindersEnabled, settings.ReminderIntervalMinutes);

  SourceImportWorkerOptions worker_options;
  worker_options.clock = clock;
  auto worker = std::make_shared<SourceImportWorker>(capture, worker_options);
  std::vector<std::shared_ptr<ISourceProvider>> providers;
  if (settings.ImportFolderFlag) {
    std::string folder = settings.ImportFolderPath;
    if (IsBlank(folder)) {
      folder = files::Join(data_directory, kDefaultImportFolder);
      files::EnsureDirectory(folder);
    }
    providers.push_back(std::make_shared<FolderSourceProvider>(folder, settings.ImportFilePattern, false, *clock));
  }
  if (settings.DropFolderFlag && !IsBlank(settings.DropFolderPath)) {
    providers.push_back(std::make_shared<JsonDropSourceProvider>(settings.DropFolderPath, false, *clock));
  }
  worker->SetProviders(std::move(providers));
  AppServices::SetWorker(worker);
  if (settings.ImportFlag) worker->Start(settings.ImportIntervalMinutes);

  api.StartBackgroundTask();
  AppServices::Log("Background services started: reminders {}, import {}", settings.RemindersEnabled ? "on" : "off",
                   settings.ImportFlag ? "on" : "off");
}

// Shutdown's step right after the loopback server stopped: every AI request
// of the background services (reminder planning, the automatic review, the
// finishing of items) ends now and none starts again, so no wait that
// follows is held up by the AI service. The finisher and the review loop
// are joined here; the scheduler's pass with the other services below.
void CancelBackgroundWork() {
  if (const auto scheduler = AppServices::Scheduler()) scheduler->Stop();
  if (const auto capture = AppServices::Capture()) capture->Finisher().Stop();
  if (const auto api = AppServices::Api()) api->StopBackgroundTask();
}

void StopBackgroundServices() {
  if (const auto api = AppServices::Api()) api->StopBackgroundTask();
  if (const auto worker = AppServices::Worker()) worker->Stop();
  if (const auto scheduler = AppServices::Scheduler()) {
    scheduler->Stop();
    scheduler->WaitForBackgroundWork();
  }
}

State& GetState() {
  static State* state = new State();  // lives until exit; never destroyed under a running thread
  return *state;
}

std::string FailureText(const std::exception& failure) {
  return FailureTypeName(failure) + ": " + failure.what();
}

// The desktop services: digest notifications of the reminder scheduler and
// the refresh timer, the background refresh, and Live Activities for
// uploads and the status.
std::unique_ptr<DesktopServices> StartDesktopServices(const std::shared_ptr<CaptureService>& capture,
                                                      const std::shared_ptr<ReminderScheduler>& scheduler,
                                                      const std::shared_ptr<SyncClient>& sync,
                                                      const StartupOptions& startup) {
  DesktopServicesOptions options;
  options.clock = startup.clock;
  options.bring_to_front = startup.bring_to_front;
  // The background refresh runs one sync operation through the client;
  // without a configured client there is nothing to sync, which counts as
  // done.
  options.run_sync = [weak = std::weak_ptr<SyncClient>(sync)](const CancellationToken& token) {
    const auto client = weak.lock();
    if (!client || !client->IsConfigured()) return true;
    return client->SyncAsync(token);
  };
  auto desktop = std::make_unique<DesktopServices>(std::move(options));
  AppServices::Log("Background refresh: {}", desktop->Background().Status());
  desktop->Start(capture, scheduler);
  if (startup.request_notifications) desktop->Notifications().RequestAuthorization();
  return desktop;
}

constexpr int kStartupSyncDelayMs = 2000;
constexpr int kActivationSyncDelayMs = 1500;

// Creates the sync client and publishes it (later session changes reach it
// through AppLifecycle::OnSessionChanged). Nothing runs until StartSync.
std::shared_ptr<SyncClient> MakeSyncClient(const std::shared_ptr<CaptureService>& capture,
                                           const AppSettings& settings, const Clock* clock) {
  SyncClientOptions options;
  options.clock = clock;
  options.format_time = [](UtcTime time) { return api::FormatLocalDisplayTime(time); };
  auto sync = std::make_shared<SyncClient>(capture, std::nullopt, std::move(options));
  sync->SetAutoSyncIntervalMinutes(std::max<int32_t>(1, settings.SyncIntervalMinutes));
  AppServices::SetSync(sync);
  return sync;
}

// Hands the sync client to the API's sync routes and starts its worker when
// automatic sync is on and the session allows it.
void StartSync(const std::shared_ptr<SyncClient>& sync, LocalApiServer& api, const AppSettings& settings) {
  api.SetSync(sync);
  const bool configured = sync->IsConfigured();
  AppServices::Log("Sync configured: {}, interval: {} minutes", configured ? "yes" : "no",
                   sync->AutoSyncIntervalMinutes());
  if (settings.AutoSync && configured) {
    sync->StartWorkers();
    sync->RequestSync(kStartupSyncDelayMs);
  }
}

// What a crash of an earlier run left in the data directory, before
// anything of this run writes there: the temp files of its atomic writes
// (session, credentials, settings) and the upload copies (a run removes its
// own when the import ends).
void RemoveEarlierLeftovers(const std::string& data_directory) {
  for (const std::string& name : files::RemoveTempFiles(data_directory)) {
    AppServices::Log("Removed {}, left by an interrupted write", name);
  }
  const std::string folder = files::Join(data_directory, api::kUploadFolderName);
  std::error_code ec;
  int removed = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code remove_ec;
    if (std::filesystem::remove_all(it->path(), remove_ec) > 0 && !remove_ec) ++removed;
  }
  if (removed > 0) AppServices::Log("Removed {} upload copies left by an earlier run", removed);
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

void AppLifecycle::StartInitialization(const StartupOptions& options) {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  if (state.init_thread.joinable()) return;
  state.init_thread = std::thread([options] { Initialize(options); });
}

void AppLifecycle::Initialize(const StartupOptions& options) {
  State& state = GetState();
  std::lock_guard init(state.init_lock);
  if (IsReady()) return;
  std::string failure_text;
  try {
    InitializeSteps(options);
    return;
  } catch (const std::exception& failure) {
    failure_text = FailureText(failure);
  } catch (...) {
    // Not a standard exception: nothing more can be said of it.
    failure_text = std::string(kUnknownFailure);
  }
  {
    std::lock_guard lock(state.mu);
    state.startup_error = failure_text;
  }
  AppServices::Log("Start-up failed: {}", failure_text);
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
  // Everything the process creates is private to the user.
  ::umask(077);
  const DataDirectoryRepair repair = SecureDataDirectory(data_directory);
  AppServices::SetLogPath(files::Join(data_directory, LogFileName));
  if (repair.directory_was_open || repair.entries_tightened > 0) {
    AppServices::Log("Data folder was open to other users (mode {:o}, {} entries inside); it is now private",
                     repair.previous_mode, repair.entries_tightened);
  }
  AppServices::Log("Starting, pid {}, data folder: {}", ::getpid(), data_directory);
  RemoveEarlierLeftovers(data_directory);
  AppServices::Log("Home folder: {}", HomeFolder());

  // Settings and database.
  auto settings = std::make_shared<const AppSettings>(SettingsFile::Load(data_directory));
  AppServices::SetSettings(settings);
  AppServices::Log("AI key: {}, server: {}", settings->HasAiCredentials() ? "yes" : "no", settings->ServerAddress());
  LocalDatabase::SetClock(*options.clock);
  LocalDatabase::Initialize(data_directory);
  AppServices::Log("Database ready.");

  // Accounts: the credential key lives in the data folder's own keychain
  // entry (named once EnsureDefaultAccount has read the folder's keychain
  // id); the default account owns data while nobody is signed in; a
  // remembered session is restored.
  CredentialStore::SetKeyDelegates(
      []() -> std::optional<std::vector<uint8_t>> {
        const auto entry = AccountService::KeychainEntry(CredentialKeyAccount);
        return entry ? KeychainStore::Get(*entry) : std::nullopt;
      },
      [](const std::vector<uint8_t>& key) {
        if (const auto entry = AccountService::KeychainEntry(CredentialKeyAccount)) KeychainStore::Set(*entry, key);
      });
  // Earlier versions kept one credential key for every data folder; it is
  // taken only where it opens this folder's remembered login.
  CredentialStore::SetLegacyKeyGetter([] { return KeychainStore::Get(std::string(CredentialKeyAccount)); });
  AccountService::SetClock(*options.clock);
  AccountService::EnsureDefaultAccount(data_directory);
  // The hosted AI service authenticates with the session token of the
  // server that issued it.
  if (!AiChatClient::KeyProvider()) {
    AiChatClient::SetKeyProvider([](const std::string& server) { return AccountService::TokenFor(server); });
  }
  AccountService::Configure(settings->GetMailApiKey(), settings->MailSender);
  AccountService::ClaimLegacyRows();
  const auto user = AccountService::CurrentUserId();
  AppServices::Log("Current user: {}", user ? *user : std::string(kNoUser));

  // Capture owns the item repository, vector index and AI client; recall
  // and the API share those instances (aliasing pointers keep capture
  // alive while they are in use).
  CaptureOptions capture_options;
  capture_options.clock = options.clock;
  capture_options.ai_limits = options.ai_limits;
  capture_options.vector_index.clock = options.clock;
  auto capture = std::make_shared<CaptureService>(data_directory, PublishedSettings(), std::move(capture_options));
  capture->RecoverInterruptedWrites();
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
  // The account's vectors load in the background; searches meanwhile
  // answer from the full-text side.
  vector_index->StartLoading(CaptureService::CurrentScope().collection);

  auto recall = std::make_shared<RecallEngine>(items, vector_index, ai, nullptr, options.clock);
  AppServices::SetRecall(recall);

  // The reminder scheduler plans over the capture service; it is
  // configured and started with the other background services below.
  ReminderSchedulerOptions scheduler_options;
  scheduler_options.clock = options.clock;
  auto scheduler = std::make_shared<ReminderScheduler>(capture, scheduler_options);

  // The sync client; its worker starts once the API serves (StartSync).
  auto sync = MakeSyncClient(capture, *settings, options.clock);

  // What the lower services tell the higher ones. The hooks hold the
  // higher services weakly: those hold the capture service.
  ChangeListener changes;
  changes.request_sync = [weak = std::weak_ptr<SyncClient>(sync)](int delay_ms) {
    if (auto client = weak.lock()) client->RequestSync(delay_ms);
  };
  changes.items_changed = [weak = std::weak_ptr<RecallEngine>(recall)] {
    if (auto engine = weak.lock()) engine->ClearCache();
  };
  changes.request_reminder_pass = [weak = std::weak_ptr<ReminderScheduler>(scheduler)](int delay_ms) {
    if (auto planner = weak.lock()) planner->RunSoon(delay_ms);
  };
  capture->SetChangeListener(changes);
  AppServices::Log("Recall engine ready.");

  // Local API and loopback server.
  LocalApiServer::Dependencies dependencies;
  dependencies.items = items;
  dependencies.ai = ai;
  dependencies.recall = recall;
  dependencies.capture = capture;
  dependencies.clock = options.clock;
  dependencies.changes = changes;
  auto api = std::make_shared<LocalApiServer>(std::move(dependencies));
  AppServices::SetApi(api);
  http::LoopbackServerOptions server_options;
  server_options.head_check = [api](const ApiRequest& request) { return api->PlanBody(request); };
  server_options.failure_answer = &LocalApiServer::FailureAnswer;
  auto server = std::make_unique<http::LoopbackServer>(
      [api](const ApiRequest& request, const CancellationToken& token) { return api->HandleRequest(request, token); },
      options.port, std::move(server_options));
  server->Start();
  const std::string base_url = server->BaseUrl();
  {
    // The watch bridge (one per process); where there is no watch it only
    // logs that.
    auto watch_options = WatchBridgeOptions();
    watch_options.session = options.watch_session;
    watch_options.clock = options.clock;
    auto watch = std::make_unique<WatchBridge>(std::move(watch_options));
    watch->Activate();
    std::lock_guard lock(state.mu);
    state.watch = std::move(watch);
  }
  api->SetBaseUrl(base_url);
  AppServices::Log("Local API at {}", base_url);
  StartSync(sync, *api, *settings);
  AccountService::StartSessionCheck();
  StartBackgroundServices(capture, scheduler, *api, *settings, data_directory, options.clock);
  auto desktop = StartDesktopServices(capture, scheduler, sync, options);

  {
    std::lock_guard lock(state.mu);
    state.desktop = std::move(desktop);
    state.trimmer = std::make_unique<FreeMemoryTrimmer>();
    state.server = std::move(server);
    state.base_url = base_url;
    state.start_url = base_url + std::string(StartPagePath) + api->AccessToken();
    state.ready = true;
  }
  AppServices::Log("Start-up complete.");

  // Last, in the background: load the vector index and index again what
  // changed since its last write.
  CancellationToken stop_token;
  {
    std::lock_guard lock(state.mu);
    state.stopping = std::make_shared<CancellationSource>();
    stop_token = state.stopping->Token();
  }
  state.background.Post([capture, token = stop_token] {
    try {
      // First a finishing pass for what a crash left unanalysed, unindexed
      // or half deleted (the resume below would index an item that still
      // awaits its analysis); what it leaves (the AI service failing) the
      // finisher tries again while the program runs.
      capture->Finisher().RunNowAndWait(token);
      capture->ResumeIndexingAsync(token);
    } catch (const OperationCanceled&) {
      // shutting down
    } catch (const std::exception& failure) {
      AppServices::Log("Start-up re-index failed: {}", failure.what());
    }
  });
  ResumeDictationsInBackground(capture);
}

void AppLifecycle::ResumeDictationsInBackground(const std::shared_ptr<CaptureService>& capture) {
  State& state = GetState();
  // Posted under the lock, and only before the quit: Shutdown takes the
  // lock between its cancel and its wait for the background work.
  std::lock_guard lock(state.mu);
  if (!state.stopping || state.stopping->IsCancelled()) return;
  state.background.Post([capture, token = state.stopping->Token()] {
    try {
      voice::ResumePendingDictations(*capture, token);
    } catch (const OperationCanceled&) {
      // shutting down
    } catch (const std::exception& failure) {
      AppServices::Log("Transcribing the rest of cut-short dictations failed: {}", failure.what());
    }
  });
}

void AppLifecycle::OnSessionChanged() {
  const std::optional<std::string> user = AccountService::CurrentUserId();
  // The new account's items that failed or never finished (a session that
  // was not restored at start-up had no turn then) are finished by a pass
  // for it; one for the old account stops.
  if (const auto capture = AppServices::Capture()) capture->SessionChanged(user);
  AppServices::Log("Session changed; current user: {}", user ? *user : std::string(kNoUser));
  // The dictations of the account now signed in that a quit cut short
  // (kept while another account was signed in) are completed now, not at
  // the next start.
  if (const auto capture = AppServices::Capture()) ResumeDictationsInBackground(capture);
  // Cancels a running pass of the old session; restarts when configured.
  if (const auto sync = AppServices::Sync()) sync->OnSessionChanged();
  // The import folder's files wait for an account: one that signs in
  // finds them at once, not at the next interval.
  if (user) {
    if (const auto worker = AppServices::Worker()) worker->RunSoon();
  }
}

void AppLifecycle::OnActivated() {
  AppServices::Log("Activated.");
  try {
    {
      State& state = GetState();
      std::lock_guard lock(state.mu);
      if (state.desktop) state.desktop->OnActivated();
    }
    if (const auto sync = AppServices::Sync(); sync && sync->IsConfigured()) sync->RequestSync(kActivationSyncDelayMs);
  } catch (const std::exception& failure) {
    AppServices::Log("Activation failed: {}", failure.what());
  }
}

void AppLifecycle::OnBackground() {
  const std::string data_directory = AppServices::DataDirectory();
  if (!data_directory.empty()) {
    try {
      SettingsFile::SavePublished(data_directory);
      AppServices::Log("Settings saved.");
    } catch (const std::exception& failure) {
      AppServices::Log("Saving the settings failed: {}", failure.what());
    }
  }
  State& state = GetState();
  std::lock_guard lock(state.mu);
  if (state.desktop) state.desktop->OnBackground();
}

void AppLifecycle::RequestNotificationPermission(std::function<void(NotificationAuthorization)> on_status) {
  State& state = GetState();
  NotificationService* notifications = nullptr;
  {
    std::lock_guard lock(state.mu);
    if (!state.desktop) return;
    notifications = &state.desktop->Notifications();
    if (on_status) {
      if (state.authorization_subscription != 0) {
        notifications->AuthorizationChanged.Unsubscribe(state.authorization_subscription);
      }
      state.authorization_subscription = notifications->AuthorizationChanged.Subscribe(std::move(on_status));
    }
  }
  // The request talks to the session bus; readers of the start-up state
  // are not held up meanwhile. The caller does not race Shutdown.
  notifications->RequestAuthorization();
}

void AppLifecycle::Shutdown() {
  State& state = GetState();
  std::thread init_thread;
  {
    std::lock_guard lock(state.mu);
    init_thread = std::move(state.init_thread);
  }
  if (init_thread.joinable()) init_thread.join();
  std::lock_guard init(state.init_lock);
  std::unique_ptr<http::LoopbackServer> server;
  NotificationService* notifications = nullptr;  // the desktop goes below, in this function
  {
    std::lock_guard lock(state.mu);
    server = std::move(state.server);
    state.ready = false;
    if (state.desktop) notifications = &state.desktop->Notifications();
  }
  // Nothing is announced once the quit has started (a request that the
  // quit cuts, or a pass that ends meanwhile, would post otherwise).
  if (notifications) notifications->Close();
  // Nor is a session installed: a sign-in answered from here on (the stop
  // below cancels the requests) changes nothing; one being installed has
  // finished when this returns.
  AccountService::CloseForShutdown();
  if (server) {
    AppServices::Log("Shutting down.");
    server->Stop();
  }
  std::shared_ptr<CancellationSource> stopping;
  {
    std::lock_guard lock(state.mu);
    stopping = state.stopping;
  }
  if (stopping) stopping->Cancel();
  CancelBackgroundWork();
  // The desktop services started last; they stop (and join their refresh
  // and background work) first.
  std::unique_ptr<DesktopServices> desktop;
  std::unique_ptr<WatchBridge> watch;
  std::unique_ptr<FreeMemoryTrimmer> trimmer;
  {
    std::lock_guard lock(state.mu);
    desktop = std::move(state.desktop);
    watch = std::move(state.watch);
    trimmer = std::move(state.trimmer);
    state.authorization_subscription = 0;
  }
  desktop.reset();
  watch.reset();
  trimmer.reset();
  if (const auto sync = AppServices::Sync()) sync->StopWorkers();
  uint64_t subscription = 0;
  {
    std::lock_guard lock(state.mu);
    std::swap(subscription, state.session_subscription);
  }
  if (subscription != 0) AccountService::SessionChanged().Unsubscribe(subscription);
  StopBackgroundServices();
  AccountService::StopBackgroundWork();
  state.background.Wait();
  // The services stop (and join their background work) here, before the
  // process's static objects go away; then the idle store connections close.
  AppServices::ClearServices();
  LocalDatabase::CloseIdleConnections();
}

}  // namespace quelo
