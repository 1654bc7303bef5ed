// The upcoming reminders that the pending notifications show: one bounded
// query over the due_at index instead of a listing of every item.

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "engine/reminder_scheduler.h"
#include "engine/review_reminder_store.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/text.h"

namespace quelo {
namespace {

// The range on due_at is served by its index, in due order (CROSS JOIN
// keeps the reminder rows as the outer loop), so the query stops after
// `limit` rows; the rows found are checked again with parsed times. The
// unary plus keeps the planner off the completed_at index, which would
// visit every open reminder and sort them all.
constexpr std::string_view kUpcoming =
    "SELECT r.item_id, r.due_at, r.snoozed_until, m.title, m.follow_up, m.summary, m.content "
    "FROM review_reminders r CROSS JOIN memory_items m ON m.id = r.item_id "
    "WHERE r.due_at > :after AND +r.completed_at IS NULL "
    "AND (r.snoozed_until IS NULL OR r.snoozed_until <= :now) AND ifnull(m.owner_id, '') = :owner "
    "ORDER BY r.due_at, m.created_at DESC, m.id DESC LIMIT :limit";

}  // namespace

std::vector<UpcomingReminder> ReviewReminderStore::ListUpcoming(UtcTime now, UtcTime after, int limit,
                                                                sql::Database* connection) const {
  std::vector<UpcomingReminder> list;
  if (limit <= 0) return list;
  try {
    std::optional<sql::Database> own;
    if (connection == nullptr) own.emplace(LocalDatabase::OpenConnection());
    sql::Database& db = connection ? *connection : *own;
    auto query = db.Prepare(std::string(kUpcoming));
    query.Bind(":owner", repository_->ScopeOrEmpty())
        .Bind(":after", LocalDatabase::FormatUtc(after))
        .Bind(":now", LocalDatabase::FormatUtc(now))
        .Bind(":limit", limit);
    while (query.Step()) {
      const auto due = LocalDatabase::ParseUtcOrNull(query.Text(1));
      if (!due || *due <= after) continue;
      if (!query.IsNull(2)) {
        const auto snoozed = LocalDatabase::ParseUtcOrNull(query.Text(2));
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

std::vector<UpcomingReminder> ReminderScheduler::GetUpcoming(std::chrono::microseconds margin, int limit,
                                                             sql::Database* connection) {
  if (text::IsBlank(repository_->Scope())) return {};
  const UtcTime now = options_.clock->Now();
  return store_.ListUpcoming(now, now + margin, limit, connection);
}

}  // namespace quelo
