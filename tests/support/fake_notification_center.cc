/*
 * Keeps pending and delivered notifications in two in-memory lists, so tests can drive scheduling,
 * presentation and user answers by hand. Add either delivers at once or stamps a fire time from
 * the clock and queues the request until DeliverDue finds it due. One non-recursive mutex guards
 * the lists, settings, counters and handlers. Handlers are copied under that mutex and called
 * after it is released, so they may call back into this object without deadlocking.
 */
#include "tests/support/fake_notification_center.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quelo::testing {

void FakeNotificationCenter::SetCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mu_);
  categories_ = std::move(categories);
}

// Each request is answered from the current grant and overwrites the stored state, so GetSettings
// reflects a SetGrant change only after the next request. The error string is left untouched, even
// on denial.
bool FakeNotificationCenter::RequestAuthorization(std::string*) {
  std::lock_guard lock(mu_);
  ++authorization_requests_;
  authorization_ = grant_ ? NotificationAuthorization::kAuthorized : NotificationAuthorization::kDenied;
  return grant_;
}

NotificationSettings FakeNotificationCenter::GetSettings() {
  std::lock_guard lock(mu_);
  const bool on = authorization_ == NotificationAuthorization::kAuthorized;
  return NotificationSettings{authorization_, on, on, false};
}

bool FakeNotificationCenter::Add(const NotificationRequest& request, std::string* error) {
  // Computed before locking because PresentationOf takes the same mutex. A delayed request gets 0
  // here, since DeliverDue works out its presentation at delivery time.
  const uint32_t presentation = request.DelaySeconds ? 0 : PresentationOf(request.Content);
  std::lock_guard lock(mu_);
  // A forced failure returns before anything changes: the call is not counted, and a pending
  // request with the same identifier survives.
  if (add_error_) {
    if (error) *error = *add_error_;
    return false;
  }
  ++add_calls_;
  // A new request replaces a pending one with the same identifier, even when the new one is
  // delivered at once. Earlier entries in the delivered list stay, so that list can hold an
  // identifier twice.
  std::erase_if(pending_, [&](const NotificationRequest& r) { return r.Identifier == request.Identifier; });
  const UtcTime now = clock_.Now();
  if (!request.DelaySeconds) {
    delivered_.push_back(DeliveredNotification{request.Identifier, request.Content, now, presentation});
    return true;
  }
  NotificationRequest stored = request;
  // The delay is rounded to whole microseconds: 1.5 seconds becomes 1500000. A delay of 0 is still
  // a delay, so the request waits in the pending list for DeliverDue.
  stored.FireAt = now + std::chrono::microseconds(std::llround(*request.DelaySeconds * 1e6));
  pending_.push_back(std::move(stored));
  return true;
}

std::vector<NotificationRequest> FakeNotificationCenter::PendingRequests() {
  std::lock_guard lock(mu_);
  return pending_;
}

std::vector<DeliveredNotification> FakeNotificationCenter::DeliveredNotifications() {
  std::lock_guard lock(mu_);
  return delivered_;
}

void FakeNotificationCenter::RemovePending(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  // Counts the identifiers passed, not the requests removed: three identifiers with one match add
  // 3.
  removed_pending_ += static_cast<int>(identifiers.size());
  std::erase_if(pending_, [&](const NotificationRequest& r) {
    return std::find(identifiers.begin(), identifiers.end(), r.Identifier) != identifiers.end();
  });
}

void FakeNotificationCenter::RemoveDelivered(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  std::erase_if(delivered_, [&](const DeliveredNotification& d) {
    return std::find(identifiers.begin(), identifiers.end(), d.Identifier) != identifiers.end();
  });
}

void FakeNotificationCenter::SetResponseHandler(ResponseHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeNotificationCenter::SetGrant(bool granted) {
  std::lock_guard lock(mu_);
  grant_ = granted;
}

void FakeNotificationCenter::FailAdds(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  add_error_ = std::move(error);
}

void FakeNotificationCenter::DeliverDue() {
  std::vector<NotificationRequest> due;
  const UtcTime now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    // Requests still in the future move to the front and the due ones to the back, both in their
    // original order. A request due exactly now counts as due, because only a later time keeps it
    // pending.
    auto first = std::stable_partition(pending_.begin(), pending_.end(),
                                       [&](const NotificationRequest& r) { return r.FireAt && *r.FireAt > now; });
    due.assign(first, pending_.end());
    pending_.erase(first, pending_.end());
  }
  // The due requests are already out of the pending list, so the lock can be dropped for each
  // presentation call. Each entry is stamped with the time read at the start, not with its own
  // fire time.
  for (const auto& request : due) {
    const uint32_t presentation = PresentationOf(request.Content);
    std::lock_guard lock(mu_);
    delivered_.push_back(DeliveredNotification{request.Identifier, request.Content, now, presentation});
  }
}

void FakeNotificationCenter::SetPresentationHandler(PresentationHandler handler) {
  std::lock_guard lock(mu_);
  presentation_ = std::move(handler);
}

void FakeNotificationCenter::SetInFront(bool in_front) {
  std::lock_guard lock(mu_);
  in_front_ = in_front;
}

uint32_t FakeNotificationCenter::PresentationOf(const NotificationContent& content) const {
  PresentationHandler handler;
  {
    std::lock_guard lock(mu_);
    // In the background the presentation handler is not consulted. In front, a missing handler
    // yields no presentation bits.
    if (!in_front_) return kPresentInBackground;
    if (!presentation_) return 0;
    handler = presentation_;
  }
  return handler(content);
}

void FakeNotificationCenter::SetActivationHandler(ActivationHandler handler) {
  std::lock_guard lock(mu_);
  activation_ = std::move(handler);
}

// The request is taken as given: it need not be in the delivered list, and answering does not
// remove it from there.
bool FakeNotificationCenter::Respond(const std::string& action_id, const NotificationRequest& request) {
  ResponseHandler handler;
  ActivationHandler activation;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
    const auto category = std::find_if(categories_.begin(), categories_.end(), [&](const NotificationCategory& c) {
      return c.Id == request.Content.CategoryId;
    });
    // Stays under the lock because the pointer refers into the category list. An unknown category
    // is passed as null.
    if (BringsToFront(action_id, category == categories_.end() ? nullptr : &*category)) activation = activation_;
  }
  // Activation runs before the response handler, and also when no response handler is installed
  // and the result is false.
  if (activation) activation();
  if (!handler) return false;
  handler(NotificationResponse{action_id, request.Identifier, request.Content});
  return true;
}

std::vector<NotificationCategory> FakeNotificationCenter::Categories() const {
  std::lock_guard lock(mu_);
  return categories_;
}

int FakeNotificationCenter::AuthorizationRequests() const {
  std::lock_guard lock(mu_);
  return authorization_requests_;
}

int FakeNotificationCenter::AddCalls() const {
  std::lock_guard lock(mu_);
  return add_calls_;
}

int FakeNotificationCenter::RemovedPendingCount() const {
  std::lock_guard lock(mu_);
  return removed_pending_;
}

}  // namespace quelo::testing
