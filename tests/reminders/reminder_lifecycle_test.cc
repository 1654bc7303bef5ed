// The reminder lifecycle without the AI service, the store's edge cases,
// the due lists, reviews and the separation of accounts.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/reminders/reminder_fixture.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
using testing::ReminderTest;

TEST_F(ReminderTest, LifecyclePlannedDueRescheduledExpiredAndListedAsCompleted) {
  AddItem("a", {"work"}, "call Bob", 0);
  AddItem("b", {" work "}, std::nullopt, 5);
  auto& s = Scheduler();
  std::vector<ReminderScheduler::DueGroups> events;
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups& g) { events.push_back(g); });

  // First pass: fallback plans due at once, announced in the same pass.
  s.RunNowAsync();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].size(), 1u);
  EXPECT_EQ(events[0][0].Tag, "work");
  ASSERT_EQ(events[0][0].Items.size(), 2u);
  EXPECT_EQ(events[0][0].Items[0].RemindCount, 0);
  EXPECT_EQ(events[0][0].Items[0].Level, std::string(ReminderTexts::LevelDefault));
  EXPECT_EQ(events[0][0].Items[0].Status, std::string(ReminderTexts::StatusPlannedPrefix) +
                                              std::string(ReminderTexts::FallbackReason));
  EXPECT_TRUE(events[0][0].Items[0].IsDueAt(T0));
  EXPECT_EQ(s.LastRun(), T0);
  auto state = s.GetState("a");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->RemindCount, 1);
  EXPECT_EQ(state->DueAt, T0 + 30min);
  EXPECT_EQ(state->Status, std::string(ReminderTexts::StatusRescheduled));

  // Nothing due ten minutes later: no event, LastRun kept.
  Advance(10min);
  s.RunNowAsync();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(s.LastRun(), T0);
  EXPECT_TRUE(s.GetDueStates(false).empty());
  EXPECT_EQ(s.GetDueStates(true).size(), 2u);

  // Second due pass: expired, follow-up cleared, listed as completed.
  Advance(20min);
  s.RunNowAsync();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1][0].Items[0].RemindCount, 1);
  EXPECT_EQ(s.GetState("a")->Status, std::string(ReminderTexts::StatusExpired));
  EXPECT_TRUE(s.GetState("a")->CompletedAt);
  EXPECT_FALSE(repo_->GetById("a")->FollowUp);
  EXPECT_TRUE(s.GetDueStates(true).empty());
  const auto history = s.GetCompletedSince(T0);
  ASSERT_EQ(history.size(), 2u);
  std::map<std::string, std::string> titles;
  for (const auto& h : history) titles[h.ItemId] = h.Title;
  EXPECT_EQ(titles["a"], "call Bob");  // the follow-up at completion
  EXPECT_EQ(titles["b"], "Title b");
  EXPECT_TRUE(s.GetCompletedSince(Now() + 1min).empty());

  // Completed reminders never come back.
  Advance(1000min);
  s.RunNowAsync();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ReminderTest, StoreEdgeCases) {
  AddItem("a");
  AddItem("b");
  AddItem("c");
  auto& s = Scheduler();
  EXPECT_TRUE(s.LoadStates().empty());

  // A null interval follows the scheduler's interval; two remindings of a
  // null count give 2.
  Exec("INSERT INTO review_reminders (item_id, due_at) VALUES ('a', '2024-05-01T11:00:00.000000Z')");
  s.Configure(false, 45);
  EXPECT_EQ(s.GetState("a")->IntervalMinutes, 45);
  s.Configure(false, 60);
  EXPECT_EQ(s.GetState("a")->IntervalMinutes, 60);
  EXPECT_TRUE(s.MarkReminded({"a"}));
  EXPECT_TRUE(s.MarkReminded({"a"}));
  EXPECT_EQ(s.GetState("a")->RemindCount, 2);

  // An unreadable due time: never due, still active.
  Exec("INSERT INTO review_reminders (item_id, due_at) VALUES ('b', '2024-garbage')");
  EXPECT_FALSE(s.GetState("b")->DueAt);
  const auto due = s.GetDueStates(false);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].Item.Id, "a");
  EXPECT_EQ(s.GetDueStates(true).size(), 3u);  // a, b and c (no row)

  // Snooze: 0 minutes means 1; due again when the snooze ends exactly.
  EXPECT_TRUE(s.Snooze({"a"}, 0));
  EXPECT_EQ(s.GetState("a")->SnoozedUntil, T0 + 1min);
  EXPECT_TRUE(s.GetDueStates(false).empty());
  Advance(1min);
  EXPECT_EQ(s.GetDueStates(false).size(), 1u);

  // Snoozing an item without a row creates one due when the snooze ends.
  EXPECT_TRUE(s.Snooze({"c"}, 10));
  EXPECT_EQ(s.GetState("c")->DueAt, Now() + 10min);
  Advance(10min);
  EXPECT_EQ(s.GetDueStates(false).size(), 2u);

  // Unknown ids are not acted on and the caller hears it.
  EXPECT_FALSE(s.MarkCompleted("missing", "x"));
  EXPECT_FALSE(s.CompleteReminder("missing"));
  EXPECT_FALSE(s.Reschedule("missing", T0, 5, "x"));
  EXPECT_FALSE(s.Snooze({"a", "missing"}, 5));
  EXPECT_FALSE(HasRow("missing"));
  EXPECT_TRUE(s.GetState("a")->SnoozedUntil > Now());  // the known id was written
}

