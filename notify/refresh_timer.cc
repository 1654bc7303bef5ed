/*
 * Keeps the scheduled notifications matched to the stored reminders and stops early when nothing
 * has changed. The timer enters through OnTick, which calls RefreshNow; that finds the scheduler
 * and scope, makes sure the database connection is open, compares the remembered plan with the
 * present state and, if they differ, queries, builds the notices and schedules them.
 * connection_mu_ covers the connection, the plan and the skip count, so database work runs one
 * refresh at a time; mu_ serves starting and stopping, ticks_mu_ the tick count.
 */
#include "notify/refresh_timer.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "capture/capture_service.h"
#include "notify/notification_texts.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/text.h"

namespace quelo {

namespace texts = notification_texts;

RefreshTimer::RefreshTimer(NotificationService& notifications, Scheduler& timers, Options options)
    : notifications_(notifications), options_(std::move(options)), timers_(timers), timer_(timers) {}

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
  // A refresh that threw a std::exception counts as well: it was logged above and did not leave
  // the method.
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
  std::optional<std::string> scope;
  // The scope is read before connection_mu_ is taken and stays empty while reminders are off.
  if (scheduler && scheduler->Enabled()) {
    if (options_.scope) {
      scope = options_.scope();
    } else if (const auto capture = AppServices::Capture()) {
      scope = capture->Repository().Scope();
    }
  }
  std::lock_guard lock(connection_mu_);
  if (!scheduler || !scheduler->Enabled() || text::IsBlank(scope)) {
    // Without a remembered plan, the first refresh after reminders come back cannot take the skip
    // below.
    last_plan_.reset();
    notifications_.RefreshPending();
    return;
  }
  if (!EnsureConnection()) return;
  const int64_t version = DataVersion();
  const UtcTime now = timers_.clock().Now();
  // With the earliest reminder at 12:00:20, a refresh at 12:00:18 may skip (19 is before 20), one
  // at 12:00:19 may not. A data version that could not be read is -1 and rules out skipping; a
  // plan without reminders has no first_due, so the other conditions decide.
  if (last_plan_ && last_plan_->scope == *scope && last_plan_->data_version == version && version >= 0 &&
      last_plan_->pending_generation == notifications_.PendingGeneration() &&
      (!last_plan_->first_due || now + Margin < *last_plan_->first_due)) {
    ++skipped_;
    return;
  }
  // Dropped before the work starts, so an exception or a refused schedule leaves no plan and the
  // next refresh tries again.
  last_plan_.reset();
  // Reminders due within the next second come first, so that their
  // pending notifications, about to show, stay (no new one could be added
  // for them); the 60 to schedule follow.
  auto upcoming = scheduler->GetUpcoming(std::chrono::microseconds::zero(), texts::MaxScheduledReminders, &*connection_);
  // With reminders due in 0.4 s and 50 s, this points at the second: only the first is kept, and
  // the query starting at Margin fetches the rest.
  const auto later = std::find_if(upcoming.begin(), upcoming.end(),
                                  [&](const UpcomingReminder& reminder) { return reminder.DueAt > now + Margin; });
  if (later != upcoming.begin()) {
    upcoming.erase(later, upcoming.end());
    auto rest = scheduler->GetUpcoming(Margin, texts::MaxScheduledReminders, &*connection_);
    upcoming.insert(upcoming.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
  const uint64_t generation = notifications_.PendingGeneration();
  if (notifications_.ScheduleReminders(BuildNotices(upcoming))) {
    LastPlan plan{*scope, version, generation, std::nullopt};
    if (!upcoming.empty()) plan.first_due = upcoming.front().DueAt;
    last_plan_ = std::move(plan);
  }
}

bool RefreshTimer::EnsureConnection() {
  try {
    const std::string path = LocalDatabase::DbPath();
    if (!connection_ || path != connection_path_) {
      connection_.reset();
      // The plan goes with the connection, because data versions can only be compared when read on
      // the same one.
      last_plan_.reset();
      connection_.emplace(LocalDatabase::OpenConnection());
      connection_path_ = path;
    }
    return true;
  } catch (const std::exception& failure) {
    connection_.reset();
    AppServices::Log("Reminder refresh could not open the database: {}", failure.what());
    return false;
  }
}

int64_t RefreshTimer::DataVersion() {
  try {
    // SQLite changes this value when another connection commits, not for commits made through this
    // one.
    auto query = connection_->Prepare("PRAGMA data_version");
    return query.Step() ? query.Int64(0) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

int RefreshTimer::Skipped() {
  std::lock_guard lock(connection_mu_);
  return skipped_;
}

}  // namespace quelo
