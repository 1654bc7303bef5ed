#pragma once
// ReminderScheduler: gives every memory item a review reminder, decides
// when each comes due, tells the app host which reminders are due, and
// records what the user or the AI service decided about them.
//
// Work happens in planning passes, one at a time (the pass gate), on the
// pool: started by the periodic timer (first tick after 20 s, then every
// 15 s; a tick while a pass runs is dropped), by RunSoon or by RunNowAsync
// (which wait for their turn). A pass plans up to ten unplanned items
// (through the AI service, else a fixed plan due at once), raises
// RemindersChanged with the due reminders grouped by tag, counts one more
// reminding for each and lets the AI service (or a fixed rule) postpone or
// complete them. The pass reads only ids and reminder rows of the scope's
// items (the due rows through the index on due_at), and full items only of
// those it plans or announces.
//
// The scheduler sees only the items of its repository's scope (the
// signed-in account); with no scope, passes end at once and lists are
// empty. Stored and compared times are UTC; prompts show local time.
//
// Stop (the program ending) and destruction end the AI request of a
// running pass at once; the pass then ends without deciding anything, and
// no pass asks the AI service again until a later Configure. Destruction
// also waits for the pool work the scheduler started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_chat_client.h"
#include "reminders/reminder_records.h"
#include "reminders/review_reminder_store.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/json.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"

namespace quelo {

class CaptureService;

struct ReminderSchedulerOptions {
  // The source of the current UTC time; tests inject a fake.
  const Clock* clock = &Clock::System();
  std::chrono::milliseconds first_tick{20000};
  std::chrono::milliseconds tick_period{15000};
  // Limit of one planning request to the AI service.
  std::chrono::milliseconds ai_timeout{20000};
};

class ReminderScheduler {
 public:
  using Options = ReminderSchedulerOptions;
  using DueGroups = std::vector<DueReminderGroup>;

  static constexpr int32_t MinIntervalMinutes = 5;
  static constexpr int32_t MaxIntervalMinutes = 1440;
  static constexpr int32_t DefaultIntervalMinutes = 30;
  // New items planned per pass.
  static constexpr int PlanBatchSize = 10;
  // Plan reply limits.
  static constexpr int32_t MaxDelayMinutes = 1440;
  static constexpr int32_t DefaultDelayMinutes = 30;
  // The delay RunSoon is asked for after an analysis left a follow-up.
  static constexpr int FollowUpPassDelayMs = 1500;

  ReminderScheduler(std::shared_ptr<MemoryItemRepository> repository, std::shared_ptr<AiChatClient> ai,
                    Options options = Options());
  // Over the capture service's repository and AI client (start-up's way);
  // the scheduler keeps the capture service alive. Throws
  // std::invalid_argument when capture is empty.
  explicit ReminderScheduler(const std::shared_ptr<CaptureService>& capture, Options options = Options());
  ~ReminderScheduler();
  ReminderScheduler(const ReminderScheduler&) = delete;
  ReminderScheduler& operator=(const ReminderScheduler&) = delete;

  const std::shared_ptr<MemoryItemRepository>& Repository() const { return repository_; }
  const std::shared_ptr<AiChatClient>& Ai() const { return ai_; }

  // Plain properties; writing them does not restart the timer.
  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  int32_t IntervalMinutes() const { return interval_minutes_.load(); }
  void SetIntervalMinutes(int32_t minutes) { interval_minutes_.store(minutes); }
  // The time of the last pass that found a due reminder.
  std::optional<UtcTime> LastRun() const;
  void SetLastRun(std::optional<UtcTime> time);

  // Raised by a pass (on its pool thread) with its due reminders. A
  // handler's exception ends that pass.
  Event<const DueGroups&> RemindersChanged;

  // Enabled = enabled, interval clamped to 5..1440, timer restarted (or
  // stopped when disabled), one log line.
  void Configure(bool enabled, int32_t minutes);
  // Stops the timer, ends the AI request of a running pass (which then
  // ends without writing its decisions) and drops the passes RunSoon
  // planned; until the next Configure no pass starts. Returns at once;
  // WaitForBackgroundWork waits for the pass.
  void Stop();
  bool IsTimerActive() const;

  // Waits for the gate and runs one pass on the calling thread; a failure
  // of the pass is thrown.
  void RunNowAsync();
  // While enabled: one pass on the pool after the delay, failures logged.
  // No thread waits out the delay or the turn: the passes due run one
  // after another on one pool task.
  void RunSoon(int delay_ms);
  // The timer's callback: a pass on the pool unless one is running.
  void OnTimerTick();
  // Waits until the pool work started so far has finished (tests, shutdown).
  void WaitForBackgroundWork();
  // Passes started since construction (diagnostics).
  uint64_t PassesRun() const { return passes_run_.load(); }

  // Due lists: with false the reminders due now; with true every active
  // item (items without a row included, with no due time and count 0).
  std::vector<DueReminder> GetDueStates(bool include_upcoming);
  DueGroups GetDueItems(bool include_upcoming);
  // The bounded form of the list with upcoming items, for readers whose
  // cost must not grow with the number of items: the reminders due now
  // first (through the due index), then the active ones among the `limit`
  // newest items of the listing; at most limit entries in all. Each entry's
  // item holds only what the due lists show (id, title, tags, time hint,
  // follow-up); two reads in all, each with its items' columns.
  std::vector<DueReminder> GetDueStatesLimited(int limit);
  DueGroups GetDueItemsLimited(int limit) { return GroupDue(GetDueStatesLimited(limit)); }
  // The number of reminders due now (one counting query; 0 without scope).
  int32_t CountDueNow();
  // The next `limit` reminders due later than now + `margin`, earliest
  // first: what the pending notifications show, read without loading every
  // item. Empty without a scope.
  std::vector<UpcomingReminder> GetUpcoming(std::chrono::microseconds margin, int limit,
                                            sql::Database* connection = nullptr);
  // Completes the reminder and clears the item's follow-up. False when
  // nothing was written (unknown item or a storage failure).
  bool CompleteReminder(std::string_view item_id);
  // Next review after 1, 2 or 4 intervals by the rating.
  bool RecordReview(std::string_view item_id, std::string_view rating);
  std::optional<ReminderState> GetState(std::string_view item_id);

