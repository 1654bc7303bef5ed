/*
 * Adds up reciprocal ranks, so an id that comes first in two lists gets 2/61 and passes one that
 * leads a single list with 1/61.
 */
#include "store/rank_fusion.h"

#include <cstdint>
#include <set>

#include "util/text.h"

namespace quelo {

double RankFusion::Score(std::optional<int> rank1, std::optional<int> rank2, std::optional<int> rank3,
                         std::optional<int> rank4, int k) {
  double score = 0;
  for (const auto& rank : {rank1, rank2, rank3, rank4}) {
    // 64-bit sum: a huge rank must not wrap around.
    if (rank && *rank >= 1) score += 1.0 / static_cast<double>(int64_t{*rank} + k);
  }
  return score;
}

RankFusion::ScoreMap RankFusion::Fuse(const std::vector<std::vector<std::string>>& lists) {
  ScoreMap scores;
  for (const auto& list : lists) {
    std::set<std::string, IdComparer> seen;
    int64_t rank = 0;
    for (const auto& id : list) {
      // Skipped entries use up no rank: in the list a, a, b the id b has rank 2 and adds 1/62.
      if (text::IsBlank(id) || !seen.insert(id).second) continue;
      ++rank;
      scores[id] += 1.0 / static_cast<double>(rank + DefaultK);
    }
  }
  return scores;
}

}  // namespace quelo
