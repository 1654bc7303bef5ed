/*
 * Launches registered handlers at their time and limits how long a task may take. Submit stores
 * the request and arms a timer; the timer calls LaunchNow, which consumes the request, arms the
 * expiry and passes a new BackgroundTask to the handler. Launch and expiration handlers are called
 * with no mutex held, so they can call back into the task or the runner.
 */
#include "platform/background_tasks.h"

#include <algorithm>

namespace quelo {

void BackgroundTask::SetExpirationHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  expiration_ = std::move(handler);
}

void BackgroundTask::Expire() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // A completed task no longer expires. The reverse is allowed: after the expiry
    // SetTaskCompleted still records an outcome.
    if (expired_ || outcome_) return;
    expired_ = true;
    handler = expiration_;
  }
  if (handler) handler();
}

bool BackgroundTask::SetTaskCompleted(bool success) {
  std::lock_guard lock(mu_);
  ++completion_calls_;
  if (outcome_) return false;
  outcome_ = success;
  return true;
}

bool BackgroundTask::Completed() const {
  std::lock_guard lock(mu_);
  return outcome_.has_value();
}

std::optional<bool> BackgroundTask::Outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

int BackgroundTask::CompletionCalls() const {
  std::lock_guard lock(mu_);
  return completion_calls_;
}

BackgroundTaskRunner::BackgroundTaskRunner(Scheduler& timers, std::chrono::microseconds run_limit)
    : timers_(timers), run_limit_(run_limit) {}

BackgroundTaskRunner::~BackgroundTaskRunner() {
  // Set before the timers are cancelled: a callback that starts later sees false, or no flag at
  // all, and leaves the runner alone.
  alive_->store(false);
  std::lock_guard lock(mu_);
  for (const auto& [identifier, entry] : entries_) timers_.Cancel(entry.launch_timer);
}

bool BackgroundTaskRunner::Register(const std::string& identifier, LaunchHandler handler) {
  std::lock_guard lock(mu_);
  if (entries_.contains(identifier)) return false;
  entries_[identifier].handler = std::move(handler);
  return true;
}

bool BackgroundTaskRunner::Submit(const BackgroundTaskRequest& request, std::string* error) {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(request.Identifier);
  if (found == entries_.end()) {
    if (error) *error = "the task identifier is not registered: " + request.Identifier;
    return false;
  }
  Entry& entry = found->second;
  timers_.Cancel(entry.launch_timer);
  entry.pending = request;
  // A start time already past gives zero: an EarliestBegin 5 s ago launches without delay, not
  // after -5 s.
  const auto delay = std::max(std::chrono::microseconds(0), request.EarliestBegin - timers_.clock().Now());
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  entry.launch_timer = timers_.After(delay, [this, alive, identifier = request.Identifier] {
    const auto still = alive.lock();
    if (still && still->load()) LaunchNow(identifier);
  });
  return true;
}

std::optional<BackgroundTaskRequest> BackgroundTaskRunner::Pending(const std::string& identifier) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(identifier);
  return found == entries_.end() ? std::nullopt : found->second.pending;
}

std::shared_ptr<BackgroundTask> BackgroundTaskRunner::LaunchNow(const std::string& identifier) {
  LaunchHandler handler;
  auto task = std::make_shared<BackgroundTask>(identifier);
  {
    std::lock_guard lock(mu_);
    const auto found = entries_.find(identifier);
    if (found == entries_.end()) return nullptr;
    timers_.Cancel(found->second.launch_timer);
    // Cleared before the handler runs, so a request the handler submits for its own next run is
    // kept.
    found->second.pending.reset();
    handler = found->second.handler;
    // The task expires when it has not completed within the run limit.
    std::weak_ptr<BackgroundTask> weak = task;
    // Holds the task weakly, so this timer does not keep a finished task alive until the limit.
    timers_.After(run_limit_, [weak] {
      if (auto running = weak.lock()) running->Expire();
    });
  }
  if (handler) handler(task);
  return task;
}

}  // namespace quelo
