// Planning with the fake AI service: plan reply rules, due decisions,
// malformed replies, and the text helpers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reminders/review_planning.h"
#include "tests/reminders/reminder_fixture.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
using testing::ReminderTest;
namespace rp = review_planning;

// Sets nothing but the id and a title built from it. The other members stay at their defaults,
// which is why the prompt check in PlanReplyRules expects an empty follow-up and "when: none".
MemoryItem Item(std::string id) {
  MemoryItem m;
  m.Id = std::move(id);
  m.Title = "Title " + m.Id;
  return m;
}

// Writes a time without a zone marker, so the reply parser has to read it as local time. Seconds
// are included because one case lies 20 s after T0 and would otherwise equal T0 in the text.
std::string LocalText(UtcTime t) {
  const CivilTime c = t.ToLocal();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Feeds one canned reply through planning and compares the plan of each id. The zone is fixed
// because remind_at texts and the prompt header use local time; on a machine in another zone the
// header check would fail.
TEST_F(ReminderTest, PlanReplyRules) {
  testing::ScopedTimeZone zone("Europe/Berlin");
  UseAi();
  auto& s = Scheduler();
  // Sets 30 minutes as the interval for replies that give no usable one. Passing false keeps the
  // timer off, so no tick can send a prompt of its own and upset the count below.
  s.Configure(false, 30);
  struct Case {
    std::string element;  // without the id
    ReminderPlan expected;
  };
  // Intervals are held to 5..1440 minutes (0 gives 5, 2000 gives 1440) and delays to 0..1440 (-3
  // gives T0). Whole numbers in strings count, but 45.5 and "x" give 30. Levels match by exact
  // case. Where remind_at can be read, the earlier of it and the delay wins: 10 min beats 60, 3 h
  // does not, and a past time or one 20 s ahead means T0.
  const std::vector<Case> cases = {
      {R"("interval_minutes": 0, "delay_minutes": 10)", {"normal", 5, T0 + 10min, std::nullopt}},
      {R"("interval_minutes": 2000, "delay_minutes": 5000)", {"normal", 1440, T0 + 1440min, std::nullopt}},
      {R"("interval_minutes": " 45 ", "delay_minutes": "-3")", {"normal", 45, T0, std::nullopt}},
      {R"("interval_minutes": 45.5, "delay_minutes": "x")", {"normal", 30, T0 + 30min, std::nullopt}},
      {R"("level": "important", "reason": "exam")", {"important", 30, T0 + 30min, "exam"}},
      {R"("level": "Important", "reason": 5)", {"normal", 30, T0 + 30min, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": ")" + LocalText(T0 + 10min) + "\"", {"normal", 30, T0 + 10min, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": ")" + LocalText(T0 + 20s) + "\"", {"normal", 30, T0, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": ")" + LocalText(T0 - 3h) + "\"", {"normal", 30, T0, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": ")" + LocalText(T0 + 3h) + "\"", {"normal", 30, T0 + 60min, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": "2024-05-01T12:15:00Z")", {"normal", 30, T0 + 15min, std::nullopt}},
      {R"("delay_minutes": 60, "remind_at": "soon")", {"normal", 30, T0 + 60min, std::nullopt}},
  };
  std::vector<MemoryItem> items;
  // Prose around the array has to be cut away. The leading elements are of the wrong kind, have an
  // id that is no string, or name an id nobody asked about; none of them may spoil the good
  // elements that follow.
  std::string reply = "Here is the plan:\n[ 7, \"x\", {\"id\": 42, \"level\": \"important\"}, {\"id\": null}, "
                      "{\"id\": \"other\", \"delay_minutes\": 1},";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    items.push_back(Item(fmt::format("c{}", i)));
    reply += fmt::format(R"({{"id": "c{}", {}}},)", i, cases[i].element);
  }
  // The first element of an id counts; an item without one gets the fallback.
  reply += R"({"id": "c0", "delay_minutes": 999}] Done.)";
  // Makes 13 items: c0 to c9 fill the first request, while c10, c11 and this one go into the
  // second.
  items.push_back(Item("unanswered"));
  SetReply(reply);

  // Ten items per request: two requests with the same reply.
  auto plans = s.PlanNewItemsAsync(items, T0);
  // The reply also answers c10 and c11, yet the first call returns plans for its own ten items and
  // no others.
  ASSERT_EQ(plans.size(), 10u);
  // merge moves over entries whose id is not yet in the map, so 10 and 3 plans add up to 13 when
  // the two calls share no id.
  plans.merge(s.PlanNewItemsAsync(std::vector<MemoryItem>(items.begin() + 10, items.end()), T0));
  ASSERT_EQ(plans.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].element);
    EXPECT_EQ(plans.at(fmt::format("c{}", i)), cases[i].expected);
  }
  // An item without an answer is due at T0 itself, unlike an answered element that lacks a delay,
  // which is due 30 minutes later.
  EXPECT_EQ(plans.at("unanswered"),
            (ReminderPlan{"normal", 30, T0, std::string(ReminderTexts::FallbackReason)}));
  EXPECT_NE(LogText().find("Reminder planning reply element skipped: "), std::string::npos);

  // The prompt: header in local time with the weekday, one line per item.
  const auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // T0 is 12:00 UTC, and Berlin is two hours ahead in May, hence 14:00. rfind with position 0
  // tests the start of the prompt.
  EXPECT_EQ(prompts[0].rfind("Local time: 2024-05-01 14:00 (Wednesday)\n", 0), 0u) << prompts[0];
  EXPECT_NE(prompts[0].find("- id: c0 | title: Title c0 | follow-up:  | when: none"), std::string::npos);
}

