// The item routes: the item list, the known values, merge, and the item
// route that serves every path under the two item prefixes (the item
// itself, its media file, and the context and link sub-routes of
// link_routes.cc).

#include <filesystem>
#include <system_error>

#include "api/api_text_utils.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "capture/media_files.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "util/files.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// A present text property: its text, a JSON null as empty; any other
// kind of value is a wrong-type refusal.
std::string PresentText(const json::Json& value, std::string_view name) {
  if (value.is_null()) return std::string();
  // Neither MergeItems nor UpdateItem catches this error, so it leaves the handler before anything
  // is stored.
  if (!value.is_string()) throw api::BodyReadError(std::string(name));
  return value.get<std::string>();
}

// The elements of a list property trimmed, empty ones dropped, at most
// limit kept; a non-string element is a wrong-type refusal naming the list.
std::vector<std::string> TextList(const json::Json& list, std::string_view name, int limit) {
  // Duplicates are kept; the callers get the list in the order sent.
  std::vector<std::string> out;
  for (const json::Json& element : list) {
    if (!element.is_string()) throw api::BodyReadError(std::string(name));
    std::string value = Trim(element.get_ref<const std::string&>());
    if (value.empty()) continue;
    // The type test above runs before this limit. With a limit of 2, the list "a", " ", "b", "c",
    // 5 gives "a" and "b": the blank uses up no place, "c" ends the loop and 5 is not looked at.
    // In the list "a", "b", 5 the number is still reached and refused.
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(std::move(value));
  }
  return out;
}

// An absent type is not served. Otherwise the whole trimmed text has to equal an entry of the list
// apart from case, so a type with parameters after it does not match a bare entry.
bool IsServedImageType(const std::optional<std::string>& type) {
  if (!type) return false;
  for (const std::string_view allowed : api::kMediaImageTypes) {
    if (EqualsIgnoreCase(Trim(*type), allowed)) return true;
  }
  return false;
}

}  // namespace

// The process's own repository comes first, and the capture service's repository stands in when
// there is none. With neither, the call throws instead of handing out a null, so handlers use the
// reference without a test.
MemoryItemRepository& LocalApiServer::ItemStore() const {
  if (services_.items) return *services_.items;
  if (services_.capture) return services_.capture->Repository();
  throw std::logic_error("No item repository in this process.");
}

// Turns an absent service into an exception, so that handlers can chain calls on the result
// without a null test.
CaptureService& LocalApiServer::CaptureOrThrow() const {
  if (!services_.capture) throw std::logic_error("No capture service in this process.");
  return *services_.capture;
}

RecallEngine& LocalApiServer::RecallOrThrow() const {
  if (!services_.recall) throw std::logic_error("No recall engine in this process.");
  return *services_.recall;
}

ApiResponse LocalApiServer::ListItems(const ApiRequest& request, const std::string&, const CancellationToken&) {
  const std::string filter_a = api::QueryText(request, "filterA");
  const std::string filter_b = api::QueryText(request, "filterB");
  const std::string label_a = api::QueryText(request, "labelA");
  const std::string label_b = api::QueryText(request, "labelB");
  const int32_t limit = api::QueryInt(request, "limit", api::kItemListDefaultLimit);
  const int32_t offset = api::QueryInt(request, "offset", 0);

  MemoryItemRepository& items = ItemStore();
  // One label that is not blank is enough to switch to the label query, and filterA and filterB
  // then have no effect. Both queries give the page together with the total that hasMore is
  // measured against.
  const auto [page, total] = IsBlank(label_a) && IsBlank(label_b)
                                 ? items.Search(filter_a, filter_b, limit, offset)
                                 : items.ListByLabels(label_a, label_b, limit, offset);
  // Counts the items up to the end of this page. Offset 20 with 10 items gives 30, so a total of
  // 35 has more; offset 30 with the last 5 gives 35 and has not. A negative offset counts as 0,
  // and the 64-bit sum cannot overflow for a large 32-bit offset.
  const int64_t seen = static_cast<int64_t>(page.size()) + std::max<int64_t>(offset, 0);

  json::OrderedJson answer = json::OrderedJson::object();
  answer["items"] = api::ItemViewsJson(page);
  answer["total"] = total;
  answer["hasMore"] = seen < total;
  return ApiResponse::Json(answer);
}

ApiResponse LocalApiServer::ListKnownValues(const ApiRequest&, const std::string&, const CancellationToken&) {
  std::vector<std::string> values;
  // The fixed tags are added ahead of the stored ones, which follow in the order of the frequency
  // query.
  for (const std::string& value : item_text::AllowedTags()) api::AddDistinct(value, values);
  for (const std::string& value : ItemStore().ListTagsByFrequency()) api::AddDistinct(value, values);
  json::OrderedJson answer = json::OrderedJson::object();
  answer["values"] = values;
  return ApiResponse::Json(answer);
}

