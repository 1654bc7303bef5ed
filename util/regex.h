#pragma once
// Regex: an ICU regular expression compiled once and shared by threads
// (each call makes its own matcher). The system's one regular expression
// engine; std::regex is never used. Texts are UTF-8 in and out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace quelo {

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kDotAll = 2 };

  // Throws std::invalid_argument for a pattern ICU refuses.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the pattern matches anywhere in the text.
  bool Search(std::string_view text) const;
  // The first match anywhere: group 0 (the whole match) then each capture
  // group ("" for a group that took no part); none without a match.
  std::optional<std::vector<std::string>> Find(std::string_view text) const;
  // Every match replaced by the literal replacement.
  std::string ReplaceAll(std::string_view text, std::string_view replacement) const;

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace quelo
