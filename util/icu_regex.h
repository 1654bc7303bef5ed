#pragma once
// IcuRegex: one compiled ICU regular expression over UTF-8 text. The
// system never uses std::regex: ICU knows Unicode classes (\p{Nd} takes
// full-width digits, \s takes U+3000) and matches CJK text by code point.
//
// A compiled pattern is immutable and may be shared by threads; every call
// makes its own matcher. Positions and groups are returned as UTF-8 text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo {

class IcuRegex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit IcuRegex(std::string_view pattern, bool ignore_case = false);
  ~IcuRegex();
  IcuRegex(const IcuRegex&) = delete;
  IcuRegex& operator=(const IcuRegex&) = delete;

  // True when the pattern matches anywhere in the text.
  bool Search(std::string_view text) const;
  // The groups of the first match (index 0 the whole match; a group that
  // took no part is none), or none when nothing matches.
  std::optional<std::vector<std::optional<std::string>>> FirstMatch(std::string_view text) const;
  // The pieces between the matches, in order (empty pieces included).
  std::vector<std::string> Split(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace quelo
