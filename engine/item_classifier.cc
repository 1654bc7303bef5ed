/*
 * Sorts a document into one category by counting fixed keywords, and pulls web addresses, e-mail
 * addresses, phone numbers and dates out of its text with regular expressions. Classify joins
 * title and content once and runs its steps in a fixed order: keyword score, fallback by source
 * kind, extraction, then the skip rule, which may overwrite the category found before. The
 * compiled patterns and the keyword table are shared by all calls; both are built on first use and
 * not changed afterwards.
 */
#include "engine/item_classifier.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "util/text.h"

namespace quelo {
namespace {

// Web addresses.
constexpr const char* kValuePatternA = R"(\bhttps?://[^\s<>"'()\[\]{}]+)";
// E-mail addresses.
constexpr const char* kValuePatternB = R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)";
// Phone numbers: an international (+) or national (0) prefix, then digits
// with the usual separators.
constexpr const char* kValuePatternC = R"((?<![\w+])(?:\+|0)[0-9][0-9 ()/\-]{5,}[0-9](?!\w))";
// ISO dates, optionally with a time; the date is the value.
constexpr const char* kValuePatternD = R"(\b(\d{4}-\d{2}-\d{2})(?:[T ]\d{2}:\d{2}(?::\d{2})?)?\b)";
// Mass mail and automated notices, in any letter case.
constexpr const char* kSkipPattern =
    R"(\b(?:unsubscribe|do[ -]not[ -]reply|this (?:is an automated|message was sent automatically)))";

struct Rules {
  std::unique_ptr<icu::RegexPattern> a, b, c, d, skip;
};

// ICU reports a bad pattern through status; it becomes an exception here, so a faulty constant
// fails the first classification instead of quietly matching nothing.
std::unique_ptr<icu::RegexPattern> Compile(const char* source, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), flags, parse_error, status));
  if (U_FAILURE(status)) throw std::logic_error(std::string("bad classifier pattern: ") + u_errorName(status));
  return pattern;
}

// Built once, before the first classification; a compiled pattern is
// shared by threads, each using its own matcher.
const Rules& SharedRules() {
  // The initialisers must follow the member order of Rules; a swap would still compile and file
  // values under the wrong key.
  static const Rules rules{Compile(kValuePatternA, 0), Compile(kValuePatternB, 0), Compile(kValuePatternC, 0),
                           Compile(kValuePatternD, 0), Compile(kSkipPattern, UREGEX_CASE_INSENSITIVE)};
  return rules;
}

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The whole match (group 0) or one group of every match, in order.
std::vector<std::string> Matches(const icu::RegexPattern& pattern, const icu::UnicodeString& text, int group) {
  std::vector<std::string> values;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher keeps a reference to text, not a copy, so text must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) return values;
  while (matcher->find(status) && U_SUCCESS(status)) {
    icu::UnicodeString value = matcher->group(group, status);
    // An ICU error ends the search and keeps the values found so far.
    if (U_FAILURE(status)) break;
    values.push_back(ToUtf8(value));
  }
  return values;
}

bool AnyMatch(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

}  // namespace

// Row order breaks ties: Classify replaces the category only on strictly more hits, so the earlier
// row wins.
const std::vector<ItemClassifier::KeywordRow>& ItemClassifier::KeywordTable() {
  static const std::vector<KeywordRow> table = {
      {SkipCategory, {"unsubscribe", "advertisement", "promo code", "no-reply"}},
      {CategoryFinance, {"invoice", "receipt", "payment", "bank", "price", "refund", "bill", "order"}},
      {CategoryTravel, {"flight", "hotel", "booking", "train", "meeting", "event", "ticket"}},
      {CategoryPeople, {"phone", "email", "address", "contact", "birthday", "family"}},
      {CategoryTask, {"todo", "to do", "remind", "deadline", "task", "follow up", "due", "must"}},
      {CategoryHealth, {"doctor", "medicine", "health", "hospital", "appointment", "symptom"}},
  };
  return table;
}

void ItemClassifier::AddValues(ClassificationResult& result, std::string_view key, std::vector<std::string> values) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto& value : values) {
    if (kept.size() == MaxValuesPerKey) break;
    // The set takes a copy, which leaves value intact for the move; a repeat does not use up a
    // place under the limit.
    if (seen.insert(value).second) kept.push_back(std::move(value));
  }
  if (!kept.empty()) result.Extracted.insert_or_assign(std::string(key), std::move(kept));
}

ClassificationResult ItemClassifier::Classify(const SourceDocument& document) const {
  const Rules& rules = SharedRules();
  // The line break keeps a match from running from the title into the content: "to" and "do" on
  // either side do not form "to do".
  const std::string text = document.Title + "\n" + document.Content;
  ClassificationResult result;
  result.Confidence = DefaultConfidence;

  // Keywords: ignoring case, inside longer words too, each counted once.
  const std::string folded = text::FoldCase(text);
  std::size_t best = 0;
  for (const auto& row : KeywordTable()) {
    std::size_t hits = 0;
    for (std::string_view keyword : row.keywords) {
      if (folded.find(text::FoldCase(keyword)) != std::string::npos) ++hits;
    }
    // "Payment for the flight" gives finance and travel one hit each and stays finance; adding
    // "hotel" makes it 2 to 1 for travel.
    if (hits > best) {
      best = hits;
      result.Category = row.category;
      result.Confidence = std::min(BaseConfidence + ConfidencePerHit * static_cast<double>(hits), MaxConfidence);
    }
  }
  if (result.Category == 0 && (document.Kind == SourceKind::Folder || document.Kind == SourceKind::Document)) {
    result.Category = KindFallbackCategory;
  }

  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  AddValues(result, ValueKeyA, Matches(*rules.a, unicode, 0));
  AddValues(result, ValueKeyB, Matches(*rules.b, unicode, 0));
  std::vector<std::string> phones;
  // The pattern needs eight characters or more, so "03012345" is found and "0301234" is not.
  // Separators stay in the value, so one number written in two ways gives two values.
  for (auto& match : Matches(*rules.c, unicode, 0)) {
    std::string trimmed = text::Trim(match);
    if (text::Utf16Length(trimmed) > 1) phones.push_back(std::move(trimmed));
  }
  AddValues(result, ValueKeyC, std::move(phones));
  // Group 1 is the date without its time, so two times on one day become one value in AddValues.
  AddValues(result, ValueKeyD, Matches(*rules.d, unicode, 1));

  // Runs after the keyword count so that it overrides the category found there; confidence and
  // extracted values stay as they are.
  if (AnyMatch(*rules.skip, unicode)) result.Category = SkipCategory;

  if (document.Author && !document.Author->empty()) result.Tags.push_back(*document.Author);
  result.Tags.push_back(SourceKindName(document.Kind));
  return result;
}

}  // namespace quelo
