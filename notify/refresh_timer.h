#pragma once
// RefreshTimer: keeps the pending review-reminder notifications in step
// with the reminder plan. A periodic tick (first after 5 s, then every
// 15 s, on the injected clock) and several app events call RefreshNow,
// which reads the next 60 upcoming reminders (only those, with the columns
// a notification shows, through a connection it keeps open), preceded by
// those due within the next second (whose pending notifications stay),
// and hands them to the notification service; with
// reminders off or no account scope it removes the pending reminder
// notifications instead.
//
// Thread-safety: every member is safe from any thread. Ticks run on the
// pool (posted by the scheduler) and never overlap each other.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

#include "notify/notification_service.h"
#include "util/scheduler.h"
#include "util/sqlite.h"

namespace quelo {

class ReminderScheduler;
struct UpcomingReminder;

struct RefreshTimerOptions {
  std::chrono::microseconds first_tick = std::chrono::seconds(5);
  std::chrono::microseconds period = std::chrono::seconds(15);
  // Read at each refresh: the reminder scheduler, and the account scope of
  // the stored items. Default: the scheduler published in AppServices and
  // the scope of the published capture service's repository (none without
  // a capture service).
  std::function<std::shared_ptr<ReminderScheduler>()> scheduler;
  std::function<std::optional<std::string>()> scope;
};

class RefreshTimer {
 public:
  using Options = RefreshTimerOptions;

  // The reminders scheduled ahead are at least this far in the future.
  static constexpr std::chrono::seconds Margin{1};

  RefreshTimer(NotificationService& notifications, Scheduler& timers, Options options = Options());
  ~RefreshTimer();
  RefreshTimer(const RefreshTimer&) = delete;
  RefreshTimer& operator=(const RefreshTimer&) = delete;

  // (Re)starts the periodic tick; the first comes `first_tick` later.
  void Start();
  void Stop();
  bool IsRunning() const;

  // Brings the pending reminder notifications up to date. Failures reach
  // the caller (the tick logs them).
  void RefreshNow();
  void OnTick();
  // Ticks that have finished; refreshes that found the plan unchanged.
  int Ticks() const;
  int Skipped();

  // The notices of the upcoming reminders, earliest first.
  static std::vector<ReminderNotice> BuildNotices(const std::vector<UpcomingReminder>& upcoming);

 private:
  // What the last refresh scheduled rests on: while the database did not
  // change (its data version), the scope and the pending reminders are the
  // same and the earliest reminder is still ahead, the plan is the same
  // and the refresh stops there.
  struct LastPlan {
    std::string scope;
    int64_t data_version = -1;
    uint64_t pending_generation = 0;
    std::optional<UtcTime> first_due;
  };

  // Opens (or reopens, when the database moved) the timer's connection,
  // kept between ticks so its page cache stays warm; false when it cannot.
  bool EnsureConnection();
  int64_t DataVersion();

  NotificationService& notifications_;
  Options options_;
  std::mutex connection_mu_;
  std::optional<sql::Database> connection_;
  std::string connection_path_;
  std::optional<LastPlan> last_plan_;
  Scheduler& timers_;
  int skipped_ = 0;
  mutable std::mutex mu_;  // guards Start and Stop
  mutable std::mutex ticks_mu_;
  int ticks_ = 0;
  Timer timer_;
};

}  // namespace quelo
