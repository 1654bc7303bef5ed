#pragma once
// QueryIntent: the structured filter of a recall search (time range, kind,
// source label, text, flag, two labels). A value: equal members make equal
// intents with equal hashes, which the recall cache relies on.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "util/utc_time.h"

namespace quelo {

struct QueryIntent {
  std::optional<UtcTime> Start;  // inclusive
  std::optional<UtcTime> End;    // exclusive
  std::optional<std::string> Kind;
  std::optional<std::string> SourceType;
  std::optional<std::string> Text;
  bool Flagged = false;
  std::optional<std::string> LabelA;  // only items with a link carrying this first label
  std::optional<std::string> LabelB;  // only items with a link carrying this second label

  // No time, all five texts blank and no flag.
  bool IsEmpty() const;
  // Members with their values, for logs and test output.
  std::string ToString() const;

  bool operator==(const QueryIntent&) const = default;
};

struct QueryIntentHash {
  std::size_t operator()(const QueryIntent& intent) const;
};

}  // namespace quelo

template <>
struct std::hash<quelo::QueryIntent> : quelo::QueryIntentHash {};
