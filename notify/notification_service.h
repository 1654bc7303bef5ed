#pragma once
// NotificationService: everything the app does with desktop notifications.
// It registers the one category with its two actions (complete, postpone),
// asks for permission once per process, posts the digest of due reviews,
// keeps the pending review-reminder notifications in step with the plan
// that the refresh timer hands it, and turns the user's answer to a
// notification into a reminder operation.
//
// Reminder replacement runs one at a time: a replacement asked for while
// another runs is dropped (the next refresh, at most 15 s later, catches
// up), and the in-progress flag is cleared on every way out. Only pending
// requests whose identifier carries the reminder prefix are ever removed.
// A plan that did not change leaves the pending requests as they are.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "reminders/reminder_records.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/scheduler.h"

namespace quelo {

class ReminderScheduler;

// One reminder to schedule, built by the refresh timer.
struct ReminderNotice {
  std::string ItemId;
  std::string Subtitle;
  std::string Body;
  UtcTime DueAt;

  bool operator==(const ReminderNotice&) const = default;
};

struct NotificationServiceOptions {
  const Clock* clock = &Clock::System();
  // Runs the delivery check 7 s after the test notification; none: the
  // service makes its own on `clock` when it first needs one.
  Scheduler* timers = nullptr;
  // The reminder scheduler of the two reminder operations; default: the
  // one published in AppServices.
  std::function<std::shared_ptr<ReminderScheduler>()> scheduler;
};

class NotificationService {
 public:
  using Options = NotificationServiceOptions;
  using DueGroups = std::vector<DueReminderGroup>;

  NotificationService(std::shared_ptr<NotificationCenter> center, Options options = Options());
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  NotificationCenter& Center() { return *center_; }

  // Installs the response and presentation handlers and registers the
  // category.
  void Configure();
  void RegisterCategories();
  // Asks once per process (later calls do nothing, also after a refusal);
  // raises AuthorizationChanged with the resulting status.
  void RequestAuthorization();
  Event<NotificationAuthorization> AuthorizationChanged;

  // Posts the digest of the due list at once; nothing when no entry has an
  // item. The identifier of the posted digest, or none.
  std::optional<std::string> PostDigest(const DueGroups& due);
  static std::string BuildDigestTitle(std::size_t count);
  static std::string BuildDigestBody(const std::vector<DueReminder>& entries);
  // One line of at most `maximum` characters (code points) plus the suffix.
  static std::string ShortenLine(const std::optional<std::string>& text, int maximum);

  // Replaces the pending reminder notifications by the first 60 notices,
  // in order: a pending request that matches its notice (same content, due
  // within a second of it) stays; a notice without one gets a new request
  // when it is more than 1 s ahead. A notice due within the next second
  // keeps its pending request whenever the time matches (no new one could
  // replace it). False when the call was dropped because another
  // replacement runs or the service is closed.
  bool ScheduleReminders(const std::vector<ReminderNotice>& notices);
  // Removes every pending reminder notification.
  void RefreshPending();
  // Logs the delivered notifications (count and the first six ids).
  void QueryDelivered();
  // Posts the test notification (3 s ahead) and, 7 s later, logs how many
  // notifications were delivered and how many of them are the test one.
  void PostPresetNotification();
  void CheckDeliveredLater();

  // How a notification shows while the program is in front: banner, list
  // and sound, no badge.
  static constexpr uint32_t ForegroundPresentation = kPresentSound | kPresentList | kPresentBanner;
  static_assert(ForegroundPresentation == 26);
  static uint32_t WillPresentNotification(const NotificationContent& content);

  // The user's answer to a notification.
  void HandleResponse(const NotificationResponse& response);

  // The reminder operations of the notification actions. Without a
  // scheduler both do nothing.
  void CompleteItemReminder(const std::string& item_id);
  void PostponeDueReminders(int minutes);

  // What brings the pending reminders up to date (the refresh timer's
  // RefreshNow), called after the reminder operations.
  void SetRefresh(std::function<void()> refresh);

  // Shutdown starts: from the return on nothing is posted or scheduled
  // (digests, reminders, the test notification); a post under way
  // finishes first. Later calls do nothing.
  void Close();

  // Reminder replacements that ran.
  int ReplacementsRun() const { return replacements_run_.load(); }
  // Counts removals of every pending reminder (RefreshPending), so a caller
  // that remembers what it scheduled knows when that is gone.
  uint64_t PendingGeneration() const { return pending_generation_.load(); }

 private:
  std::shared_ptr<ReminderScheduler> Scheduler() const;
  void Refresh();

  // The response handler reaches the service through this; the destructor
  // clears it (waiting for an answer being handled), so a late answer of
  // the center finds no service.
  struct Link {
    std::mutex mu;
    NotificationService* service = nullptr;
  };

  std::shared_ptr<NotificationCenter> center_;
  Options options_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::atomic<bool> authorization_asked_{false};
  // Posts hold it shared; Close takes it to set closed_.
  std::shared_mutex closing_mu_;
  bool closed_ = false;  // under closing_mu_
  std::atomic<bool> scheduling_{false};
  std::atomic<int> replacements_run_{0};
  std::atomic<uint64_t> pending_generation_{0};
  std::mutex refresh_mu_;
  std::function<void()> refresh_;
  // The delivery check of the test notification (made when first used);
  // last, so it stops before the rest goes.
  std::mutex check_mu_;
  std::unique_ptr<quelo::Scheduler> own_timers_;
  std::unique_ptr<Timer> delivery_check_;
};

}  // namespace quelo
