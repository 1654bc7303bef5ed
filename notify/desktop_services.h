#pragma once
// DesktopServices: the app's desktop services built and wired as one
// piece by start-up: notifications (the session bus's notification
// service) with their refresh timer, the background refresh, and Live
// Activities (the activity store published for the widget, the app-side
// service and the upload and status indicators). The constructor does the
// launch steps (notification category, background task registration);
// Start wires them to the capture service and the reminder scheduler once
// those exist. Destruction unsubscribes and stops everything it started.
//
// Thread-safety: every member is safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "notify/activity_indicators.h"
#include "notify/background_refresh.h"
#include "notify/live_activity_service.h"
#include "notify/notification_service.h"
#include "notify/refresh_timer.h"
#include "platform/background_tasks.h"
#include "platform/live_activity_store.h"
#include "platform/notification_center.h"
#include "util/scheduler.h"

namespace quelo {

class CaptureService;
class ReminderScheduler;

struct DesktopServicesOptions {
  const Clock* clock = &Clock::System();
  // Default: the session bus's notification service.
  std::shared_ptr<NotificationCenter> center;
  // Default: LiveActivityStore::DefaultHandoverPath().
  std::optional<std::string> handover_path;
  // One sync pass for the background refresh; absent: not configured.
  std::function<bool(const CancellationToken&)> run_sync;
  // Brings the program's window to the front (any thread): a click on a
  // notification or its foreground action. Absent: no window to show.
  std::function<void()> bring_to_front;
};

class DesktopServices {
 public:
  using Options = DesktopServicesOptions;

  explicit DesktopServices(Options options = Options());
  ~DesktopServices();
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Wires the services to the capture service and the scheduler, posts
  // digests for due reminders, and starts the refresh timer.
  void Start(const std::shared_ptr<CaptureService>& capture, const std::shared_ptr<ReminderScheduler>& scheduler);
  // The program comes to the front / leaves it: the notification center
  // learns it (notifications shown while in front ask the notification
  // service how to show), the delivered list is logged and the reminders
  // refreshed; leaving also asks for the next background refresh.
  // Failures are logged.
  void OnActivated();
  void OnBackground();

  NotificationService& Notifications() { return *notifications_; }
  RefreshTimer& Refresh() { return *refresh_; }
  BackgroundRefresh& Background() { return *background_; }
  BackgroundTaskRunner& Tasks() { return *tasks_; }
  LiveActivityStore& Activities() { return *activity_store_; }
  ActivityIndicators& Indicators() { return *indicators_; }

 private:
  Options options_;
  Scheduler timers_;
  std::shared_ptr<NotificationCenter> center_;
  std::unique_ptr<NotificationService> notifications_;
  std::unique_ptr<RefreshTimer> refresh_;
  std::unique_ptr<BackgroundTaskRunner> tasks_;
  std::unique_ptr<BackgroundRefresh> background_;
  std::shared_ptr<LiveActivityStore> activity_store_;
  std::unique_ptr<ActivityIndicators> indicators_;

  std::weak_ptr<CaptureService> capture_;
  std::weak_ptr<ReminderScheduler> scheduler_;
  uint64_t capture_started_ = 0;
  uint64_t status_changed_ = 0;
  uint64_t item_changed_ = 0;
  uint64_t capture_ended_ = 0;
  uint64_t reminders_changed_ = 0;
};

}  // namespace quelo
