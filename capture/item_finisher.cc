#include "capture/item_finisher.h"

#include <algorithm>
#include <utility>

#include "services/app_services.h"

namespace quelo {

ItemFinisher::ItemFinisher(StartPass start_pass, Scheduler& scheduler)
    : start_pass_(std::move(start_pass)), scheduler_(scheduler) {}

ItemFinisher::~ItemFinisher() { Stop(); }

void ItemFinisher::RunNow() {
  std::lock_guard lock(mu_);
  RunNowLocked(false);
}

void ItemFinisher::Restart() {
  std::lock_guard lock(mu_);
  RunNowLocked(true);
}

void ItemFinisher::RunNowAndWait(const CancellationToken& token) {
  std::unique_lock lock(mu_);
  const int64_t target = RunNowLocked(false);
  // The token has no wake-up of its own: it is asked between short waits.
  while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return completed_ >= target || stopped_; })) {
    token.ThrowIfCancelled();
  }
}

int64_t ItemFinisher::RunNowLocked(bool cancel_running) {
  if (stopped_) return completed_;
  retry_step_ = 0;
  if (running_) {
    again_ = true;
    if (cancel_running) pass_.Cancel();
    return completed_ + 2;
  }
  PlanLocked(std::chrono::microseconds(0));
  return completed_ + 1;
}

void ItemFinisher::RetryLater() {
  std::lock_guard lock(mu_);
  if (stopped_ || running_ || planned_id_ != 0 || posted_) return;
  PlanLocked(NextRetryDelayLocked());
}

void ItemFinisher::RetryAfter(std::chrono::microseconds delay) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const Clock::MonotonicTime at = scheduler_.clock().MonotonicNow() + delay;
  const bool waiting = planned_id_ != 0;  // planned, not starting yet
  if ((!running_ && !posted_) || (waiting && planned_at_ && at < *planned_at_)) {
    PlanLocked(delay);
    return;
  }
  if (!wanted_at_ || at < *wanted_at_) wanted_at_ = at;
}

void ItemFinisher::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  stopping_.Cancel();
  if (planned_id_ != 0 && scheduler_.Cancel(planned_id_)) posted_ = false;
  planned_id_ = 0;
  planned_at_.reset();
  // A posted pass sees stopped_ and returns at once.
  cv_.wait(lock, [this] { return !running_ && !posted_; });
}

std::optional<Clock::MonotonicTime> ItemFinisher::NextPassAt() const {
  std::lock_guard lock(mu_);
  return planned_at_;
}

int64_t ItemFinisher::CompletedPasses() const {
  std::lock_guard lock(mu_);
  return completed_;
}

void ItemFinisher::AwaitPasses(int64_t count) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return completed_ >= count; });
}

void ItemFinisher::PlanLocked(std::chrono::microseconds delay) {
  if (planned_id_ != 0 && scheduler_.Cancel(planned_id_)) posted_ = false;
  if (posted_) return;  // a planned pass is starting already
  planned_at_ = scheduler_.clock().MonotonicNow() + delay;
  posted_ = true;
  planned_id_ = scheduler_.After(delay, [this] { RunPass(); });
}

std::chrono::microseconds ItemFinisher::NextRetryDelayLocked() {
  const std::chrono::microseconds delay = retry_step_ < RetryDelays.size()
                                              ? std::chrono::microseconds(RetryDelays[retry_step_])
                                              : std::chrono::microseconds(LaterRetryPeriod);
  if (retry_step_ < RetryDelays.size()) ++retry_step_;
  return delay;
}

void ItemFinisher::RunPass() {
  CancellationToken token;
  {
    std::lock_guard lock(mu_);
    posted_ = false;
    planned_id_ = 0;
    planned_at_.reset();
    if (stopped_ || running_) {
      cv_.notify_all();
      return;
    }
    running_ = true;
    again_ = false;
    // A pass from the wanted time on is the one it wanted.
    if (wanted_at_ && *wanted_at_ <= scheduler_.clock().MonotonicNow()) wanted_at_.reset();
    pass_ = CancellationSource(stopping_.Token());
    token = pass_.Token();
  }
  // Batches until none is left, or until one leaves items it could not
  // finish.
  bool failed = false;
  try {
    const Batch batch = start_pass_();
    for (;;) {
      const BatchResult result = batch(token);
      if (!result.left) break;
      if (!result.all_finished) {
        failed = true;
        break;
      }
    }
  } catch (const OperationCanceled&) {
    // Stopping, or restarted for another account (again_ is set); a time
    // limit of the work's own is a failure.
    failed = !token.IsCancelled();
  } catch (const std::exception& failure) {
    failed = true;
    AppServices::Log("Finishing unfinished items failed: {}", failure.what());
  }
  std::lock_guard lock(mu_);
  running_ = false;
  ++completed_;
  if (!stopped_) {
    // The wanted time stays for the pass after one that runs again at once.
    const std::optional<Clock::MonotonicTime> wanted =
        again_ ? std::nullopt : std::exchange(wanted_at_, std::nullopt);
    if (again_) {
      again_ = false;
      PlanLocked(std::chrono::microseconds(0));
    } else if (failed) {
      std::chrono::microseconds delay = NextRetryDelayLocked();
      if (wanted) {
        const auto until = std::chrono::duration_cast<std::chrono::microseconds>(
            *wanted - scheduler_.clock().MonotonicNow());
        delay = std::clamp(until, std::chrono::microseconds(0), delay);
      }
      PlanLocked(delay);
    } else {
      retry_step_ = 0;
    }
  }
  cv_.notify_all();
}

}  // namespace quelo
