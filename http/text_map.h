#pragma once
// TextMap: a map from text to text whose names are compared ignoring case
// (Unicode simple case folding), as query parameters, header fields and
// form fields are. A later entry with the same name replaces the earlier.

#include <map>
#include <string>
#include <string_view>

namespace quelo {

// Orders texts by their case-folded form. ASCII is compared in place; the
// first non-ASCII byte falls back to folding the rest of both texts.
struct IgnoreCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using TextMap = std::map<std::string, std::string, IgnoreCaseLess>;

}  // namespace quelo
