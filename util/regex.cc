/*
 * Compiles a pattern once with ICU and applies it to UTF-8 text through a new matcher per call.
 * Texts are converted to UTF-16 on the way in and results back on the way out. A bad pattern
 * throws from the constructor, whereas ICU errors while matching are reported as no match or as
 * unchanged text.
 */
#include "util/regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace quelo {
namespace {

icu::UnicodeString ToUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) {
  uint32_t icu_flags = 0;
  if (flags & kIgnoreCase) icu_flags |= UREGEX_CASE_INSENSITIVE;
  if (flags & kDotAll) icu_flags |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  pattern_.reset(icu::RegexPattern::compile(ToUnicode(pattern), icu_flags, parse_error, status));
  if (U_FAILURE(status) || !pattern_) {
    throw std::invalid_argument("Invalid regular expression: " + std::string(pattern));
  }
}

Regex::~Regex() = default;

bool Regex::Search(std::string_view text) const {
  // The matcher keeps a reference to input, so input must be a named local that outlives it.
  const icu::UnicodeString input = ToUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

std::optional<std::vector<std::string>> Regex::Find(std::string_view text) const {
  const icu::UnicodeString input = ToUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::string> groups;
  for (int32_t i = 0; i <= matcher->groupCount(); ++i) {
    // A fresh status per group keeps a failure in one from affecting the next.
    UErrorCode group_status = U_ZERO_ERROR;
    const int32_t start = matcher->start(i, group_status);
    if (U_FAILURE(group_status) || start < 0) {
      // Keeps the indexes aligned with the group numbers. A group that took no part thus looks the
      // same as one that matched empty text.
      groups.emplace_back();
      continue;
    }
    groups.push_back(ToUtf8(matcher->group(i, group_status)));
  }
  return groups;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  const icu::UnicodeString input = ToUnicode(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  // Literal replacement: escape '$' and '\' for ICU's replacement syntax.
  icu::UnicodeString literal;
  const icu::UnicodeString rep = ToUnicode(replacement);
  for (int32_t i = 0; i < rep.length(); ++i) {
    const char16_t c = rep.charAt(i);
    // A replacement of "$1" becomes "\$1" and is inserted as those two characters, not as the text
    // of group 1.
    if (c == u'$' || c == u'\\') literal.append(u'\\');
    literal.append(c);
  }
  const icu::UnicodeString result = matcher->replaceAll(literal, status);
  if (U_FAILURE(status)) return std::string(text);
  return ToUtf8(result);
}

}  // namespace quelo
