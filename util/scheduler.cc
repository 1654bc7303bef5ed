/*
 * Runs callbacks at chosen times: one thread sleeps until the earliest entry in a map ordered by
 * deadline, then hands that entry's function to the pool. Timer and Debouncer add a small state
 * object that their callbacks share, so a callback already on the pool can still find out that it
 * was stopped or superseded. Locks nest in one order, state first and scheduler second, and user
 * functions run under neither.
 */
#include "util/scheduler.h"

#include <exception>
#include <string>

#include "util/app_log.h"

namespace quelo {

// The thread starts in the initializer list; thread_ is declared last in the class, so everything
// Loop touches exists by then.
Scheduler::Scheduler(const Clock& clock, ThreadPool& pool)
    : clock_(clock), pool_(pool), thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Pending entries are dropped without running. The loop may be sleeping in either of two
    // places, so both are woken: the clock wait through wake_, the empty wait through cv_.
    entries_.clear();
    wake_.Cancel();
  }
  cv_.notify_all();
  thread_.join();
}

Scheduler& Scheduler::Shared() {
  static Scheduler scheduler(Clock::System(), ThreadPool::Shared());
  return scheduler;
}

uint64_t Scheduler::At(Clock::MonotonicTime when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  const bool earliest = entries_.empty() || when < entries_.begin()->first;
  entries_.emplace(when, std::make_pair(id, std::move(fn)));
  if (earliest) {
    wake_.Cancel();
    cv_.notify_all();
  }
  return id;
}

// An entry already posted to the pool gives false. The timer thread is not woken: it looks again
// at the old deadline at the latest.
bool Scheduler::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.first == id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto when = entries_.begin()->first;
    const Clock::MonotonicTime now = clock_.MonotonicNow();
    if (now < when) {
      // Wait on the clock until the earliest deadline; an earlier entry or
      // stopping cancels the wait and the loop looks again.
      wake_ = CancellationSource();
      const CancellationToken token = wake_.Token();
      lock.unlock();
      // Rounded up, because with 0.4 µs left a truncated wait would be 0 and the loop would spin.
      clock_.WaitFor(std::chrono::ceil<std::chrono::microseconds>(when - now), token);
      lock.lock();
      continue;
    }
    auto fn = std::move(entries_.begin()->second.second);
    entries_.erase(entries_.begin());
    lock.unlock();
    pool_.Post(std::move(fn));
    lock.lock();
  }
}

namespace detail {

struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::chrono::microseconds period{0};
  bool stopped = false;
  uint64_t pending_id = 0;
  int running = 0;
  std::thread::id running_thread;
};

}  // namespace detail

namespace {

void Arm(Scheduler& scheduler, const std::shared_ptr<detail::TimerState>& state, Clock::MonotonicTime when) {
  std::weak_ptr<detail::TimerState> weak = state;
  const uint64_t id = scheduler.At(when, [&scheduler, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
      s->pending_id = 0;
      ++s->running;
      s->running_thread = std::this_thread::get_id();
    }
    try {
      s->fn();
    } catch (const std::exception& e) {
      AppLog::Write("Timer task failed: {}", e.what());
    } catch (...) {
      AppLog::Write("Timer task failed: unknown error");
    }
    bool again;
    {
      std::lock_guard lock(s->mu);
      --s->running;
      s->running_thread = {};
      // With a period of 100 ms and a callback that takes 30 ms, ticks start about 130 ms apart; a
      // period of 0 ends after one run.
      again = !s->stopped && s->period.count() > 0;
      s->cv.notify_all();
    }
    // Arm checks `stopped` again, so a Stop in between cancels the tick.
    if (again) Arm(scheduler, s, scheduler.clock().MonotonicNow() + s->period);
  });
  // A Stop that came before the id was stored could not cancel this entry, so it is cancelled
  // here.
  std::lock_guard lock(state->mu);
  if (state->stopped) {
    scheduler.Cancel(id);
  } else {
    state->pending_id = id;
  }
}

}  // namespace

void Timer::StartOnce(std::chrono::microseconds delay, std::function<void()> fn) {
  StartPeriodic(delay, std::chrono::microseconds(0), std::move(fn));
}

void Timer::StartPeriodic(std::chrono::microseconds first, std::chrono::microseconds period, std::function<void()> fn) {
  Stop();
  auto state = std::make_shared<detail::TimerState>();
  state->fn = std::move(fn);
  state->period = period;
  {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  Arm(scheduler_, state, scheduler_.clock().MonotonicNow() + first);
}

void Timer::Stop() {
  std::shared_ptr<detail::TimerState> state;
  {
    std::lock_guard lock(mu_);
    state.swap(state_);
  }
  if (!state) return;
  std::unique_lock lock(state->mu);
  state->stopped = true;
  if (state->pending_id) scheduler_.Cancel(state->pending_id);
  // A callback that stops its own timer would wait for itself forever, so its thread is let
  // through.
  state->cv.wait(lock, [&] {
    return state->running == 0 || state->running_thread == std::this_thread::get_id();
  });
}

// Only Stop clears state_, so a one-shot timer that has already fired still counts as active.
bool Timer::IsActive() const {
  std::lock_guard lock(mu_);
  return state_ != nullptr;
}

struct Debouncer::State {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t pending_id = 0;
  uint64_t generation = 0;
  int running = 0;
  bool closed = false;
};

Debouncer::Debouncer(Scheduler& scheduler) : scheduler_(scheduler), state_(std::make_shared<State>()) {}

Debouncer::~Debouncer() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  if (state_->pending_id) scheduler_.Cancel(state_->pending_id);
  state_->pending_id = 0;
  ++state_->generation;
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

// The generation catches a call that Cancel was too late for: after two Triggers on a new
// Debouncer the first callback carries 1, finds 2 and returns. The lock is held across After, so a
// callback due at once waits until pending_id is stored.
void Debouncer::Trigger(std::chrono::microseconds delay, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  if (state_->pending_id) scheduler_.Cancel(state_->pending_id);
  const uint64_t generation = ++state_->generation;
  state_->pending_id =
      scheduler_.After(delay, [state = state_, generation, fn = std::move(fn)] {
        {
          std::lock_guard inner(state->mu);
          if (state->closed || generation != state->generation) return;
          state->pending_id = 0;
          ++state->running;
        }
        try {
          fn();
        } catch (const std::exception& e) {
          AppLog::Write("Delayed task failed: {}", e.what());
        } catch (...) {
          AppLog::Write("Delayed task failed: unknown error");
        }
        std::lock_guard inner(state->mu);
        --state->running;
        state->cv.notify_all();
      });
}

void Debouncer::Cancel() {
  std::lock_guard lock(state_->mu);
  if (state_->pending_id) scheduler_.Cancel(state_->pending_id);
  state_->pending_id = 0;
  ++state_->generation;
}

bool Debouncer::IsPending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending_id != 0;
}

}  // namespace quelo
