// The context of one item (its neighbours in time and its links), adding
// a link from an item, deleting a link, and the label counts of links.

#include <map>

#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// Keeps the order of the counts it is given; no counts give an empty array.
json::OrderedJson KeyCountsJson(const std::vector<KeyCount>& counts) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const KeyCount& count : counts) {
    json::OrderedJson entry = json::OrderedJson::object();
    entry["key"] = count.Key;
    entry["count"] = count.Count;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

ApiResponse LocalApiServer::GetItemContext(const std::string& id) {
  MemoryItemRepository& items = ItemStore();
  const std::optional<MemoryItem> item = items.GetById(id);
  if (!item) return ApiResponse::Error(404, api::kItemNotFoundMessage);

  // Neighbours are found by creation time, with the same maximum on each side.
  const auto [before, after] = items.GetNeighbours(item->CreatedAt, api::kContextNeighbours, api::kContextNeighbours);
  const std::vector<MemoryLink> links = CreateRepository()->ListForItem(item->Id);

  // The other ends, each loaded once.
  std::vector<std::string> other_ids;
  for (const MemoryLink& link : links) {
    // The item may be at either end of a link, so the other end is the target if the item is the
    // source, and the source otherwise. With links A to B, C to A and again A to B, the context of
    // A collects B and C.
    const std::string& other = link.FromItemId == item->Id ? link.ToItemId : link.FromItemId;
    if (std::find(other_ids.begin(), other_ids.end(), other) == other_ids.end()) other_ids.push_back(other);
  }
  std::map<std::string, MemoryItem, std::less<>> others;
  if (!other_ids.empty()) {
    for (MemoryItem& other : items.GetByIds(other_ids)) {
      // The key is copied out first, because the same call moves the item and its Id with it.
      std::string key = other.Id;
      others.emplace(std::move(key), std::move(other));
    }
  }

  json::OrderedJson entries = json::OrderedJson::array();
  // Goes over the links again, not over the loaded items, so two links to the same item give two
  // entries and the order of the links is kept. In the example above that makes three entries, the
  // second of them incoming.
  for (const MemoryLink& link : links) {
    const bool outgoing = link.FromItemId == item->Id;
    const auto other = others.find(outgoing ? link.ToItemId : link.FromItemId);
    if (other == others.end()) continue;  // the other item is gone
    json::OrderedJson entry = json::OrderedJson::object();
    entry["id"] = link.Id;
    entry["linkType"] = link.LinkType;
    entry["labelA"] = json::OrNull(link.LabelA);
    entry["labelB"] = json::OrNull(link.LabelB);
    entry["direction"] = outgoing ? api::kDirectionOutgoing : api::kDirectionIncoming;
    entry["item"] = api::ToItemView(other->second);
    entries.push_back(std::move(entry));
  }

  json::OrderedJson answer = json::OrderedJson::object();
  answer["item"] = api::ToItemView(*item);
  answer["before"] = api::ItemViewsJson(before);
  answer["after"] = api::ItemViewsJson(after);
  answer["links"] = std::move(entries);
  return ApiResponse::Json(answer);
}

// Checks run from the item to the body to the values, so an unknown item answers 404 even with a
// broken body. Nothing is stored until all of them have passed.
ApiResponse LocalApiServer::AddItemLink(const ApiRequest& request, const std::string& id) {
  MemoryItemRepository& items = ItemStore();
  const std::optional<MemoryItem> item = items.GetById(id);
  if (!item) return ApiResponse::Error(404, api::kItemNotFoundMessage);
  const api::JsonBody body = api::TryReadJsonBody(request);
  if (!body.ok) return ApiResponse::Error(400, api::kInvalidBodyMessage);

  const std::optional<std::string> to_id = api::JsonGetString(body, "toId");
  const std::optional<std::string> link_type = api::JsonGetString(body, "linkType");
  const std::optional<std::string> label_a = api::JsonGetString(body, "labelA");
  const std::optional<std::string> label_b = api::JsonGetString(body, "labelB");
  // Absent and blank labels pass this test, since both labels are optional.
  if (!api::IsSafeText(label_a, ItemView::kLabelLimit) || !api::IsSafeText(label_b, ItemView::kLabelLimit)) {
    return ApiResponse::Error(400, api::kUnsafeLinkLabelMessage);
  }
  // The dereferences in the AddLink call rest on this test: IsBlank has to hold for an absent toId
  // and IsValid has to refuse an absent type.
  if (IsBlank(to_id) || !MemoryLinkTypes::IsValid(link_type)) {
    return ApiResponse::Error(400, api::kInvalidLinkMessage);
  }

  const std::optional<MemoryLink> link = CreateRepository()->AddLink(item->Id, *to_id, *link_type, label_a, label_b);
  // The repository can still decline a link whose values passed the checks; no sync is requested
  // then.
  if (!link) return ApiResponse::Error(400, api::kLinkNotCreatedMessage);
  services_.changes.RequestSync(api::kSyncDelayMs);

  // The target is looked up by the id in the stored link. If it is not found, the link is still
  // reported, with null as its target.
  const std::optional<MemoryItem> target = items.GetById(link->ToItemId);
  json::OrderedJson answer = json::OrderedJson::object();
  answer["id"] = link->Id;
  answer["linkType"] = link->LinkType;
  answer["labelA"] = json::OrNull(link->LabelA);
  answer["labelB"] = json::OrNull(link->LabelB);
  answer["target"] = target ? json::OrderedJson(api::ToItemView(*target)) : json::OrderedJson(nullptr);
  return ApiResponse::Json(answer);
}

ApiResponse LocalApiServer::DeleteLink(const ApiRequest& request, const std::string& path, const CancellationToken&) {
  if (request.Method != api::kMethodDelete) return ApiResponse::Error(405, api::kMethodMessage);
  // Relies on the route being registered under the link prefix; everything after it is taken as
  // the link's id.
  const std::string id = path.substr(api::kLinkPrefix.size());
  if (!CreateRepository()->DeleteLink(id)) return ApiResponse::Error(404, api::kLinkNotFoundMessage);
  // Reached after a successful delete alone, so an unknown id causes no sync.
  services_.changes.RequestSync(api::kSyncDelayMs);
  return ApiResponse::Ok();
}

ApiResponse LocalApiServer::GetLinkLabelCounts(const ApiRequest&, const std::string&, const CancellationToken&) {
  // One query yields both lists; the first holds the counts for labelA, the second those for
  // labelB.
  const auto [first, second] = CreateRepository()->LabelCounts();
  json::OrderedJson answer = json::OrderedJson::object();
  answer["labelA"] = KeyCountsJson(first);
  answer["labelB"] = KeyCountsJson(second);
  return ApiResponse::Json(answer);
}

}  // namespace quelo
