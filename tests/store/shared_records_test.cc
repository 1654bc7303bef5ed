/*
 * Checks small records and functions that need no database: when a query intent is empty or equal
 * to another, how ranks from several lists are combined into one score, and what a new source
 * document holds.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "store/query_intent.h"
#include "store/rank_fusion.h"
#include "store/source_document.h"

namespace quelo {
namespace {

TEST(QueryIntentTest, IsEmpty) {
  EXPECT_TRUE(QueryIntent{}.IsEmpty());
  QueryIntent spaces;
  spaces.Kind = "  ";
  spaces.Text = "";
  // The full-width space is blank as well, so this intent has three set members and is still
  // empty.
  spaces.LabelA = "\u3000";
  EXPECT_TRUE(spaces.IsEmpty());

  QueryIntent start;
  start.Start = UtcTime::FromCivil(2024, 1, 1);
  QueryIntent flagged;
  flagged.Flagged = true;
  QueryIntent label_b;
  label_b.LabelB = "x";
  for (const auto& intent : {start, flagged, label_b}) EXPECT_FALSE(intent.IsEmpty()) << intent.ToString();
}

TEST(QueryIntentTest, ValueEqualityAndHash) {
  const QueryIntent a{UtcTime::FromCivil(2024, 1, 1), std::nullopt, "image", std::nullopt, "t", false, "x", std::nullopt};
  QueryIntent b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<QueryIntent>()(a), std::hash<QueryIntent>()(b));
  b.Flagged = true;
  EXPECT_NE(a, b);
  // A text moved to another member is a different intent.
  QueryIntent moved = a;
  moved.LabelA.reset();
  moved.LabelB = "x";
  EXPECT_NE(a, moved);
  // The second a equals the first and is dropped, which leaves three intents.
  std::unordered_set<QueryIntent> set = {a, b, moved, a};
  EXPECT_EQ(set.size(), 3u);
}

TEST(RankFusionTest, Score) {
  // Each rank adds 1 / (60 + rank), so ranks 1 and 3 give 1/61 + 1/63; the missing rank and the 0
  // add nothing.
  EXPECT_DOUBLE_EQ(RankFusion::Score(1, std::nullopt, 3, 0, 60), 1.0 / 61 + 1.0 / 63);
  EXPECT_EQ(RankFusion::Score(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60), 0);
  EXPECT_EQ(RankFusion::Score(-4, 0, std::nullopt, std::nullopt, 60), 0);
  // Added in 32-bit integers, 2147483647 + 60 would overflow, and a wrapped negative sum would
  // push the score below zero.
  EXPECT_GT(RankFusion::Score(2147483647, std::nullopt, std::nullopt, std::nullopt, 60), 0);  // no wrap-around
}

TEST(RankFusionTest, FuseCountsDistinctNonBlankRanks) {
  // The second "a" is ignored, so "a" scores 1/61. The blank takes no rank, which puts "c" second
  // in its list with 1/62. "b" adds up its ranks 2 and 1.
  const auto scores = RankFusion::Fuse({{"a", "b", "a"}, {"b", " ", "c"}});
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_DOUBLE_EQ(scores.at("a"), 1.0 / 61);
  EXPECT_DOUBLE_EQ(scores.at("b"), 1.0 / 62 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(scores.at("c"), 1.0 / 62);
  EXPECT_TRUE(RankFusion::Fuse({}).empty());
}

TEST(SourceDocumentTest, Defaults) {
  const UtcTime before = UtcTime::Now();
  const SourceDocument doc;
  const SourceDocument other;
  EXPECT_EQ(doc.Id.size(), 36u);
  EXPECT_NE(doc.Id, other.Id);
  EXPECT_EQ(static_cast<int>(doc.Kind), 0);
  EXPECT_TRUE(doc.Title.empty() && doc.Content.empty() && doc.SourceName.empty() && doc.SourcePath.empty());
  EXPECT_EQ(doc.State, 0);
  EXPECT_TRUE(doc.Keywords.empty() && doc.Tags.empty() && doc.Extracted.empty() && doc.Metadata.empty());
  // The import time is taken when the object is built, so it must lie between two readings of the
  // clock.
  EXPECT_GE(doc.ImportedAt, before);
  EXPECT_LE(doc.ImportedAt, UtcTime::Now());
  EXPECT_EQ(SourceKindName(SourceKind::Drop), "Drop");
  // A value without a name is shown as its number.
  EXPECT_EQ(SourceKindName(static_cast<SourceKind>(3)), "3");
  const ClassificationResult result;
  EXPECT_EQ(result.Category, 0);
  EXPECT_EQ(result.Confidence, 0);
}

}  // namespace
}  // namespace quelo