TEST_F(ReminderTest, SavePlansKeepsExistingRowsAndWritesFailAsFalse) {
  AddItem("a");
  AddItem("b");
  auto& s = Scheduler();
  ASSERT_TRUE(s.CompleteReminder("a"));  // a request completed it meanwhile
  std::map<std::string, ReminderPlan> plans{{"a", {"normal", 30, T0, std::nullopt}},
                                            {"b", {"important", 60, T0 + 5min, "soon"}}};
  EXPECT_TRUE(s.SavePlans(plans, T0));
  EXPECT_TRUE(s.GetState("a")->CompletedAt);
  EXPECT_FALSE(s.GetState("a")->DueAt);
  const auto b = s.GetState("b");
  EXPECT_EQ(b->Level, "important");
  EXPECT_EQ(b->IntervalMinutes, 60);
  EXPECT_EQ(b->RemindCount, 0);
  EXPECT_EQ(b->Status, std::string(ReminderTexts::StatusPlannedPrefix) + "soon");
  EXPECT_EQ(Column("b", "created_at"), LocalDatabase::FormatUtc(T0));

  // A storage failure is reported, not swallowed as success: the writes a
  // person asks for throw it (the request answers the failure), the
  // scheduler's own say false.
  Exec("DROP TABLE review_reminders");
  EXPECT_THROW(s.Reschedule("b", T0, 5, "x"), std::exception);
  EXPECT_FALSE(s.MarkReminded({"b"}));
  EXPECT_THROW(s.CompleteReminder("b"), std::exception);
  EXPECT_THROW(s.Snooze({"b"}, 5), std::exception);
  EXPECT_TRUE(s.LoadStates().empty());
  EXPECT_NE(LogText().find("Reminder could not be rescheduled: "), std::string::npos);
}

TEST_F(ReminderTest, CompletedHistoryNamesRowsWithoutTitle) {
  AddItem("a");
  AddItem("b");
  auto& s = Scheduler();
  Exec("INSERT INTO review_reminders (item_id, completed_at, status) VALUES "
       "('a', '2024-05-01T12:00:00.000000Z', NULL), ('b', 'x-unreadable', 'done')");
  SetNow(T0 + 5min);
  const auto history = s.GetCompletedSince(T0);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].ItemId, "a");  // completed exactly at since is included
  EXPECT_EQ(history[1].Title, std::string(ReminderTexts::UntitledCompleted));
  EXPECT_EQ(history[1].CompletedAt, T0);
  EXPECT_FALSE(history[1].Status);
  EXPECT_EQ(history[0].CompletedAt, T0 + 5min);  // unreadable: the current time
}