// UseAi is not called here, so planning has no key and answers from the fallback. The limit of ten
// items applies on that path too: n0 to n9 get plans, while n10 and n11 are left for the caller to
// pass again.
TEST_F(ReminderTest, PlanningOnlyTheFirstTenAndNoRequestWithoutAKey) {
  auto& s = Scheduler();
  std::vector<MemoryItem> items;
  for (int i = 0; i < 12; ++i) items.push_back(Item(fmt::format("n{}", i)));
  const auto plans = s.PlanNewItemsAsync(items, T0);
  EXPECT_EQ(plans.size(), 10u);
  EXPECT_EQ(plans.count("n10"), 0u);
  EXPECT_EQ(plans.at("n3"), (ReminderPlan{"normal", 30, T0, std::string(ReminderTexts::FallbackReason)}));
  EXPECT_TRUE(Prompts().empty());
}

// Covers a reply without brackets, brackets around text that is no JSON, an object where an array
// is needed, and a closing bracket ahead of the opening one. Each must give the item a plan with
// the fallback reason and not throw.
TEST_F(ReminderTest, UnusableRepliesFallBack) {
  UseAi();
  auto& s = Scheduler();
  for (const std::string reply : {"no json here", "[not json]", "{\"id\": \"a\"}", "]["}) {
    SCOPED_TRACE(reply);
    SetReply(reply);
    const auto plans = s.PlanNewItemsAsync({Item("a")}, T0);
    EXPECT_EQ(plans.at("a").Reason, std::string(ReminderTexts::FallbackReason));
  }
  // The reply in force is still the loop's last one, "][", so no JSON can be taken from it and the
  // result is empty.
  EXPECT_FALSE(s.RequestPlanJsonAsync("x", true));
  SetReply("text {\"a\": 1} text");
  // With false the object is accepted, and the words before and after it are dropped before
  // parsing.
  EXPECT_EQ(s.RequestPlanJsonAsync("x", false), json::Json::parse(R"({"a":1})"));
  EXPECT_NE(LogText().find("Reminder planning request failed: "), std::string::npos);
}

