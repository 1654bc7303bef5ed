#pragma once
// Time limits that tests give the code under test. Sanitizer builds run
// several times slower, and more so while other suites share the machine,
// so a limit that only bounds how long a healthy step may take is
// stretched there; a limit a test means to hit keeps its meaning because
// the test's own waits are stretched alike.

#include <chrono>

namespace quelo::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeScale;
}

}  // namespace quelo::testing
