#pragma once
// ItemFinisher: finishes, while the program runs, the items that a fault
// left unanalysed or unindexed (an AI service that failed, a crash), so
// they do not wait for the next start or sign-in.
//
// A finishing pass works through the unfinished items in batches (the
// pass function does one batch) until none is left. When a batch leaves
// items unfinished (the AI service still failing), the next pass is
// planned through the scheduler after a growing delay: 1, 5 and 30
// minutes, then every LaterRetryPeriod. RunNow (a successful AI connection
// test, changed AI settings, the page's button) starts a pass at once and
// starts the delays over. RetryAfter asks for a pass by a given time (the
// moment a service known to be absent is asked again), without touching
// the delays. At most one pass runs at a time; a RunNow during
// a pass runs another right after it. Each pass starts by taking what it
// works on (StartPass: the account signed in then) and keeps it to its
// end; Restart (another account signed in) cancels a running pass so that
// the next one, right after it, works for the new account.
//
// Thread-safety: every member may be called from any thread. Passes run
// on the scheduler's pool; Stop (and the destructor) cancels the planned
// pass and the running one's token and waits for it to return.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "util/cancellation.h"
#include "util/clock.h"
#include "util/scheduler.h"

namespace quelo {

class ItemFinisher {
 public:
  // What one batch came to.
  struct BatchResult {
    // Unfinished items are left after the batch.
    bool left = false;
    // Every item the batch took up is finished (the rest is a next batch,
    // not a failure).
    bool all_finished = false;
  };
  using Batch = std::function<BatchResult(const CancellationToken&)>;
  // Called once as a pass starts: the pass's batch function, bound to what
  // the pass works on.
  using StartPass = std::function<Batch()>;

  static constexpr std::array<std::chrono::minutes, 3> RetryDelays{
      std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(30)};
  static constexpr std::chrono::hours LaterRetryPeriod{3};

  explicit ItemFinisher(StartPass start_pass, Scheduler& scheduler = Scheduler::Shared());
  ~ItemFinisher();
  ItemFinisher(const ItemFinisher&) = delete;
  ItemFinisher& operator=(const ItemFinisher&) = delete;

  // A pass now (after the running one), with the delays started over.
  void RunNow();
  // What the passes work on changed: a running pass is cancelled and a new
  // one runs right after it; otherwise as RunNow.
  void Restart();
  // RunNow, then waits until a pass that started after this call has
  // ended, the finisher stops or the token is cancelled.
  void RunNowAndWait(const CancellationToken& token);
  // Items were left unfinished: a pass after the next retry delay, unless
  // one is running or planned already.
  void RetryLater();
  // Items were left for want of a service that may answer after `delay`: a
  // pass then at the latest. A pass that is planned sooner, starting or
  // running plans the one after it by then (only when it leaves items).
  void RetryAfter(std::chrono::microseconds delay);
  // Cancels the planned pass and the running one and waits for it; later
  // calls do nothing.
  void Stop();

  // When the planned pass is due (none while nothing is planned), and how
  // many passes have ended; tests read them.
  std::optional<Clock::MonotonicTime> NextPassAt() const;
  int64_t CompletedPasses() const;
  // Blocks until at least `count` passes have ended.
  void AwaitPasses(int64_t count) const;

 private:
  // Under mu_: a pass now (after the running one, which is cancelled when
  // `cancel_running`); returns the count of ended passes that includes it.
  int64_t RunNowLocked(bool cancel_running);
  // Under mu_: plans a pass after the delay, replacing a planned one.
  void PlanLocked(std::chrono::microseconds delay);
  std::chrono::microseconds NextRetryDelayLocked();
  void RunPass();

  const StartPass start_pass_;
  Scheduler& scheduler_;
  CancellationSource stopping_;
  CancellationSource pass_;                      // guarded by mu_: the running pass's, under stopping_
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;                         // guarded by mu_
  bool running_ = false;                         // guarded by mu_
  bool again_ = false;                           // guarded by mu_: RunNow during a pass
  uint64_t planned_id_ = 0;                      // guarded by mu_: the scheduler entry, 0 for none
  std::optional<Clock::MonotonicTime> planned_at_;  // guarded by mu_
  bool posted_ = false;                          // guarded by mu_: a planned pass is starting
  std::size_t retry_step_ = 0;                   // guarded by mu_
  std::optional<Clock::MonotonicTime> wanted_at_;   // guarded by mu_: RetryAfter's time, for the next plan
  int64_t completed_ = 0;                        // guarded by mu_
};

}  // namespace quelo
