#pragma once
// The result records that pass between route handlers and the JSON
// writer: the weekly digest (DigestResult) with its two entry records,
// ApiSummaryItem (one due review) and ApiReminderItem (one reminder of the
// week), and the search result entry (SearchResultItem) made from each
// ranked hit of a recall search.
//
// The conversions from the memory engine's records are templates over the
// members those records carry (DueReminder: Item, Level, RemindCount; a
// completed reminder: ItemId, Title, CompletedAt, Status; RecallResponse:
// Hits, Items; RecallHit: Item, ChunkId, ChunkIndex, ChunkText,
// Similarity), so this layer needs no engine header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/item_view.h"
#include "store/memory_item.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo {

struct ApiSummaryItem {
  std::string Id;
  std::string Title;
  std::optional<std::string> FollowUp;
  std::string Tag;
  bool Highlight = false;
  bool operator==(const ApiSummaryItem&) const = default;
};

struct ApiReminderItem {
  std::string ItemId;
  std::string Title;
  UtcTime At;
  std::optional<std::string> Rating;
  bool operator==(const ApiReminderItem&) const = default;
};

struct DigestResult {
  int32_t ItemCount = 0;
  int32_t CharacterCount = 0;
  std::vector<ItemView> Items;
  std::vector<ApiSummaryItem> Due;
  std::vector<ApiReminderItem> Upcoming;
  std::string Theme;
  std::string ThemeSentence;
  std::string Summary;
  bool operator==(const DigestResult&) const = default;
};

struct SearchReason {
  std::string Reason;
  std::string Detail;
  int32_t Value = 0;
  bool operator==(const SearchReason&) const = default;
};

struct SearchResultItem {
  std::string Id;
  std::string Title;
  std::string CreatedAt;
  std::string Kind;
  std::string SourceLabel;
  std::vector<SearchReason> Reasons;
  double Score = 0;
  bool operator==(const SearchResultItem&) const = default;
};

// Reminder times are shown in the display pattern without conversion.
void to_json(json::OrderedJson& out, const ApiSummaryItem& item);
void to_json(json::OrderedJson& out, const ApiReminderItem& item);
void to_json(json::OrderedJson& out, const DigestResult& digest);
void to_json(json::OrderedJson& out, const SearchReason& reason);
void to_json(json::OrderedJson& out, const SearchResultItem& item);

namespace api {

// The tag of a due review whose item has no tag that is not blank.
inline constexpr std::string_view kDefaultTag = "other";
// The reminder level that highlights a due review (the scheduler's marked
// level, compared exactly).
inline constexpr std::string_view kHighlightLevel = "important";
// The scheduler's review-status prefix; the rating follows it.
inline constexpr std::string_view kReviewedPrefix = "review:";
static_assert(kReviewedPrefix.size() == 7);

// A score rounded to 4 decimal places, halves to even; magnitudes of 1e16
// and more (and values that are not finite) stay as they are.
double RoundScore(double score);

ApiSummaryItem MakeSummaryItem(const MemoryItem& item, const std::optional<std::string>& level, int32_t count);
ApiReminderItem MakeReminderItem(std::string item_id, std::string title, UtcTime at,
                                 const std::optional<std::string>& status);
SearchResultItem MakeSearchItem(const MemoryItem& item, std::vector<SearchReason> reasons, double score);

template <typename Due>
ApiSummaryItem ToSummaryItem(const Due& due) {
  return MakeSummaryItem(due.Item, due.Level, due.RemindCount);
}

template <typename Entry>
ApiReminderItem ToReminderItem(const Entry& entry) {
  return MakeReminderItem(entry.ItemId, entry.Title, entry.CompletedAt, entry.Status);
}

namespace detail {
template <typename T>
const T* ListOf(const T& list) {
  return &list;
}
template <typename T>
const T* ListOf(const std::optional<T>& list) {
  return list ? &*list : nullptr;
}
template <typename T>
std::optional<std::string> TextOf(const T& text) {
  return std::optional<std::string>(text);
}
}  // namespace detail

// One entry per hit when there is at least one hit, else one per item of
// the response's item list with no reasons and score 0; never both.
template <typename Response>
std::vector<SearchResultItem> ToSearchItems(const Response& response) {
  std::vector<SearchResultItem> out;
  const auto* hits = detail::ListOf(response.Hits);
  if (hits != nullptr && !hits->empty()) {
    for (const auto& hit : *hits) {
      std::vector<SearchReason> reasons;
      const std::optional<std::string> reason = detail::TextOf(hit.ChunkId);
      if (reason) {
        const std::optional<std::string> detail_text = detail::TextOf(hit.ChunkText);
        reasons.push_back(SearchReason{*reason, detail_text.value_or(""), static_cast<int32_t>(hit.ChunkIndex)});
      }
      out.push_back(MakeSearchItem(hit.Item, std::move(reasons), RoundScore(hit.Similarity)));
    }
    return out;
  }
  if (const auto* items = detail::ListOf(response.Items)) {
    for (const MemoryItem& item : *items) out.push_back(MakeSearchItem(item, {}, 0));
  }
  return out;
}

}  // namespace api
}  // namespace quelo
