/*
 * Matches UTF-8 text with ICU, which works on UTF-16. The constructor compiles the pattern once
 * into Compiled; each search, match or split converts its text, gets a matcher of its own from
 * Compiled::Matcher and converts results back to UTF-8.
 */
#include "util/icu_regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace quelo {
namespace {

std::string ToUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

struct IcuRegex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;

  // The matcher refers to text and to the pattern without copying them, so both must outlive it.
  // Callers keep the converted text in a local declared before the matcher.
  std::unique_ptr<icu::RegexMatcher> Matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("regular expression failed: ") + u_errorName(status));
    return matcher;
  }
};

IcuRegex::IcuRegex(std::string_view pattern, bool ignore_case) : compiled_(std::make_unique<Compiled>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  compiled_->pattern.reset(
      icu::RegexPattern::compile(source, ignore_case ? UREGEX_CASE_INSENSITIVE : 0, parse_error, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw std::invalid_argument(std::string("bad regular expression: ") + u_errorName(status));
  }
}

IcuRegex::~IcuRegex() = default;

bool IcuRegex::Search(std::string_view text) const {
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto matcher = compiled_->Matcher(utf16);
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher->find(status);
  // An ICU error during matching counts as no match.
  return U_SUCCESS(status) && found;
}

std::optional<std::vector<std::optional<std::string>>> IcuRegex::FirstMatch(std::string_view text) const {
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto matcher = compiled_->Matcher(utf16);
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  // groupCount() leaves out group 0, the whole match, hence the inclusive bound.
  for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
    const int32_t start = matcher->start(g, status);
    // A start of -1 marks a group that took no part: (a)|(b) on "b" gives "b", none, "b".
    if (U_FAILURE(status) || start < 0) {
      groups.emplace_back();
      // ICU calls do nothing once status holds a failure, so it is cleared for the next group.
      status = U_ZERO_ERROR;
      continue;
    }
    groups.emplace_back(ToUtf8(matcher->group(g, status)));
  }
  return groups;
}

std::vector<std::string> IcuRegex::Split(std::string_view text) const {
  const icu::UnicodeString utf16 =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto matcher = compiled_->Matcher(utf16);
  std::vector<std::string> pieces;
  UErrorCode status = U_ZERO_ERROR;
  int32_t from = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    // With x* on "axb", the match of "x" cuts at 2 and the empty match at 2 is skipped, as it
    // would add an empty piece. An empty match at 0 is kept and yields a leading empty piece.
    if (end == start && start == from && start != 0) continue;  // an empty match right after the last cut
    // Offsets count UTF-16 units, so pieces are cut from utf16, not from text.
    pieces.push_back(ToUtf8(utf16.tempSubStringBetween(from, start)));
    from = end;
  }
  // The rest after the last match; without a match, this is the whole text.
  pieces.push_back(ToUtf8(utf16.tempSubStringBetween(from)));
  return pieces;
}

}  // namespace quelo
