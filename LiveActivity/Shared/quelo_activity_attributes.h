#pragma once
// QueloActivityAttributes: the one attributes type of the app's Live
// Activities, with its changing part ContentState. The activity store
// keeps, for each activity, its attributes (fixed for its life) and the
// latest content state, both in the coded (JSON) forms below; the widget
// program decodes the states with this same type.
//
// Coded forms: attributes {"activityId": text}; state {"title", "subtitle",
// "kind", "progress" (only when present), "updatedAt"} in that order.
// Decoding requires every key but "progress" with a value of its type
// (a missing or null "progress" gives none) and ignores unknown keys.
//
// Plain values; no shared state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/utc_time.h"

namespace quelo {

struct QueloActivityAttributes {
  struct ContentState {
    std::string title;
    std::string subtitle;
    std::string kind;
    std::optional<double> progress;
    UtcTime updatedAt;

    ContentState() = default;
    ContentState(std::string title, std::string subtitle, std::string kind, std::optional<double> progress,
                 UtcTime updated_at)
        : title(std::move(title)),
          subtitle(std::move(subtitle)),
          kind(std::move(kind)),
          progress(progress),
          updatedAt(updated_at) {}

    // Texts equal, progress absent in both or numerically equal (0 equals
    // -0, a NaN equals nothing), and the same instant.
    bool operator==(const ContentState& other) const;
    // Agrees with ==: -0 hashes as 0.
    std::size_t Hash() const;

    std::string Encode() const;
    static std::optional<ContentState> Decode(std::string_view json);
  };

  std::string activityId;

  QueloActivityAttributes() = default;
  explicit QueloActivityAttributes(std::string activity_id) : activityId(std::move(activity_id)) {}

  std::string Encode() const;
  static std::optional<QueloActivityAttributes> Decode(std::string_view json);
};

}  // namespace quelo

template <>
struct std::hash<quelo::QueloActivityAttributes::ContentState> {
  std::size_t operator()(const quelo::QueloActivityAttributes::ContentState& state) const { return state.Hash(); }
};
