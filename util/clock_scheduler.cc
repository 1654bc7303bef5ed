/*
 * Runs callbacks at monotonic times of a given Clock on one thread, and builds one-shot and
 * periodic timers on that. At files entries by time; Loop runs the first one when due, without the
 * lock, and otherwise waits on the clock until then. An earlier entry or the destructor cuts that
 * wait short through wake_. A timer shares its state with its planned entry, and a periodic one
 * plans the next entry after each callback. The scheduler must outlive its timers, which hold it
 * by reference.
 */
#include "util/clock_scheduler.h"

#include <exception>

#include "util/app_log.h"

namespace quelo {

ClockScheduler::ClockScheduler(const Clock& clock) : clock_(clock), thread_([this] { Loop(); }) {}

ClockScheduler::~ClockScheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    entries_.clear();
    // Ends a wait on the clock; the notify below wakes a loop that sleeps because it has no
    // entries.
    wake_.Cancel();
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t ClockScheduler::At(Clock::MonotonicTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  // An entry due at the same time as the first needs no wake-up: the multimap puts it behind its
  // equals, so they run in the order they were added.
  const bool earliest = entries_.empty() || when < entries_.begin()->first;
  entries_.emplace(when, std::make_pair(id, std::move(fn)));
  if (earliest) {
    wake_.Cancel();
    cv_.notify_all();
  }
  return id;
}

bool ClockScheduler::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  // Entries are ordered by time, so an id takes a linear search. A callback that Loop has already
  // taken out is not found, and the result is false.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.first == id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t ClockScheduler::PendingCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void ClockScheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = entries_.begin();
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    if (first->first <= now) {
      std::function<void()> fn = std::move(first->second.second);
      entries_.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (const std::exception& failure) {
        AppLog::Write("Timed task failed: {}", failure.what());
      } catch (...) {
        AppLog::Write("Timed task failed.");
      }
      lock.lock();
      continue;
    }
    // Wait on the injected clock until the earliest deadline; an earlier
    // entry or stopping cancels the wait and the loop looks again.
    wake_ = CancellationSource();
    // Taken under mu_, so an At that comes between the unlock and the wait cancels this very token
    // and the wait does not sleep past the new entry.
    const CancellationToken token = wake_.Token();
    // Rounded up so the wait does not end early: with 0.4 us left, rounding down would wait zero
    // and spin.
    const auto wait = std::chrono::ceil<std::chrono::microseconds>(first->first - now);
    lock.unlock();
    clock_.WaitFor(wait, token);
    lock.lock();
  }
}

// ---- ClockTimer -------------------------------------------------------------

namespace detail {

// Each Start makes a fresh state, so a late fire of an earlier schedule sees its own active flag
// and cannot touch the new one.
struct ClockTimerState {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::chrono::microseconds period{0};
  bool periodic = false;
  bool active = true;
  bool running = false;
  std::thread::id runner;
  uint64_t entry = 0;
};

}  // namespace detail

namespace {

using detail::ClockTimerState;

// Plans one fire of the timer at `when`; the caller holds state->mu. The
// entry holds the state; Stop marks it inactive, so a fire that is already
// on its way does nothing.
void PlanFire(ClockScheduler& scheduler, const std::shared_ptr<ClockTimerState>& state,
              Clock::MonotonicTime when) {
  // At takes the scheduler's lock while state->mu is held. That order cannot deadlock with Loop,
  // which releases its lock before it runs a callback.
  state->entry = scheduler.At(when, [&scheduler, state, when] {
    {
      std::lock_guard lock(state->mu);
      if (!state->active) return;
      state->running = true;
      state->runner = std::this_thread::get_id();
    }
    try {
      state->fn();
    } catch (const std::exception& failure) {
      AppLog::Write("Timer callback failed: {}", failure.what());
    } catch (...) {
      AppLog::Write("Timer callback failed.");
    }
    std::lock_guard lock(state->mu);
    state->running = false;
    state->runner = {};
    state->cv.notify_all();
    if (!state->active) return;
    if (!state->periodic) {
      state->active = false;
      return;
    }
    // Counted from the planned time, so ticks do not drift: planned at 10 with period 5 and
    // finished at 22, the next is 25, and 15 and 20 are skipped.
    Clock::MonotonicTime next = when + state->period;
    const Clock::MonotonicTime now = scheduler.clock().MonotonicNow();
    while (next <= now) next += state->period;  // a late tick is not repeated
    PlanFire(scheduler, state, next);
  });
}

}  // namespace

void ClockTimer::StartOnce(std::chrono::microseconds delay, std::function<void()> fn) {
  Start(false, delay, std::chrono::microseconds(0), std::move(fn));
}

void ClockTimer::StartPeriodic(std::chrono::microseconds first, std::chrono::microseconds period,
                               std::function<void()> fn) {
  // A period of zero or less becomes 1 us; with zero, the catch-up loop in PlanFire would never
  // end.
  Start(true, first, period.count() > 0 ? period : std::chrono::microseconds(1), std::move(fn));
}

void ClockTimer::Start(bool periodic, std::chrono::microseconds first, std::chrono::microseconds period,
                       std::function<void()> fn) {
  Stop();
  auto state = std::make_shared<ClockTimerState>();
  state->fn = std::move(fn);
  state->periodic = periodic;
  state->period = period;
  std::lock_guard lock(mu_);
  std::lock_guard state_lock(state->mu);
  PlanFire(scheduler_, state, scheduler_.clock().MonotonicNow() + first);
  state_ = state;
}

void ClockTimer::Stop() {
  std::shared_ptr<ClockTimerState> state;
  {
    std::lock_guard lock(mu_);
    // Moved out so that mu_ is free during the wait below; a running callback may then call
    // IsActive or Stop without a deadlock.
    state = std::move(state_);
  }
  if (!state) return;
  std::unique_lock lock(state->mu);
  state->active = false;
  scheduler_.Cancel(state->entry);
  // Called from its own callback, Stop must not wait, as running is cleared only once that
  // callback returns.
  if (state->runner != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->running; });
  }
}

bool ClockTimer::IsActive() const {
  std::lock_guard lock(mu_);
  if (!state_) return false;
  std::lock_guard state_lock(state_->mu);
  // A one-shot timer still counts as active while its callback runs, unless it was stopped.
  return state_->active;
}

}  // namespace quelo