ApiResponse LocalApiServer::FinishItems(const ApiRequest&, const std::string&, const CancellationToken&) {
  // The answer is 202 and carries no result of the run, so a client learns the outcome by reading
  // the items again.
  CaptureOrThrow().Finisher().RunNow();
  json::OrderedJson accepted = json::OrderedJson::object();
  accepted["status"] = api::kAcceptedStatus;
  return ApiResponse::Json(accepted, 202);
}

ApiResponse LocalApiServer::MergeItems(const ApiRequest& request, const std::string&, const CancellationToken& token) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  if (!body.ok) return ApiResponse::Error(400, api::kInvalidBodyMessage);
  const json::Json* list = api::JsonProperty(body, "ids");
  // A missing list and a value of another kind get the same answer; the kinds of the elements are
  // tested one by one below.
  if (list == nullptr || !list->is_array()) return ApiResponse::Error(400, api::kIdsRequiredMessage);

  std::vector<std::string> ids;
  for (const json::Json& element : *list) {
    const std::string id = Trim(PresentText(element, "ids"));
    // Duplicates and empty ids go before the count is checked, so repeating one id cannot reach
    // the minimum. The list " a ", "a", null, "b" leaves "a" and "b", in the order of their first
    // appearance; a number in it would throw out of PresentText.
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
  }
  if (static_cast<int>(ids.size()) < api::kMergeMin || static_cast<int>(ids.size()) > api::kMergeMax) {
    return ApiResponse::Error(400, api::kMergeCountMessage);
  }
  // The merge asks the AI service for the merged text, as long as any
  // request waits for a chat answer; a request cut by its page or by the
  // quit stores nothing.
  CaptureService& capture = CaptureOrThrow();
  const std::optional<MemoryItem> merged = capture.MergeItemsAsync(ids, token);
  if (!merged) return ApiResponse::Error(400, api::kMergeFailedMessage);
  json::OrderedJson out = api::ToItemView(*merged);
  // Asked after the merge, so the hint reflects the chat service's state once the merge has tried
  // it. The merged item is returned either way; the extra member comes on top of the usual view.
  if (capture.Ai().IsConfigured() && capture.Ai().ChatIsQuiet()) {
    out[api::kAiNotAnsweringMember] = api::kAiNotAnsweringAnswer;
  }
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::HandleItemRoute(const ApiRequest& request, const std::string& path,
                                            const CancellationToken&) {
  // A path without the singular prefix is taken to have the plural one; nothing here tests it, so
  // the route must be registered for these two prefixes alone. What follows the prefix is an id,
  // with or without a sub-route suffix.
  const std::string_view prefix =
      StartsWith(path, api::kItemSingularPrefix) ? api::kItemSingularPrefix : api::kItemsPrefix;
  const std::string rest = path.substr(prefix.size());
  // Call this just after EndsWith has confirmed the suffix: on a shorter text the unsigned
  // subtraction would wrap around.
  const auto without = [&rest](std::string_view suffix) { return rest.substr(0, rest.size() - suffix.size()); };

  // The suffixes are tested before any lookup, because the plain item route below takes the whole
  // rest as the id and would answer 404 for a sub-route.
  if (EndsWith(rest, api::kContextSuffix)) return GetItemContext(without(api::kContextSuffix));
  if (EndsWith(rest, api::kLinkSuffix)) {
    if (request.Method != api::kMethodPost) return ApiResponse::Error(405, api::kMethodMessage);
    return AddItemLink(request, without(api::kLinkSuffix));
  }
  if (EndsWith(rest, api::kMediaSuffix)) return GetItemMedia(without(api::kMediaSuffix));

  // The item itself: an unknown id is 404 whatever the method.
  std::optional<MemoryItem> item = ItemStore().GetById(rest);
  if (!item) return ApiResponse::Error(404, api::kItemNotFoundMessage);
  if (request.Method == api::kMethodGet) return ApiResponse::Json(api::ToItemView(*item));
  // The loaded item is moved into UpdateItem, which edits its own copy; it must not be used here
  // afterwards.
  if (request.Method == api::kMethodPut) return UpdateItem(request, std::move(*item));
  if (request.Method == api::kMethodDelete) {
    CaptureOrThrow().DeleteItem(*item);
    return ApiResponse::Ok();
  }
  return ApiResponse::Error(405, api::kMethodMessage);
}