TEST_F(ReminderTest, RecordReviewIntervalsByRating) {
  AddItem("a");
  auto& s = Scheduler();
  s.Configure(false, 30);
  const std::vector<std::pair<std::string, int>> cases = {
      {std::string(ReminderTexts::RatingShort), 30}, {std::string(ReminderTexts::RatingMedium), 60},
      {"easy", 120}, {"", 120}, {"Good", 120}};
  for (const auto& [rating, minutes] : cases) {
    SCOPED_TRACE(rating);
    ASSERT_TRUE(s.RecordReview("a", rating));
    const auto state = s.GetState("a");
    EXPECT_EQ(state->DueAt, T0 + std::chrono::minutes(minutes));
    EXPECT_EQ(state->IntervalMinutes, minutes);
    EXPECT_EQ(state->Status, std::string(ReminderTexts::StatusReviewedPrefix) + rating);
    EXPECT_EQ(state->Status->substr(7), rating);
  }
  s.Configure(false, 100000);  // 1440: the longest review is 4 days
  ASSERT_TRUE(s.RecordReview("a", "easy"));
  EXPECT_EQ(s.GetState("a")->IntervalMinutes, 5760);
}

TEST_F(ReminderTest, TwoAccountsAreKeptApart) {
  AddItem("a1", {}, "alice follow-up");
  repo_->SetScope("bob");
  AddItem("b1", {}, "bob secret");
  auto& s = Scheduler();
  // Bob's pass plans and completes his item.
  s.RunNowAsync();
  ASSERT_TRUE(HasRow("b1"));
  ASSERT_TRUE(s.CompleteReminder("b1"));
  EXPECT_FALSE(HasRow("a1"));  // Bob's pass did not plan Alice's item

  repo_->SetScope("alice");
  EXPECT_FALSE(s.GetState("b1"));
  EXPECT_EQ(s.LoadStates().count("b1"), 0u);
  EXPECT_TRUE(s.GetCompletedSince(T0 - 1min).empty());
  EXPECT_FALSE(s.Snooze({"b1"}, 10));
  EXPECT_FALSE(s.Reschedule("b1", T0, 5, "x"));
  EXPECT_FALSE(s.RecordReview("b1", "good"));
  EXPECT_FALSE(s.CompleteReminder("b1"));
  EXPECT_EQ(Column("b1", "status"), std::string(ReminderTexts::StatusCompleted));
  EXPECT_FALSE(Column("b1", "snoozed_until"));

  std::vector<std::string> announced;
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups& groups) {
    for (const auto& g : groups)
      for (const auto& r : g.Items) announced.push_back(r.Item.Id);
  });
  s.RunNowAsync();
  EXPECT_EQ(announced, std::vector<std::string>{"a1"});
  for (const auto& d : s.GetDueStates(true)) EXPECT_NE(d.Item.Id, "b1");

  // No account: passes end at once and lists are empty.
  repo_->SetScope(std::nullopt);
  const auto passes_before_last_run = s.LastRun();
  Advance(1000min);
  s.RunNowAsync();
  EXPECT_EQ(s.LastRun(), passes_before_last_run);
  EXPECT_TRUE(s.GetDueStates(true).empty());
  EXPECT_TRUE(s.GetDueItems(true).empty());
}