  // Store operations (see ReviewReminderStore).
  std::map<std::string, ReminderState> LoadStates() const { return store_.LoadStates(); }
  bool SavePlans(const std::map<std::string, ReminderPlan>& plans, UtcTime now) { return store_.SavePlans(plans, now); }
  bool MarkReminded(const std::vector<std::string>& item_ids) { return store_.MarkReminded(item_ids); }
  bool Reschedule(std::string_view item_id, UtcTime due_at, int32_t interval_minutes, std::string_view status) {
    return store_.Reschedule(item_id, due_at, interval_minutes, status);
  }
  bool MarkCompleted(std::string_view item_id, std::string_view status) {
    return store_.MarkCompleted(item_id, status);
  }
  std::vector<CompletedReminder> GetCompletedSince(UtcTime since) const { return store_.GetCompletedSince(since); }
  bool Snooze(const std::vector<std::string>& item_ids, int32_t minutes) { return store_.Snooze(item_ids, minutes); }

  // Planning steps (reminders/review_planning.cc). PlanNewItemsAsync plans the
  // first ten items; PlanDueItemsAsync writes its decisions itself.
  std::map<std::string, ReminderPlan> PlanNewItemsAsync(const std::vector<MemoryItem>& items, UtcTime now);
  void PlanDueItemsAsync(const std::vector<MemoryItem>& due_items);
  // The parsed JSON array (or object) of one chat request, or none on any
  // failure (logged) and when the AI service is not configured. Throws
  // OperationCanceled once the scheduler is stopped.
  std::optional<json::Json> RequestPlanJsonAsync(const std::string& prompt, bool expect_array);

  static std::vector<DueReminderGroup> BuildDueGroups(const std::vector<MemoryItem>& items,
                                                      const std::map<std::string, ReminderState>& states);
  // The first non-blank tag, trimmed; else FallbackTag.
  static std::string PrimaryTag(const MemoryItem& item);
  static int32_t ClampInterval(int32_t minutes);

 private:
  // Single entry gate of the passes.
  class PassGate {
   public:
    bool TryEnter();
    void Enter();
    void Leave();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;
  };

  void RestartTimer();
  // The token of the passes' AI requests and waits: cancelled by Stop and
  // by destruction, renewed by Configure after a Stop.
  CancellationToken WorkToken() const;
  // One pass; the caller holds the gate.
  void RunPlanningPass();
  void RunPassLogged();
  static DueGroups GroupDue(std::vector<DueReminder> due);
  static DueReminder ToDueReminder(MemoryItem item, const ReminderState* state);
  // The items of the ids that the scope holds, in the order of the ids.
  std::vector<MemoryItem> ItemsInOrder(const std::vector<std::string>& ids) const;
  // The due rows' items that the scope holds, in row order; `states`
  // receives the rows by item id.
  std::vector<DueReminder> DueRemindersOf(std::vector<ReminderState> rows,
                                          std::map<std::string, ReminderState>& states) const;
  // Adds the item unless its row is completed or snoozed at `now` (an item
  // without a row is added).
  static void AppendIfActive(const MemoryItem& item, const std::map<std::string, ReminderState>& states, UtcTime now,
                             std::vector<DueReminder>& list);
  // The reply's objects with a string id; other shapes are skipped (logged
  // when the id has a wrong type).
  static std::vector<const json::Json*> ReplyElements(const std::optional<json::Json>& reply);
  static const json::Json* FindElement(const std::vector<const json::Json*>& elements, std::string_view id);

  std::shared_ptr<MemoryItemRepository> repository_;
  std::shared_ptr<AiChatClient> ai_;
  Options options_;
  ReviewReminderStore store_;

  std::atomic<bool> enabled_{true};
  std::atomic<int32_t> interval_minutes_{DefaultIntervalMinutes};
  mutable std::mutex last_run_mu_;
  std::optional<UtcTime> last_run_;

  PassGate gate_;
  // RunSoon's passes: the due times still waiting (kept by soon_timer_,
  // armed for the earliest), the passes due and not yet run, and whether a
  // pool task runs them.
  void ArmSoon();
  void OnSoonDue();
  void RunDuePasses(const CancellationToken& work);
  std::mutex soon_mu_;
  std::condition_variable soon_cv_;
  std::multiset<Clock::MonotonicTime> soon_planned_;  // guarded by soon_mu_
  int soon_due_ = 0;                                  // guarded by soon_mu_
  bool soon_running_ = false;                         // guarded by soon_mu_
  Timer soon_timer_;
  std::atomic<uint64_t> passes_run_{0};
  // Due items whose decision could not be saved: not announced again
  // before the time. Touched only inside passes (under the gate).
  std::map<std::string, UtcTime> held_;

  mutable std::mutex work_mu_;  // guards work_ (replaced by Configure after a Stop)
  CancellationSource work_;
  std::mutex timer_mu_;  // guards timer_ start and stop
  Timer timer_;
  TaskGroup tasks_;  // last: waits for pool work while the rest still lives
};

}  // namespace quelo
