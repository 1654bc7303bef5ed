#pragma once
// Scheduler: the one timer thread for delays, periodic ticks and debounce.
// Deadlines are on the scheduler's Clock (the system one unless a test or
// a component injects its own), and the timer thread waits through it, so
// a fake clock that is advanced sees each callback at exactly its time.
// Callbacks never run on the timer thread itself: when due they are posted
// to the shared pool.
//
// Timer and Debouncer are the handles components hold. Both cancel on
// destruction and wait for a callback that is running, so no callback
// outlives its owner. A periodic timer never overlaps itself: the next tick
// is planned when the previous callback returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "util/cancellation.h"
#include "util/clock.h"
#include "util/thread_pool.h"

namespace quelo {

class Scheduler {
 public:
  explicit Scheduler(const Clock& clock = Clock::System(), ThreadPool& pool = ThreadPool::Shared());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  static Scheduler& Shared();

  const Clock& clock() const { return clock_; }

  // Runs fn on the pool once the clock's monotonic time reaches `when`;
  // the returned id cancels it while pending.
  uint64_t At(Clock::MonotonicTime when, std::function<void()> fn);
  uint64_t After(std::chrono::microseconds delay, std::function<void()> fn) {
    return At(clock_.MonotonicNow() + delay, std::move(fn));
  }
  // True when the entry was still pending and is now removed.
  bool Cancel(uint64_t id);
  ThreadPool& pool() { return pool_; }

 private:
  void Loop();

  const Clock& clock_;
  ThreadPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::MonotonicTime, std::pair<uint64_t, std::function<void()>>> entries_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  // Cancelled to cut the current clock wait short (an earlier entry, or stop).
  CancellationSource wake_;
  std::thread thread_;
};

namespace detail {
struct TimerState;
}

class Timer {
 public:
  explicit Timer(Scheduler& scheduler = Scheduler::Shared()) : scheduler_(scheduler) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces any earlier schedule (waiting for its running callback).
  void StartOnce(std::chrono::microseconds delay, std::function<void()> fn);
  void StartPeriodic(std::chrono::microseconds first, std::chrono::microseconds period, std::function<void()> fn);
  // Cancels and waits for a running callback (unless called from it).
  void Stop();
  bool IsActive() const;

 private:
  Scheduler& scheduler_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::TimerState> state_;
};

// "Cancel the previous delay and start a new one": the last request wins.
// Trigger does not wait for a callback that is already running.
class Debouncer {
 public:
  explicit Debouncer(Scheduler& scheduler = Scheduler::Shared());
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void Trigger(std::chrono::microseconds delay, std::function<void()> fn);
  // Cancels a pending call (a running one finishes).
  void Cancel();
  bool IsPending() const;

 private:
  struct State;
  Scheduler& scheduler_;
  std::shared_ptr<State> state_;
};

}  // namespace quelo
