/*
 * Keeps the reminder row of each memory item in SQLite and turns rows into states, list entries
 * and planner writes. Readers open a connection, bind the owner from the repository's current
 * scope, let SQL narrow the rows by comparing time texts, and convert them through shared column
 * helpers; the due and upcoming lists then test parsed times again. Writers select from the
 * scope's items, so an id outside the scope matches nothing. Writes of several rows share one
 * transaction and one moment in time. Column positions are shared between the SQL constants and
 * the helpers, so both must change together.
 */
#include "reminders/review_reminder_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_sql.h"
#include "util/text.h"

namespace quelo {
namespace {

// The scope rule of the item repository, on the joined item row `m`.
constexpr std::string_view kScopeCondition = "ifnull(m.owner_id, '') = :owner";
// The eight state columns, in ReadState's order.
constexpr std::string_view kStateColumns =
    "r.item_id, r.due_at, r.snoozed_until, r.completed_at, r.level, r.interval_minutes, r.remind_count, r.status";
// The item listing's order (MemoryItemRepository::ListAll).
constexpr std::string_view kListingOrder = " ORDER BY m.created_at DESC, m.id DESC";

// The scope condition comes last, which lets the id-list read append its own AND clause to the
// formatted text.
constexpr std::string_view kLoadStates =
    "SELECT {} FROM review_reminders r JOIN memory_items m ON m.id = r.item_id WHERE {}";
// The ids the store keeps of items without a row (review_unplanned) lead,
// so the query reads those items only; the row check stays as a guard.
constexpr std::string_view kUnplanned =
    "SELECT m.id FROM review_unplanned u CROSS JOIN memory_items m ON m.id = u.item_id WHERE {} AND NOT EXISTS "
    "(SELECT 1 FROM review_reminders r WHERE r.item_id = m.id){} LIMIT :limit";
// The range on due_at is served by the index of the rows not completed
// (named: left to itself the planner reads every such row through the
// completion index); CROSS JOIN keeps the reminder rows as the outer loop.
// The rows found are checked again with parsed times.
constexpr std::string_view kDue =
    "SELECT {} FROM review_reminders r INDEXED BY review_reminders_active_due "
    "CROSS JOIN memory_items m ON m.id = r.item_id "
    "WHERE r.due_at <= :now AND r.completed_at IS NULL "
    "AND (r.snoozed_until IS NULL OR r.snoozed_until <= :now) AND {}{}";
// The item columns the bounded due lists show, after the state columns.
constexpr std::string_view kEntryItemColumns = "m.title, m.tags, m.time_hint, m.follow_up";
// The state columns take positions 0 to 7, so the item columns of both entry queries occupy 8 to
// 11. A column added to the state list shifts this number.
constexpr int kEntryItemColumn = 8;
// Entries reserved up front by the bounded lists (their usual limit).
constexpr int kEntriesReserved = 256;
// The newest items of the scope (read in order along the owner's creation
// index, so the read stops at the limit) with their rows by key; the last
// column says whether there is a row.
constexpr std::string_view kRecentEntries =
    "SELECT m.id, r.due_at, r.snoozed_until, r.completed_at, r.level, r.interval_minutes, r.remind_count, r.status, "
    "{}, r.item_id IS NOT NULL FROM memory_items m LEFT JOIN review_reminders r ON r.item_id = m.id WHERE {}{} "
    "LIMIT :limit";
// The same index serves the range in due order, so the query stops after
// `limit` rows; the rows found are checked again with parsed times.
constexpr std::string_view kUpcoming =
    "SELECT r.item_id, r.due_at, r.snoozed_until, m.title, m.follow_up, m.summary, m.content "
    "FROM review_reminders r INDEXED BY review_reminders_active_due CROSS JOIN memory_items m ON m.id = r.item_id "
    "WHERE r.due_at > :after AND r.completed_at IS NULL "
    "AND (r.snoozed_until IS NULL OR r.snoozed_until <= :now) AND {} "
    "ORDER BY r.due_at, m.created_at DESC, m.id DESC LIMIT :limit";
// Writes reach only rows of the scope's items: the row to insert is
// selected from the item, and updates check the item exists in the scope.
constexpr std::string_view kSavePlan =
    "INSERT INTO review_reminders (item_id, due_at, level, interval_minutes, created_at, status) "
    "SELECT m.id, :due, :level, :interval, :created, :status FROM memory_items m WHERE m.id = :id AND {} "
    "ON CONFLICT(item_id) DO NOTHING";
// A null count must go through ifnull, because null plus 1 stays null in SQL: null becomes 1 and 3
// becomes 4. As a plain update this creates no row for an item that has none.
constexpr std::string_view kMarkReminded =
    "UPDATE review_reminders SET remind_count = ifnull(remind_count, 0) + 1 WHERE item_id = :id "
    "AND EXISTS (SELECT 1 FROM memory_items m WHERE m.id = :id AND {})";
// On a conflict only the three listed columns change, so created_at, level and remind_count keep
// their values. A row created here leaves level and remind_count null, which ReadState reads as no
// level and a count of 0. The WHERE of the select also lets SQLite parse ON CONFLICT as the upsert
// clause instead of a join condition.
constexpr std::string_view kReschedule =
    "INSERT INTO review_reminders (item_id, due_at, interval_minutes, status, created_at) "
    "SELECT m.id, :due, :interval, :status, :now FROM memory_items m WHERE m.id = :id AND {} "
    "ON CONFLICT(item_id) DO UPDATE SET due_at = excluded.due_at, interval_minutes = excluded.interval_minutes, "
    "status = excluded.status";
// A row created by a completion has no due_at. It cannot appear in the due or upcoming lists,
// since those require a due time and a null completed_at. An existing row keeps its due time,
// interval and count.
constexpr std::string_view kComplete =
    "INSERT INTO review_reminders (item_id, completed_at, status, title, created_at) "
    "SELECT m.id, :now, :status, :title, :now FROM memory_items m WHERE m.id = :id AND {} "
    "ON CONFLICT(item_id) DO UPDATE SET completed_at = excluded.completed_at, status = excluded.status, "
    "title = excluded.title";
// Rows not yet completed drop out by themselves, because comparing a null completed_at with :since
// is not true. The title comes from the reminder row, where completion stored it, not from the
// item; the item id settles the order of equal times.
constexpr std::string_view kHistory =
    "SELECT r.item_id, ifnull(r.title, :untitled), r.completed_at, r.status FROM review_reminders r "
    "JOIN memory_items m ON m.id = r.item_id WHERE r.completed_at >= :since AND {} "
    "ORDER BY r.completed_at DESC, r.item_id";
// An existing row keeps its due_at and only gains a snooze end. The insert uses :until for both
// columns because a row without due_at would never match the due query once the snooze is over.
constexpr std::string_view kSnooze =
    "INSERT INTO review_reminders (item_id, due_at, snoozed_until, created_at) "
    "SELECT m.id, :until, :until, :now FROM memory_items m WHERE m.id = :id AND {} "
    "ON CONFLICT(item_id) DO UPDATE SET snoozed_until = excluded.snoozed_until";

// For statements whose only placeholder is the scope condition; those with more placeholders call
// fmt::format directly.
std::string Scoped(fmt::format_string<std::string_view> format) {
  // The explicit string_view makes a temporary, so the argument type deduced by fmt matches the
  // format_string<std::string_view> parameter. Passing the constant itself would deduce a const
  // reference and no longer match.
  return fmt::format(format, std::string_view(kScopeCondition));
}

// Keeps a null column apart from an empty text, which Text alone would leave to the caller to tell
// apart.
std::optional<std::string> OptionalColumn(const sql::Statement& row, int column) {
  return row.IsNull(column) ? std::nullopt : std::optional<std::string>(row.Text(column));
}

// A null column and a text that does not parse both give none, so callers cannot tell a missing
// time from an unreadable one.
std::optional<UtcTime> TimeColumn(const sql::Statement& row, int column) {
  return row.IsNull(column) ? std::nullopt : LocalDatabase::ParseUtcOrNull(row.Text(column));
}

// The item of an entry from the columns of kEntryItemColumns at `first`
// (the id is the row's first column).
MemoryItem ReadEntryItem(const sql::Statement& row, int first) {
  MemoryItem item;
  item.Id = row.Text(0);
  item.Title = row.Text(first);
  // The tags sit at first + 1, but this reader is handed the column name instead of a position.
  // The select lists must therefore keep exposing the column as "tags".
  item.Tags = item_sql::ReadListColumn(row, "tags", item.Id);
  item.TimeHint = OptionalColumn(row, first + 2);
  item.FollowUp = OptionalColumn(row, first + 3);
  return item;
}

}  // namespace

// The clock is held as a plain pointer and must outlive the store. The interval source is kept as
// a function and called when a row needs it, so a changed interval takes effect on the next read.
ReviewReminderStore::ReviewReminderStore(std::shared_ptr<const MemoryItemRepository> repository,
                                         IntervalSource interval, const Clock* clock)
    : repository_(std::move(repository)), interval_(std::move(interval)), clock_(clock) {}

// Reads by position, so a query must put the columns of kStateColumns, or their equivalents in the
// same order, first. Further columns may follow.
ReminderState ReviewReminderStore::ReadState(const sql::Statement& row) const {
  ReminderState state;
  state.ItemId = row.Text(0);
  state.DueAt = TimeColumn(row, 1);
  state.SnoozedUntil = TimeColumn(row, 2);
  state.CompletedAt = TimeColumn(row, 3);
  state.Level = OptionalColumn(row, 4);
  // The fallback is not written back: a row with a null interval follows the scheduler's current
  // value at each read.
  state.IntervalMinutes = row.IsNull(5) ? interval_() : static_cast<int32_t>(row.Int64(5));
  state.RemindCount = row.IsNull(6) ? 0 : static_cast<int32_t>(row.Int64(6));
  state.Status = OptionalColumn(row, 7);
  return state;
}

std::map<std::string, ReminderState> ReviewReminderStore::LoadStates() const {
  // Declared outside the try block, so rows read before a failure are still returned.
  std::map<std::string, ReminderState> states;
  try {
    auto db = LocalDatabase::OpenConnection();
    auto query = db.Prepare(fmt::format(kLoadStates, kStateColumns, kScopeCondition));
    query.Bind(":owner", repository_->ScopeOrEmpty());
    while (query.Step()) {
      ReminderState state = ReadState(query);
      // The key is copied before the state is moved into the map, since the move takes ItemId
      // along with it.
      std::string id = state.ItemId;
      states.insert_or_assign(std::move(id), std::move(state));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return states;
}

// Splits the ids into groups of IdsPerStatement to bound the parameters of one statement: 1200 ids
// give three queries, of 500, 500 and 200. An empty list runs no query. An id repeated in
// different groups is read again and replaces its earlier entry.
std::map<std::string, ReminderState> ReviewReminderStore::LoadStates(const std::vector<std::string>& item_ids) const {
  std::map<std::string, ReminderState> states;
  try {
    auto db = LocalDatabase::OpenConnection();
    const std::string owner = repository_->ScopeOrEmpty();
    for (std::size_t start = 0; start < item_ids.size(); start += IdsPerStatement) {
      const std::size_t end = std::min(item_ids.size(), start + IdsPerStatement);
      std::vector<std::string> names;
      // Names restart at :p0 for each group, so i - start is both the suffix and the index into
      // `names`. In the second group of 1200 ids, item 500 is bound to :p0. The ids themselves are
      // bound and never become part of the SQL text.
      for (std::size_t i = start; i < end; ++i) names.push_back(fmt::format(":p{}", i - start));
      // The unary + keeps the planner on the item ids: with the owner index
      // it would read every item of the scope.
      auto query = db.Prepare(fmt::format(kLoadStates, kStateColumns, "+" + std::string(kScopeCondition)) +
                              " AND r.item_id IN (" + text::Join(names, ", ") + ")");
      query.Bind(":owner", owner);
      for (std::size_t i = start; i < end; ++i) query.Bind(names[i - start], item_ids[i]);
      while (query.Step()) {
        ReminderState state = ReadState(query);
        std::string id = state.ItemId;
        states.insert_or_assign(std::move(id), std::move(state));
      }
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return states;
}

std::vector<std::string> ReviewReminderStore::ListUnplannedIds(int limit) const {
  std::vector<std::string> ids;
  try {
    auto db = LocalDatabase::OpenConnection();
    auto query = db.Prepare(fmt::format(kUnplanned, kScopeCondition, kListingOrder));
    // The limit goes to SQLite as given: 0 yields no ids, and a negative number means no bound.
    query.Bind(":owner", repository_->ScopeOrEmpty()).Bind(":limit", limit);
    while (query.Step()) ids.push_back(query.Text(0));
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return ids;
}

// SQLite treats a negative LIMIT as no limit, so -1 lets both overloads share one query.
std::vector<ReminderState> ReviewReminderStore::LoadDue(UtcTime now) const { return ReadDue(now, -1); }

std::vector<ReminderState> ReviewReminderStore::LoadDue(UtcTime now, int limit) const {
  // Without this check a negative limit would reach ReadDue and return every due row.
  if (limit <= 0) return {};
  return ReadDue(now, limit);
}

std::vector<ReminderState> ReviewReminderStore::ReadDue(UtcTime now, int limit) const {
  std::vector<ReminderState> due;
  try {
    auto db = LocalDatabase::OpenConnection();
    // LIMIT counts rows before the parsed-time check below, so a row rejected there is not
    // replaced and the result can be shorter than the limit.
    auto query = db.Prepare(fmt::format(kDue, kStateColumns, kScopeCondition, kListingOrder) + " LIMIT :limit");
    query.Bind(":owner", repository_->ScopeOrEmpty()).Bind(":now", LocalDatabase::FormatUtc(now)).Bind(":limit", limit);
    while (query.Step()) {
      ReminderState state = ReadState(query);
      // The SQL compared texts; this test uses the parsed times and decides whether the row is
      // kept.
      if (state.IsDueAt(now)) due.push_back(std::move(state));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return due;
}

std::vector<ReminderListEntry> ReviewReminderStore::LoadDueEntries(UtcTime now, int limit) const {
  std::vector<ReminderListEntry> due;
  if (limit <= 0) return due;
  // The cap keeps a very large limit from reserving memory for entries that may not exist.
  due.reserve(std::min(limit, kEntriesReserved));
  try {
    auto db = LocalDatabase::OpenConnection();
    // The item columns go after the state columns, so ReadState works unchanged on this wider row.
    const std::string columns = fmt::format("{}, {}", kStateColumns, kEntryItemColumns);
    auto query = db.Prepare(fmt::format(kDue, columns, kScopeCondition, kListingOrder) + " LIMIT :limit");
    query.Bind(":owner", repository_->ScopeOrEmpty()).Bind(":now", LocalDatabase::FormatUtc(now)).Bind(":limit", limit);
    while (query.Step()) {
      ReminderState state = ReadState(query);
      if (!state.IsDueAt(now)) continue;
      due.push_back(ReminderListEntry{ReadEntryItem(query, kEntryItemColumn), std::move(state)});
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return due;
}

std::vector<ReminderListEntry> ReviewReminderStore::ListRecentEntries(int limit) const {
  std::vector<ReminderListEntry> entries;
  if (limit <= 0) return entries;
  entries.reserve(std::min(limit, kEntriesReserved));
  try {
    auto db = LocalDatabase::OpenConnection();
    auto query = db.Prepare(fmt::format(kRecentEntries, kEntryItemColumns, kScopeCondition, kListingOrder));
    query.Bind(":owner", repository_->ScopeOrEmpty()).Bind(":limit", limit);
    // The item columns fill 8 to 11, which puts the row flag at 12.
    const int has_row = kEntryItemColumn + 4;
    while (query.Step()) {
      // Column 0 is the item's own id in this query, so it is present even when the left join
      // found no reminder row.
      ReminderListEntry entry{ReadEntryItem(query, kEntryItemColumn), std::nullopt};
      // The flag has to be tested first: for an item without a row ReadState would build a state
      // out of nulls, with a count of 0 and the current interval, and the item would look planned.
      if (query.Int64(has_row) != 0) entry.State = ReadState(query);
      entries.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return entries;
}

int ReviewReminderStore::CountDue(UtcTime now) const {
  try {
    auto db = LocalDatabase::OpenConnection();
    // Formatting the same statement with count(*) keeps the count under the conditions of the due
    // lists. Order and limit are left out, so :limit must not be bound here.
    auto query = db.Prepare(fmt::format(kDue, "count(*)", kScopeCondition, ""));
    query.Bind(":owner", repository_->ScopeOrEmpty()).Bind(":now", LocalDatabase::FormatUtc(now));
    if (query.Step()) return static_cast<int>(query.Int64(0));
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  // A failed read also ends here, so 0 means either nothing due or no answer from the database.
  return 0;
}

std::vector<UpcomingReminder> ReviewReminderStore::ListUpcoming(UtcTime now, UtcTime after, int limit,
                                                                sql::Database* connection) const {
  std::vector<UpcomingReminder> list;
  if (limit <= 0) return list;
  try {
    // Holds a connection only when the caller passed none. It is declared before the query so that
    // it outlives the statement prepared on it; a caller's connection is used but not closed here.
    std::optional<sql::Database> own;
    if (connection == nullptr) own.emplace(LocalDatabase::OpenConnection());
    sql::Database& db = connection ? *connection : *own;
    auto query = db.Prepare(Scoped(kUpcoming));
    query.Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":after", LocalDatabase::FormatUtc(after))
        .Bind(":now", LocalDatabase::FormatUtc(now))
        .Bind(":limit", limit);
    while (query.Step()) {
      const auto due = LocalDatabase::ParseUtcOrNull(query.Text(1));
      // The bound is exclusive: with `after` at 09:00, a reminder due at exactly 09:00 is left
      // out. A due text that does not parse is skipped as well.
      if (!due || *due <= after) continue;
      if (!query.IsNull(2)) {
        const auto snoozed = LocalDatabase::ParseUtcOrNull(query.Text(2));
        // A snooze ending exactly at `now` counts as over. A snooze text that does not parse does
        // not hold the reminder back.
        if (snoozed && *snoozed > now) continue;
      }
      UpcomingReminder reminder;
      reminder.ItemId = query.Text(0);
      reminder.DueAt = *due;
      reminder.Title = query.IsNull(3) ? std::string() : query.Text(3);
      if (!query.IsNull(4)) reminder.FollowUp = query.Text(4);
      reminder.Summary = query.IsNull(5) ? std::string() : query.Text(5);
      reminder.Content = query.IsNull(6) ? std::string() : query.Text(6);
      list.push_back(std::move(reminder));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder rows could not be read: {}", e.what());
  }
  return list;
}

bool ReviewReminderStore::SavePlans(const std::map<std::string, ReminderPlan>& plans, UtcTime now) {
  // Nothing to save counts as success, and no connection is opened.
  if (plans.empty()) return true;
  try {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto insert = db.Prepare(Scoped(kSavePlan));
    const std::string owner = repository_->ScopeOrEmpty();
    const std::string created = LocalDatabase::FormatUtc(now);
    for (const auto& [id, plan] : plans) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset comes before the binds in each round.
      insert.Reset();
      insert.Bind(":id", id)
          .Bind(":owner", owner)
          .Bind(":due", LocalDatabase::FormatUtc(plan.DueAt))
          .Bind(":level", plan.Level)
          .Bind(":interval", plan.IntervalMinutes)
          .Bind(":created", created)
          .Bind(":status", std::string(ReminderTexts::StatusPlannedPrefix) + plan.Reason.value_or(""));
      // The row count is ignored on purpose of the insert rule: an item that already has a row, or
      // lies outside the scope, writes nothing and does not make the save fail.
      insert.Run();
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    AppServices::Log("Reminder plans could not be saved: {}", e.what());
    return false;
  }
}

bool ReviewReminderStore::MarkReminded(const std::vector<std::string>& item_ids) {
  // An empty list succeeds without touching the database.
  if (item_ids.empty()) return true;
  try {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto update = db.Prepare(Scoped(kMarkReminded));
    // Bound once for the whole loop, which relies on Reset keeping bindings, as sqlite3_reset
    // does. Only the id changes per round.
    update.Bind(":owner", repository_->ScopeOrEmpty());
    for (const auto& id : item_ids) {
      update.Reset();
      update.Bind(":id", id);
      // An id without a row changes nothing and still leaves the result true; an id listed twice
      // is raised by two.
      update.Run();
    }
    tx.Commit();
    return true;
  } catch (const std::exception& e) {
    AppServices::Log("Reminder counts could not be raised: {}", e.what());
    return false;
  }
}

bool ReviewReminderStore::Reschedule(std::string_view item_id, UtcTime due_at, int32_t interval_minutes,
                                     std::string_view status) {
  try {
    auto db = LocalDatabase::OpenConnection();
    auto upsert = db.Prepare(Scoped(kReschedule));
    upsert.Bind(":id", item_id)
        .Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":due", LocalDatabase::FormatUtc(due_at))
        .Bind(":interval", interval_minutes)
        .Bind(":status", status)
        .Bind(":now", LocalDatabase::FormatUtc(clock_->Now()));
    // An item outside the scope gives the insert nothing to select, so no row is written and the
    // result is false.
    return upsert.Run() > 0;
  } catch (const std::exception& e) {
    AppServices::Log("Reminder could not be rescheduled: {}", e.what());
    throw;
  }
}

bool ReviewReminderStore::MarkCompleted(std::string_view item_id, std::string_view status) {
  try {
    // The item is loaded for its title texts, and a missing one ends the call before any write.
    // The statement checks the scope again, because this lookup and the write do not share a
    // transaction.
    const auto item = repository_->GetById(item_id);
    if (!item) return false;  // not one of the scope's items
    // The chosen text is copied into the reminder row, so the history keeps showing what the item
    // was called when it was completed.
    std::optional<std::string> title = !text::IsBlank(item->FollowUp) ? item->FollowUp : item->Title;
    auto db = LocalDatabase::OpenConnection();
    auto upsert = db.Prepare(Scoped(kComplete));
    upsert.Bind(":id", item_id)
        .Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":now", LocalDatabase::FormatUtc(clock_->Now()))
        .Bind(":status", status)
        .Bind(":title", title);
    return upsert.Run() > 0;
  } catch (const std::exception& e) {
    AppServices::Log("Reminder could not be completed: {}", e.what());
    throw;
  }
}

std::vector<bool> ReviewReminderStore::ApplyDecisions(const std::vector<Decision>& decisions) {
  std::vector<bool> written(decisions.size(), false);
  if (decisions.empty()) return written;
  try {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto reschedule = db.Prepare(Scoped(kReschedule));
    auto complete = db.Prepare(Scoped(kComplete));
    const std::string owner = repository_->ScopeOrEmpty();
    const std::string now = LocalDatabase::FormatUtc(clock_->Now());
    // Collected apart from `written`, which takes it over only after the commit. If the second of
    // three decisions throws, the first true is discarded with this vector and the caller gets
    // three false values.
    std::vector<bool> result(decisions.size(), false);
    for (std::size_t i = 0; i < decisions.size(); ++i) {
      const Decision& d = decisions[i];
      // Both statements are prepared once and used in the order of the decisions, so with a
      // repeated item id the later decision overwrites the columns both set.
      sql::Statement& statement = d.Complete ? complete : reschedule;
      statement.Reset();
      // These four parameters occur in both statements. The title exists only in the completion,
      // and the due time and interval only in the reschedule, hence the branch below.
      statement.Bind(":id", d.ItemId).Bind(":owner", owner).Bind(":now", now).Bind(":status", d.Status);
      if (d.Complete) {
        statement.Bind(":title", d.Title);
      } else {
        statement.Bind(":due", LocalDatabase::FormatUtc(d.DueAt)).Bind(":interval", d.IntervalMinutes);
      }
      result[i] = statement.Run() > 0;
    }
    tx.Commit();
    written = std::move(result);
  } catch (const std::exception& e) {
    AppServices::Log("Reminder could not be rescheduled: {}", e.what());
  }
  return written;
}

std::vector<CompletedReminder> ReviewReminderStore::GetCompletedSince(UtcTime since) const {
  std::vector<CompletedReminder> list;
  try {
    auto db = LocalDatabase::OpenConnection();
    // The completion index serves the range; the owner test (a unary +
    // keeps the planner off the owner index) checks each row found.
    auto query = db.Prepare(fmt::format(kHistory, "+" + std::string(kScopeCondition)));
    query.Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":since", LocalDatabase::FormatUtc(since))
        .Bind(":untitled", ReminderTexts::UntitledCompleted);
    while (query.Step()) {
      CompletedReminder entry;
      entry.ItemId = query.Text(0);
      entry.Title = query.Text(1);
      // The range test already excludes null, so the fallback applies to a text that does not
      // parse: the entry stays in the history with the current time.
      entry.CompletedAt = LocalDatabase::ParseUtcOrNull(query.Text(2)).value_or(clock_->Now());
      entry.Status = OptionalColumn(query, 3);
      list.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    AppServices::Log("Reminder history could not be read: {}", e.what());
  }
  return list;
}

bool ReviewReminderStore::Snooze(const std::vector<std::string>& item_ids, int32_t minutes) {
  // Taken once before the loop, so all rows of one call share the same snooze end.
  const UtcTime now = clock_->Now();
  // Zero and negative minutes become one: at 10:00, a request for 0 or -5 minutes snoozes until
  // 10:01, and one for 15 until 10:15.
  const UtcTime until = now + std::chrono::minutes(std::max<int32_t>(1, minutes));
  try {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);  // every row or none
    auto upsert = db.Prepare(Scoped(kSnooze));
    upsert.Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":until", LocalDatabase::FormatUtc(until))
        .Bind(":now", LocalDatabase::FormatUtc(now));
    bool all = true;
    for (const auto& id : item_ids) {
      upsert.Reset();
      upsert.Bind(":id", id);
      // An id that matches no item only clears the flag and does not undo the others: with three
      // ids and one outside the scope, two rows are committed and the result is false. An empty
      // list gives true.
      if (upsert.Run() == 0) all = false;
    }
    tx.Commit();
    return all;
  } catch (const std::exception& e) {
    AppServices::Log("Reminders could not be snoozed: {}", e.what());
    throw;
  }
}

}  // namespace quelo
