#pragma once
// RankFusion: reciprocal-rank fusion, the arithmetic with which the recall
// engine merges its ranked candidate lists (k = 60). IdComparer is the one
// comparison of item ids (and tag keys) across the system: ordinal.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

struct IdComparer {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  static bool Equal(std::string_view a, std::string_view b) { return a == b; }
};

class RankFusion {
 public:
  RankFusion() = delete;

  static constexpr int DefaultK = 60;

  using ScoreMap = std::map<std::string, double, IdComparer>;

  // Sum of 1 / (rank + k) over the ranks that are present and at least 1.
  static double Score(std::optional<int> rank1, std::optional<int> rank2, std::optional<int> rank3,
                      std::optional<int> rank4, int k);
  // For every distinct non-blank id of every list: the sum over the lists
  // of 1 / (rank + 60), rank = position among the list's distinct
  // non-blank ids, from 1.
  static ScoreMap Fuse(const std::vector<std::vector<std::string>>& lists);
};

}  // namespace quelo
