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
constexpr std::string_view kCutTrailing = " ,;:-";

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
  if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.push_back(std::move(trimmed));
}

std::string JoinOrDefault(const std::vector<std::string>& texts) {
  return texts.empty() ? std::string(kJoinEmpty) : Join(texts, kJoinSeparator);
}

bool HasFewSeparators(std::string_view text) {
  if (IsBlank(text)) return false;
  const std::string cleaned = Clean(text);
  return std::count(cleaned.begin(), cleaned.end(), '|') < 2;
}

std::string ShortText(std::string_view text) {
  const std::string cleaned = Clean(text);
  if (Utf16Length(cleaned) <= kShortLimit) return cleaned;
  // A cut reads as one: at most the limit with the ellipsis, at the last
  // word boundary when that keeps most of the text.
  std::string cut = CutUtf16(cleaned, kShortLimit - 1);
  const bool mid_word = cleaned[cut.size()] != ' ';
  if (const std::size_t space = cut.find_last_of(' ');
      mid_word && space != std::string::npos && space * 5 >= cut.size() * 3) {
    cut.resize(space);
  }
  while (!cut.empty() && std::string_view(kCutTrailing).find(cut.back()) != std::string_view::npos) cut.pop_back();
  return cut + std::string(kEllipsis);
}

}  // namespace quelo::api
