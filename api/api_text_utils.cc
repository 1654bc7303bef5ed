/*
 * Cleans and compares short texts and reads dates for the route handlers. HasFewSeparators and
 * ShortText both work on the result of Clean, so they judge and shorten the same form of a text.
 */
#include "api/api_text_utils.h"

#include <algorithm>

#include "api/api_texts.h"
#include "api/body_readers.h"
#include "util/text.h"

namespace quelo::api {

using namespace text;

namespace {

constexpr std::string_view kJoinSeparator = ", ";
constexpr std::string_view kJoinEmpty = "none";
constexpr std::string_view kReplacedText = "\xEF\xBD\x9C";  // U+FF5C FULLWIDTH VERTICAL LINE
constexpr std::string_view kReplacingText = "|";
constexpr std::string_view kTrimmedPunctuation = "\"'.";
constexpr std::size_t kShortLimit = 24;

// White space is trimmed before the punctuation, since an outer space would hide a quote from the
// second step. Spaces inside the quotes stay. A text of nothing but quotes and full stops gives an
// empty string.
std::string Clean(std::string_view text) {
  std::string cleaned = Trim(ReplaceAll(text, kReplacedText, kReplacingText));
  const std::size_t first = cleaned.find_first_not_of(kTrimmedPunctuation);
  if (first == std::string::npos) return {};
  const std::size_t last = cleaned.find_last_not_of(kTrimmedPunctuation);
  return cleaned.substr(first, last - first + 1);
}

}  // namespace

std::optional<UtcTime> OptionalUtcTime(std::string_view name, const json::Json& element) {
  const std::optional<std::string> text = OptionalText(name, element);
  if (!text) return std::nullopt;
  // Without a designator the text is UTC; "...Z" then parses. With one,
  // the appended Z makes the text unreadable and the text's own zone holds.
  if (auto as_utc = UtcTime::Parse(*text + "Z")) return as_utc;
  return UtcTime::Parse(*text);
}

void AddDistinct(std::string_view text, std::vector<std::string>& list) {
  if (IsBlank(text)) return;
  std::string trimmed = Trim(text);
  // The comparison is exact, so texts that differ only in case are both kept, in order of arrival.
  if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.push_back(std::move(trimmed));
}

std::string JoinOrDefault(const std::vector<std::string>& texts) {
  return texts.empty() ? std::string(kJoinEmpty) : Join(texts, kJoinSeparator);
}

bool HasFewSeparators(std::string_view text) {
  if (IsBlank(text)) return false;
  const std::string cleaned = Clean(text);
  // Counting after Clean includes bars that were full-width: "a|b" passes with one, "a|b|c" fails
  // with two.
  return std::count(cleaned.begin(), cleaned.end(), '|') < 2;
}

std::string ShortText(std::string_view text) { return CutAtWord(Clean(text), kShortLimit); }

}  // namespace quelo::api
