#pragma once
// The result records that pass between route handlers and the JSON
// writer: the weekly digest (DigestResult) with its two entry records,
// ApiSummaryItem (one due review) and ApiReminderItem (one reminder of the
// week), and the search result entry (SearchResultItem) made from each
// ranked hit of a recall search.
//
// The conversions from the records of recall/ and reminders/ are templates over the
// members those records carry (DueReminder: Item, Level, RemindCount; a
// completed reminder: ItemId, Title, CompletedAt, Status; RecallResponse:
// Hits, Items; RecallHit: Item, ChunkId, ChunkIndex, ChunkText,
// Similarity, Match, Passage), so this layer needs none of their headers.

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

// What put a search result in the list, for the page's details: the
// names of what matched (api::kMatch...), the question's words found and
// the similarity when its meaning selected it.
struct SearchMatch {
  std::vector<std::string> By;
  std::vector<std::string> Words;
  std::optional<double> Similarity;
  bool operator==(const SearchMatch&) const = default;
};

struct SearchResultItem {
  std::string Id;
  std::string Title;
  std::string CreatedAt;
  std::string Kind;
  std::string SourceLabel;
  std::vector<SearchReason> Reasons;
  double Score = 0;
  // None for the entries made from a response's item list.
  std::optional<SearchMatch> Match;
  bool operator==(const SearchResultItem&) const = default;
};

// Reminder times are shown in the display pattern without conversion.
void to_json(json::OrderedJson& out, const ApiSummaryItem& item);
void to_json(json::OrderedJson& out, const ApiReminderItem& item);
void to_json(json::OrderedJson& out, const DigestResult& digest);
void to_json(json::OrderedJson& out, const SearchReason& reason);
void to_json(json::OrderedJson& out, const SearchMatch& match);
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

// What matched a search result (SearchMatch::By), shared with the page.
inline constexpr std::string_view kMatchDate = "date";
inline constexpr std::string_view kMatchFollowUp = "followUp";
inline constexpr std::string_view kMatchFilters = "filters";
inline constexpr std::string_view kMatchWords = "words";
inline constexpr std::string_view kMatchMeaning = "meaning";
inline constexpr std::string_view kMatchLink = "link";

// The words of "why it matched".
inline constexpr std::string_view kReasonDate = "Written {}, within the time searched.";
inline constexpr std::string_view kReasonFollowUp = "Has an open follow-up.";
inline constexpr std::string_view kReasonFilters = "Matches your filters.";
inline constexpr std::string_view kReasonWord = "Contains the word {}.";
inline constexpr std::string_view kReasonWords = "Contains the words {}.";
inline constexpr std::string_view kReasonCloseMeaning = "Close in meaning to your question.";
inline constexpr std::string_view kReasonRelatedMeaning = "Related in meaning to your question.";
inline constexpr std::string_view kReasonLink = "Linked to a memory that matches.";
inline constexpr std::string_view kReasonOther = "Among the memories that fit your question best.";
inline constexpr std::string_view kMatchQuotedWord = "\u201C{}\u201D";
inline constexpr std::string_view kMatchListSeparator = ", ";
inline constexpr std::string_view kMatchListLast = " and ";

// The sentence of "why it matched": each thing that put the result in the
// list, in the order above. `date` is the result's local creation date.
std::string MatchReason(const SearchMatch& match, bool close_in_meaning, std::string_view date);

ApiSummaryItem MakeSummaryItem(const MemoryItem& item, const std::optional<std::string>& level, int32_t count);
ApiReminderItem MakeReminderItem(std::string item_id, std::string title, UtcTime at,
                                 const std::optional<std::string>& status);
SearchResultItem MakeSearchItem(const MemoryItem& item, std::vector<SearchReason> reasons, double score);
// The entry of a ranked hit: one reason (the sentence, the passage as its
// detail, the chunk number) and what matched.
SearchResultItem MakeSearchHitItem(const MemoryItem& item, SearchMatch match, bool close_in_meaning,
                                   std::string passage, int32_t chunk_index, double similarity);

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
}  // namespace detail

// One entry per hit when there is at least one hit, else one per item of
// the response's item list with no reasons and score 0; never both.
template <typename Response>
std::vector<SearchResultItem> ToSearchItems(const Response& response) {
  std::vector<SearchResultItem> out;
  const auto* hits = detail::ListOf(response.Hits);
  if (hits != nullptr && !hits->empty()) {
    for (const auto& hit : *hits) {
      SearchMatch match;
      const auto& found = hit.Match;
      if (found.InTimeSpan) match.By.emplace_back(kMatchDate);
      if (found.OpenFollowUp) match.By.emplace_back(kMatchFollowUp);
      if (found.Filters) match.By.emplace_back(kMatchFilters);
      if (!found.Words.empty()) match.By.emplace_back(kMatchWords);
      if (found.Meaning) match.By.emplace_back(kMatchMeaning);
      if (found.Linked) match.By.emplace_back(kMatchLink);
      match.Words = found.Words;
      if (found.Meaning) match.Similarity = RoundScore(hit.Similarity);
      out.push_back(MakeSearchHitItem(hit.Item, std::move(match), found.CloseMeaning, hit.Passage,
                                      static_cast<int32_t>(hit.ChunkIndex), hit.Similarity));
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
