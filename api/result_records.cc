/*
 * Records are built in the api functions and turned into JSON by the to_json overloads, which
 * share no state with them. A search hit takes the longest path: MatchReason words why it matched,
 * MakeSearchItem copies the item's fields, and MakeSearchHitItem joins both and attaches the
 * match. The JSON keys are what the page reads, so renaming a record's field is harmless there but
 * renaming a key isn't.
 */
#include "api/result_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "util/text.h"

namespace quelo {

using namespace text;

void to_json(json::OrderedJson& out, const ApiSummaryItem& item) {
  // Starting from a fresh object discards whatever out held before.
  out = json::OrderedJson::object();
  out["id"] = item.Id;
  out["title"] = item.Title;
  out["followUp"] = json::OrNull(item.FollowUp);
  out["tag"] = item.Tag;
  out["highlight"] = item.Highlight;
}

void to_json(json::OrderedJson& out, const ApiReminderItem& item) {
  out = json::OrderedJson::object();
  out["itemId"] = item.ItemId;
  out["title"] = item.Title;
  // Formatted from UTC, unlike a search result's createdAt, which is made with the local display
  // time.
  out["at"] = api::FormatDisplayTime(item.At.ToCivilUtc());
  out["rating"] = json::OrNull(item.Rating);
}

void to_json(json::OrderedJson& out, const DigestResult& digest) {
  out = json::OrderedJson::object();
  out["itemCount"] = digest.ItemCount;
  out["characterCount"] = digest.CharacterCount;
  out["items"] = digest.Items;
  // The list elements are converted by the overloads above, which are found because they share the
  // records' namespace.
  out["due"] = digest.Due;
  out["upcoming"] = digest.Upcoming;
  out["theme"] = digest.Theme;
  out["themeSentence"] = digest.ThemeSentence;
  out["summary"] = digest.Summary;
}

void to_json(json::OrderedJson& out, const SearchReason& reason) {
  out = json::OrderedJson::object();
  out["reason"] = reason.Reason;
  out["detail"] = reason.Detail;
  out["value"] = reason.Value;
}

void to_json(json::OrderedJson& out, const SearchMatch& match) {
  out = json::OrderedJson::object();
  out["by"] = match.By;
  out["words"] = match.Words;
  // Both branches need the same type, hence the explicit null. The key is present either way.
  out["similarity"] = match.Similarity ? json::OrderedJson(*match.Similarity) : json::OrderedJson(nullptr);
}

void to_json(json::OrderedJson& out, const SearchResultItem& item) {
  out = json::OrderedJson::object();
  out["id"] = item.Id;
  out["title"] = item.Title;
  out["createdAt"] = item.CreatedAt;
  out["kind"] = item.Kind;
  out["sourceLabel"] = item.SourceLabel;
  out["reasons"] = item.Reasons;
  out["score"] = item.Score;
  out["match"] = item.Match ? json::OrderedJson(*item.Match) : json::OrderedJson(nullptr);
}

namespace api {

double RoundScore(double score) {
  // Doubles this large lie above 2^53 and have no decimals to round; scaling the very largest
  // would overflow to infinity.
  if (!std::isfinite(score) || std::fabs(score) >= 1e16) return score;
  // nearbyint rounds halves to even in the default rounding mode; the
  // mode is set here so a caller's mode cannot change the result.
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  // 0.123456 becomes 1234.56, then 1235, then 0.1235. The exact half 0.03125 becomes 312.5 and
  // goes to the even 312, giving 0.0312.
  const double rounded = std::nearbyint(score * 10000.0) / 10000.0;
  // The rounding mode belongs to the whole thread, so the caller's must be put back.
  std::fesetround(previous);
  return rounded;
}

ApiSummaryItem MakeSummaryItem(const MemoryItem& item, const std::optional<std::string>& level, int32_t count) {
  std::string tag(kDefaultTag);
  // The first tag that isn't blank wins, trimmed: tags " " and " work " give "work".
  for (const std::string& candidate : item.Tags) {
    if (!IsBlank(candidate)) {
      tag = Trim(candidate);
      break;
    }
  }
  // A count above 1 highlights the entry whatever its level, even with none.
  const bool highlight = (level && *level == kHighlightLevel) || count > 1;
  return ApiSummaryItem{item.Id, item.Title, item.FollowUp, std::move(tag), highlight};
}

ApiReminderItem MakeReminderItem(std::string item_id, std::string title, UtcTime at,
                                 const std::optional<std::string>& status) {
  std::optional<std::string> rating;
  // "review:good" gives "good" and a bare "review:" an empty rating. Any other status leaves the
  // rating unset.
  if (status && StartsWith(*status, kReviewedPrefix)) rating = status->substr(kReviewedPrefix.size());
  return ApiReminderItem{std::move(item_id), std::move(title), at, std::move(rating)};
}

namespace {

// “a”, “b” and “c”.
std::string QuotedList(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The last word gets the closing separator, so two words are joined by it alone and a single
    // word by none.
    if (i > 0) out += i + 1 == words.size() ? kMatchListLast : kMatchListSeparator;
    out += fmt::format(kMatchQuotedWord, words[i]);
  }
  return out;
}

bool Has(const SearchMatch& match, std::string_view what) {
  return std::find(match.By.begin(), match.By.end(), what) != match.By.end();
}

}  // namespace

// The order of the sentences comes from the checks here, not from the order of match.By. A
// follow-up match with the words a and b reads: Has an open follow-up. Contains the words “a” and
// “b”.
std::string MatchReason(const SearchMatch& match, bool close_in_meaning, std::string_view date) {
  std::vector<std::string> parts;
  if (Has(match, kMatchDate)) parts.push_back(fmt::format(kReasonDate, date));
  if (Has(match, kMatchFollowUp)) parts.emplace_back(kReasonFollowUp);
  if (Has(match, kMatchFilters)) parts.emplace_back(kReasonFilters);
  // Without words to quote the sentence would have a gap, so it is left out even when By names
  // them.
  if (Has(match, kMatchWords) && !match.Words.empty()) {
    parts.push_back(match.Words.size() == 1 ? fmt::format(kReasonWord, QuotedList(match.Words))
                                            : fmt::format(kReasonWords, QuotedList(match.Words)));
  }
  if (Has(match, kMatchMeaning)) parts.emplace_back(close_in_meaning ? kReasonCloseMeaning : kReasonRelatedMeaning);
  if (Has(match, kMatchLink)) parts.emplace_back(kReasonLink);
  // Keeps the reason from ever being empty, for instance when By is.
  if (parts.empty()) parts.emplace_back(kReasonOther);
  return Join(parts, " ");
}

SearchResultItem MakeSearchHitItem(const MemoryItem& item, SearchMatch match, bool close_in_meaning,
                                   std::string passage, int32_t chunk_index, double similarity) {
  // The same formatting as the entry's CreatedAt, so the date in the sentence agrees with the one
  // shown. The string must outlive the view passed to MatchReason.
  const std::string created = FormatLocalDisplayTime(item.CreatedAt);
  // The display time starts with the date (yyyy-MM-dd).
  const std::string reason = MatchReason(match, close_in_meaning, std::string_view(created).substr(0, 10));
  SearchResultItem entry = MakeSearchItem(item, {SearchReason{reason, std::move(passage), chunk_index}},
                                          RoundScore(similarity));
  // Moved only now, because MatchReason above still reads it.
  entry.Match = std::move(match);
  return entry;
}

// The values are matched to the struct's fields by position. Several neighbours are strings, so a
// changed field order would compile and silently swap them. The score is stored as given; rounding
// is up to the caller.
SearchResultItem MakeSearchItem(const MemoryItem& item, std::vector<SearchReason> reasons, double score) {
  return SearchResultItem{item.Id,           item.Title,          FormatLocalDisplayTime(item.CreatedAt),
                          item.ContentKind(), item.SourceLabel(), std::move(reasons),
                          score,             std::nullopt};
}

}  // namespace api
}  // namespace quelo
