#pragma once
// AppServices: the one process-wide service container. Start-up
// (AppLifecycle) builds the long-lived services and publishes them here;
// route handlers, timers and background tasks reach them without being
// handed references. An empty slot means the service is not available and
// every reader must cope with that.
//
// It also owns the app log, the single log function of the system, and the
// published settings snapshot.
//
// The container sits at the bottom of the build (it only forward-declares
// the service types). It makes no calls into the services: a lower layer
// that must tell a higher service something gets a ChangeListener
// (services/change_listener.h) from the composition root. Every slot is
// guarded: start-up writes them on its own thread while other threads read.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/app_settings.h"
#include "util/app_log.h"

namespace quelo {

class CaptureService;
class RecallEngine;
class ReminderScheduler;
class SyncClient;
class LocalApiServer;
class SourceImportWorker;
struct DueReminderGroup;  // reminders/reminder_records.h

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
  // publishes the loaded one; publishing none publishes the defaults). A
  // reader keeps the snapshot it got; edits publish a new one.
  static std::shared_ptr<const AppSettings> Settings();
  static void SetSettings(std::shared_ptr<const AppSettings> settings);
  // Copies the current snapshot, applies the change and publishes the
  // result under one writer lock; returns the new snapshot. When the change
  // throws nothing is published and the error reaches the caller.
  static std::shared_ptr<const AppSettings> UpdateSettings(const std::function<void(AppSettings&)>& change);
  // Runs `use` on the published snapshot under the same writer lock, so no
  // edit is published meanwhile (saving the published value).
  static void WithPublishedSettings(const std::function<void(const AppSettings&)>& use);

  // The log file; empty until start-up sets it, and while it is empty every
  // log call is dropped without touching the file system.
  static std::string LogPath() { return AppLog::Path(); }
  static void SetLogPath(std::string path) { AppLog::SetPath(std::move(path)); }

  // Services. Each getter gives the published instance or none.
  static std::shared_ptr<CaptureService> Capture() { return capture_.Get(); }
  static void SetCapture(std::shared_ptr<CaptureService> capture) { capture_.Set(std::move(capture)); }

  static std::shared_ptr<RecallEngine> Recall() { return recall_.Get(); }
  static void SetRecall(std::shared_ptr<RecallEngine> engine) { recall_.Set(std::move(engine)); }

  static std::shared_ptr<SyncClient> Sync() { return sync_.Get(); }
  static void SetSync(std::shared_ptr<SyncClient> client) { sync_.Set(std::move(client)); }

  static std::shared_ptr<ReminderScheduler> Scheduler() { return scheduler_.Get(); }
  static void SetScheduler(std::shared_ptr<ReminderScheduler> scheduler) { scheduler_.Set(std::move(scheduler)); }

  static std::shared_ptr<LocalApiServer> Api() { return api_.Get(); }
  static void SetApi(std::shared_ptr<LocalApiServer> api) { api_.Set(std::move(api)); }

  static std::shared_ptr<SourceImportWorker> Worker() { return worker_.Get(); }
  static void SetWorker(std::shared_ptr<SourceImportWorker> worker) { worker_.Set(std::move(worker)); }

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

  // Empties every service slot, so the services still published stop
  // (and join their work) when their last user lets go: the host's
  // shutdown, and tests between cases.
  static void ClearServices();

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
  inline static ServiceSlot<SyncClient> sync_;
  inline static ServiceSlot<ReminderScheduler> scheduler_;
  inline static ServiceSlot<LocalApiServer> api_;
  inline static ServiceSlot<SourceImportWorker> worker_;
  inline static std::mutex hook_mu_;
  inline static RemindersDueHook reminders_due_hook_;
};

}  // namespace quelo
