#pragma once
// MemoryLink: a typed, directed relation between two memory items of one
// account, with two optional labels. Deleting a link stamps DeletedAt (so
// the deletion can be synchronised); adding it again revives it.
// MemoryLinkTypes is the fixed set of link types, shared with the account
// server and every installation of an account.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/utc_time.h"

namespace quelo {

class MemoryLinkTypes {
 public:
  MemoryLinkTypes() = delete;

  // The five link types, numbered in the order of All; LinkType1
  // ("related") is a new link's default.
  static constexpr std::string_view LinkType1 = "related";
  static constexpr std::string_view LinkType2 = "follows";
  static constexpr std::string_view LinkType3 = "references";
  static constexpr std::string_view LinkType4 = "supports";
  static constexpr std::string_view LinkType5 = "contradicts";
  static constexpr std::array<std::string_view, 5> All = {LinkType1, LinkType2, LinkType3, LinkType4, LinkType5};

  // Exactly one of All (case-sensitive, untrimmed); blank is never valid.
  static bool IsValid(const std::optional<std::string>& type);
  static bool IsValid(std::string_view type);
  static bool IsValid(const std::string& type) { return IsValid(std::string_view(type)); }
  static bool IsValid(const char* type) { return IsValid(std::string_view(type)); }
};

struct MemoryLink {
  std::string Id;
  std::optional<std::string> OwnerId;
  std::string FromItemId;
  std::string ToItemId;
  std::string LinkType{MemoryLinkTypes::LinkType1};
  std::optional<std::string> LabelA;  // first optional label (label_a)
  std::optional<std::string> LabelB;  // second optional label (label_b)
  UtcTime CreatedAt;
  UtcTime UpdatedAt;
  std::optional<UtcTime> DeletedAt;

  bool operator==(const MemoryLink&) const = default;
};

}  // namespace quelo
