// Resurface, today and suggestion routes: the age words, the follow-up and
// title rules, today's listing, and every gate of the suggestion.

#include "tests/api_features/features_fixture.h"

namespace quelo::testing {
namespace {

using Json = json::Json;
using std::chrono::hours;
using std::chrono::minutes;

class ResurfaceTest : public FeaturesTest {
 protected:
  void EnableSuggestions(bool configured = true) {
    SetAiConfigured(configured, [](AppSettings& settings) { settings.PromptExtraEnabled = true; });
  }
  Json Suggestion() { return GetJson("/api/suggestion")["messages"]; }
};

TEST_F(ResurfaceTest, AgeOfTheNewestTitle) {
  const struct {
    int hours_ago;
    std::string message;
  } cases[] = {
      {23, "Today you noted \xE2\x80\x9CGarden plan\xE2\x80\x9D. Still on your mind?"},
      {25, "Yesterday you noted \xE2\x80\x9CGarden plan\xE2\x80\x9D. Still on your mind?"},
      {49, "2 days ago you noted \xE2\x80\x9CGarden plan\xE2\x80\x9D. Still on your mind?"},
  };
  for (const auto& c : cases) {
    items_->DeleteAll();
    const MemoryItem item = Store("Garden plan", "x", hours(c.hours_ago));
    const Json answer = GetJson("/api/resurface");
    EXPECT_EQ(answer["message"], c.message) << c.hours_ago;
    EXPECT_EQ(answer["id"], item.Id);
  }
}

TEST_F(ResurfaceTest, FollowUpFirstUnlessItHoldsSeparators) {
  EXPECT_EQ(GetJson("/api/resurface"), (Json{{"message", "Nothing to look back on yet."}, {"id", nullptr}}));

  Store("Call the plumber", "x", hours(1), [](MemoryItem& item) { item.FollowUp = "a | b | c"; });
  // The follow-up with two bars is skipped; the title still serves.
  EXPECT_EQ(GetJson("/api/resurface")["message"],
            "Today you noted \xE2\x80\x9C" "Call the plumber\xE2\x80\x9D. Still on your mind?");

  const MemoryItem older =
      Store("Taxes", "x", hours(30), [](MemoryItem& item) { item.FollowUp = "File the tax return by Friday"; });
  const Json answer = GetJson("/api/resurface");
  // The cut ends in an ellipsis at a word, with no full stop after it.
  EXPECT_EQ(answer["message"], "Don't forget: File the tax return by\xE2\x80\xA6");
  EXPECT_EQ(answer["id"], older.Id);
}

TEST_F(ResurfaceTest, TodayListsOnlyTodaysItems) {
  Store("Yesterday's note", "x", hours(24 * 2));
  const MemoryItem today = Store("Fresh note", "x", minutes(1));
  const Json answer = GetJson("/api/today");
  EXPECT_EQ(answer["date"], "2026-03-18 12:00");
  ASSERT_EQ(answer["count"], 1);
  EXPECT_EQ(answer["items"][0]["id"], today.Id);
}

TEST_F(ResurfaceTest, SuggestionGates) {
  const MemoryItem plan = Store("Garden plan", "Plant tomatoes in May", hours(3));
  Reply("Give the user", [](const std::string& prompt) {
    return prompt.find("Garden plan") != std::string::npos ? "How are the tomatoes?" : "Any news on the trip?";
  });

  // Switched off (the default), then not configured: no suggestion.
  EXPECT_EQ(Suggestion(), Json::array());
  EnableSuggestions(false);
  EXPECT_EQ(Suggestion(), Json::array());
  EXPECT_TRUE(Prompts().empty());

  EnableSuggestions();
  EXPECT_EQ(Suggestion(), Json::array({"How are the tomatoes?"}));
  // Within three minutes: nothing.
  clock_.Advance(minutes(2));
  EXPECT_EQ(Suggestion(), Json::array());
  // Later: the item suggested last is not chosen again; with no other item
  // there is nothing to say.
  clock_.Advance(minutes(2));
  EXPECT_EQ(Suggestion(), Json::array());
  Store("Trip", "Book the train", hours(5));
  EXPECT_EQ(Suggestion(), Json::array({"Any news on the trip?"}));
  EXPECT_EQ(Prompts().size(), 2u);

  // A chat entry of yesterday holds the suggestion back.
  clock_.Advance(minutes(10));
  LocalApiServer::ChatLog()->UpsertEntry("e1", "user", "hello", clock_.Now() - hours(24));
  EXPECT_EQ(Suggestion(), Json::array());
  EXPECT_EQ(Prompts().size(), 2u);
  (void)plan;
}

TEST_F(ResurfaceTest, SuggestionPrefersAnOrdinaryNoteAndDropsATooShortReply) {
  EnableSuggestions();
  Store("Note", "Water the basil", hours(2));
  Store("Weekly summary", "A quiet week", hours(1),
        [](MemoryItem& item) { item.Source = std::string(api::kDigestSource); });
  Reply("Give the user", "?");
  EXPECT_EQ(Suggestion(), Json::array());
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_NE(Prompts()[0].find("Water the basil"), std::string::npos);
}

}  // namespace
}  // namespace quelo::testing
