/*
 * Puts the process's real time behind the Clock interface; waits go to the token, which measures
 * them on the same steady clock as MonotonicNow.
 */
#include "util/clock.h"

namespace quelo {
namespace {

class SystemClock final : public Clock {
 public:
  UtcTime Now() const override { return UtcTime::Now(); }
  MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitFor(std::chrono::microseconds duration, const CancellationToken& token) const override {
    return token.WaitFor(duration);
  }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

}  // namespace quelo