TEST_F(ReminderTest, DeeplyNestedRepliesFallBackWithoutRecursion) {
  UseAi();
  auto& s = Scheduler();
  // At 200,000 levels, code that recursed once per level could exhaust the stack, so the depth has
  // to be checked first. The two replies put the nesting directly in the array and inside an
  // element's id.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  for (const std::string& reply : {"[" + deep + "]", R"([{"id": )" + deep + "}]"}) {
    SetReply(reply);
    EXPECT_EQ(s.PlanNewItemsAsync({Item("a")}, T0).at("a").Reason, std::string(ReminderTexts::FallbackReason));
    EXPECT_NE(LogText().find("nests deeper than 64 levels"), std::string::npos);
  }
  // Within the limit, an element whose id is no string is skipped and
  // logged by its kind only.
  SetReply(R"([{"id": [[[1]]], "delay_minutes": 5}])");
  EXPECT_EQ(s.PlanNewItemsAsync({Item("a")}, T0).at("a").Reason, std::string(ReminderTexts::FallbackReason));
  EXPECT_NE(LogText().find("Reminder planning reply element skipped: its id is array, not a string"),
            std::string::npos);
}

// Gives six reminded items to one due decision and checks the three sources of an outcome: a
// usable answer, no answer, and an answer that has to be skipped. The last two are decided by how
// often the item was reminded.
TEST_F(ReminderTest, DueDecisions) {
  UseAi();
  for (const char* id : {"s1", "s2", "d1", "m1", "m2", "bad"}) AddItem(id, {}, std::string("follow ") + id);
  auto& s = Scheduler();
  s.Configure(false, 30);
  // Gives every item a reminder due at T0 with a 30-minute interval, the value a snooze without
  // minutes falls back to.
  for (const char* id : {"s1", "s2", "d1", "m1", "m2", "bad"}) ASSERT_TRUE(s.Reschedule(id, T0, 30, "x"));
  ASSERT_TRUE(s.MarkReminded({"s1", "s2", "d1", "m1", "m2", "bad", "m2"}));  // m2 reminded twice
  // m1 and m2 are left out on purpose, and the id of "bad" is an array, so these three must be
  // settled without the service.
  SetReply(R"([{"id": "s1", "action": "snooze", "minutes": 2, "reason": "busy"},
               {"id": "s2", "action": "snooze"},
               {"id": "d1", "action": "done", "reason": "handled"},
               {"id": ["bad"], "action": "snooze"}])");
  s.PlanDueItemsAsync(repo_->GetByIds({"s1", "s2", "d1", "m1", "m2", "bad"}));

  // The 2 minutes asked for are raised to the minimum of 5.
  EXPECT_EQ(s.GetState("s1")->DueAt, T0 + 5min);
  EXPECT_EQ(s.GetState("s1")->Status, std::string(ReminderTexts::StatusSnoozedPrefix) + "busy");
  EXPECT_EQ(s.GetState("s2")->DueAt, T0 + 30min);
  EXPECT_EQ(s.GetState("s2")->Status, std::string(ReminderTexts::StatusSnoozedPrefix));
  EXPECT_EQ(s.GetState("d1")->Status, std::string(ReminderTexts::StatusDonePrefix) + "handled");
  EXPECT_TRUE(s.GetState("d1")->CompletedAt);
  // Done clears the follow-up and so does expiry (m2 below), while the snoozed s1 keeps its text.
  EXPECT_FALSE(repo_->GetById("d1")->FollowUp);
  // Without an answer, a first reminder is moved on by its interval; a second one expires the
  // item.
  EXPECT_EQ(s.GetState("m1")->Status, std::string(ReminderTexts::StatusRescheduled));  // count 1
  EXPECT_EQ(s.GetState("m1")->DueAt, T0 + 30min);
  EXPECT_EQ(s.GetState("m2")->Status, std::string(ReminderTexts::StatusExpired));  // count 2
  EXPECT_FALSE(repo_->GetById("m2")->FollowUp);
  EXPECT_EQ(s.GetState("bad")->Status, std::string(ReminderTexts::StatusRescheduled));  // element skipped
  EXPECT_EQ(repo_->GetById("s1")->FollowUp, "follow s1");

  const auto prompt = Prompts().back();
  EXPECT_NE(prompt.find("- id: m2 | title: follow m2 | follow-up: none | reminded 2 times"), std::string::npos)
      << prompt;
}

