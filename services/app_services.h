#pragma once
// AppServices: the one process-wide service container. Start-up
// (AppLifecycle) builds the long-lived services and publishes them here;
// route handlers, timers and background tasks of every layer reach them
// without being handed references. An empty slot means the service is not
// available and every reader must cope with that.
//
// It also owns the app log, the single log function of the system.
//
// The container sits at the bottom of the build (it only forward-declares
// the service types), so lower layers can reach higher services through it
// without a dependency cycle. Every slot is guarded: start-up writes them
// on its own thread while other threads read.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_log.h"

namespace quelo {

struct AppSettings;  // store/app_settings.h
class CaptureService;
class RecallEngine;
class ReminderScheduler;
class SyncClient;
class LocalApiServer;
class SourceImportWorker;
struct DueReminderGroup;  // engine/reminder_records.h

// What a lower layer asks of a service it cannot name: the capture service
// asks the sync client for a sync, the recall engine to drop its cache and
// the scheduler for a planning pass. The services derive from these.
class SyncRequester {
 public:
  virtual ~SyncRequester() = default;
  // Debounced: one sync pass after the delay; never throws.
  virtual void RequestSync(int delay_ms) = 0;
};

class RecallCacheOwner {
 public:
  virtual ~RecallCacheOwner() = default;
  virtual void ClearCache() = 0;
};

class ReminderPassRequester {
 public:
  virtual ~ReminderPassRequester() = default;
  // One planning pass after the delay.
  virtual void RunSoon(int delay_ms) = 0;
};

// A published service: a guarded shared pointer.
template <typename T>
class ServiceSlot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

class AppServices {
 public:
  AppServices() = delete;

  static std::string DataDirectory();
  static void SetDataDirectory(std::string directory);

  // The settings snapshot: never null (a defaults instance until start-up
  // publishes the loaded one). A reader keeps the snapshot it got; edits
  // publish a new one. These three are defined in store/app_settings.cc,
  // where AppSettings is complete, so this header needs no store include;
  // callers link quelo_store.
  static std::shared_ptr<const AppSettings> Settings();
  static void SetSettings(std::shared_ptr<const AppSettings> settings);
  // Copies the current snapshot, applies the change and publishes the
  // result under one writer lock; returns the new snapshot.
  static std::shared_ptr<const AppSettings> UpdateSettings(const std::function<void(AppSettings&)>& change);

  // The log file; empty until start-up sets it, and while it is empty every
  // log call is dropped without touching the file system.
  static std::string LogPath() { return AppLog::Path(); }
  static void SetLogPath(std::string path) { AppLog::SetPath(std::move(path)); }

  // Services. Each getter gives the published instance or none. The
  // setters of services that lower layers call into are templates: the
  // caller (start-up) knows the concrete type, so the slot can also keep
  // the interface view that lower layers use.
  static std::shared_ptr<CaptureService> Capture() { return capture_.Get(); }
  static void SetCapture(std::shared_ptr<CaptureService> capture) { capture_.Set(std::move(capture)); }

  static std::shared_ptr<RecallEngine> Recall() { return recall_.Get(); }
  template <typename Engine>
  static void SetRecall(std::shared_ptr<Engine> engine) {
    recall_cache_.Set(engine);
    recall_.Set(std::move(engine));
  }

  static std::shared_ptr<SyncClient> Sync() { return sync_.Get(); }
  template <typename Client>
  static void SetSync(std::shared_ptr<Client> client) {
    sync_requests_.Set(client);
    sync_.Set(std::move(client));
  }

  static std::shared_ptr<ReminderScheduler> Scheduler() { return scheduler_.Get(); }
  template <typename Planner>
  static void SetScheduler(std::shared_ptr<Planner> scheduler) {
    scheduler_requests_.Set(scheduler);
    scheduler_.Set(std::move(scheduler));
  }

  static std::shared_ptr<LocalApiServer> Api() { return api_.Get(); }
  static void SetApi(std::shared_ptr<LocalApiServer> api) { api_.Set(std::move(api)); }

  static std::shared_ptr<SourceImportWorker> Worker() { return worker_.Get(); }
  static void SetWorker(std::shared_ptr<SourceImportWorker> worker) { worker_.Set(std::move(worker)); }

  // The calls lower layers make; each does nothing while the service is
  // not published.
  static void RequestSync(int delay_ms) {
    if (auto sync = sync_requests_.Get()) sync->RequestSync(delay_ms);
  }
  static void ClearRecallCache() {
    if (auto recall = recall_cache_.Get()) recall->ClearCache();
  }
  static void RequestReminderPass(int delay_ms) {
    if (auto scheduler = scheduler_requests_.Get()) scheduler->RunSoon(delay_ms);
  }

  // Called with the due list when reminders fall due outside a planning
  // pass (a completed review leaves others due): start-up sets it to post
  // the digest notification. Does nothing while unset.
  using RemindersDueHook = std::function<void(const std::vector<DueReminderGroup>&)>;
  static void SetRemindersDueHook(RemindersDueHook hook) {
    std::lock_guard lock(hook_mu_);
    reminders_due_hook_ = std::move(hook);
  }
  static void RemindersDue(const std::vector<DueReminderGroup>& due) {
    RemindersDueHook hook;
    {
      std::lock_guard lock(hook_mu_);
      hook = reminders_due_hook_;
    }
    if (hook) hook(due);
  }

  // Empties every service slot (tests; start-up never clears them).
  static void ResetServicesForTesting();

  // Appends "[<local time>] <message>" as one line to the log file under
  // one lock. Never throws; a line that cannot be written is lost.
  static void Log(std::string_view message) noexcept { AppLog::Write(message); }
  // The same with a format string checked at compile time:
  // AppServices::Log("Pipeline {}: analysis dropped", id).
  template <typename Arg, typename... Args>
  static void Log(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) noexcept {
    AppLog::Write(format, std::forward<Arg>(arg), std::forward<Args>(args)...);
  }

 private:
  inline static ServiceSlot<CaptureService> capture_;
  inline static ServiceSlot<RecallEngine> recall_;
  inline static ServiceSlot<RecallCacheOwner> recall_cache_;
  inline static ServiceSlot<SyncClient> sync_;
  inline static ServiceSlot<SyncRequester> sync_requests_;
  inline static ServiceSlot<ReminderScheduler> scheduler_;
  inline static ServiceSlot<ReminderPassRequester> scheduler_requests_;
  inline static ServiceSlot<LocalApiServer> api_;
  inline static ServiceSlot<SourceImportWorker> worker_;
  inline static std::mutex hook_mu_;
  inline static RemindersDueHook reminders_due_hook_;
};

}  // namespace quelo
