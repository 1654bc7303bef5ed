#pragma once
// Clock: the one source of time. Components that read the time or wait
// take a `Clock&` (through their options or constructor) instead of reading
// the system clock, so a test can set and advance time with a fake
// (tests/support/fake_clock.h).
//
// Thread-safety: implementations are safe to call from any thread.

#include <chrono>

#include "util/cancellation.h"
#include "util/utc_time.h"

namespace quelo {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall clock: now, in UTC with microseconds.
  virtual UtcTime Now() const = 0;
  // A clock that never goes back, for durations and deadlines.
  virtual MonotonicTime MonotonicNow() const = 0;
  // Waits up to `duration` (on this clock) or until the token is cancelled;
  // true when the token ended the wait.
  virtual bool WaitFor(std::chrono::microseconds duration, const CancellationToken& token) const = 0;

  // The real clock of the process.
  static Clock& System();
};

}  // namespace quelo
