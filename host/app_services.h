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

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/app_log.h"

namespace quelo {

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

  // The log file; empty until start-up sets it, and while it is empty every
  // log call is dropped without touching the file system.
  static std::string LogPath() { return AppLog::Path(); }
  static void SetLogPath(std::string path) { AppLog::SetPath(std::move(path)); }

  // Appends "[<local time>] <message>" as one line to the log file under
  // one lock. Never throws; a line that cannot be written is lost.
  static void Log(std::string_view message) noexcept { AppLog::Write(message); }
};

}  // namespace quelo
