#pragma once
// FakeNotificationCenter: an in-memory NotificationCenter for tests. It
// keeps pending and delivered requests like the desktop one, counts the
// calls that change them, can be told how to answer authorization and
// Add, and lets a test deliver due requests and answer a notification as
// the user would.
//
// Thread-safety: every member is safe from any thread; the response
// handler runs on the thread that calls Respond.

#include <mutex>

#include "platform/notification_center.h"
#include "util/clock.h"

namespace quelo::testing {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  explicit FakeNotificationCenter(const Clock& clock = Clock::System()) : clock_(clock) {}

  void SetCategories(std::vector<NotificationCategory> categories) override;
  bool RequestAuthorization(std::string* error) override;
  NotificationSettings GetSettings() override;
  bool Add(const NotificationRequest& request, std::string* error) override;
  std::vector<NotificationRequest> PendingRequests() override;
  std::vector<DeliveredNotification> DeliveredNotifications() override;
  void RemovePending(const std::vector<std::string>& identifiers) override;
  void RemoveDelivered(const std::vector<std::string>& identifiers) override;
  void SetResponseHandler(ResponseHandler handler) override;
  void SetPresentationHandler(PresentationHandler handler) override;
  void SetInFront(bool in_front) override;
  void SetActivationHandler(ActivationHandler handler) override;

  // How the next authorization requests are answered (default: granted).
  void SetGrant(bool granted);
  // From now on Add refuses with this error (none: accepts again).
  void FailAdds(std::optional<std::string> error);
  // Moves the pending requests whose time has come to the delivered list;
  // requests without a delay are delivered by Add at once.
  void DeliverDue();
  // Answers as the user would (a click or a foreground action first calls
  // the activation handler); false when no response handler is installed.
  bool Respond(const std::string& action_id, const NotificationRequest& request);

  std::vector<NotificationCategory> Categories() const;
  int AuthorizationRequests() const;
  // Accepted Add calls, and identifiers passed to RemovePending.
  int AddCalls() const;
  int RemovedPendingCount() const;

 private:
  // The presentation bits of a notification delivered now.
  uint32_t PresentationOf(const NotificationContent& content) const;

  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<NotificationCategory> categories_;
  std::vector<NotificationRequest> pending_;
  std::vector<DeliveredNotification> delivered_;
  ResponseHandler handler_;
  ActivationHandler activation_;
  PresentationHandler presentation_;
  bool in_front_ = false;
  bool grant_ = true;
  NotificationAuthorization authorization_ = NotificationAuthorization::kNotDetermined;
  std::optional<std::string> add_error_;
  int authorization_requests_ = 0;
  int add_calls_ = 0;
  int removed_pending_ = 0;
};

}  // namespace quelo::testing
