/*
 * Sorts an imported document by counting keyword hits and pulls typed values out of its text with
 * regular expressions. Classify joins title and content, lets the keyword row with the most hits
 * set category and confidence, then collects the values through AddValues. The mass-mail pattern
 * is tested after the scoring, so it overrides whatever category was chosen before. The table and
 * the compiled patterns are function-local constants shared by all calls, while each result is
 * built from scratch.
 */
#include "capture/item_classifier.h"

#include <algorithm>
#include <set>

#include "util/regex.h"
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
  Regex a{kValuePatternA}, b{kValuePatternB}, c{kValuePatternC}, d{kValuePatternD};
  Regex skip{kSkipPattern, Regex::kIgnoreCase};
};

// Built once, before the first classification; shared by threads.
const Rules& SharedRules() {
  static const Rules rules;
  return rules;
}

}  // namespace

const std::vector<ItemClassifier::KeywordRow>& ItemClassifier::KeywordTable() {
  // The rows hold views of string literals, which live as long as the program, so the table owns
  // no text.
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
    // Duplicates never reach kept, so the limit counts distinct values: ten copies of one address
    // use one place.
    if (kept.size() == MaxValuesPerKey) break;
    if (seen.insert(value).second) kept.push_back(std::move(value));
  }
  // Replaces a list already stored under this key rather than adding to it.
  if (!kept.empty()) result.Extracted.insert_or_assign(std::string(key), std::move(kept));
}

ClassificationResult ItemClassifier::Classify(const SourceDocument& document) const {
  const Rules& rules = SharedRules();
  // The line break keeps the title's last word and the content's first from matching as one word
  // or value.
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
    // Strictly greater, so a row without hits never places the document. One hit gives 0.65, two
    // 0.8, and four would give 1.1 but are capped at 0.95.
    if (hits > best) {
      best = hits;
      result.Category = row.category;
      result.Confidence = std::min(BaseConfidence + ConfidencePerHit * static_cast<double>(hits), MaxConfidence);
    }
  }
  // Confidence stays at DefaultConfidence here, as no row had a hit.
  if (result.Category == 0 && (document.Kind == SourceKind::Folder || document.Kind == SourceKind::Document)) {
    result.Category = KindFallbackCategory;
  }

  AddValues(result, ValueKeyA, rules.a.FindAll(text));
  AddValues(result, ValueKeyB, rules.b.FindAll(text));
  std::vector<std::string> phones;
  for (auto& match : rules.c.FindAll(text)) {
    std::string trimmed = text::Trim(match);
    if (text::Utf16Length(trimmed) > 1) phones.push_back(std::move(trimmed));
  }
  AddValues(result, ValueKeyC, std::move(phones));
  // Group 1 leaves out the time, so "2024-05-01 09:30" and "2024-05-01 17:00" yield one date.
  AddValues(result, ValueKeyD, rules.d.FindAll(text, 1));

  // Changes the category only; the confidence from the keywords and the extracted values stay.
  if (rules.skip.Search(text)) result.Category = SkipCategory;

  if (document.Author && !document.Author->empty()) result.Tags.push_back(*document.Author);
  result.Tags.push_back(SourceKindName(document.Kind));
  return result;
}

}  // namespace quelo
