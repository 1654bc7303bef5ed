#pragma once
// Regex: one compiled ICU regular expression over UTF-8 text, the system's
// only regular expression engine (the standard library's is not used: it
// recurses per character and knows no Unicode classes). ICU knows
// Unicode classes (\p{Nd} takes full-width digits, \s takes U+3000) and
// matches CJK text by code point.
//
// A compiled pattern is immutable and may be shared by threads; every call
// makes its own matcher. Texts go in and come out as UTF-8. A match that ICU
// gives up on (its stack or time limit) counts as no match.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kDotAll = 2 };

  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in the text.
  bool Search(std::string_view text) const;
  // The groups of the first match (index 0 the whole match; a group that
  // took no part is none), or none when nothing matches.
  std::optional<std::vector<std::optional<std::string>>> FirstMatch(std::string_view text) const;
  // One group (0: the whole match) of every match, in order; "" where the
  // group took no part.
  std::vector<std::string> FindAll(std::string_view text, int group = 0) const;
  // The pieces between the matches, in order (empty pieces included).
  std::vector<std::string> Split(std::string_view text) const;
  // Every match replaced by the literal replacement.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace quelo