// Applies the properties present in the body to the caller's copy and stores it once at the end. A
// refusal on the way therefore leaves the stored item untouched, even if earlier properties had
// already been accepted. Absent properties keep their values.
ApiResponse LocalApiServer::UpdateItem(const ApiRequest& request, MemoryItem item) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  if (!body.ok) return ApiResponse::Error(400, api::kInvalidBodyMessage);
  // Records that a usable property was present, not that its value differs: sending the current
  // title again still leads to a store.
  bool changed = false;

  if (const json::Json* title = api::JsonProperty(body, "title")) {
    const std::string value = Trim(PresentText(*title, "title"));
    // The title is the one text here that may not be emptied; null or blanks in the summary or the
    // content clear them instead.
    if (value.empty()) return ApiResponse::Error(400, api::kTitleRequiredMessage);
    item.Title = CutUtf16(value, api::kTitleLimit);
    changed = true;
  }
  if (const json::Json* summary = api::JsonProperty(body, "summary")) {
    item.Summary = CutUtf16(Trim(PresentText(*summary, "summary")), api::kSummaryLimit);
    changed = true;
  }
  if (const json::Json* content = api::JsonProperty(body, "content")) {
    item.Content = Trim(PresentText(*content, "content"));
    changed = true;
  }
  // Tags or keywords that are not a list are passed over, not refused. A body holding nothing else
  // ends in the nothing-to-update answer, while an empty list is a change and clears the values.
  if (const json::Json* tags = api::JsonProperty(body, "tags"); tags && tags->is_array()) {
    item.Tags = TextList(*tags, "tags", api::kTagsLimit);
    changed = true;
  }
  if (const json::Json* keywords = api::JsonProperty(body, "keywords"); keywords && keywords->is_array()) {
    item.Keywords = TextList(*keywords, "keywords", api::kKeywordsLimit);
    changed = true;
  }
  if (const json::Json* label = api::JsonProperty(body, "label")) {
    const std::string value = PresentText(*label, "label");
    // The test sees the text before trimming, so blanks around it count: 79 letters with a space
    // on each side make 81 units and are refused at the limit of 80.
    if (!api::IsSafeText(value, ItemView::kLabelLimit)) return ApiResponse::Error(400, api::kUnsafeLabelMessage);
    item.TimeHint = IsBlank(value) ? std::nullopt : std::optional<std::string>(Trim(value));
    changed = true;
  }
  if (const json::Json* follow_up = api::JsonProperty(body, "followUp")) {
    const std::string value = PresentText(*follow_up, "followUp");
    item.FollowUp = IsBlank(value) ? std::nullopt : std::optional<std::string>(Trim(value));
    changed = true;
  }
  if (!changed) return ApiResponse::Error(400, api::kNothingToUpdateMessage);

  // The item was found earlier in the request, but the store may have changed since; a false
  // result is answered like an unknown id.
  if (!CaptureOrThrow().UpdateItem(item)) return ApiResponse::Error(404, api::kItemNotFoundMessage);
  // Read back so that the answer shows the item as stored; if it cannot be found any more, the
  // edited copy is shown.
  const std::optional<MemoryItem> stored = ItemStore().GetById(item.Id);
  return ApiResponse::Json(api::ToItemView(stored ? *stored : item));
}

ApiResponse LocalApiServer::GetItemMedia(const std::string& id) {
  const std::optional<MemoryItem> item = ItemStore().GetById(id);
  if (!item || IsBlank(item->MediaPath)) return ApiResponse::Error(404, api::kNoMediaMessage);

  // Plain names only, and the file, once every link is resolved, must lie
  // inside the media folder (also resolved): a name or a link that leads
  // elsewhere is no media file.
  const std::string& media_directory = CaptureOrThrow().MediaDirectory();
  const std::optional<std::string> file = MediaFiles::PathFor(media_directory, item->MediaPath);
  if (!file || media_directory.empty()) return ApiResponse::Error(404, api::kMediaNotFoundMessage);
  std::error_code error;
  // canonical fails on a path that does not exist, and the error_code form reports this as a
  // value, so a missing folder or file ends in a 404 and not in an exception.
  const std::filesystem::path root = std::filesystem::canonical(media_directory, error);
  if (error) return ApiResponse::Error(404, api::kMediaNotFoundMessage);
  const std::filesystem::path resolved = std::filesystem::canonical(*file, error);
  // Comparing the parent with the root admits direct children alone: with root /m, a link /m/a.png
  // to /x/b.png has the parent /x and is refused, and so is /m/sub/c.png. The root must be
  // resolved too, or a media folder reached through a link would match nothing.
  if (error || resolved.parent_path() != root || !std::filesystem::is_regular_file(resolved, error)) {
    return ApiResponse::Error(404, api::kMediaNotFoundMessage);
  }
  // Reads the resolved path, the one just tested, and not the name that led to it.
  std::optional<std::string> bytes = files::Read(resolved.string());
  if (!bytes) return ApiResponse::Error(404, api::kMediaNotFoundMessage);

  // The stored type goes out in lower case and trimmed if it is on the image list; anything else
  // is sent as the default type. The dereference relies on IsServedImageType refusing an absent
  // type.
  const std::string type =
      IsServedImageType(item->ContentType) ? ToLower(Trim(*item->ContentType)) : std::string(api::kDefaultMediaType);
  ApiResponse answer = ApiResponse::Bytes(std::move(*bytes), type);
  answer.Headers.emplace_back(api::kNoSniffHeader, api::kNoSniffValue);
  answer.Headers.emplace_back(api::kFileHeaderName, api::kMediaPolicyValue);
  return answer;
}

}  // namespace quelo
