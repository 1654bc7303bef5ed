/*
 * Checks the repository's searches and listings: full-text and scan search, filters and paging,
 * intents and labels, time windows, changes and tag counts. A test collects items in items_
 * through Add, adjusts their fields, writes them with one SaveAll and only then queries; a field
 * changed after SaveAll would not reach the database. The minute given to Add sets the creation
 * time, which fixes the newest-first order that many expectations spell out as lists of ids.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "tests/store/store_fixture.h"
#include "util/text.h"

namespace quelo {
namespace {

using testing::StoreTest;

class ItemSearchTest : public StoreTest {
 protected:
  // The returned reference points into items_, so it must be used before the next Add, which may
  // move the vector's elements. The minute counts from 12:00 on 1 May 2024; items with the same
  // minute have equal creation times.
  MemoryItem& Add(std::string id, std::string title, std::string content = "", int minute = 0) {
    items_.push_back(Item(std::move(id), std::move(title), UtcTime::FromCivil(2024, 5, 1, 12, minute)));
    items_.back().Content = std::move(content);
    return items_.back();
  }
  void SaveAll() {
    // Saving goes through a non-const reference because Save can write fields, such as the owner,
    // back into the item.
    for (auto& item : items_) repo_.Save(item);
  }
  static std::vector<std::string> Ids(const std::vector<MemoryItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.Id);
    return ids;
  }

  std::vector<MemoryItem> items_;
  MemoryItemRepository repo_;
};

TEST_F(ItemSearchTest, FullTextFindsSubstringsAsOnePhrase) {
  Add("zh", "会议记录", "今天下午和团队讨论了项目计划");
  Add("ja", "買い物", "東京駅で新しい傘を買った");
  // The content is full of signs and words that full-text query syntax gives a meaning to, so the
  // cases below can show that they are matched as plain text.
  Add("ops", "Operators", "say \"hi\" OR NEAR(x) -minus *star");
  Add("en", "Planning", "quarterly roadmap review");
  SaveAll();

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"项目计", {"zh"}},                  // 3-character CJK substring
      {"東京駅", {"ja"}},
      {"ROADMAP", {"en"}},                 // case-insensitive
      {"admap rev", {"en"}},               // inside words, across a space
      {"\"hi\" OR", {"ops"}},              // quotes and operators are plain text
      {"NEAR(x)", {"ops"}},
      {"-minus *st", {"ops"}},
      {"roadmap OR 会议", {}},              // OR is not an operator
      {"ro*", {}},                         // * is not a prefix operator
      {"项目", {}},                        // below the 3-character minimum
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_.SearchIdsFullText(c.query, 10), c.expected) << c.query;
  EXPECT_TRUE(repo_.SearchIdsFullText(std::nullopt, 10).empty());

  // The rows were saved without an owner, so under any scope they vanish; the full-text path has
  // to apply the scope as the other reads do.
  repo_.SetScope("other");
  EXPECT_TRUE(repo_.SearchIdsFullText("roadmap", 10).empty());
}

// The text search of recall skips the scan of every row where the
// full-text phrase found nothing: for three characters or more the index
// finds whatever the scan finds (it folds case at least as widely), so the
// answers stay the same. '%' and '_' are literal on both paths.
TEST_F(ItemSearchTest, TheIndexFindsWhateverTheScanFinds) {
  Add("zh", "会议记录", "今天下午和团队讨论了项目计划");
  Add("ja", "買い物", "東京駅で新しい傘を買った");
  Add("mixed", "Quarterly ROADMAP", "École et Straße, 100% done_now");
  Add("eon", "An eon ago", "a 1000 year plan");
  Add("emoji", "Smile", "smile 😀ab");
  Add("tags", "t").Tags = {"GardenWork"};
  // back() is still the "tags" item, so this one row lets the queries reach both a tag
  // ("gardenwork") and a follow-up ("ring ann").
  items_.back().FollowUp = "Ring Anna";
  SaveAll();

  const std::string queries[] = {"项目计", "今天下午和", "東京駅で", "roadmap", "RoadMap", "ly roadm", "quarterly r",
                                 "école", "ÉCOLE", "straße", "STRASSE", "100%", "0% d", "done_now", "e_n", "10_0",
                                 "gardenwork", "ring ann", "nothing like it", "😀ab", "😀a", "会议", "项", "%", "_",
                                 "e%n", "_a", "0%"};
  // std::includes needs both ranges sorted, and the two searches need not agree on order, so ids
  // are sorted before they are compared.
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const std::string& query : queries) {
    // The limit of 200 is far above the six saved rows, so neither search is cut short and the
    // sets can be compared in full.
    const auto scanned = sorted(repo_.SearchIdsContaining(query, 200));
    const auto indexed = sorted(repo_.SearchIdsFullText(query, 200));
    // The length is counted in code points, not bytes: "项目计" is nine bytes of UTF-8 but three
    // characters. The index may find more than the scan, so inclusion is required and not
    // equality.
    if (text::CodePoints(query).size() >= 3) {
      EXPECT_TRUE(std::includes(indexed.begin(), indexed.end(), scanned.begin(), scanned.end())) << query;
    }
    // What recall's text search answered before: the phrase, else the scan.
    const auto before = indexed.empty() ? scanned : indexed;
    // For "会议", two characters, the index finds nothing, so the expected answer is the scan's,
    // which is "zh".
    EXPECT_EQ(sorted(repo_.SearchIdsMatchingText(query, 200)), before) << query;
  }
  // Literal wildcards: "e_n" is not "eon", "10_0" is not "1000".
  EXPECT_EQ(repo_.SearchIdsContaining("e_n", 10), std::vector<std::string>{"mixed"});
  EXPECT_TRUE(repo_.SearchIdsContaining("10_0", 10).empty());
  // As a wildcard this would match all six rows; taken literally it occurs only in "100%
  // done_now".
  EXPECT_EQ(repo_.SearchIdsContaining("%", 10), std::vector<std::string>{"mixed"});
  EXPECT_EQ(repo_.SearchIdsMatchingText("_", 10), std::vector<std::string>{"mixed"});
  // Below three characters only the scan answers; so for "😀a", three
  // UTF-16 units but two characters.
  EXPECT_EQ(repo_.SearchIdsMatchingText("会议", 10), std::vector<std::string>{"zh"});
  EXPECT_EQ(repo_.SearchIdsMatchingText("😀a", 10), std::vector<std::string>{"emoji"});
  EXPECT_TRUE(repo_.SearchIdsMatchingText("  ", 10).empty());
}

TEST_F(ItemSearchTest, SearchFiltersPagesAndCounts) {
  for (int i = 0; i < 5; ++i) {
    // The work items get minutes 0 to 4, so w4 is the newest of them.
    auto& item = Add("w" + std::to_string(i), "work item " + std::to_string(i), "", i);
    item.Tags = {"work"};
  }
  Add("f", "with follow-up", "", 10).FollowUp = "ring back";
  Add("p", "private", "50% done", 11).Tags = {"home"};
  SaveAll();

  // The order is w4, w3, w2, w1, w0; skipping one and taking two gives w3 and w2. The total counts
  // the matches before paging, hence 5.
  auto [page, total] = repo_.Search("work item", "", 2, 1);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(Ids(page), (std::vector<std::string>{"w3", "w2"}));  // newest first, offset 1

  // A negative offset acts as 0, and "all" filters nothing: five work items plus "f" and "p" make
  // 7.
  EXPECT_EQ(repo_.Search("", "all", 1000, -5).second, 7);
  EXPECT_EQ(repo_.Search("", "all", 1000, -5).first.size(), 7u);
  EXPECT_EQ(repo_.Search("", "  ", 0, 0).first.size(), 1u);          // limit 0 acts as 1
  // This filter selects items that have a follow-up, which only "f" does.
  EXPECT_EQ(Ids(repo_.Search("", MemoryItemRepository::FilterSpecial, 10, 0).first), std::vector<std::string>{"f"});
  EXPECT_EQ(repo_.Search("", "hom", 10, 0).second, 1);                // tag substring
  EXPECT_EQ(repo_.Search("  50%  ", "", 10, 0).second, 1);            // query trimmed
  // Query and filter must both hold. Five items match "work", but none of them is tagged "home".
  EXPECT_EQ(repo_.Search("work", "home", 10, 0).second, 0);
  // The scan covers the follow-up too, ignoring case: "RING" is found in "ring back".
  EXPECT_EQ(repo_.SearchIdsContaining("RING", 10), std::vector<std::string>{"f"});
  EXPECT_TRUE(repo_.SearchIdsContaining(" ", 10).empty());
}

TEST_F(ItemSearchTest, IntentAndLabels) {
  Add("a", "alpha", "", 1).FollowUp = "todo";
  Add("b", "beta", "", 2).ContentType = "image/png";
  Add("c", "gamma", "", 3);
  Add("d", "delta", "", 4).Tags = {"work"};
  SaveAll();
  MemoryLinkRepository links;
  // Labels belong to links, not to items. The link from a to b carries both labels, the one from c
  // to d only the first.
  ASSERT_TRUE(links.AddLink("a", "b", MemoryLinkTypes::LinkType1, std::string("trip"), std::string("2024")));
  ASSERT_TRUE(links.AddLink("c", "d", MemoryLinkTypes::LinkType2, std::string("trip"), std::nullopt));

  // An intent with no condition finds nothing; it does not stand for every row.
  EXPECT_TRUE(repo_.SearchIdsByIntent(QueryIntent{}, 10).empty());
  EXPECT_TRUE(repo_.SearchIdsByIntent(std::nullopt, 10).empty());
  QueryIntent flagged;
  flagged.Flagged = true;
  EXPECT_EQ(repo_.SearchIdsByIntent(flagged, 10), std::vector<std::string>{"a"});
  QueryIntent range;
  // The start is inclusive and the end exclusive: b at 12:02 and c at 12:03 are found, d at 12:04
  // is not.
  range.Start = UtcTime::FromCivil(2024, 5, 1, 12, 2);
  range.End = UtcTime::FromCivil(2024, 5, 1, 12, 4);
  EXPECT_EQ(repo_.SearchIdsByIntent(range, 10), (std::vector<std::string>{"c", "b"}));
  QueryIntent kind;
  kind.Kind = "image";
  EXPECT_EQ(repo_.SearchIdsByIntent(kind, 10), std::vector<std::string>{"b"});
  QueryIntent text;
  text.Text = "wor";
  EXPECT_EQ(repo_.SearchIdsByIntent(text, 10), std::vector<std::string>{"d"});
  QueryIntent labels;
  labels.LabelA = "trip";
  // A label reaches both ends of a link that carries it, so two links give four items, newest
  // first.
  EXPECT_EQ(repo_.SearchIdsByIntent(labels, 10), (std::vector<std::string>{"d", "c", "b", "a"}));
  // Both labels must be on the same link, which leaves a and b.
  labels.LabelB = "2024";
  EXPECT_EQ(repo_.SearchIdsByIntent(labels, 10), (std::vector<std::string>{"b", "a"}));

  // Two blank labels select nothing, like an empty intent.
  EXPECT_EQ(repo_.ListByLabels(" ", "", 10, 0).second, 0);
  // The full order is d, c, b, a; skipping one and taking one gives c, while the total stays 4.
  auto [page, total] = repo_.ListByLabels("trip", "", 1, 1);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(Ids(page), std::vector<std::string>{"c"});
  // A deleted link no longer labels its items.
  ASSERT_TRUE(links.DeleteLink(links.LinkId("c", "d", MemoryLinkTypes::LinkType2)));
  EXPECT_EQ(repo_.ListByLabels("trip", "", 10, 0).second, 2);
}

TEST_F(ItemSearchTest, TimeListings) {
  // Ids run from t100 at minute 0 to t124 at minute 24, so id order is also time order.
  for (int i = 0; i < 25; ++i) Add("t" + std::to_string(100 + i), "item", "", i);
  SaveAll();

  // Minute 22 is t122's own time, and t122 is in neither list. Of the 22 earlier items, t100 to
  // t121, the nearest 20 come back oldest first although 25 were asked for. Only two later items
  // exist, so the limit of 5 is not reached.
  auto [earlier, later] = repo_.GetNeighbours(UtcTime::FromCivil(2024, 5, 1, 12, 22), 25, 5);
  ASSERT_EQ(earlier.size(), 20u);
  EXPECT_EQ(earlier.front().Id, "t102");
  EXPECT_EQ(earlier.back().Id, "t121");
  EXPECT_EQ(Ids(later), (std::vector<std::string>{"t123", "t124"}));
  // Here a limit of 0 really returns nothing, unlike Search and ListBySource, where it acts as 1.
  auto none = repo_.GetNeighbours(UtcTime::FromCivil(2024, 5, 1, 12, 10), 0, 0);
  EXPECT_TRUE(none.first.empty() && none.second.empty());

  EXPECT_EQ(repo_.ListRecent(2).front().Id, "t124");
  EXPECT_EQ(repo_.ListAll().size(), 25u);
  // The start time is included: t123 at minute 23 counts along with t124.
  EXPECT_EQ(repo_.ListCreatedSince(UtcTime::FromCivil(2024, 5, 1, 12, 23), 10).size(), 2u);
  // Minutes 20 to 24 hold five items, all of kind "text", so there is a single group.
  EXPECT_EQ(repo_.CountGroupsSince(UtcTime::FromCivil(2024, 5, 1, 12, 20)),
            (std::vector<std::pair<std::string, int>>{{"text", 5}}));
}

TEST_F(ItemSearchTest, ListChangedSinceIsStrictAndOrdered) {
  const UtcTime t = UtcTime::FromCivil(2024, 7, 1);
  for (int i = 0; i < 4; ++i) {
    auto& item = Add("c" + std::to_string(i), "x");
    // Update times lie one microsecond apart, the smallest step the stored text can hold, so
    // rounding would break the order tested here.
    item.UpdatedAt = t + Micros(i);
  }
  SaveAll();
  // Three items are newer than t and the limit keeps the two oldest. A caller can therefore go on
  // from the last time it received, as the next call does with t + 2 to get c3.
  const auto changed = repo_.ListChangedSince(t, 2);
  EXPECT_EQ(Ids(changed), (std::vector<std::string>{"c1", "c2"}));  // never the one equal to since
  EXPECT_EQ(Ids(repo_.ListChangedSince(t + Micros(2), 500)), std::vector<std::string>{"c3"});
  EXPECT_TRUE(repo_.ListChangedSince(t + Micros(3), 500).empty());
}

TEST_F(ItemSearchTest, ListBySourceClampsItsLimit) {
  for (int i = 0; i < 3; ++i) Add("s" + std::to_string(i), "x", "", i).Source = "quick";
  Add("o", "x").Source = "other";
  SaveAll();
  // A limit of 0 is raised to 1 and so returns one item.
  EXPECT_EQ(repo_.ListBySource("quick", 0).size(), 1u);
  EXPECT_EQ(Ids(repo_.ListBySource("quick", 900)), (std::vector<std::string>{"s2", "s1", "s0"}));
}

TEST_F(ItemSearchTest, TagsByFrequency) {
  Add("1", "x").Tags = {"work", "home"};
  // "work " is trimmed and counted as "work", the blank is skipped, and "Work" stays a tag of its
  // own because case matters. The counts are work 3, home 2, Work 1.
  Add("2", "x").Tags = {"work ", " ", "Work"};
  Add("3", "x").Tags = {"home", "work"};
  Add("4", "x");
  Add("5", "x").Tags = {"zeta"};
  SaveAll();
  // A NULL list and an unreadable one add no tags, so "zeta" is absent from the result, yet both
  // rows still count among the five items.
  Exec("UPDATE memory_items SET tags = NULL WHERE id = '4'");
  Exec("UPDATE memory_items SET tags = 'oops' WHERE id = '5'");
  EXPECT_EQ(repo_.ListTagsByFrequency(), (std::vector<std::string>{"work", "home", "Work"}));
  EXPECT_EQ(repo_.CountItems(), 5);
  EXPECT_EQ(repo_.CountItemsSecondary(), 0);
}

}  // namespace
}  // namespace quelo
