#pragma once
// FakeClock: a Clock whose time moves only when the test says so. Waiters
// wake when Advance moves the time past their deadline or their token is
// cancelled.
//
// Thread-safety: every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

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
    auto until = elapsed_ + duration;
    while (elapsed_ < until) {
      if (token.IsCancelled()) return true;
      // Short real waits so a cancelled token is noticed without a signal.
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return token.IsCancelled();
  }

  void Set(UtcTime now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  void Advance(std::chrono::microseconds by) {
    {
      std::lock_guard lock(mu_);
      now_ = UtcTime::FromUnixMicros(now_.UnixMicros() + by.count());
      elapsed_ += by;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  UtcTime now_;
  std::chrono::steady_clock::duration elapsed_{};
};

}  // namespace quelo::testing
