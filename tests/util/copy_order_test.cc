#include "util/copy_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quelo {
namespace {

UtcTime At(int second) { return UtcTime::FromCivil(2026, 5, 1, 12, 0, second); }

struct Named {
  std::string name;
  CopyRank rank;
};

// Pairs of copies and deletions of one item: which one every place keeps.
TEST(CopyOrderTest, PairsRankAsAPersonWouldExpect) {
  const struct Case {
    const char* what;
    CopyRank higher, lower;
  } cases[] = {
      {"a later person change over an earlier one", CopyRank::Copy(At(2), std::nullopt), CopyRank::Copy(At(1), std::nullopt)},
      {"a person's change over an analysis of an older version, written later", CopyRank::Copy(At(2), std::nullopt),
       CopyRank::Copy(At(3), At(0))},
      {"an analysis over the unanalysed copy of its version", CopyRank::Copy(At(3), At(0)),
       CopyRank::Copy(At(0), std::nullopt)},
      {"a later analysis over an earlier one of the same version", CopyRank::Copy(At(4), At(0)),
       CopyRank::Copy(At(3), At(0))},
      {"a later person change over an earlier deletion", CopyRank::Copy(At(2), std::nullopt), CopyRank::Deletion(At(1))},
      {"a deletion over an analysis written after it of an earlier version", CopyRank::Deletion(At(1)),
       CopyRank::Copy(At(3), At(0))},
      {"a deletion over a change at its own time", CopyRank::Deletion(At(1)), CopyRank::Copy(At(1), std::nullopt)},
      {"a later deletion over an earlier one", CopyRank::Deletion(At(2)), CopyRank::Deletion(At(1))},
      {"equal times: the larger digest", CopyRank::Copy(At(1), std::nullopt, 7), CopyRank::Copy(At(1), std::nullopt, 3)},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.higher, c.lower) << c.what;
    EXPECT_LT(c.lower, c.higher) << c.what;
  }
  // An editedAt that is not before the update time is no automatic write
  // (an older or a confused peer): the copy is a person's.
  EXPECT_EQ(CopyRank::Copy(At(2), At(2)), CopyRank::Copy(At(2), std::nullopt));
  EXPECT_EQ(CopyRank::Copy(At(2), At(5)), CopyRank::Copy(At(2), std::nullopt));
  EXPECT_EQ(CopyRank::Copy(At(3), At(1)).EditedAt(), At(1));
  EXPECT_FALSE(CopyRank::Copy(At(3), std::nullopt).EditedAt());
  EXPECT_FALSE(CopyRank::Deletion(At(3)).EditedAt());
  // Digests are read only when they decide.
  EXPECT_TRUE(NeedsDigests(CopyRank::Copy(At(1), std::nullopt), CopyRank::Copy(At(1), std::nullopt)));
  EXPECT_FALSE(NeedsDigests(CopyRank::Copy(At(1), std::nullopt), CopyRank::Copy(At(2), std::nullopt)));
  EXPECT_FALSE(NeedsDigests(CopyRank::Copy(At(3), At(1)), CopyRank::Copy(At(3), At(2))));
  EXPECT_FALSE(NeedsDigests(CopyRank::Deletion(At(1)), CopyRank::Deletion(At(1))));
}

// The three writes that made a cycle under two rules (a deletion weighed
// by the person's time, copies by their update time) and a set of others:
// one order over all, so every arrival order ends with the same one.
TEST(CopyOrderTest, TheOrderIsTotalAndTransitive) {
  const std::vector<Named> ranks = {
      {"analysis of t0 at t3", CopyRank::Copy(At(3), At(0), 11)},
      {"deletion at t1", CopyRank::Deletion(At(1))},
      {"person edit at t2", CopyRank::Copy(At(2), std::nullopt, 5)},
      {"capture at t0", CopyRank::Copy(At(0), std::nullopt, 9)},
      {"analysis of t2 at t4", CopyRank::Copy(At(4), At(2), 2)},
      {"same edit time, other texts", CopyRank::Copy(At(2), std::nullopt, 6)},
      {"deletion at t2", CopyRank::Deletion(At(2))},
  };
  for (const Named& a : ranks) {
    for (const Named& b : ranks) {
      const int relations = (a.rank < b.rank) + (a.rank == b.rank) + (a.rank > b.rank);
      EXPECT_EQ(relations, 1) << a.name << " / " << b.name;
      EXPECT_EQ(a.rank == b.rank, a.name == b.name) << a.name << " / " << b.name;
      for (const Named& c : ranks) {
        if (a.rank > b.rank && b.rank > c.rank) {
          EXPECT_GT(a.rank, c.rank) << a.name << " > " << c.name;
        }
      }
    }
  }
  // The cycle: the edit outranks the deletion, which outranks the analysis.
  EXPECT_GT(ranks[2].rank, ranks[1].rank);
  EXPECT_GT(ranks[1].rank, ranks[0].rank);
  EXPECT_GT(ranks[2].rank, ranks[0].rank);
  // Keeping the higher of each arrival, in every order, ends the same.
  std::vector<std::size_t> order = {0, 1, 2};
  do {
    CopyRank kept = ranks[order[0]].rank;
    for (std::size_t i = 1; i < order.size(); ++i) kept = std::max(kept, ranks[order[i]].rank);
    EXPECT_EQ(kept, ranks[2].rank);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(CopyOrderTest, DigestsTellTextsApartAndSkipBlankListEntries) {
  const auto digest = [](std::string a, std::string b, std::vector<std::string> tags) {
    CopyDigest d;
    d.Text(a).Text(b);
    for (const auto& tag : tags) d.ListEntry(tag);
    return d.EndList().Value();
  };
  EXPECT_EQ(digest("title", "text", {"a"}), digest("title", "text", {"a"}));
  EXPECT_NE(digest("title", "text", {}), digest("titl", "etext", {}));
  EXPECT_NE(digest("a", "", {}), digest("", "a", {}));
  EXPECT_NE(digest("t", "c", {"a", "b"}), digest("t", "c", {"ab"}));
  EXPECT_EQ(digest("t", "c", {"a", " ", ""}), digest("t", "c", {"a"}));
}

}  // namespace
}  // namespace quelo
