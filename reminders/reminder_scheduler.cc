/*
 * Runs the review reminder passes one at a time and builds the due lists from the same stored
 * rows. A pass can start from the periodic timer, from a delayed RunSoon request or on the calling
 * thread through RunNowAsync, and each route must hold the gate while it runs. The pass first
 * saves plans for new items, then loads the due rows, raises their counts, announces them in
 * groups and finally has them decided on. Stop cancels the shared work token and drops planned
 * passes; Configure replaces a cancelled token, so passes can run again after it.
 */
#include "reminders/reminder_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "capture/capture_service.h"
#include "util/text.h"

namespace quelo {

// ---- Gate ----

bool ReminderScheduler::PassGate::TryEnter() {
  // The gate is a flag rather than a held mutex because it may be entered on one thread and left
  // on another: a timer tick enters it and the pool task leaves it.
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void ReminderScheduler::PassGate::Enter() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

void ReminderScheduler::PassGate::Leave() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

// ---- Construction and configuration ----

ReminderScheduler::ReminderScheduler(std::shared_ptr<MemoryItemRepository> repository,
                                     std::shared_ptr<AiChatClient> ai, Options options)
    : repository_(std::move(repository)),
      ai_(std::move(ai)),
      options_(std::move(options)),
      store_(repository_, [this] { return IntervalMinutes(); }, options_.clock) {}

namespace {

const std::shared_ptr<CaptureService>& Required(const std::shared_ptr<CaptureService>& capture) {
  if (!capture) throw std::invalid_argument("ReminderScheduler: no capture service");
  return capture;
}

// The rows keyed by item id.
std::map<std::string, ReminderState> StatesById(std::vector<ReminderState> rows) {
  // If two rows share an id, the first one is kept.
  std::map<std::string, ReminderState> states;
  for (auto& row : rows) {
    // Copied before the call below, which moves the whole row, its id included.
    std::string id = row.ItemId;
    states.emplace(std::move(id), std::move(row));
  }
  return states;
}

}  // namespace

// Both pointers share ownership of the capture service while pointing at its parts, so the
// scheduler keeps the service alive. Required runs in each argument because either may be
// evaluated first, and a null service has to throw before it is dereferenced.
ReminderScheduler::ReminderScheduler(const std::shared_ptr<CaptureService>& capture, Options options)
    : ReminderScheduler(std::shared_ptr<MemoryItemRepository>(capture, &Required(capture)->Repository()),
                        std::shared_ptr<AiChatClient>(capture, &Required(capture)->Ai()), std::move(options)) {}

ReminderScheduler::~ReminderScheduler() {
  // Stop comes first so that queued passes see the cancelled token and end early; the wait then
  // keeps the members alive until the tasks that captured this are done.
  Stop();
  tasks_.Wait();
}

int32_t ReminderScheduler::ClampInterval(int32_t minutes) {
  return std::clamp(minutes, MinIntervalMinutes, MaxIntervalMinutes);
}

std::optional<UtcTime> ReminderScheduler::LastRun() const {
  std::lock_guard lock(last_run_mu_);
  return last_run_;
}

void ReminderScheduler::SetLastRun(std::optional<UtcTime> time) {
  std::lock_guard lock(last_run_mu_);
  last_run_ = time;
}

void ReminderScheduler::Configure(bool enabled, int32_t minutes) {
  const int32_t clamped = ClampInterval(minutes);
  // Both values are stored before RestartTimer, which reads enabled_ to decide whether to start
  // the timer again.
  enabled_.store(enabled);
  interval_minutes_.store(clamped);
  RestartTimer();
  AppServices::Log("Review reminders {}, every {} minutes", enabled ? "on" : "off", clamped);
}

void ReminderScheduler::RestartTimer() {
  std::lock_guard lock(timer_mu_);
  timer_.Stop();
  {
    // Passes may run again after a Stop.
    std::lock_guard work(work_mu_);
    // Done even when reminders are being switched off, so RunNowAsync still works after a Stop
    // followed by Configure. Lock order here and in Stop is timer_mu_, then work_mu_.
    if (work_.IsCancelled()) work_ = CancellationSource();
  }
  if (enabled_.load()) {
    timer_.StartPeriodic(options_.first_tick, options_.tick_period, [this] { OnTimerTick(); });
  }
}

void ReminderScheduler::Stop() {
  {
    // The timer is stopped and the work cancelled under one hold of timer_mu_, so a concurrent
    // RestartTimer runs wholly before or wholly after both.
    std::lock_guard lock(timer_mu_);
    timer_.Stop();
    std::lock_guard work(work_mu_);
    work_.Cancel();
  }
  {
    // Taken after the cancel: a waiter in WaitForBackgroundWork has then either seen the cancel or
    // is already asleep, and the notify below reaches it. Passes already counted in soon_due_ are
    // dropped by RunDuePasses.
    std::lock_guard lock(soon_mu_);
    soon_planned_.clear();
  }
  soon_cv_.notify_all();
  soon_timer_.Stop();
}

CancellationToken ReminderScheduler::WorkToken() const {
  std::lock_guard lock(work_mu_);
  return work_.Token();
}

bool ReminderScheduler::IsTimerActive() const { return timer_.IsActive(); }

// ---- Starting passes ----

void ReminderScheduler::RunPassLogged() {
  // Expects the gate to be entered already and leaves it on every outcome. Nothing is thrown on,
  // since this runs as a pool task with no caller to receive the exception.
  try {
    RunPlanningPass();
  } catch (const OperationCanceled&) {
    AppServices::Log("Reminder pass stopped before its end");
  } catch (const std::exception& e) {
    AppServices::Log("Reminder pass failed: {}", e.what());
  } catch (...) {
    AppServices::Log("Reminder pass failed: unknown error");
  }
  gate_.Leave();
}

void ReminderScheduler::OnTimerTick() {
  if (WorkToken().IsCancelled() || !gate_.TryEnter()) return;  // ticks never queue
  // RunPassLogged leaves the gate when the pass ends. If the pool refuses the task, it has to be
  // left here, or later passes would wait at it forever.
  if (!tasks_.Post([this] { RunPassLogged(); })) gate_.Leave();
}

void ReminderScheduler::RunSoon(int delay_ms) {
  const CancellationToken work = WorkToken();
  if (!enabled_.load() || work.IsCancelled()) return;
  // The delay is kept by the timer and the passes run one after another on
  // one pool task: a task per call waiting out its delay and then its turn
  // at the gate held a pool thread each, and a burst of captures with
  // follow-ups held them all (nothing else on the pool ran).
  const auto due = Clock::System().MonotonicNow() + std::chrono::milliseconds(std::max(0, delay_ms));
  bool earliest = false;
  {
    std::lock_guard lock(soon_mu_);
    // The timer is armed only for the earliest time. With a pass planned in 5 s, a new one in 2 s
    // arms it again, while one in 8 s is just inserted and gets its turn when OnSoonDue arms the
    // timer for what remains.
    earliest = soon_planned_.empty() || due < *soon_planned_.begin();
    soon_planned_.insert(due);
  }
  if (earliest) ArmSoon();
}

void ReminderScheduler::ArmSoon() {
  if (WorkToken().IsCancelled()) return;  // stopped: nothing is planned any more
  Clock::MonotonicTime next;
  {
    std::lock_guard lock(soon_mu_);
    if (soon_planned_.empty()) return;
    next = *soon_planned_.begin();
  }
  const auto wait = std::max(Clock::MonotonicTime::duration::zero(), next - Clock::System().MonotonicNow());
  // The cast rounds down to whole microseconds, so the timer may fire a moment early. OnSoonDue
  // then finds nothing due and arms it again.
  soon_timer_.StartOnce(std::chrono::duration_cast<std::chrono::microseconds>(wait), [this] { OnSoonDue(); });
}

void ReminderScheduler::OnSoonDue() {
  const CancellationToken work = WorkToken();
  bool start = false;
  {
    std::lock_guard lock(soon_mu_);
    const auto now = Clock::System().MonotonicNow();
    // One wake can turn several planned times into due passes. After a Stop the times are still
    // removed but no longer counted.
    while (!soon_planned_.empty() && *soon_planned_.begin() <= now) {
      soon_planned_.erase(soon_planned_.begin());
      if (!work.IsCancelled()) ++soon_due_;
    }
    // At most one pool task works off soon_due_. The flag is set under the same lock, so two wakes
    // cannot both start one; a running task picks up the raised count itself.
    start = soon_due_ > 0 && !soon_running_;
    if (start) soon_running_ = true;
  }
  soon_cv_.notify_all();
  if (start && !tasks_.Post([this, work] { RunDuePasses(work); })) {
    // The task was refused, so the flag and the count are reset; a flag left set would keep later
    // passes from starting and WaitForBackgroundWork from returning.
    std::lock_guard lock(soon_mu_);
    soon_running_ = false;
    soon_due_ = 0;
  }
  soon_cv_.notify_all();
  ArmSoon();
}

void ReminderScheduler::RunDuePasses(const CancellationToken& work) {
  for (;;) {
    {
      std::lock_guard lock(soon_mu_);
      if (work.IsCancelled()) soon_due_ = 0;
      // The count is checked and the flag cleared under one lock. A concurrent OnSoonDue thus
      // either adds to the count before this check or sees no running task and starts a new one,
      // and no due pass is lost between them.
      if (soon_due_ == 0) {
        soon_running_ = false;
        soon_cv_.notify_all();
        return;
      }
      --soon_due_;
    }
    gate_.Enter();
    // A Stop may have come during the wait at the gate. The next round then sets the count to zero
    // and ends the task.
    if (work.IsCancelled()) {
      gate_.Leave();
      continue;
    }
    RunPassLogged();
  }
}

void ReminderScheduler::RunNowAsync() {
  // Blocks until a running pass has ended, then runs the new one on the calling thread. Unlike the
  // background passes, a failure reaches the caller, after the gate is left.
  gate_.Enter();
  try {
    RunPlanningPass();
  } catch (...) {
    gate_.Leave();
    throw;
  }
  gate_.Leave();
}

void ReminderScheduler::WaitForBackgroundWork() {
  {
    // The passes RunSoon planned start first (a Stop drops them).
    std::unique_lock lock(soon_mu_);
    // The predicate takes work_mu_ while soon_mu_ is held, so code holding work_mu_ must not take
    // soon_mu_. The cancel check ends the wait when a Stop means that planned passes will not run.
    soon_cv_.wait(lock, [this] { return (soon_planned_.empty() && !soon_running_) || WorkToken().IsCancelled(); });
  }
  // Waits without soon_mu_, which RunDuePasses needs in order to finish.
  tasks_.Wait();
}

// ---- The planning pass ----

std::vector<MemoryItem> ReminderScheduler::ItemsInOrder(const std::vector<std::string>& ids) const {
  // The repository's order is not relied on: for ids b, a, c with only a and b found, the result
  // is b, a. It can therefore be shorter than ids, and callers must not pair the two by index.
  std::vector<MemoryItem> found = repository_->GetByIds(ids);
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::sort(found.begin(), found.end(),
            [&](const MemoryItem& a, const MemoryItem& b) { return position[a.Id] < position[b.Id]; });
  return found;
}

void ReminderScheduler::RunPlanningPass() {
  // The caller must hold the gate, because held_ is used below without a lock. The counter also
  // includes passes that return at once.
  passes_run_.fetch_add(1);
  // Stopped: no pass asks the AI service or decides anything any more.
  if (WorkToken().IsCancelled()) return;
  if (text::IsBlank(repository_->Scope())) return;
  // One instant serves the whole pass, so plans, due rows and holds are all judged against the
  // same time.
  const UtcTime now = options_.clock->Now();

  // New items: the first ten without a row, in listing order.
  const std::vector<std::string> new_ids = store_.ListUnplannedIds(PlanBatchSize);
  if (!new_ids.empty()) {
    const auto plans = PlanNewItemsAsync(ItemsInOrder(new_ids), now);
    store_.SavePlans(plans, now);  // a failure is logged; the next pass plans again
  }

  std::vector<ReminderState> due_rows = store_.LoadDue(now);
  // Reminders whose last decision could not be saved wait for their hold.
  std::erase_if(held_, [&](const auto& entry) { return entry.second <= now; });
  // Expired holds were removed just before, so a hold that ends exactly now no longer keeps its
  // reminder back.
  std::erase_if(due_rows, [&](const ReminderState& row) { return held_.contains(row.ItemId); });
  if (due_rows.empty()) return;

  std::vector<std::string> due_ids;
  due_ids.reserve(due_rows.size());
  for (const auto& row : due_rows) due_ids.push_back(row.ItemId);
  const std::vector<MemoryItem> due_items = ItemsInOrder(due_ids);
  if (due_items.empty()) return;

  // Reached only when something is due, so LastRun tells when a pass last found due items, not
  // when one last ran. It is set even if saving the counts fails.
  SetLastRun(now);
  if (!store_.MarkReminded(due_ids)) {
    // Announcing without the raised counts would repeat the same
    // reminder on every tick; the next pass tries again.
    AppServices::Log("Due reminders not announced: their counts could not be saved");
    return;
  }
  AppServices::Log("Due now: {}", due_items.size());

  if (RemindersChanged.HasSubscribers()) {
    // The rows were loaded before the counts were raised, so listeners get the earlier
    // RemindCount. due_rows is moved from here and must not be used afterwards.
    RemindersChanged.Raise(BuildDueGroups(due_items, StatesById(std::move(due_rows))));
  }
  PlanDueItemsAsync(due_items);
}

// ---- Due lists ----

DueReminder ReminderScheduler::ToDueReminder(MemoryItem item, const ReminderState* state) {
  DueReminder due;
  due.Item = std::move(item);
  if (state) {
    due.DueAt = state->DueAt;
    due.Level = state->Level;
    due.RemindCount = state->RemindCount;
    due.Status = state->Status;
  }
  return due;
}

std::vector<DueReminder> ReminderScheduler::DueRemindersOf(std::vector<ReminderState> rows,
                                                           std::map<std::string, ReminderState>& states) const {
  // The ids keep the order of the rows, which the map built from them loses. They also make the
  // lookup below certain to succeed, since the items are fetched by these same ids.
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.ItemId);
  states = StatesById(std::move(rows));
  std::vector<DueReminder> list;
  for (const auto& item : ItemsInOrder(ids)) list.push_back(ToDueReminder(item, &states.at(item.Id)));
  return list;
}

void ReminderScheduler::AppendIfActive(const MemoryItem& item, const std::map<std::string, ReminderState>& states,
                                       UtcTime now, std::vector<DueReminder>& list) {
  // An item without a row is listed with empty reminder fields; one whose row is completed or
  // snoozed past now is left out.
  const auto found = states.find(item.Id);
  if (found == states.end()) {
    list.push_back(ToDueReminder(item, nullptr));
  } else if (found->second.IsActiveAt(now)) {
    list.push_back(ToDueReminder(item, &found->second));
  }
}

std::vector<DueReminder> ReminderScheduler::GetDueStates(bool include_upcoming) {
  std::vector<DueReminder> list;
  if (text::IsBlank(repository_->Scope())) return list;
  try {
    const UtcTime now = options_.clock->Now();
    if (!include_upcoming) {
      std::map<std::string, ReminderState> states;
      return DueRemindersOf(store_.LoadDue(now), states);
    }
    const auto states = store_.LoadStates();
    for (const auto& item : repository_->ListAll()) AppendIfActive(item, states, now, list);
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
    // A failure midway gives an empty list rather than a partial one.
    list.clear();
  }
  return list;
}

std::vector<DueReminder> ReminderScheduler::GetDueStatesLimited(int limit) {
  std::vector<DueReminder> list;
  if (limit <= 0 || text::IsBlank(repository_->Scope())) return list;
  try {
    const UtcTime now = options_.clock->Now();
    // The entries are large (an item each): room for the routes' limit of
    // 200 up front spares the copies of a growing list.
    list.reserve(static_cast<std::size_t>(std::min(limit, 256)));
    std::unordered_set<std::string> due_ids;
    for (ReminderListEntry& entry : store_.LoadDueEntries(now, limit)) {
      // The id is copied before the item is moved into the list.
      due_ids.insert(entry.Item.Id);
      list.push_back(ToDueReminder(std::move(entry.Item), &*entry.State));
    }
    if (static_cast<int>(list.size()) >= limit) return list;

    // Due items come first and recent ones fill the rest. With limit 5 and 2 due, at most 2 of the
    // 5 recent entries repeat due items, which leaves at least 3 for the 3 free places; completed
    // or snoozed ones among them are skipped, so the list may stay shorter.
    for (ReminderListEntry& entry : store_.ListRecentEntries(limit)) {
      if (static_cast<int>(list.size()) >= limit) break;
      if (due_ids.contains(entry.Item.Id)) continue;
      if (entry.State && !entry.State->IsActiveAt(now)) continue;
      list.push_back(ToDueReminder(std::move(entry.Item), entry.State ? &*entry.State : nullptr));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
    list.clear();
  }
  return list;
}

std::vector<UpcomingReminder> ReminderScheduler::GetUpcoming(std::chrono::microseconds margin, int limit,
                                                             sql::Database* connection) {
  // The window runs from now to now plus margin. Unlike the due lists, this and CountDueNow do not
  // catch a failing read.
  if (text::IsBlank(repository_->Scope())) return {};
  const UtcTime now = options_.clock->Now();
  return store_.ListUpcoming(now, now + margin, limit, connection);
}

int32_t ReminderScheduler::CountDueNow() {
  if (text::IsBlank(repository_->Scope())) return 0;
  return store_.CountDue(options_.clock->Now());
}

ReminderScheduler::DueGroups ReminderScheduler::GetDueItems(bool include_upcoming) {
  return GroupDue(GetDueStates(include_upcoming));
}

std::string ReminderScheduler::PrimaryTag(const MemoryItem& item) {
  for (const auto& tag : item.Tags) {
    // Tags of "", " work " and "home" give "work".
    if (!text::IsBlank(tag)) return text::Trim(tag);
  }
  return std::string(ReminderTexts::FallbackTag);
}

ReminderScheduler::DueGroups ReminderScheduler::GroupDue(std::vector<DueReminder> due) {
  DueGroups groups;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& reminder : due) {
    std::string tag = PrimaryTag(reminder.Item);
    // groups.size() is the position a new group is about to get. Positions are kept instead of
    // references because the vector may move its groups as it grows.
    auto [it, added] = index.emplace(tag, groups.size());
    if (added) groups.push_back(DueReminderGroup{std::move(tag), {}});
    groups[it->second].Items.push_back(std::move(reminder));
  }
  const auto hint_key = [](const DueReminder& r) -> std::string_view {
    return r.Item.TimeHint ? std::string_view(*r.Item.TimeHint) : ReminderTexts::TimeHintSortDefault;
  };
  for (auto& group : groups) {
    // The sort is stable, so items with equal hints, or with none, keep the order they came in.
    std::stable_sort(group.Items.begin(), group.Items.end(),
                     [&](const DueReminder& a, const DueReminder& b) { return hint_key(a) < hint_key(b); });
  }
  // Larger groups first; equal sizes by tag (ordinal).
  std::stable_sort(groups.begin(), groups.end(), [](const DueReminderGroup& a, const DueReminderGroup& b) {
    if (a.Items.size() != b.Items.size()) return a.Items.size() > b.Items.size();
    return a.Tag < b.Tag;
  });
  return groups;
}

std::vector<DueReminderGroup> ReminderScheduler::BuildDueGroups(const std::vector<MemoryItem>& items,
                                                                const std::map<std::string, ReminderState>& states) {
  std::vector<DueReminder> due;
  due.reserve(items.size());
  for (const auto& item : items) {
    const auto found = states.find(item.Id);
    due.push_back(ToDueReminder(item, found == states.end() ? nullptr : &found->second));
  }
  return GroupDue(std::move(due));
}

// ---- User decisions ----

bool ReminderScheduler::CompleteReminder(std::string_view item_id) {
  // The row is completed first: if that fails, the item keeps its follow-up text along with its
  // open reminder.
  if (!store_.MarkCompleted(item_id, ReminderTexts::StatusCompleted)) return false;
  repository_->UpdateColumn(item_id, "follow_up", std::nullopt);
  return true;
}

bool ReminderScheduler::RecordReview(std::string_view item_id, std::string_view rating) {
  const int32_t interval = IntervalMinutes();
  // With an interval of 30 minutes, "hard" gives 30, "good" 60 and any other rating 120.
  int32_t minutes = 4 * interval;
  if (rating == ReminderTexts::RatingShort) {
    minutes = interval;
  } else if (rating == ReminderTexts::RatingMedium) {
    minutes = 2 * interval;
  }
  const UtcTime next = options_.clock->Now() + std::chrono::minutes(minutes);
  // The minutes are stored as the row's new interval, and the rating is kept in the status, for
  // example "review:good".
  return store_.Reschedule(item_id, next, minutes, std::string(ReminderTexts::StatusReviewedPrefix) + std::string(rating));
}

std::optional<ReminderState> ReminderScheduler::GetState(std::string_view item_id) {
  auto states = store_.LoadStates({std::string(item_id)});
  auto found = states.find(std::string(item_id));
  if (found == states.end()) return std::nullopt;
  return found->second;
}

}  // namespace quelo
