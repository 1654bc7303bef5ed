#pragma once
// NotificationCenter: the desktop's local notifications, shaped like a
// phone's notification center. A request carries an identifier, content
// and an optional delay; the center keeps requests whose delay has not
// passed as "pending" and shows them when it passes ("delivered"). The
// user's answer to a shown notification (an action button, a click, a
// dismissal) reaches the response handler with the action identifier and
// the request's content. While the program's window is in front, the
// presentation handler decides how a notification shows (banner, list,
// sound), as a phone asks its app.
//
// Implementations: GdbusNotificationCenter (the freedesktop notification
// service on the session bus); tests use an in-memory fake of their own.
// Calls are synchronous and answer once; none throws for a refusal of the
// desktop (it is the answer), only for a fault of the implementation.
//
// Thread-safety: every member is safe from any thread. The response
// handler runs on a thread of the implementation's choice.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utc_time.h"

namespace quelo {

struct NotificationAction {
  std::string Id;
  std::string Title;
  // Brings the program to the front when chosen.
  bool Foreground = false;
};

struct NotificationCategory {
  std::string Id;
  std::vector<NotificationAction> Actions;
};

struct NotificationContent {
  std::string Title;
  std::string Subtitle;
  std::string Body;
  std::string ThreadId;
  std::string CategoryId;
  std::map<std::string, std::string> UserInfo;
  bool Sound = true;

  bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
  std::string Identifier;
  NotificationContent Content;
  // Seconds from the request until it is shown; none: at once.
  std::optional<double> DelaySeconds;
  // When a delayed request is (or was) due; set by the center.
  std::optional<UtcTime> FireAt;
};

// How a notification shows while the program is in front: a set of these
// bits (as a phone's presentation options). Without the banner and the
// list bits it is delivered without being shown.
enum NotificationPresentation : uint32_t {
  kPresentBadge = 1,
  kPresentSound = 2,
  kPresentList = 8,
  kPresentBanner = 16,
};
// How every notification shows while the program is not in front.
inline constexpr uint32_t kPresentInBackground = kPresentSound | kPresentList | kPresentBanner;

struct DeliveredNotification {
  std::string Identifier;
  NotificationContent Content;
  UtcTime DeliveredAt;
  // The presentation bits it was shown with.
  uint32_t Presentation = kPresentInBackground;
};

struct NotificationResponse {
  // One of the category's action ids, DefaultActionId (the notification
  // itself was clicked) or DismissActionId.
  std::string ActionId;
  std::string RequestId;
  NotificationContent Content;
};

enum class NotificationAuthorization { kNotDetermined, kDenied, kAuthorized };

struct NotificationSettings {
  NotificationAuthorization Authorization = NotificationAuthorization::kNotDetermined;
  bool Alert = false;
  bool Sound = false;
  bool Badge = false;
};

class NotificationCenter {
 public:
  static constexpr const char* DefaultActionId = "default";
  static constexpr const char* DismissActionId = "dismiss";

  using ResponseHandler = std::function<void(const NotificationResponse&)>;
  // Brings the program's window to the front.
  using ActivationHandler = std::function<void()>;
  // Answers how a notification shows while the program is in front.
  using PresentationHandler = std::function<uint32_t(const NotificationContent&)>;

  virtual ~NotificationCenter() = default;

  // Replaces every category registered before.
  virtual void SetCategories(std::vector<NotificationCategory> categories) = 0;
  // Asks for permission to show notifications; true when granted. The
  // error text is set when the desktop could not be asked.
  virtual bool RequestAuthorization(std::string* error) = 0;
  virtual NotificationSettings GetSettings() = 0;
  // Adds (or replaces, by identifier) a request. False with the error text
  // when the request was refused.
  virtual bool Add(const NotificationRequest& request, std::string* error) = 0;
  virtual std::vector<NotificationRequest> PendingRequests() = 0;
  virtual std::vector<DeliveredNotification> DeliveredNotifications() = 0;
  virtual void RemovePending(const std::vector<std::string>& identifiers) = 0;
  virtual void RemoveDelivered(const std::vector<std::string>& identifiers) = 0;
  // Installs the one handler of the user's answers (none: answers are
  // dropped).
  virtual void SetResponseHandler(ResponseHandler handler) = 0;
  // Installs the one handler asked, at delivery, how a notification shows
  // while the program is in front (none: it is delivered without being
  // shown, as a phone does for an app that does not answer).
  virtual void SetPresentationHandler(PresentationHandler handler) = 0;
  // Whether the program's window is in front (initially not).
  virtual void SetInFront(bool in_front) = 0;
  // Installs the one handler called when an answer asks for the program
  // in front (see BringsToFront); it runs just before the response
  // handler, on the same thread. None: nothing is brought forward.
  virtual void SetActivationHandler(ActivationHandler handler) = 0;

  // Whether an answer brings the program to the front, as a phone does: a
  // click on the notification itself, or an action that the
  // notification's category (none: not registered) marks with the
  // foreground option.
  static bool BringsToFront(std::string_view action_id, const NotificationCategory* category) {
    if (action_id == DefaultActionId) return true;
    if (category == nullptr) return false;
    for (const auto& action : category->Actions) {
      if (action.Id == action_id) return action.Foreground;
    }
    return false;
  }
};

}  // namespace quelo
