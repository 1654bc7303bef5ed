// Review routes: the due list with its count, complete, snooze (ids and
// minutes), the review action's three words, and every route without a
// scheduler.

#include "tests/api_features/features_fixture.h"

namespace quelo::testing {
namespace {

using Json = json::Json;
using std::chrono::hours;
using std::chrono::minutes;

class ReviewTest : public FeaturesTest {};

TEST_F(ReviewTest, DueListAndCount) {
  const MemoryItem due = Store("Due now", "x", hours(3), [](MemoryItem& item) { item.TimeHint = "morning"; });
  const MemoryItem later = Store("Due later", "x", hours(2));
  const MemoryItem unplanned = Store("Unplanned", "x", hours(1));
  const UtcTime now = clock_.Now();
  // The plans lie five minutes before and one hour after the clock, and the third item gets none,
  // so a due count of 1 can be told from a list of three.
  ASSERT_TRUE(scheduler_->SavePlans({{due.Id, ReminderPlan{"important", 60, now - minutes(5), "soon"}},
                                     {later.Id, ReminderPlan{"normal", 60, now + hours(1), "later"}}},
                                    now - hours(1)));

  const ApiResponse response = Get("/api/reviews/due");
  const Json reviews = BodyJson(response);
  EXPECT_EQ(reviews["enabled"], true);
  EXPECT_EQ(reviews["mode"], "spaced");
  // Saving plans straight to the scheduler does not count as a run.
  EXPECT_EQ(reviews["lastRun"], nullptr);
  EXPECT_EQ(reviews["dueCount"], 1);
  ASSERT_EQ(reviews["items"].size(), 3u);
  const Json& first = reviews["items"][0];
  EXPECT_EQ(first["id"], due.Id);
  // The label is the item's own TimeHint; the plan's "soon" does not take its place.
  EXPECT_EQ(first["label"], "morning");
  EXPECT_EQ(first["nextAt"], "2026-03-18 11:55");
  EXPECT_EQ(first["state"], "important");
  EXPECT_EQ(first["count"], 0);
  std::vector<std::string> keys;
  // The order of the members is checked too. json::Json sorts its keys, so the raw body is parsed
  // again into the type that keeps them as sent.
  const json::OrderedJson ordered = json::OrderedJson::parse(response.Body);
  for (const auto& [key, value] : ordered["items"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "followUp", "label", "nextAt", "state", "count", "detail"}));
  // The item without a plan is looked up by id, which leaves its place in the list open.
  for (const Json& entry : reviews["items"]) {
    if (entry["id"] == unplanned.Id) {
      EXPECT_EQ(entry["nextAt"], nullptr);
    }
  }

