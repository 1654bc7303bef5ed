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

#include "util/app_log.h"

namespace quelo {

struct AppSettings;  // store/app_settings.h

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

  // Appends "[<local time>] <message>" as one line to the log file under
  // one lock. Never throws; a line that cannot be written is lost.
  static void Log(std::string_view message) noexcept { AppLog::Write(message); }
};

}  // namespace quelo
