#pragma once
// Small helpers of the voice components: a one-shot completion signal that
// a blocking caller can wait for with a limit and a token, the message of a
// captured failure, and whether a failure can pass with a retry.
//
// Thread-safety: Completion is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "util/cancellation.h"

namespace quelo::voice {

class Completion {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
  }
  // True when set within the duration; false on time-out or cancellation.
  bool WaitFor(std::chrono::steady_clock::duration duration, const CancellationToken& token) const {
    const auto until = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mu_);
    while (!done_) {
      if (token.IsCancelled()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// The failure's message; a fixed text for failures of unknown kind.
std::string MessageOf(const std::exception_ptr& failure);
// True for failures a retry can cure (RequestFailedError).
bool IsRetryable(const std::exception_ptr& failure);
// True for cancellation (OperationCanceled).
bool IsCancellation(const std::exception_ptr& failure);

}  // namespace quelo::voice
