#pragma once
// Background tasks: work the program asks to run later, shaped like a
// phone's background task scheduler. A handler is registered per task
// identifier; a submitted request names the earliest moment its task may
// start (one pending request per identifier: a new one replaces it). When
// the task launches, the handler receives a BackgroundTask: it may set an
// expiration handler (called when the task's time is up) and must report
// completion, which counts once.
//
// BackgroundTaskRunner is the in-program implementation: a Scheduler
// launches tasks at their time and expires a task that has not completed
// within its run limit. Tests drive it through the same clock, or launch
// and expire tasks directly.
//
// Thread-safety: every member is safe from any thread. Launch handlers
// and expiration handlers run on the pool, posted by the runner's
// scheduler (or on the thread of a test's direct call); they should
// return quickly.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/scheduler.h"
#include "util/utc_time.h"

namespace quelo {

class BackgroundTask {
 public:
  explicit BackgroundTask(std::string identifier) : identifier_(std::move(identifier)) {}
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  const std::string& Identifier() const { return identifier_; }
  void SetExpirationHandler(std::function<void()> handler);
  // Calls the expiration handler (once; later calls do nothing).
  void Expire();
  // The first call reports the outcome and returns true; later calls are
  // ignored and return false.
  bool SetTaskCompleted(bool success);

  bool Completed() const;
  std::optional<bool> Outcome() const;
  int CompletionCalls() const;

 private:
  const std::string identifier_;
  mutable std::mutex mu_;
  std::function<void()> expiration_;
  bool expired_ = false;
  std::optional<bool> outcome_;
  int completion_calls_ = 0;
};

struct BackgroundTaskRequest {
  std::string Identifier;
  UtcTime EarliestBegin;
};

class BackgroundTaskScheduler {
 public:
  using LaunchHandler = std::function<void(std::shared_ptr<BackgroundTask>)>;

  virtual ~BackgroundTaskScheduler() = default;
  // False when the identifier is already registered.
  virtual bool Register(const std::string& identifier, LaunchHandler handler) = 0;
  // False with the error text when refused (an unregistered identifier).
  virtual bool Submit(const BackgroundTaskRequest& request, std::string* error) = 0;
};

class BackgroundTaskRunner final : public BackgroundTaskScheduler {
 public:
  // `run_limit`: how long a launched task may run before it expires.
  BackgroundTaskRunner(Scheduler& timers, std::chrono::microseconds run_limit = std::chrono::seconds(30));
  ~BackgroundTaskRunner() override;

  bool Register(const std::string& identifier, LaunchHandler handler) override;
  bool Submit(const BackgroundTaskRequest& request, std::string* error) override;

  // The pending request of the identifier.
  std::optional<BackgroundTaskRequest> Pending(const std::string& identifier) const;
  // Launches the identifier's task now (its pending request is consumed);
  // none when it is not registered.
  std::shared_ptr<BackgroundTask> LaunchNow(const std::string& identifier);

 private:
  struct Entry {
    LaunchHandler handler;
    std::optional<BackgroundTaskRequest> pending;
    uint64_t launch_timer = 0;
  };

  Scheduler& timers_;
  const std::chrono::microseconds run_limit_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  // Shared with the timer callbacks, so a late one finds it gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quelo
