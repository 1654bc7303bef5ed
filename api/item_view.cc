#include "api/item_view.h"

#include <fmt/format.h>

#include "api/api_texts.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// Ids are GUIDs or hex digests, but items from a server may carry any
// text; escaping keeps the address one path segment.
std::string EscapePathSegment(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

void to_json(json::OrderedJson& out, const ItemView& view) {
  out = json::OrderedJson::object();
  out["id"] = view.Id;
  out["itemId"] = view.ItemId;
  out["title"] = view.Title;
  out["content"] = view.Content;
  out["summary"] = view.Summary;
  out["tags"] = view.Tags;
  out["keywords"] = view.Keywords;
  out["label"] = json::OrNull(view.Label);
  out["followUp"] = json::OrNull(view.FollowUp);
  out["extraText"] = json::OrNull(view.ExtraText);
  out["mediaPath"] = json::OrNull(view.MediaPath);
  out["contentType"] = json::OrNull(view.ContentType);
  out["storedKind"] = view.StoredKind;
  out["kind"] = view.Kind;
  out["sourceLabel"] = view.SourceLabel;
  out["status"] = view.Status;
  out["statusTime"] = json::OrNull(view.StatusTime);
  out["statusDetail"] = json::OrNull(view.StatusDetail);
  out["createdAt"] = view.CreatedAt;
  out["updatedAt"] = view.UpdatedAt;
  out["source"] = json::OrNull(view.Source);
  out["sourceRef"] = json::OrNull(view.SourceRef);
  out["mediaUrl"] = json::OrNull(view.MediaUrl);
}

namespace api {

std::string FormatDisplayTime(const CivilTime& time) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", time.year, time.month, time.day, time.hour, time.minute);
}

std::string FormatLocalDisplayTime(UtcTime time) { return FormatDisplayTime(time.ToLocal()); }

bool IsSafeText(const std::optional<std::string>& text, int max_length) {
  if (!text || IsBlank(*text)) return true;
  if (Utf16Length(*text) > static_cast<std::size_t>(max_length)) return false;
  for (const char32_t c : CodePoints(*text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == U'"' || c == U'&' || c == U'\'' || c == U'<' || c == U'>') return false;
  }
  return true;
}

ItemView ToItemView(const MemoryItem& item) {
  ItemView view;
  view.Id = item.Id;
  view.ItemId = item.Id;
  view.Title = item.Title;
  view.Content = item.Content;
  view.Summary = item.Summary;
  view.Tags = item.Tags;
  view.Keywords = item.Keywords;
  if (IsSafeText(item.TimeHint, ItemView::kLabelLimit)) view.Label = item.TimeHint;
  view.FollowUp = item.FollowUp;
  view.ExtraText = item.FileName;
  view.MediaPath = item.MediaPath;
  view.ContentType = item.ContentType;
  view.StoredKind = item.Status;
  view.Kind = item.ContentKind();
  view.SourceLabel = item.SourceLabel();
  view.Status = IsBlank(item.IndexStatus) ? std::string(MemoryItem::IndexStatusDefault) : item.IndexStatus;
  if (item.IndexedAt) view.StatusTime = FormatLocalDisplayTime(*item.IndexedAt);
  view.StatusDetail = item.IndexError;
  view.CreatedAt = FormatLocalDisplayTime(item.CreatedAt);
  view.UpdatedAt = FormatLocalDisplayTime(item.UpdatedAt);
  view.Source = item.Source;
  view.SourceRef = item.SourceRef;
  if (item.MediaPath && !item.MediaPath->empty()) {
    view.MediaUrl = std::string(kItemsPrefix) + EscapePathSegment(item.Id) + std::string(kMediaSuffix);
  }
  return view;
}

json::OrderedJson ItemViewsJson(const std::vector<MemoryItem>& items) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const MemoryItem& item : items) list.push_back(ToItemView(item));
  return list;
}

}  // namespace api
}  // namespace quelo
