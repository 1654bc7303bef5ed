#pragma once
// ReviewReminderStore: the statements on `review_reminders`, one row per
// memory item. Rows carry no owner, so every read and write goes through
// the items of the repository's current scope (a join on memory_items):
// another account's reminders are never listed, and ids of another account
// (or of deleted items) are never written.
//
// Each call opens its own connection. No call throws: a database failure
// is logged (a fixed text and the message); readers return what they read
// so far, writers return false. A writer also returns false when it wrote
// nothing because the item is not one of the scope's.
//
// Stored times are LocalDatabase::FormatUtc texts (fixed width, so text
// order is time order); the due query relies on that and on the index on
// due_at.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reminders/reminder_records.h"
#include "store/memory_item_repository.h"
#include "util/clock.h"
#include "util/sqlite.h"
#include "util/utc_time.h"

namespace quelo {

// One upcoming reminder with the item columns a notification shows.
struct UpcomingReminder {
  std::string ItemId;
  std::string Title;
  std::optional<std::string> FollowUp;
  std::string Summary;
  std::string Content;
  UtcTime DueAt;

  bool operator==(const UpcomingReminder&) const = default;
};

// One entry of the bounded due lists: an item with the columns those lists
// show (id, title, tags, time hint and follow-up; the other members stay
// empty) and its reminder row, if it has one.
struct ReminderListEntry {
  MemoryItem Item;
  std::optional<ReminderState> State;
};

class ReviewReminderStore {
 public:
  using IntervalSource = std::function<int32_t()>;

  // Ids per statement of the id-list reads.
  static constexpr std::size_t IdsPerStatement = 500;

  // `interval` gives the scheduler's current interval, read for rows whose
  // interval_minutes is null; `clock` gives the current UTC time.
  ReviewReminderStore(std::shared_ptr<const MemoryItemRepository> repository, IntervalSource interval,
                      const Clock* clock);

  // Every row of the scope's items, keyed by item id (ordinal).
  std::map<std::string, ReminderState> LoadStates() const;
  // The rows of the listed items (those of the scope).
  std::map<std::string, ReminderState> LoadStates(const std::vector<std::string>& item_ids) const;
  // Up to `limit` ids of the scope's items without a row, newest first (the
  // item listing's order).
  std::vector<std::string> ListUnplannedIds(int limit) const;
  // The rows due at `now`, in the item listing's order (newest first).
  std::vector<ReminderState> LoadDue(UtcTime now) const;
  // At most `limit` of the rows due at `now`, in the same order.
  std::vector<ReminderState> LoadDue(UtcTime now, int limit) const;
  // LoadDue(now, limit) with each row's item (as ReminderListEntry shows
  // it), read in the same query.
  std::vector<ReminderListEntry> LoadDueEntries(UtcTime now, int limit) const;
  // The `limit` newest items of the scope (the item listing's order), each
  // with its row if it has one: one read along the owner's creation index
  // and the row of each item by key.
  std::vector<ReminderListEntry> ListRecentEntries(int limit) const;
  // The number of rows due at `now`: the due query, counted.
  int CountDue(UtcTime now) const;
  // Up to `limit` reminders active at `now` (not completed, not snoozed
  // past now) whose due time is later than `after`, earliest first (equal
  // times in the item listing's order). Reads through the index on due_at
  // and stops at the limit. A caller that reads often may pass its own
  // connection (its page cache stays warm).
  std::vector<UpcomingReminder> ListUpcoming(UtcTime now, UtcTime after, int limit,
                                             sql::Database* connection = nullptr) const;

  // Inserts the rows that are absent (an existing row, for example one a
  // request completed meanwhile, stays as it is). All plans or none.
  bool SavePlans(const std::map<std::string, ReminderPlan>& plans, UtcTime now);
  // Raises remind_count of each row by one. All ids or none.
  bool MarkReminded(const std::vector<std::string>& item_ids);
  // The writes a person asks for (Reschedule, MarkCompleted, Snooze) log
  // and rethrow a failed write, so the request is not answered as done;
  // false means only that no row of the scope matched.
  //
  // Sets due time, interval and status; creates the row when absent.
  // Snooze end and completion are left as they are.
  bool Reschedule(std::string_view item_id, UtcTime due_at, int32_t interval_minutes, std::string_view status);
  // Completes the row now with the status and the item's follow-up (or
  // title); creates the row when absent.
  bool MarkCompleted(std::string_view item_id, std::string_view status);
  // The outcome of one due reminder of a planning pass.
  struct Decision {
    std::string ItemId;
    bool Complete = false;  // else rescheduled
    UtcTime DueAt;
    int32_t IntervalMinutes = 0;
    std::string Status;
    std::optional<std::string> Title;  // of a completion: follow-up or title
  };
  // Writes every decision (Reschedule or MarkCompleted) in one
  // transaction; per decision whether a row of the scope was written, or
  // all false when the transaction failed.
  std::vector<bool> ApplyDecisions(const std::vector<Decision>& decisions);
  // Rows completed at or after `since`, latest first.
  std::vector<CompletedReminder> GetCompletedSince(UtcTime since) const;
  // Snoozes each row until now + max(1, minutes); an item without a row
  // gets one that becomes due when the snooze ends. True when every listed
  // id was written (ids outside the scope are skipped and make it false).
  // All rows or none.
  bool Snooze(const std::vector<std::string>& item_ids, int32_t minutes);

 private:
  ReminderState ReadState(const sql::Statement& row) const;
  // The due rows, at most `limit` of them (-1: all).
  std::vector<ReminderState> ReadDue(UtcTime now, int limit) const;

  std::shared_ptr<const MemoryItemRepository> repository_;
  IntervalSource interval_;
  const Clock* clock_;
};

}  // namespace quelo
