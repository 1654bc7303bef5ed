#pragma once
// FakeClock: a Clock whose time moves only when the test says so. Waiters
// wake when Advance moves the time past their deadline or their token is
// cancelled. A test can also wait until a timer thread is blocked in
// WaitFor before moving the time, so timed callbacks are seen at exactly
// their times.
//
// Thread-safety: every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "util/clock.h"

namespace quelo::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(UtcTime start = UtcTime::FromCivil(2026, 1, 15, 9, 0, 0)) : now_(start) {}

  UtcTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonotonicTime MonotonicNow() const override {
    std::lock_guard lock(mu_);
    return MonotonicTime(elapsed_);
  }
  bool WaitFor(std::chrono::microseconds duration, const CancellationToken& token) const override {
    std::unique_lock lock(mu_);
    const auto until = elapsed_ + duration;
    const auto entry = untils_.insert(until);
    cv_.notify_all();
    // Short real waits so a cancelled token is noticed without a signal.
    while (elapsed_ < until && !token.IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    untils_.erase(entry);
    cv_.notify_all();
    return token.IsCancelled();
  }

  void Set(UtcTime now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  // Moves the time, first waiting until `waiters` threads are blocked in
  // WaitFor with a deadline still ahead (at most five real seconds, so a
  // test that expects nothing never hangs).
  void Advance(std::chrono::microseconds by, int waiters = 0) {
    {
      std::unique_lock lock(mu_);
      if (waiters > 0) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return BlockedLocked() >= waiters; });
      now_ = UtcTime::FromUnixMicros(now_.UnixMicros() + by.count());
      elapsed_ += by;
    }
    cv_.notify_all();
  }
  // Waits until `waiters` threads are blocked (a timer went back to sleep).
  bool WaitForBlocked(int waiters = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return BlockedLocked() >= waiters; });
  }

 private:
  int BlockedLocked() const {
    int blocked = 0;
    for (const auto& until : untils_) blocked += until > elapsed_ ? 1 : 0;
    return blocked;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::multiset<std::chrono::steady_clock::duration> untils_;
  UtcTime now_;
  std::chrono::steady_clock::duration elapsed_{};
};

}  // namespace quelo::testing
