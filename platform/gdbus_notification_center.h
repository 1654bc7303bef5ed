#pragma once
// GdbusNotificationCenter: the NotificationCenter of a Linux desktop. It
// shows notifications through the freedesktop notification service on
// the session bus (org.freedesktop.Notifications: Notify,
// CloseNotification, and the ActionInvoked and NotificationClosed
// signals), keeps delayed requests in its own pending map with timers on
// the injected clock, and reports the user's choices to the response
// handler (on the shared pool, never on the bus thread); a click on a
// notification ("default") or a foreground action first calls the
// activation handler, which brings the window to the front.
//
// While the program is in front, the presentation handler's bits decide
// the hints: no sound bit suppresses the sound, no list bit makes the
// notification transient (kept out of the server's history), no banner bit
// asks for low urgency (servers may then list it without a banner); with
// neither banner nor list (or no handler) it is delivered without being
// sent.
//
// Texts sent over the bus are valid UTF-8 without control characters;
// where the service reads markup in bodies they are escaped. Without a
// session bus, or without a notification service on it, authorization is
// denied (logged once) and requests are refused; nothing else fails.
//
// Thread-safety: every member is safe from any thread. Destruction stops
// the timers, the bus thread and waits for running response handlers.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {

struct GdbusNotificationOptions {
  // The name the service shows as the sender.
  std::string app_name = "Quelo";
  // Empty: the session bus ($DBUS_SESSION_BUS_ADDRESS, else
  // $XDG_RUNTIME_DIR/bus); no bus is launched.
  std::string bus_address;
};

class GdbusNotificationCenter final : public NotificationCenter {
 public:
  using Options = GdbusNotificationOptions;

  static constexpr const char* ServiceName = "org.freedesktop.Notifications";
  static constexpr const char* ObjectPath = "/org/freedesktop/Notifications";

  GdbusNotificationCenter(Scheduler& timers, Options options = Options());
  ~GdbusNotificationCenter() override;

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

  // True when a session bus was reached.
  bool Connected() const;
  // The body of a notification as sent: the subtitle as its first line,
  // escaped (and the subtitle bold) when the service reads markup.
  static std::string BodyText(const NotificationContent& content, bool markup);

 private:
  struct Bus;
  struct Pending {
    NotificationRequest request;
    uint64_t timer = 0;
  };
  struct Shown {
    std::string identifier;
    NotificationContent content;
    UtcTime delivered_at;
    uint32_t presentation = kPresentInBackground;
  };

  // Sends the request to the service now; false with the error text.
  bool Deliver(const NotificationRequest& request, std::string* error);
  void OnActionInvoked(uint32_t id, const std::string& action);
  void OnClosed(uint32_t id);
  void ReportNoBusOnce(const std::string& why);

  Scheduler& timers_;
  Options options_;
  std::unique_ptr<Bus> bus_;
  mutable std::mutex mu_;
  std::map<std::string, NotificationCategory> categories_;
  std::vector<Pending> pending_;
  std::map<uint32_t, Shown> shown_;
  // Delivered while in front without being sent (neither banner nor list).
  std::vector<Shown> unshown_;
  ResponseHandler handler_;
  ActivationHandler activation_;
  PresentationHandler presentation_;
  bool in_front_ = false;
  NotificationAuthorization authorization_ = NotificationAuthorization::kNotDetermined;
  bool no_bus_reported_ = false;
  // Timer callbacks reach the center through this, cleared (under its
  // lock) before the center goes.
  struct TimerLink;
  std::shared_ptr<TimerLink> timer_link_;
  TaskGroup responses_;  // last: waits for response handlers
};

}  // namespace quelo
