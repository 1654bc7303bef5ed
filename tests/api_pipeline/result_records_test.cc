// Search result entries, the digest's entry records, their JSON, and the
// readers and text helpers the route handlers share.

#include <gtest/gtest.h>

#include "api/api_json.h"
#include "api/api_text_utils.h"
#include "api/result_records.h"
#include "recall/recall_engine.h"
#include "tests/support/temp_dir.h"

namespace quelo::testing {
namespace {

// The shapes of the recall engine's records, as the conversions read them.
struct Hit {
  MemoryItem Item;
  // Absent for a hit that has no passage of its own to name; such a hit still becomes an entry.
  std::optional<std::string> ChunkId;
  // Passed on as the value of the entry's reason, as the 3 in the first hit below shows.
  int ChunkIndex = 0;
  std::optional<std::string> ChunkText;
  // Becomes the score, rounded to four places. It is repeated inside the entry's match only when
  // the meaning helped to select the hit.
  double Similarity = 0;
  // Decides the wording of the reason and the "by" list in the JSON.
  RecallMatch Match;
  // Becomes the detail of the reason.
  std::string Passage;
};
struct Response {
  std::optional<std::string> Answer;
  std::vector<MemoryItem> Items;
  bool Confident = false;
  // No value and an empty list are different states. Without a value the entries are made from
  // Items, with no reasons and a score of 0.
  std::optional<std::vector<Hit>> Hits;
  std::optional<std::string> Mode;
};
struct Due {
  MemoryItem Item;
  std::optional<UtcTime> DueAt;
  // The level and RemindCount can each turn the highlight on without the other.
  std::optional<std::string> Level;
  int32_t RemindCount = 0;
  std::optional<std::string> Status;
};
struct Completed {
  std::string ItemId;
  std::string Title;
  UtcTime CompletedAt;
  // Holds the rating behind the prefix "review:"; other text, or none, gives no rating.
  std::optional<std::string> Status;
};

// CreatedAt stays at its default, which is why the entry JSON below shows 0001-01-01 00:00.
MemoryItem Item(const std::string& id) {
  MemoryItem item;
  item.Id = id;
  item.Title = "T " + id;
  return item;
}

TEST(ResultRecords, ScoresRoundToFourPlacesHalvesToEven) {
  EXPECT_EQ(api::RoundScore(0.123456), 0.1235);
  // In ten-thousandths this is 2.5, a tie that goes to the even 2. The next value is 3.5 and goes
  // to 4, so rounding halves up or down would fail one of the two.
  EXPECT_EQ(api::RoundScore(0.00025), 0.0002);
  EXPECT_EQ(api::RoundScore(0.00035), 0.0004);
  EXPECT_EQ(api::RoundScore(-0.00025), -0.0002);
  // Scaled by ten thousand this is 2.5e21, beyond a 64-bit integer, so the rounding must not pass
  // through one. The value has no decimals to lose and comes back as it was.
  EXPECT_EQ(api::RoundScore(2.5e17), 2.5e17);
  EXPECT_EQ(api::RoundScore(0), 0);
}

TEST(ResultRecords, HitsBecomeEntriesAndItemsOnlyWithoutHits) {
  ScopedTimeZone zone("UTC");
  Response response;
  response.Items = {Item("x"), Item("y"), Item("z")};
  const auto from_items = api::ToSearchItems(response);
  ASSERT_EQ(from_items.size(), 3u);
  EXPECT_EQ(from_items[2].Id, "z");
  EXPECT_EQ(from_items[0].Score, 0);
  EXPECT_TRUE(from_items[0].Reasons.empty());

  // Every hit says why it is there, with the passage as the detail.
  RecallMatch by_words;
  by_words.Words = {"garden"};
  by_words.Meaning = true;
  // Items still holds x, y and z from above, so getting a and b proves that the hits take
  // precedence. The second hit has a similarity but an empty match, to show that the number alone
  // explains nothing.
  response.Hits = std::vector<Hit>{{Item("a"), "chunk-1", 3, std::nullopt, 0.123456, by_words, "A garden bench."},
                                   {Item("b"), std::nullopt, 0, "t", -0.212, RecallMatch{}, ""}};
  const auto from_hits = api::ToSearchItems(response);
  ASSERT_EQ(from_hits.size(), 2u);
  EXPECT_EQ(from_hits[0].Id, "a");
  EXPECT_EQ(from_hits[0].Reasons,
            (std::vector<SearchReason>{
                {"Contains the word \u201Cgarden\u201D. Related in meaning to your question.", "A garden bench.", 3}}));
  EXPECT_EQ(from_hits[0].Score, 0.1235);
  // A hit with an empty match still gets one reason, the general sentence that MatchReason falls
  // back to.
  EXPECT_EQ(from_hits[1].Reasons.size(), 1u);
  // No similarity is offered for a hit that its meaning did not select.
  EXPECT_EQ(from_hits[1].Match, (SearchMatch{{}, {}, std::nullopt}));

  EXPECT_EQ(api::WriteJson(json::OrderedJson(from_hits[0])),
            "{\"id\":\"a\",\"title\":\"T a\",\"createdAt\":\"0001-01-01 00:00\",\"kind\":\"text\","
            "\"sourceLabel\":\"manual\",\"reasons\":[{\"reason\":\"Contains the word \\u201Cgarden\\u201D. Related in "
            "meaning to your question.\",\"detail\":\"A garden bench.\",\"value\":3}],\"score\":0.1235,"
            "\"match\":{\"by\":[\"words\",\"meaning\"],\"words\":[\"garden\"],\"similarity\":0.1235}}");

  // The optional now holds an empty list, and with no items either the result is empty.
  response.Hits = std::vector<Hit>{};
  response.Items.clear();
  EXPECT_TRUE(api::ToSearchItems(response).empty());
}

TEST(ResultRecords, TheReasonSaysWhatSelectedTheResult) {
  // Each ground adds its own sentence, in the order given. One word takes the singular form, while
  // three are joined by a comma and a final "and". The close flag turns "Related in meaning" into
  // "Close in meaning", and a match without grounds gets the general sentence.
  const struct {
    SearchMatch match;
    bool close;
    std::string reason;
  } cases[] = {
      {{{"date"}, {}, std::nullopt}, false, "Written 2026-12-14, within the time searched."},
      {{{"followUp", "filters"}, {}, std::nullopt}, false, "Has an open follow-up. Matches your filters."},
      {{{"words", "meaning"}, {"garden", "bench", "spring"}, 0.5}, true,
       "Contains the words \u201Cgarden\u201D, \u201Cbench\u201D and \u201Cspring\u201D. Close in meaning to your "
       "question."},
      {{{"link"}, {}, std::nullopt}, false, "Linked to a memory that matches."},
      {{{}, {}, std::nullopt}, false, "Among the memories that fit your question best."},
  };
  for (const auto& c : cases) EXPECT_EQ(api::MatchReason(c.match, c.close, "2026-12-14"), c.reason);
}

// The conversion must also accept the engine's own types, not just the look-alikes above.
TEST(ResultRecords, ConvertsTheRecallEnginesResponse) {
  ScopedTimeZone zone("UTC");
  RecallResponse response;
  response.Items = {Item("x")};
  RecallMatch by_date;
  by_date.InTimeSpan = true;
  response.Hits = std::vector<RecallHit>{RecallHit{Item("x"), "c", 2, "text", 0.00035, by_date, "The text."}};
  // The date is set on the hit's copy of the item alone, so the reason below has to take its date
  // from there and not from Items.
  response.Hits->front().Item.CreatedAt = UtcTime::FromCivil(2026, 12, 14, 9);
  const auto entries = api::ToSearchItems(response);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Reasons,
            (std::vector<SearchReason>{{"Written 2026-12-14, within the time searched.", "The text.", 2}}));
  EXPECT_EQ(entries[0].Score, 0.0004);
}

TEST(ResultRecords, SummaryItemTagAndHighlight) {
  Due due{Item("d"), std::nullopt, std::nullopt, 1, std::nullopt};
  // The tag is the first one that is not blank, trimmed: two entries are skipped and "  work  "
  // becomes "work".
  due.Item.Tags = {"", " ", "  work  ", "home"};
  due.Item.FollowUp = "call back";
  EXPECT_EQ(api::ToSummaryItem(due), (ApiSummaryItem{"d", "T d", "call back", "work", false}));

  due.Item.Tags.clear();
  EXPECT_EQ(api::ToSummaryItem(due).Tag, api::kDefaultTag);
  // This spelling does not count as the highlight level, and one reminder is not enough either.
  due.Level = "IMPORTANT";
  EXPECT_FALSE(api::ToSummaryItem(due).Highlight);
  // Two reminders suffice even though the level still does not count.
  due.RemindCount = 2;
  EXPECT_TRUE(api::ToSummaryItem(due).Highlight);
  // Back to zero, so that the level alone has to turn the highlight on.
  due.RemindCount = 0;
  due.Level = std::string(api::kHighlightLevel);
  EXPECT_TRUE(api::ToSummaryItem(due).Highlight);
}

TEST(ResultRecords, ReminderItemRating) {
  const UtcTime at = UtcTime::FromCivil(2026, 5, 6, 7, 8);
  // The prefix counts only at the very start, so "done: review:good" has no rating. A bare
  // "review:" gives an empty rating, which is not the same as none.
  struct {
    std::optional<std::string> status;
    std::optional<std::string> rating;
  } cases[] = {
      {"review:good", "good"}, {"review:", ""}, {"done: review:good", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const ApiReminderItem item = api::ToReminderItem(Completed{"i", "t", at, c.status});
    EXPECT_EQ(item.Rating, c.rating) << c.status.value_or("(none)");
    EXPECT_EQ(item.At, at);
  }
  EXPECT_EQ(api::WriteJson(json::OrderedJson(api::ToReminderItem(Completed{"i", "t", at, "review:ok"}))),
            "{\"itemId\":\"i\",\"title\":\"t\",\"at\":\"2026-05-06 07:08\",\"rating\":\"ok\"}");
}

TEST(ResultRecords, DigestJsonKeepsMemberOrder) {
  // The values follow the declaration order of the members, so reordering DigestResult changes
  // what this line means. The three lists are items, due and upcoming, and only due is filled.
  DigestResult digest{2, 10, {}, {ApiSummaryItem{"d", "t", std::nullopt, "x", true}}, {}, "Theme", "Sentence", "Sum"};
  EXPECT_EQ(api::WriteJson(json::OrderedJson(digest)),
            "{\"itemCount\":2,\"characterCount\":10,\"items\":[],\"due\":[{\"id\":\"d\",\"title\":\"t\","
            "\"followUp\":null,\"tag\":\"x\",\"highlight\":true}],\"upcoming\":[],\"theme\":\"Theme\","
            "\"themeSentence\":\"Sentence\",\"summary\":\"Sum\"}");
}

TEST(ApiReaders, OptionalUtcTimeHonoursTheZoneDesignator) {
  // New York is five hours behind UTC in January. If a time without a designator were read as
  // local, "plain" would come out as 08:04:05 instead of 03:04:05.
  ScopedTimeZone zone("America/New_York");
  const json::Json body = {{"z", "2026-01-02T03:04:05Z"},
                           {"offset", "2026-01-02T03:04:05+02:00"},
                           {"plain", "2026-01-02T03:04:05"},
                           {"day", "2026-01-02"},
                           {"blank", "  "},
                           {"bad", "yesterday"},
                           {"number", 5}};
  EXPECT_EQ(api::OptionalUtcTime("z", body), UtcTime::FromCivil(2026, 1, 2, 3, 4, 5));
  // Two hours ahead of UTC, so 03:04:05 there is 01:04:05 in UTC.
  EXPECT_EQ(api::OptionalUtcTime("offset", body), UtcTime::FromCivil(2026, 1, 2, 1, 4, 5));
  EXPECT_EQ(api::OptionalUtcTime("plain", body), UtcTime::FromCivil(2026, 1, 2, 3, 4, 5));
  // A date without a time means midnight UTC.
  EXPECT_EQ(api::OptionalUtcTime("day", body), UtcTime::FromCivil(2026, 1, 2));
  // Blank text, text that is no date, a value of another type and a missing member all give no
  // value, and none of them throws.
  EXPECT_EQ(api::OptionalUtcTime("blank", body), std::nullopt);
  EXPECT_EQ(api::OptionalUtcTime("bad", body), std::nullopt);
  EXPECT_EQ(api::OptionalUtcTime("number", body), std::nullopt);
  EXPECT_EQ(api::OptionalUtcTime("missing", body), std::nullopt);
}

TEST(ApiTextUtils, DistinctJoinSeparatorsAndShortText) {
  // Entries are trimmed before they are compared, so " a " and "a" count once. Blank ones are
  // skipped, and letter case counts, so "A" is added.
  std::vector<std::string> list;
  api::AddDistinct(" a ", list);
  api::AddDistinct("a", list);
  api::AddDistinct("  ", list);
  api::AddDistinct("A", list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A"}));
  EXPECT_EQ(api::JoinOrDefault(list), "a, A");
  EXPECT_EQ(api::JoinOrDefault({}), "none");

  EXPECT_FALSE(api::HasFewSeparators("  "));
  // One bar is accepted and two are too many. The fullwidth bar counts like the plain one, so
  // mixing the two kinds does not get round the limit.
  EXPECT_TRUE(api::HasFewSeparators("a | b"));
  EXPECT_FALSE(api::HasFewSeparators("a | b | c"));
  EXPECT_FALSE(api::HasFewSeparators("a \xEF\xBD\x9C b | c"));

  // The quotes around the text and the full stop inside them are both removed.
  EXPECT_EQ(api::ShortText("\"Short.\""), "Short");
  // 24 characters is the longest text shown whole. With 25 the cut keeps 23, so that the ellipsis
  // brings it back to 24.
  EXPECT_EQ(api::ShortText(std::string(24, 'x')), std::string(24, 'x'));
  // A cut that falls inside a word goes back to the space before it: 23 characters of the second
  // text end in "room f", which leaves "book the meeting room". In the fourth the only space comes
  // after the first letter, so the cut stays at 23. The last counts characters and not bytes: two
  // ideographs and 21 letters.
  const struct {
    std::string text;
    std::string shown;
  } cuts[] = {
      {std::string(25, 'x'), std::string(23, 'x') + "\u2026"},
      {"book the meeting room for Friday", "book the meeting room\u2026"},
      {"Wir treffen uns am Bahnhofsvorplatz", "Wir treffen uns am\u2026"},
      {"a bcdefghijklmnopqrstuvwxyz", "a bcdefghijklmnopqrstuv\u2026"},
      {"\xE6\x97\xA5\xE6\x9C\xAC" + std::string(30, 'x'), "\xE6\x97\xA5\xE6\x9C\xAC" + std::string(21, 'x') + "\u2026"},
  };
  for (const auto& c : cuts) EXPECT_EQ(api::ShortText(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace quelo::testing
