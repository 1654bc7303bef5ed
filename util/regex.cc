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

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;

  // The matcher keeps a pointer to the text: the text must outlive it.
  std::unique_ptr<icu::RegexMatcher> Matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("regular expression failed: ") + u_errorName(status));
    return matcher;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : compiled_(std::make_unique<Compiled>()) {
  uint32_t icu_flags = 0;
  if (flags & kIgnoreCase) icu_flags |= UREGEX_CASE_INSENSITIVE;
  if (flags & kDotAll) icu_flags |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  compiled_->pattern.reset(icu::RegexPattern::compile(ToUnicode(pattern), icu_flags, parse_error, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw std::invalid_argument(std::string("Invalid regular expression (") + u_errorName(status) +
                                "): " + std::string(pattern));
  }
}

Regex::~Regex() = default;

bool Regex::Search(std::string_view text) const {
  const icu::UnicodeString input = ToUnicode(text);
  auto matcher = compiled_->Matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

std::optional<std::vector<std::optional<std::string>>> Regex::FirstMatch(std::string_view text) const {
  const icu::UnicodeString input = ToUnicode(text);
  auto matcher = compiled_->Matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  std::vector<std::optional<std::string>> groups;
  for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
    const int32_t start = matcher->start(g, status);
    if (U_FAILURE(status) || start < 0) {
      groups.emplace_back();
      status = U_ZERO_ERROR;
      continue;
    }
    groups.emplace_back(ToUtf8(matcher->group(g, status)));
  }
  return groups;
}

std::vector<std::string> Regex::FindAll(std::string_view text, int group) const {
  const icu::UnicodeString input = ToUnicode(text);
  auto matcher = compiled_->Matcher(input);
  std::vector<std::string> values;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const icu::UnicodeString value = matcher->group(group, status);
    if (U_FAILURE(status)) break;
    values.push_back(ToUtf8(value));
  }
  return values;
}

std::vector<std::string> Regex::Split(std::string_view text) const {
  const icu::UnicodeString input = ToUnicode(text);
  auto matcher = compiled_->Matcher(input);
  std::vector<std::string> pieces;
  UErrorCode status = U_ZERO_ERROR;
  int32_t from = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (end == start && start == from && start != 0) continue;  // an empty match right after the last cut
    pieces.push_back(ToUtf8(input.tempSubStringBetween(from, start)));
    from = end;
  }
  pieces.push_back(ToUtf8(input.tempSubStringBetween(from)));
  return pieces;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  const icu::UnicodeString input = ToUnicode(text);
  auto matcher = compiled_->Matcher(input);
  // Literal replacement: escape '$' and '\' for ICU's replacement syntax.
  icu::UnicodeString literal;
  const icu::UnicodeString rep = ToUnicode(replacement);
  for (int32_t i = 0; i < rep.length(); ++i) {
    const char16_t c = rep.charAt(i);
    if (c == u'$' || c == u'\\') literal.append(u'\\');
    literal.append(c);
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString result = matcher->replaceAll(literal, status);
  if (U_FAILURE(status)) return std::string(text);
  return ToUtf8(result);
}

}  // namespace quelo
