/*
 * Turns stored memory items into the JSON objects that the API sends. An item is first flattened
 * by ToItemView, which formats times, filters the label and builds the media address; to_json then
 * writes the resulting view member by member. ItemViewsJson does both steps for a whole list. The
 * text test used for the label on the way out is also open to the routes, which apply it to labels
 * on the way in, so both sides keep one rule.
 */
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
  // Works on bytes, so a UTF-8 letter becomes one escape per byte: "a/é" gives "a%2F%C3%A9". The
  // unsigned type matters, since a negative char would be formatted with a minus sign.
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
  // The members are written in order into room made for all of them: an
  // answer holds up to thousands of views, and each member set by name
  // would look up every member before it and copy them as the object grows.
  out = json::OrderedJson::object();
  auto& members = out.get_ref<json::OrderedJson::object_t&>();
  // Matches the number of add calls below; keep it in step when a member is added. Appending
  // directly also skips the search for an existing name, so no name may be added twice.
  members.reserve(23);
  auto add = [&members](const char* name, json::OrderedJson value) { members.emplace_back(name, std::move(value)); };
  add("id", view.Id);
  add("itemId", view.ItemId);
  add("title", view.Title);
  add("content", view.Content);
  add("summary", view.Summary);
  add("tags", view.Tags);
  add("keywords", view.Keywords);
  add("label", json::OrNull(view.Label));
  add("followUp", json::OrNull(view.FollowUp));
  add("extraText", json::OrNull(view.ExtraText));
  add("mediaPath", json::OrNull(view.MediaPath));
  add("contentType", json::OrNull(view.ContentType));
  add("storedKind", view.StoredKind);
  add("kind", view.Kind);
  add("sourceLabel", view.SourceLabel);
  add("status", view.Status);
  add("statusTime", json::OrNull(view.StatusTime));
  add("statusDetail", json::OrNull(view.StatusDetail));
  add("createdAt", view.CreatedAt);
  add("updatedAt", view.UpdatedAt);
  add("source", json::OrNull(view.Source));
  add("sourceRef", json::OrNull(view.SourceRef));
  add("mediaUrl", json::OrNull(view.MediaUrl));
}

namespace api {

std::string FormatDisplayTime(const CivilTime& time) {
  // Pads with zeros and drops the seconds: 5 March 2024, 7:04:59 becomes "2024-03-05 07:04".
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", time.year, time.month, time.day, time.hour, time.minute);
}

std::string FormatLocalDisplayTime(UtcTime time) { return FormatDisplayTime(time.ToLocal()); }

bool IsSafeText(const std::optional<std::string>& text, int max_length) {
  // Blank texts pass before the length is looked at, so even a long run of blanks is accepted.
  if (!text || IsBlank(*text)) return true;
  // A character outside the basic plane counts as two units: 41 emoji of one code point each make
  // 82 and fail a limit of 80.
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
  // A label that fails is left absent and goes out as null, without an error; the stored item
  // keeps it.
  if (IsSafeText(item.TimeHint, ItemView::kLabelLimit)) view.Label = item.TimeHint;
  view.FollowUp = item.FollowUp;
  view.ExtraText = item.FileName;
  view.MediaPath = item.MediaPath;
  view.ContentType = item.ContentType;
  // The names cross over here: the item's Status feeds StoredKind, while the view's Status comes
  // from IndexStatus below, with a default for a blank one.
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
    // Built from the id, not from the media path, so the address leads back through
    // HandleItemRoute to GetItemMedia, which looks the path up itself.
    view.MediaUrl = std::string(kItemsPrefix) + EscapePathSegment(item.Id) + std::string(kMediaSuffix);
  }
  return view;
}

json::OrderedJson ItemViewsJson(const std::vector<MemoryItem>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json::OrderedJson list = json::OrderedJson::array();
  for (const MemoryItem& item : items) list.push_back(ToItemView(item));
  return list;
}

}  // namespace api
}  // namespace quelo
