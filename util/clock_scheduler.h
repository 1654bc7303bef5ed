#pragma once
// ClockScheduler: runs callbacks at times of an injected Clock, on one
// thread of its own (never a pool thread, so a wait never holds a pool
// worker). Deadlines are fixed when a callback is scheduled, so a test
// that advances a fake clock sees each callback at exactly its time.
//
// Callbacks run one at a time on the scheduler's thread, in deadline order;
// a callback that throws is dropped (the scheduler goes on). Destruction
// cancels what is pending and joins the thread; a running callback is
// waited for.
//
// Thread-safety: every member is safe from any thread, also from inside a
// callback (a callback may schedule or cancel entries).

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

namespace quelo {

namespace detail {
struct ClockTimerState;
}

class ClockScheduler {
 public:
  explicit ClockScheduler(const Clock& clock);
  ~ClockScheduler();
  ClockScheduler(const ClockScheduler&) = delete;
  ClockScheduler& operator=(const ClockScheduler&) = delete;

  const Clock& clock() const { return clock_; }

  // Runs fn once the clock's monotonic time reaches `when`; the id cancels
  // it while it is pending.
  uint64_t At(Clock::MonotonicTime when, std::function<void()> fn);
  uint64_t After(std::chrono::microseconds delay, std::function<void()> fn) {
    return At(clock_.MonotonicNow() + delay, std::move(fn));
  }
  // True when the entry was pending and is now removed.
  bool Cancel(uint64_t id);
  // Pending entries (diagnostics and tests).
  std::size_t PendingCount() const;

 private:
  void Loop();

  const Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::MonotonicTime, std::pair<uint64_t, std::function<void()>>> entries_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  // Cancelled to cut the current clock wait short (an earlier entry, or stop).
  CancellationSource wake_;
  std::thread thread_;
};

// A periodic or one-shot timer on a ClockScheduler. A periodic timer never
// overlaps itself: the next tick is planned from the previous tick's
// deadline once its callback has returned (a late tick is not repeated).
// Stop (and destruction) cancels and waits for a running callback, unless
// called from that callback.
class ClockTimer {
 public:
  explicit ClockTimer(ClockScheduler& scheduler) : scheduler_(scheduler) {}
  ~ClockTimer() { Stop(); }
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // Replaces any earlier schedule.
  void StartOnce(std::chrono::microseconds delay, std::function<void()> fn);
  void StartPeriodic(std::chrono::microseconds first, std::chrono::microseconds period, std::function<void()> fn);
  void Stop();
  bool IsActive() const;

 private:
  void Start(bool periodic, std::chrono::microseconds first, std::chrono::microseconds period,
             std::function<void()> fn);

  ClockScheduler& scheduler_;
  mutable std::mutex mu_;
  std::shared_ptr<detail::ClockTimerState> state_;
};

}  // namespace quelo
