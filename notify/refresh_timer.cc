#include "notify/refresh_timer.h"

#include <exception>

#include "engine/capture_service.h"
#include "engine/reminder_scheduler.h"
#include "notify/notification_texts.h"
#include "services/app_services.h"
#include "util/text.h"

namespace quelo {

namespace texts = notification_texts;

RefreshTimer::RefreshTimer(NotificationService& notifications, ClockScheduler& timers, Options options)
    : notifications_(notifications), options_(std::move(options)), timer_(timers) {}

RefreshTimer::~RefreshTimer() { Stop(); }

void RefreshTimer::Start() {
  std::lock_guard lock(mu_);
  timer_.StartPeriodic(options_.first_tick, options_.period, [this] { OnTick(); });
}

void RefreshTimer::Stop() {
  std::lock_guard lock(mu_);
  timer_.Stop();
}

bool RefreshTimer::IsRunning() const { return timer_.IsActive(); }

int RefreshTimer::Ticks() const {
  std::lock_guard lock(ticks_mu_);
  return ticks_;
}

void RefreshTimer::OnTick() {
  try {
    RefreshNow();
  } catch (const std::exception& failure) {
    AppServices::Log("Reminder refresh failed: {}", failure.what());
  }
  std::lock_guard lock(ticks_mu_);
  ++ticks_;
}

std::vector<ReminderNotice> RefreshTimer::BuildNotices(const std::vector<UpcomingReminder>& upcoming) {
  std::vector<ReminderNotice> notices;
  notices.reserve(upcoming.size());
  for (const auto& reminder : upcoming) {
    ReminderNotice notice;
    notice.ItemId = reminder.ItemId;
    // Stored texts are never absent, only blank: a blank one falls back.
    notice.Subtitle = NotificationService::ShortenLine(
        text::IsBlank(reminder.FollowUp) ? std::optional<std::string>(reminder.Title) : reminder.FollowUp,
        texts::SubtitleMax);
    notice.Body = NotificationService::ShortenLine(
        text::IsBlank(reminder.Summary) ? reminder.Content : reminder.Summary, texts::BodyMax);
    notice.DueAt = reminder.DueAt;
    notices.push_back(std::move(notice));
  }
  return notices;
}

void RefreshTimer::RefreshNow() {
  const auto scheduler = options_.scheduler ? options_.scheduler() : AppServices::Scheduler();
  if (!scheduler || !scheduler->Enabled()) {
    notifications_.RefreshPending();
    return;
  }
  std::optional<std::string> scope;
  if (options_.scope) {
    scope = options_.scope();
  } else if (const auto capture = AppServices::Capture()) {
    scope = capture->Repository().Scope();
  }
  if (text::IsBlank(scope)) {
    notifications_.RefreshPending();
    return;
  }
  notifications_.ScheduleReminders(BuildNotices(scheduler->GetUpcoming(Margin, texts::MaxScheduledReminders)));
}

}  // namespace quelo
