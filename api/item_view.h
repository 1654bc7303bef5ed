#pragma once
// ItemView: the form in which the API hands one stored memory item to the
// web application. The conversion flattens the item, writes its times as
// display texts in local time, drops a label that fails the safe-text test
// and adds the address of the item's media file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo {

struct ItemView {
  // Labels longer than this, or with markup or control characters, are
  // not shown.
  static constexpr int kLabelLimit = 80;

  std::string Id;
  std::string ItemId;
  std::string Title;
  std::string Content;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> Keywords;
  std::optional<std::string> Label;
  std::optional<std::string> FollowUp;
  std::optional<std::string> ExtraText;
  std::optional<std::string> MediaPath;
  std::optional<std::string> ContentType;
  std::string StoredKind{MemoryItem::StatusDefault};
  std::string Kind{MemoryItem::KindText};
  std::string SourceLabel{MemoryItem::SourceLabelNone};
  std::string Status{MemoryItem::IndexStatusDefault};
  std::optional<std::string> StatusTime;
  std::optional<std::string> StatusDetail;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> Source;
  std::optional<std::string> SourceRef;
  std::optional<std::string> MediaUrl;

  bool operator==(const ItemView&) const = default;
};

// The members in order, camelCase, absent values as null.
void to_json(json::OrderedJson& out, const ItemView& view);

namespace api {

// The one display pattern of API times ("yyyy-MM-dd HH:mm"); the caller
// chooses whether the time is converted to local time first.
std::string FormatDisplayTime(const CivilTime& time);
// The time in the process's local zone, in the display pattern.
std::string FormatLocalDisplayTime(UtcTime time);

// Blank texts are safe; a text longer than max_length (UTF-16 units), or
// holding a control character (U+0000-U+001F, U+007F-U+009F) or one of
// " & ' < >, is not.
bool IsSafeText(const std::optional<std::string>& text, int max_length);

ItemView ToItemView(const MemoryItem& item);
json::OrderedJson ItemViewsJson(const std::vector<MemoryItem>& items);

}  // namespace api
}  // namespace quelo
