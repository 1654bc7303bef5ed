// Weekly digest routes: the week's counts, the theme, the summary by the AI
// service or the template, and the stored summary item.

#include "api/api_texts.h"
#include "tests/api_features/features_fixture.h"

namespace quelo::testing {
namespace {

using Json = json::Json;
using std::chrono::hours;

class DigestTest : public FeaturesTest {};

TEST_F(DigestTest, CountsNonOverlappingOccurrences) {
  const struct {
    std::string_view text, keyword;
    int32_t count;
  } cases[] = {
      {"ababab", "ab", 3}, {"aaa", "aa", 1}, {"aaaa", "aa", 2}, {"Meeting meeting", "meeting", 1},
      {"", "ab", 0},       {"abc", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalApiServer::CountOccurrences(c.text, c.keyword), c.count) << c.text;
}

TEST_F(DigestTest, ThemeByTotalsWithTheFirstCountedWinningATie) {
  const struct {
    std::string text;
    std::string theme;
    std::string sentence;
  } cases[] = {
      {"   ", "quiet", "Nothing was captured this week."},
      {"nothing to see", "mixed", "This week covered a bit of everything."},
      // A tie of 1 each: the theme whose keyword row comes first wins,
      // wherever its word stands in the text.
      {"sleep, then a meeting", "work", "Work came up once."},
      {"a trip, then sleep", "health", "Health came up once."},
      {"project meeting report", "work", "Work came up several times this week."},
      {"project meeting report client", "work", "This week was mostly about work."},
      {"book trip trip", "travel", "Travel plans came up a few times."},
  };
  for (const auto& c : cases) {
    const auto [theme, sentence] = LocalApiServer::DetectWeeklyTheme(c.text);
    EXPECT_EQ(theme, c.theme) << c.text;
    EXPECT_EQ(sentence, c.sentence) << c.text;
  }
}

TEST_F(DigestTest, AnEmptyWeek) {
  Store("Old meeting", "from last month", hours(24 * 8));
  const Json digest = GetJson("/api/digest/weekly");
  EXPECT_EQ(digest["days"], 7);
  EXPECT_EQ(digest["itemCount"], 0);
  EXPECT_EQ(digest["characterCount"], 0);
  EXPECT_EQ(digest["summary"], "No memories were captured this week.");
  EXPECT_EQ(digest["theme"], (Json{{"name", "quiet"}, {"sentence", "Nothing was captured this week."}}));
}

TEST_F(DigestTest, TheWeeksItemsRemindersAndTotals) {
  Store("Too old", "old", hours(24 * 7 + 1));
  const MemoryItem a = Store("Team meeting", "project \xF0\x9F\x98\x80", hours(30));  // 8 + 2 units
  const MemoryItem b = Store("Walk", "sleep early", hours(2));                          // 11 units
  ASSERT_TRUE(scheduler_->CompleteReminder(a.Id));

  const Json digest = GetJson("/api/digest/weekly");
  EXPECT_EQ(digest["itemCount"], 2);
  EXPECT_EQ(digest["characterCount"], 21);
  ASSERT_EQ(digest["items"].size(), 2u);
  EXPECT_EQ(digest["items"][0]["id"], a.Id);
  // Every active item is a due review (the two of the week and the old one,
  // minus the completed one); the completed reminder is the week's entry.
  EXPECT_EQ(digest["due"].size(), 2u);
  EXPECT_EQ(digest["dueBrief"].size(), 2u);
  EXPECT_EQ(digest["dueBrief"][0].size(), 3u);
  ASSERT_EQ(digest["upcoming"].size(), 1u);
  EXPECT_EQ(digest["upcoming"][0]["itemId"], a.Id);
  EXPECT_EQ(digest["upcoming"][0]["at"], "2026-03-18 12:00");
  EXPECT_EQ(digest["theme"]["name"], "work");
  EXPECT_EQ(digest["summary"], "This week: 2 memories with 21 characters, 1 review done, 2 memories in the review list.");
  (void)b;
}

TEST_F(DigestTest, SummaryFromTheServiceOrTheTemplateIsStored) {
  Store("Project kickoff", "meeting with the client");
  // A reply of exactly 20 characters is not enough: the template is used.
  Reply("Write a warm", "12345678901234567890");
  Json answer = BodyJson(Post("/api/digest/summary", Json::object()));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["summary"].get<std::string>().rfind("This week you kept 1 memory (", 0), 0u) << answer;
  EXPECT_EQ(answer["stats"], (Json{{"itemCount", 1}, {"characterCount", 23}, {"upcomingCount", 0}, {"dueCount", 1},
                                   {"theme", "work"}}));
  // The template says why it was written.
  EXPECT_EQ(answer["templateNote"], std::string(api::kDigestTemplateUnusable));
  const std::string first_id = answer["savedId"];

  // Written again the same week: the week's summary is replaced, not added.
  ClearReplies();
  Reply("Write a warm", "A busy week of work!!");  // 21 characters
  answer = BodyJson(Post("/api/digest/summary", Json::object()));
  EXPECT_EQ(answer["summary"], "A busy week of work!!");
  EXPECT_FALSE(answer.contains("templateNote"));
  EXPECT_EQ(answer["savedId"], first_id);

  const Json saved = GetJson("/api/digest/weekly")["savedSummaries"];
  ASSERT_EQ(saved.size(), 1u);
  const std::optional<MemoryItem> stored = items_->GetById(first_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Content, "A busy week of work!!");
  EXPECT_EQ(stored->Title, "Weekly summary 2026-03-12 to 2026-03-18");
  EXPECT_EQ(stored->SourceRef, "digest:2026-03-12");
  EXPECT_EQ(stored->SourceLabel(), "weekly summary");
  // A stored summary is about the week, not one of its memories: the
  // counts stay those of the week's own memories.
  const Json week = GetJson("/api/digest/weekly");
  EXPECT_EQ(week["itemCount"], 1);
  EXPECT_EQ(week["characterCount"], 23);
  EXPECT_EQ(week["items"].size(), 1u);
}

TEST_F(DigestTest, MostlyOnlyWhenTheThemeRunsThroughMostMemories) {
  const struct {
    std::vector<std::string> texts;
    std::string sentence;
  } cases[] = {
      // One long work memory among four: it came up, the week was not mostly it.
      {{"project meeting report client", "roses", "a letter", "the car"}, "Work came up several times this week."},
      {{"project meeting", "client report", "roses"}, "This week was mostly about work."},
      {{"project meeting", "client report", "roses", "the car"}, "Work came up several times this week."},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalApiServer::DetectWeeklyTheme(c.texts).second, c.sentence);
}

// The theme is the tag most of the week's memories hold, whatever words
// their texts use; the template's summary says it once and never ends a
// sentence after an ellipsis.
TEST_F(DigestTest, ThemeIsTheWeeksMostFrequentTagAndTheTemplateReads) {
  const auto tagged = [](std::vector<std::string> tags) {
    return [tags](MemoryItem& item) { item.Tags = tags; };
  };
  Store("Project meeting with the client", "report deadline for the client project", hours(1), tagged({"idea", "work"}));
  for (int i = 0; i < 6; ++i) Store("Sketch " + std::to_string(i), "a small thought", hours(2), tagged({"idea"}));
  // A long title: the summary's list of titles ends with it, cut at a word.
  Store("Plan the garden shed with shelves for pots and a bench by the window and a rain barrel", "a shed",
        hours(0), tagged({"idea", "idea"}));
  Json digest = GetJson("/api/digest/weekly");
  EXPECT_EQ(digest["theme"], (Json{{"name", "idea"}, {"sentence", "Every memory this week is tagged \u201Cidea\u201D."}}));
  const std::string summary = BodyJson(Post("/api/digest/summary", Json::object()))["summary"];
  EXPECT_EQ(summary.find("\u2026."), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Theme:"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\u2026 Reviews done: none. Every memory this week is tagged \u201Cidea\u201D."),
            std::string::npos) << summary;