// A pass announces a due item before it stores the decision. If that write fails, the item stays
// due in the database, and without a hold every later pass would announce it again.
TEST_F(ReminderTest, AFailedDecisionWriteIsNotAnnouncedOnEveryTick) {
  AddItem("a");
  auto& s = Scheduler();
  int events = 0;
  s.RemindersChanged.Subscribe([&](const ReminderScheduler::DueGroups&) { ++events; });
  // Decisions cannot be written, counts can.
  Exec("CREATE TRIGGER no_decisions BEFORE UPDATE OF due_at, completed_at ON review_reminders "
       "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  // The count is stored and becomes 1, but the trigger aborts the update of due_at or
  // completed_at, so the item is still due.
  s.RunNowAsync();
  EXPECT_EQ(events, 1);
  Advance(1min);
  s.RunNowAsync();
  EXPECT_EQ(events, 1);  // held, not announced again 15 s later
  Exec("DROP TRIGGER no_decisions");
  // The clock is now 31 minutes past the first announcement, beyond the 30-minute interval. The
  // second reminder brings the count to 2, which expires the item now that the write succeeds.
  Advance(30min);
  s.RunNowAsync();
  EXPECT_EQ(events, 2);  // announced again after one interval
  EXPECT_EQ(s.GetState("a")->Status, std::string(ReminderTexts::StatusExpired));
}

TEST(ReviewPlanningText, Helpers) {
  const json::Json e = json::Json::parse(
      R"({"n": 45, "big": 3000000000, "neg": -7, "f": 45.5, "s": " +12 ", "bad": "12x", "b": true, "t": "x"})");
  EXPECT_EQ(rp::ReadInt(e, "n", 1), 45);
  // 3000000000 exceeds the largest 32-bit int, 2147483647. The fallback is returned, not the
  // nearest value in range.
  EXPECT_EQ(rp::ReadInt(e, "big", 1), 1);
  EXPECT_EQ(rp::ReadInt(e, "neg", 1), -7);
  EXPECT_EQ(rp::ReadInt(e, "f", 1), 1);
  EXPECT_EQ(rp::ReadInt(e, "s", 1), 12);
  EXPECT_EQ(rp::ReadInt(e, "bad", 1), 1);
  EXPECT_EQ(rp::ReadInt(e, "b", 1), 1);
  EXPECT_EQ(rp::ReadInt(e, "missing", 1), 1);

  EXPECT_EQ(rp::Clip(std::nullopt, 80), "");
  // The ellipsis comes on top of the limit, so a cut text can be longer than 80; a text of exactly
  // 80 is left unmarked.
  EXPECT_EQ(rp::Clip(std::string(100, 'a'), 80), std::string(80, 'a') + "\u2026");
  EXPECT_EQ(rp::Clip(std::string(80, 'a'), 80), std::string(80, 'a'));
  // The carriage return and line feed together become one space, and the outer spaces go.
  EXPECT_EQ(rp::Clip(" one\r\ntwo\nthree ", 80), "one two three");
  // Each emoji takes two UTF-16 units. A limit of 3 would fall inside the second one, so the cut
  // moves back to the end of the first.
  EXPECT_EQ(rp::Clip("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3), "\xF0\x9F\x98\x80\u2026");  // no split pair
  // The first ten characters are "one two th"; the cut goes back to the last whole word.
  EXPECT_EQ(rp::Clip("one two three four", 10), "one two\u2026");  // at a word

  // Blank and absent text both give no value, and spaces around a valid time are dropped.
  EXPECT_FALSE(rp::ParseDateTimeOrNull(std::string("  ")));
  EXPECT_FALSE(rp::ParseDateTimeOrNull(std::nullopt));
  EXPECT_EQ(rp::ParseDateTimeOrNull(std::string(" 2024-05-01T12:00:00Z ")), UtcTime::FromCivil(2024, 5, 1, 12));
}

}  // namespace
}  // namespace quelo