  // Completing the due one answers the list without it.
  const Json done = BodyJson(Post("/api/reviews/complete", {{"itemId", due.Id}}));
  EXPECT_EQ(done["ok"], true);
  // The answer is worked out after the completion: the due count falls from 1 to 0 and the list
  // from three items to two.
  EXPECT_EQ(done["reviews"]["dueCount"], 0);
  EXPECT_EQ(done["reviews"]["items"].size(), 2u);
  EXPECT_TRUE(scheduler_->GetState(due.Id)->CompletedAt);
}

TEST_F(ReviewTest, SnoozeIdsAndMinutes) {
  const MemoryItem a = Store("A");
  const MemoryItem b = Store("B");
  // Empty ids are dropped, so A, "" and B count as 2, and an empty ids list falls back to itemId.
  // Minutes of 0, -5, 2.5 or null become 30, while text such as "15" is refused. A row without its
  // own error expects the message for missing ids.
  const struct {
    Json body;
    int status;
    int count;
    int minutes;
    std::string error = std::string(api::kNoIdsMessage);
  } cases[] = {
      {{{"ids", {a.Id, "", b.Id}}}, 200, 2, 30},
      {{{"ids", Json::array()}, {"itemId", a.Id}}, 200, 1, 30},
      {{{"itemId", a.Id}, {"minutes", 0}}, 200, 1, 30},
      {{{"itemId", a.Id}, {"minutes", -5}}, 200, 1, 30},
      {{{"itemId", a.Id}, {"minutes", 1}}, 200, 1, 1},
      {{{"itemId", a.Id}, {"minutes", 2.5}}, 200, 1, 30},
      {{{"itemId", a.Id}, {"minutes", nullptr}}, 200, 1, 30},
      {{{"itemId", a.Id}, {"minutes", "15"}}, 400, 0, 0, "The member minutes has the wrong type."},
      {{{"ids", {""}}, {"itemId", ""}}, 400, 0, 0},
      {Json::array(), 400, 0, 0},
  };
  for (const auto& c : cases) {
    const ApiResponse response = Post("/api/reviews/snooze", c.body);
    ASSERT_EQ(response.StatusCode, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(ErrorOf(response), c.error) << c.body;
    }
    if (c.status != 200) continue;
    EXPECT_EQ(BodyJson(response), (Json{{"ok", true}, {"count", c.count}, {"minutes", c.minutes}})) << c.body;
    // The rows run in order on the same item and the clock stands still, so this also shows that a
    // new snooze replaces the last one: 30 minutes, then 1, then 30 again.
    EXPECT_EQ(scheduler_->GetState(a.Id)->SnoozedUntil, clock_.Now() + minutes(c.minutes)) << c.body;
  }
  // Only the first row named B, and the later snoozes of A left it alone.
  EXPECT_EQ(scheduler_->GetState(b.Id)->SnoozedUntil, clock_.Now() + minutes(30));
}

TEST_F(ReviewTest, ReviewActionWords) {
  const MemoryItem item = Store("Read the lease");
  // The item id is checked before the action, so a blank id with a valid word still gets the id
  // message. A missing action is read as an empty word, hence the text that ends after the colon.
  const struct {
    Json body;
    int status;
    std::string error;
  } refusals[] = {
      {Json::object(), 400, std::string(api::kItemIdRequiredMessage)},
      {{{"itemId", "  "}, {"action", "rate"}}, 400, std::string(api::kItemIdRequiredMessage)},
      {{{"itemId", item.Id}, {"action", "jump"}}, 400, "Unknown review action: jump"},
      {{{"itemId", item.Id}}, 400, "Unknown review action: "},
  };
  for (const auto& c : refusals) {
    const ApiResponse response = Post("/api/review/action", c.body);
    EXPECT_EQ(response.StatusCode, c.status) << c.body;
    EXPECT_EQ(ErrorOf(response), c.error) << c.body;
  }
  EXPECT_EQ(PostRaw("/api/review/action", "not json").StatusCode, 400);

  // A rating left out counts as "good"; the next call shows that a later rating replaces it.
  Json answer = BodyJson(Post("/api/review/action", {{"itemId", item.Id}, {"action", "rate"}}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["digest"]["days"], 7);
  EXPECT_EQ(scheduler_->GetState(item.Id)->Status, "review:good");
  Post("/api/review/action", {{"itemId", item.Id}, {"action", "rate"}, {"rating", "hard"}});
  EXPECT_EQ(scheduler_->GetState(item.Id)->Status, "review:hard");

  // This route takes no minutes from the body: 5 is sent, and the item is snoozed for 1440, one
  // day.
  Post("/api/review/action", {{"itemId", item.Id}, {"action", "snooze"}, {"minutes", 5}});
  EXPECT_EQ(scheduler_->GetState(item.Id)->SnoozedUntil, clock_.Now() + minutes(1440));

  answer = BodyJson(Post("/api/review/action", {{"itemId", item.Id}, {"action", "complete"}}));
  EXPECT_TRUE(scheduler_->GetState(item.Id)->CompletedAt);
  EXPECT_EQ(answer["digest"]["upcoming"].size(), 1u);
}

TEST_F(ReviewTest, EveryRouteAnswersWithoutAScheduler) {
  const MemoryItem item = Store("A");
  // Only AppServices loses the scheduler. The fixture keeps its own pointer, so the last check can
  // still ask it whether anything was recorded.
  AppServices::SetScheduler(std::shared_ptr<ReminderScheduler>());
  // Whole objects are compared, so mode and lastRun must be absent here, not null.
  const Json empty = {{"items", Json::array()}, {"enabled", false}, {"dueCount", 0}};
  EXPECT_EQ(GetJson("/api/reviews/due"), empty);
  EXPECT_EQ(BodyJson(Post("/api/reviews/complete", {{"itemId", item.Id}})),
            (Json{{"reviews", empty}, {"ok", true}}));
  EXPECT_EQ(Post("/api/reviews/snooze", {{"itemId", item.Id}}).StatusCode, 200);
  const Json answer = BodyJson(Post("/api/review/action", {{"itemId", item.Id}, {"action", "rate"}}));
  EXPECT_EQ(answer["digest"]["due"], Json::array());
  EXPECT_FALSE(scheduler_->GetState(item.Id));
}

}  // namespace
}  // namespace quelo::testing
