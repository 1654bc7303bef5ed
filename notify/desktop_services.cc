/*
 * Builds the notification, background refresh and activity objects in order of dependence, and
 * connects them through callbacks that capture this object. The constructor makes everything that
 * works without the capture service and the scheduler; Start then subscribes to their events and
 * starts the refresh timer. Reminder refreshes from the timer, a background launch, a planning
 * pass or a change of the window's state go through the one RefreshTimer. The destructor takes the
 * callbacks away before the objects they use.
 */
#include "notify/desktop_services.h"

#include <exception>

#include "capture/capture_service.h"
#include "platform/gdbus_notification_center.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/activity_events.h"

namespace quelo {

// `timers_` reads the clock from `options_`, not from the moved parameter, so `options_` has to
// stay declared before it. The clock must not be null.
DesktopServices::DesktopServices(Options options) : options_(std::move(options)), timers_(*options_.clock) {
  center_ = options_.center ? options_.center : std::make_shared<GdbusNotificationCenter>(timers_);
  NotificationServiceOptions notification_options;
  notification_options.clock = options_.clock;
  notification_options.timers = &timers_;
  notifications_ = std::make_unique<NotificationService>(center_, notification_options);
  notifications_->Configure();
  center_->SetActivationHandler(options_.bring_to_front);
  refresh_ = std::make_unique<RefreshTimer>(*notifications_, timers_);
  // The two objects need each other: the timer is built on the notification service, which gets
  // its way back to the timer as a callback once both exist.
  notifications_->SetRefresh([this] { refresh_->RefreshNow(); });

  tasks_ = std::make_unique<BackgroundTaskRunner>(timers_);
  BackgroundRefreshOptions background_options;
  background_options.clock = options_.clock;
  background_options.run_sync = options_.run_sync;
  // Runs on a background thread, so `refresh_` has to outlive the runs; the destructor resets
  // `background_`, which waits for them, while `refresh_` still exists.
  background_options.refresh = [this] { refresh_->RefreshNow(); };
  background_ = std::make_unique<BackgroundRefresh>(*tasks_, background_options);
  background_->Register();

  activity_store_ = std::make_shared<LiveActivityStore>(
      *options_.clock, options_.handover_path ? *options_.handover_path : LiveActivityStore::DefaultHandoverPath(),
      &timers_);
  LiveActivityStore::SetShared(activity_store_);
  // These indicators have no title lookup, as there is no capture service yet; Start replaces
  // them.
  indicators_ = std::make_unique<ActivityIndicators>(std::make_shared<LiveActivityService>(), timers_);
}

DesktopServices::~DesktopServices() {
  // The handlers reach the members destroyed below: a call still running
  // on another thread (a capture that ended during the quit) is waited for.
  if (capture_started_) ActivityEvents::CaptureStarted.UnsubscribeAndWait(capture_started_);
  if (status_changed_) ActivityEvents::StatusChanged.UnsubscribeAndWait(status_changed_);
  // The services are held weakly: if one is already gone, its events went with it and there is
  // nothing to unsubscribe.
  if (const auto capture = capture_.lock()) {
    if (item_changed_) capture->ItemChanged().UnsubscribeAndWait(item_changed_);
    if (capture_ended_) capture->CaptureEnded().UnsubscribeAndWait(capture_ended_);
  }
  if (const auto scheduler = scheduler_.lock(); scheduler && reminders_changed_) {
    scheduler->RemindersChanged.UnsubscribeAndWait(reminders_changed_);
  }
  AppServices::SetRemindersDueHook(nullptr);
  center_->SetActivationHandler(nullptr);
  refresh_->Stop();
  // Waits for background runs, which may still call into `refresh_`.
  background_.reset();
  indicators_.reset();
  // The shared slot is cleared only if it still holds this object's store, so a store published
  // later by someone else stays in place.
  if (LiveActivityStore::Shared() == activity_store_) LiveActivityStore::SetShared(nullptr);
  activity_store_->Close();  // its writes stop using this object's timers
}

void DesktopServices::Start(const std::shared_ptr<CaptureService>& capture,
                            const std::shared_ptr<ReminderScheduler>& scheduler) {
  // Meant to be called once per object, since there is one slot for each subscription id. Either
  // argument may be null; its events are then left out.
  capture_ = capture;
  scheduler_ = scheduler;
  // Live Activities: an upload starts one that ends once its item is
  // processed; the status event starts or ends the status activity.
  std::weak_ptr<CaptureService> weak_capture = capture;
  ActivityIndicatorOptions indicator_options;
  // The weak pointer keeps the indicators from holding the capture service alive. If the service
  // or the item is gone, no title is returned and the upload's first title stays.
  indicator_options.item_title = [weak_capture](const std::string& id) -> std::optional<std::string> {
    const auto capture = weak_capture.lock();
    if (!capture) return std::nullopt;
    const auto item = capture->Repository().GetById(id);
    return item ? std::optional<std::string>(item->Title) : std::nullopt;
  };
  // Replaced before the subscriptions below, so their handlers meet the indicators that can look
  // up titles.
  indicators_ = std::make_unique<ActivityIndicators>(std::make_shared<LiveActivityService>(), timers_,
                                                     indicator_options);
  capture_started_ = ActivityEvents::CaptureStarted.Subscribe(
      [this](const std::string& title, const std::string& id) { indicators_->OnCaptureStarted(title, id); });
  status_changed_ = ActivityEvents::StatusChanged.Subscribe(
      [this](bool on, const std::string& text) { indicators_->OnStatusChanged(on, text); });
  if (capture) {
    // Both events end the upload's activity; whichever comes second finds no record and does
    // nothing.
    item_changed_ = capture->ItemChanged().Subscribe([this](const std::string& id) { indicators_->OnItemChanged(id); });
    capture_ended_ =
        capture->CaptureEnded().Subscribe([this](const std::string& id) { indicators_->OnItemChanged(id); });
  }
  // Reminders: due lists become digests, and every planning pass brings
  // the pending reminder notifications up to date.
  AppServices::SetRemindersDueHook([this](const std::vector<DueReminderGroup>& due) { notifications_->PostDigest(due); });
  if (scheduler) {
    reminders_changed_ = scheduler->RemindersChanged.Subscribe([this](const std::vector<DueReminderGroup>& due) {
      // Exceptions are logged here and do not travel back into the scheduler's event. If the
      // digest fails, the refresh is skipped for this pass.
      try {
        notifications_->PostDigest(due);
        refresh_->RefreshNow();
      } catch (const std::exception& failure) {
        AppServices::Log("Due reminders not shown: {}", failure.what());
      }
    });
  }
  refresh_->Start();
}

void DesktopServices::OnActivated() {
  // Set first, so that the refresh below already works with the new state.
  center_->SetInFront(true);
  try {
    notifications_->QueryDelivered();
    refresh_->RefreshNow();
  } catch (const std::exception& failure) {
    AppServices::Log("Activation refresh failed: {}", failure.what());
  }
}

void DesktopServices::OnBackground() {
  center_->SetInFront(false);
  try {
    refresh_->RefreshNow();
  } catch (const std::exception& failure) {
    AppServices::Log("Reminder refresh on leaving failed: {}", failure.what());
  }
  // Outside the try block, so the next wake-up is asked for even when the refresh failed.
  background_->Schedule();
}

}  // namespace quelo
