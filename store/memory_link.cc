/*
 * Checks a link type against the fixed list, by exact spelling; an unset or blank type is not
 * valid.
 */
#include "store/memory_link.h"

#include <algorithm>

#include "util/text.h"

namespace quelo {

bool MemoryLinkTypes::IsValid(std::string_view type) {
  if (text::IsBlank(type)) return false;
  return std::find(All.begin(), All.end(), type) != All.end();
}

bool MemoryLinkTypes::IsValid(const std::optional<std::string>& type) {
  return type.has_value() && IsValid(std::string_view(*type));
}

}  // namespace quelo