TEST_F(ReminderTest, OnePassPlansTheTenNewestItems) {
  for (int i = 0; i < 25; ++i) AddItem(fmt::format("i{:02}", i), {}, std::nullopt, i);
  auto& s = Scheduler();
  s.RunNowAsync();
  auto states = s.LoadStates();
  ASSERT_EQ(states.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(states.count(fmt::format("i{:02}", i)), 1u) << i;
  s.RunNowAsync();
  s.RunNowAsync();
  EXPECT_EQ(s.LoadStates().size(), 25u);
}

TEST_F(ReminderTest, NewItemsAreFoundWhateverTheirAgeAlsoInAFileFromBeforeTheirList) {
  for (int i = 0; i < 5; ++i) AddItem(fmt::format("i{:02}", i), {}, std::nullopt, i);
  auto& s = Scheduler();
  s.RunNowAsync();
  ASSERT_EQ(s.LoadStates().size(), 5u);

  // An item older than every planned one, a removed row and a deleted item.
  AddItem("old", {}, std::nullopt, 10000);
  Exec("DELETE FROM review_reminders WHERE item_id = 'i03'");
  AddItem("gone");
  Exec("DELETE FROM memory_items WHERE id = 'gone'");
  s.RunNowAsync();
  EXPECT_EQ(s.LoadStates().size(), 6u);
  EXPECT_TRUE(HasRow("old"));
  EXPECT_TRUE(HasRow("i03"));
  EXPECT_FALSE(HasRow("gone"));

  // A file written before the list of unplanned items existed gets it
  // filled at the next start.
  Exec("DROP TRIGGER review_unplanned_item_insert; DROP TRIGGER review_unplanned_item_delete; "
       "DROP TRIGGER review_unplanned_row_insert; DROP TRIGGER review_unplanned_row_delete; "
       "DROP TABLE review_unplanned;");
  AddItem("before-upgrade", {}, std::nullopt, 20000);
  LocalDatabase::Initialize(dir_.File("data"));
  s.RunNowAsync();
  EXPECT_TRUE(HasRow("before-upgrade"));
}

TEST_F(ReminderTest, GroupingByPrimaryTag) {
  auto item = [](std::string id, std::vector<std::string> tags, std::optional<std::string> hint) {
    MemoryItem m;
    m.Id = std::move(id);
    m.Tags = std::move(tags);
    m.TimeHint = std::move(hint);
    return m;
  };
  EXPECT_TRUE(ReminderScheduler::BuildDueGroups({}, {}).empty());
  std::map<std::string, ReminderState> states;
  states["x1"] = ReminderState{"x1", T0, std::nullopt, std::nullopt, "normal", 30, 3, "s"};
  const auto groups = ReminderScheduler::BuildDueGroups(
      {item("x1", {"", "  ", " home "}, std::nullopt), item("x2", {}, "tomorrow"), item("x3", {"home"}, "monday"),
       item("x4", {"\t"}, "friday"), item("x5", {"zoo"}, std::nullopt), item("x6", {"alpha"}, std::nullopt)},
      states);
  ASSERT_EQ(groups.size(), 4u);
  // Larger groups first, equal sizes by tag.
  EXPECT_EQ(groups[0].Tag, "home");
  EXPECT_EQ(groups[1].Tag, std::string(ReminderTexts::FallbackTag));
  EXPECT_EQ(groups[2].Tag, "alpha");
  EXPECT_EQ(groups[3].Tag, "zoo");
  // Inside a group by time hint text, items without a hint last.
  EXPECT_EQ(groups[0].Items[0].Item.Id, "x3");
  EXPECT_EQ(groups[0].Items[1].Item.Id, "x1");
  EXPECT_EQ(groups[1].Items[0].Item.Id, "x4");
  EXPECT_EQ(groups[1].Items[1].Item.Id, "x2");
  EXPECT_EQ(groups[0].Items[1].RemindCount, 3);
  EXPECT_EQ(groups[0].Items[0].RemindCount, 0);  // no row
  EXPECT_FALSE(groups[0].Items[0].DueAt);
}

// The bounded due list (due reminders first, then the active ones among the
// newest items) gives the entries the full lists give, over more items than
// its limit, with every kind of row and another account's newer items.
TEST_F(ReminderTest, BoundedDueListMatchesTheFullListsOverManyItems) {
  {
    auto db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    auto item = db.Prepare(
        "INSERT INTO memory_items (id, title, tags, time_hint, follow_up, status, created_at, updated_at, owner_id) "
        "VALUES (:id, :title, :tags, :hint, :follow, 'active', :created, :created, :owner)");
    auto row = db.Prepare(
        "INSERT INTO review_reminders (item_id, due_at, snoozed_until, completed_at, level, remind_count, status) "
        "VALUES (:id, :due, :snoozed, :completed, :level, :count, :status)");
    const auto text = [](UtcTime t) { return LocalDatabase::FormatUtc(t); };
    const std::optional<std::string> none;
    for (int i = 0; i < 320; ++i) {
      const std::string id = fmt::format("n{:03}", i);
      const bool other = i % 7 == 3;  // another account's, interleaved
      item.Reset();
      item.Bind(":id", id)
          .Bind(":title", "Title " + id)
          .Bind(":tags", i % 11 == 0 ? std::string("not a list") : fmt::format(R"(["", " tag{} "])", i % 4))
          .Bind(":hint", i % 5 == 0 ? std::optional<std::string>("morning") : none)
          .Bind(":follow", i % 9 == 0 ? std::optional<std::string>("call " + id) : none)
          // Two items share each creation time: the id orders them.
          .Bind(":created", text(T0 - std::chrono::minutes(i / 2)))
          .Bind(":owner", other ? "bob" : "alice");
      item.Run();
      const int kind = i % 6;  // 0: no row
      if (kind == 0) continue;
      row.Reset();
      row.Bind(":id", id)
          .Bind(":due", text(kind == 2 ? T0 + 1h : T0 - std::chrono::minutes(i)))
          .Bind(":snoozed", kind == 4 ? std::optional<std::string>(text(T0 + 1h))
                            : kind == 5 ? std::optional<std::string>(text(T0 - 1min))
                                        : none)
          .Bind(":completed", kind == 3 ? std::optional<std::string>(text(T0 - 1h)) : none)
          .Bind(":level", i % 4 == 0 ? "important" : "normal")
          .Bind(":count", i % 3)
          .Bind(":status", "planned: " + id);
      row.Run();
    }
    tx.Commit();
  }
  auto& s = Scheduler();
  const std::vector<DueReminder> due = s.GetDueStates(false);
  const std::vector<DueReminder> active = s.GetDueStates(true);
  ASSERT_GT(due.size(), 60u);
  EXPECT_EQ(s.CountDueNow(), static_cast<int32_t>(due.size()));

  // What the bounded list shows of an entry.
  const auto shown = [](const DueReminder& d) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", d.Item.Id, d.Item.Title, fmt::join(d.Item.Tags, ","),
                       d.Item.TimeHint.value_or("-"), d.Item.FollowUp.value_or("-"),
                       d.DueAt ? LocalDatabase::FormatUtc(*d.DueAt) : "-", d.Level.value_or("-"), d.RemindCount,
                       d.Status.value_or("-"), ReminderScheduler::PrimaryTag(d.Item));
  };
  for (const int limit : {1, 50, 200, 500}) {
    std::vector<std::string> expected;
    std::set<std::string> listed;
    for (const DueReminder& d : due) {
      if (static_cast<int>(expected.size()) == limit) break;
      expected.push_back(shown(d));
      listed.insert(d.Item.Id);
    }
    std::set<std::string> newest;
    for (const MemoryItem& item : repo_->ListRecent(limit)) newest.insert(item.Id);
    for (const DueReminder& d : active) {
      if (static_cast<int>(expected.size()) == limit) break;
      if (newest.contains(d.Item.Id) && !listed.contains(d.Item.Id)) expected.push_back(shown(d));
    }
    std::vector<std::string> got;
    for (const DueReminder& d : s.GetDueStatesLimited(limit)) got.push_back(shown(d));
    EXPECT_EQ(got, expected) << "limit " << limit;
  }
}

}  // namespace
}  // namespace quelo
