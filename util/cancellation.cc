/*
 * Carries cancellation down a tree of shared states and reads deadlines up it. A child owns its
 * parent, while the parent keeps only weak links back, so the two never keep each other alive.
 * Cancel sets a flag and hands it on to the linked children; Reason and Deadline walk the parent
 * chain. A passed deadline sets no flag and wakes nobody, so it shows only when a token is asked.
 */
#include "util/cancellation.h"

#include <thread>
#include <vector>

namespace quelo {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<CancellationToken::Clock::time_point> deadline;
  std::shared_ptr<CancelState> parent;
  std::vector<std::weak_ptr<CancelState>> children;

  void Cancel() {
    // The children are taken out under the lock but cancelled after it is released. Reason locks a
    // parent while it holds the child's lock, so locking a child under its parent's lock could
    // deadlock.
    std::vector<std::weak_ptr<CancelState>> children_copy;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      children_copy.swap(children);
    }
    cv.notify_all();
    for (auto& weak : children_copy) {
      if (auto child = weak.lock()) child->Cancel();
    }
  }

  void Link(const std::shared_ptr<CancelState>& child) {
    bool already;
    {
      // Checking the flag and adding the child under one lock leaves no gap: either Cancel finds
      // the child in the list, or the child is cancelled below.
      std::lock_guard lock(mu);
      already = cancelled;
      if (!already) {
        // Drop links to children that are gone, so long-lived parents do
        // not collect dead entries.
        std::erase_if(children, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        children.push_back(child);
      }
    }
    if (already) child->Cancel();
  }
};

}  // namespace detail

using detail::CancelState;

CancelReason CancellationToken::Reason() const {
  const auto now = Clock::now();
  for (CancelState* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->deadline && now >= *s->deadline) {
      // A cancel that came from the parent is the parent's reason.
      if (!s->cancelled) return CancelReason::kDeadline;
    }
    if (s->cancelled) {
      // Explicit cancel of this level, or propagated: look further up to
      // report the origin's reason.
      if (s->parent) {
        const CancelReason inherited = CancellationToken(s->parent).Reason();
        if (inherited != CancelReason::kNone) return inherited;
      }
      return CancelReason::kCancelled;
    }
  }
  return CancelReason::kNone;
}

void CancellationToken::ThrowIfCancelled() const {
  const CancelReason reason = Reason();
  if (reason != CancelReason::kNone) throw OperationCanceled(reason);
}

CancellationToken CancellationToken::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<CancelState>();
  child->deadline = deadline;
  child->parent = state_;
  // A token without state gives a child with no parent. If the parent is cancelled already, Link
  // cancels the child before it is returned.
  if (state_) state_->Link(child);
  return CancellationToken(child);
}

CancellationToken CancellationToken::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::optional<CancellationToken::Clock::time_point> CancellationToken::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (CancelState* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

bool CancellationToken::WaitFor(Clock::duration duration) const {
  auto end = Clock::now() + duration;
  if (!state_) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  // A deadline does not notify cv, so the wait itself must end there: with 3 s left, a 10 s wait
  // ends after 3 s.
  if (const auto deadline = Deadline(); deadline && *deadline < end) end = *deadline;
  {
    std::unique_lock lock(state_->mu);
    // Cancellation of any ancestor propagates down to this state's flag.
    state_->cv.wait_until(lock, end, [&] { return state_->cancelled; });
  }
  // Asked afresh, because a deadline that ended the wait has not set the flag.
  return IsCancelled();
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancelState>()) {}

CancellationSource::CancellationSource(const CancellationToken& parent) : state_(std::make_shared<CancelState>()) {
  state_->parent = parent.state_;
  if (parent.state_) parent.state_->Link(state_);
}

void CancellationSource::Cancel() {
  // A moved-from source holds no state, and cancelling it does nothing.
  if (state_) state_->Cancel();
}

}  // namespace quelo
