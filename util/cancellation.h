#pragma once
// Cancellation for blocking work. A CancellationSource is held by whoever
// may cancel; the work receives CancellationToken copies. A token can be
// linked to a parent and given a deadline, and it tells the caller's
// cancel from a time limit:
//
//   CancellationToken call = caller.WithTimeout(std::chrono::seconds(15));
//   ... if (call.IsCancelled()) {
//     if (caller.IsCancelled()) -> the caller gave up
//     else                      -> our own time limit passed
//   }
//
// Deadlines are observed when a token is asked (IsCancelled, WaitFor,
// ThrowIfCancelled), so long blocking calls poll: libcurl's progress
// callback, socket reads with short time-outs, condition waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quelo {

enum class CancelReason { kNone, kCancelled, kDeadline };

// Thrown by ThrowIfCancelled and by blocking helpers that observe a token.
class OperationCanceled : public std::runtime_error {
 public:
  explicit OperationCanceled(CancelReason reason)
      : std::runtime_error(reason == CancelReason::kDeadline ? "The operation timed out."
                                                             : "The operation was canceled."),
        reason_(reason) {}
  CancelReason reason() const { return reason_; }

 private:
  CancelReason reason_;
};

namespace detail {
struct CancelState;
}

class CancellationToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that is never cancelled.
  CancellationToken() = default;
  static CancellationToken None() { return {}; }

  bool IsCancelled() const { return Reason() != CancelReason::kNone; }
  // kNone, or why the token (or the first cancelled ancestor) stopped.
  CancelReason Reason() const;
  void ThrowIfCancelled() const;

  // A child token, cancelled with this one or when the time limit passes.
  CancellationToken WithTimeout(Clock::duration timeout) const;
  CancellationToken WithDeadline(Clock::time_point deadline) const;
  // The earliest deadline along the chain.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to the duration; returns true at once when the token is (or
  // becomes) cancelled.
  bool WaitFor(Clock::duration duration) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  // Linked: cancelled when the parent is.
  explicit CancellationSource(const CancellationToken& parent);
  CancellationSource(CancellationSource&&) noexcept = default;
  CancellationSource& operator=(CancellationSource&&) noexcept = default;

  CancellationToken Token() const { return CancellationToken(state_); }
  void Cancel();
  bool IsCancelled() const { return Token().IsCancelled(); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace quelo