  const struct {
    std::vector<std::vector<std::string>> tags;
    std::string theme, sentence;
  } cases[] = {
      {{{"work"}, {"idea", "life"}, {"idea"}}, "idea", "Most memories this week are tagged \u201Cidea\u201D."},
      {{{"work"}, {"idea"}, {"life"}, {"idea"}, {"work"}}, "work", "2 memories this week are tagged \u201Cwork\u201D."},
      {{{"life"}, {}}, "life", "One memory this week is tagged \u201Clife\u201D."},
  };
  for (const auto& c : cases) {
    items_->DeleteAll();
    for (const auto& tags : c.tags) Store("Note", "no keywords here", hours(1), tagged(tags));
    digest = GetJson("/api/digest/weekly");
    EXPECT_EQ(digest["theme"]["name"], c.theme);
    EXPECT_EQ(digest["theme"]["sentence"], c.sentence);
  }
}

// The stored summary fits 60 units with its ellipsis, cut at a word.
TEST_F(DigestTest, StoredSummaryIsCutAt60Units) {
  const std::string sixty(60, 'x');
  const std::string emoji = std::string(59, 'y') + "\xF0\x9F\x98\x80";  // 61 units, the cut inside the emoji
  const auto at60 = api_->SaveDigestMemory(sixty);
  const auto at61 = api_->SaveDigestMemory(sixty + "x");
  const auto split = api_->SaveDigestMemory(emoji);
  const auto words = api_->SaveDigestMemory("A calm week in the garden, with tomatoes planted by the south fence.");
  ASSERT_TRUE(at60 && at61 && split && words);
  EXPECT_EQ(at60->Summary, sixty);
  EXPECT_EQ(at61->Summary, std::string(59, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(split->Summary, std::string(59, 'y') + "\xE2\x80\xA6");
  EXPECT_EQ(words->Summary, "A calm week in the garden, with tomatoes planted by the\xE2\x80\xA6");
  EXPECT_FALSE(api_->SaveDigestMemory("   "));
}

}  // namespace
}  // namespace quelo::testing
