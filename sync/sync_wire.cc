#include "sync/sync_wire.h"

#include <fmt/format.h>

#include "sync/sync_wire_names.h"
#include "util/text.h"

namespace quelo {

namespace w = sync_wire;
using json::Json;
using json::OrderedJson;

namespace {

OrderedJson TimeOrNull(const std::optional<UtcTime>& time) {
  return time ? OrderedJson(time->ToText()) : OrderedJson(nullptr);
}

OrderedJson ListOrNull(const std::optional<std::vector<std::string>>& list) {
  return list ? OrderedJson(*list) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson Array(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& element : list) out.push_back(SyncWire::ToJson(element));
  return out;
}

[[noreturn]] void WrongKind(std::string_view name) {
  throw SyncWireError(fmt::format("The sync member {} has the wrong kind of value.", name));
}

// The member, or none when it is absent or null.
const Json* Member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Out: std::string or std::optional<std::string>.
template <typename Out>
void ReadText(const Json& object, const char* name, Out& out) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_string()) WrongKind(name);
    out = value->get<std::string>();
  }
}

void ReadBool(const Json& object, const char* name, bool& out) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_boolean()) WrongKind(name);
    out = value->get<bool>();
  }
}

void ReadTime(const Json& object, const char* name, std::optional<UtcTime>& out) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_string()) WrongKind(name);
    const auto time = UtcTime::Parse(value->get_ref<const std::string&>());
    if (!time) WrongKind(name);
    out = *time;
  }
}

void ReadList(const Json& object, const char* name, std::optional<std::vector<std::string>>& out) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_array()) WrongKind(name);
    std::vector<std::string> list;
    for (const Json& element : *value) {
      if (element.is_null()) continue;
      if (!element.is_string()) WrongKind(name);
      list.push_back(element.get<std::string>());
    }
    out = std::move(list);
  }
}

void ReadCounter(const Json& object, const char* name, std::optional<int64_t>& out) {
  if (const Json* value = Member(object, name)) {
    if (value->is_number_integer() && !(value->is_number_unsigned() && value->get<uint64_t>() > INT64_MAX)) {
      out = value->get<int64_t>();
    } else {
      WrongKind(name);
    }
  }
}

void RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw SyncWireError(fmt::format("The sync {} is not a JSON object.", what));
}

// A list member read element by element; null elements are skipped.
template <typename T, typename Read>
void ReadRecords(const Json& object, const char* name, std::vector<T>& out, Read read) {
  if (const Json* value = Member(object, name)) {
    if (!value->is_array()) WrongKind(name);
    for (const Json& element : *value) {
      if (element.is_null()) continue;
      out.push_back(read(element));
    }
  }
}

// The record lists and the profile, which requests and answers share.
template <typename Body>
void WriteRecordLists(const Body& body, OrderedJson& out) {
  out[w::kItems] = Array(body.Items);
  out[w::kEntries] = Array(body.Entries);
  out[w::kMedia] = Array(body.Media);
  out[w::kProfile] = body.Profile ? SyncWire::ToJson(*body.Profile) : OrderedJson(nullptr);
  out[w::kLinks] = Array(body.Links);
}

template <typename Body>
void ReadRecordLists(const Json& value, Body& body) {
  ReadRecords(value, w::kItems, body.Items, SyncWire::ReadItem);
  ReadRecords(value, w::kEntries, body.Entries, SyncWire::ReadEntry);
  ReadRecords(value, w::kMedia, body.Media, SyncWire::ReadMedia);
  if (const Json* profile = Member(value, w::kProfile)) body.Profile = SyncWire::ReadProfile(*profile);
  ReadRecords(value, w::kLinks, body.Links, SyncWire::ReadLink);
}

}  // namespace

// ---- Writing ----

OrderedJson SyncWire::ToJson(const SyncItemDto& item) {
  OrderedJson out = OrderedJson::object();
  out[w::kId] = item.Id;
  out[w::kTitle] = json::OrNull(item.Title);
  out[w::kContent] = json::OrNull(item.Content);
  out[w::kSummary] = json::OrNull(item.Summary);
  out[w::kTags] = ListOrNull(item.Tags);
  out[w::kKeywords] = ListOrNull(item.Keywords);
  out[w::kLabel] = json::OrNull(item.Label);
  out[w::kFollowUp] = json::OrNull(item.FollowUp);
  out[w::kExtraText] = json::OrNull(item.ExtraText);
  out[w::kMediaPath] = json::OrNull(item.MediaPath);
  out[w::kContentType] = json::OrNull(item.ContentType);
  out[w::kKind] = json::OrNull(item.Kind);
  out[w::kSource] = json::OrNull(item.Source);
  out[w::kSourceRef] = json::OrNull(item.SourceRef);
  out[w::kCreatedAt] = TimeOrNull(item.CreatedAt);
  out[w::kUpdatedAt] = TimeOrNull(item.UpdatedAt);
  out[w::kIsDeleted] = item.IsDeleted;
  out[w::kDeletedAt] = TimeOrNull(item.DeletedAt);
  if (item.EditedAt) out[w::kEditedAt] = item.EditedAt->ToText();
  return out;
}

OrderedJson SyncWire::ToJson(const SyncEntryDto& entry) {
  OrderedJson out = OrderedJson::object();
  out[w::kId] = entry.Id;
  out[w::kKind] = entry.Kind;
  out[w::kContent] = entry.Content;
  out[w::kUpdatedAt] = TimeOrNull(entry.UpdatedAt);
  return out;
}

OrderedJson SyncWire::ToJson(const SyncMediaDto& media) {
  OrderedJson out = OrderedJson::object();
  out[w::kFileName] = media.FileName;
  out[w::kContentType] = json::OrNull(media.ContentType);
  out[w::kData] = json::OrNull(media.Data);
  out[w::kUpdatedAt] = TimeOrNull(media.UpdatedAt);
  return out;
}

OrderedJson SyncWire::ToJson(const SyncProfileDto& profile) {
  OrderedJson out = OrderedJson::object();
  out[w::kReserved1] = json::OrNull(profile.Reserved1);
  out[w::kEmail] = json::OrNull(profile.Email);
  out[w::kDetail] = json::OrNull(profile.Detail);
  out[w::kReserved2] = json::OrNull(profile.Reserved2);
  out[w::kReserved3] = json::OrNull(profile.Reserved3);
  out[w::kUpdatedAt] = TimeOrNull(profile.UpdatedAt);
  return out;
}

OrderedJson SyncWire::ToJson(const SyncLinkDto& link) {
  OrderedJson out = OrderedJson::object();
  out[w::kId] = link.Id;
  out[w::kFromItemId] = link.FromItemId;
  out[w::kToItemId] = link.ToItemId;
  out[w::kLinkType] = link.LinkType;
  out[w::kLabelA] = json::OrNull(link.LabelA);
  out[w::kLabelB] = json::OrNull(link.LabelB);
  out[w::kCreatedAt] = TimeOrNull(link.CreatedAt);
  out[w::kUpdatedAt] = TimeOrNull(link.UpdatedAt);
  out[w::kIsDeleted] = link.IsDeleted;
  out[w::kDeletedAt] = TimeOrNull(link.DeletedAt);
  return out;
}

OrderedJson SyncWire::ToJson(const SyncRequest& request) {
  OrderedJson out = OrderedJson::object();
  for (std::size_t i = 0; i < kSyncKindCount; ++i) out[w::kCursors[i]] = request.Cursors[i];
  WriteRecordLists(request, out);
  if (request.MediaWanted) out[w::kMediaWanted] = *request.MediaWanted;
  return out;
}

OrderedJson SyncWire::ToJson(const SyncResponse& response) {
  OrderedJson out = OrderedJson::object();
  for (std::size_t i = 0; i < kSyncKindCount; ++i) out[w::kCursors[i]] = json::OrNull(response.Cursors[i]);
  WriteRecordLists(response, out);
  out[w::kHasMore] = response.HasMore;
  out[w::kMediaWanted] = ListOrNull(response.MediaWanted);
  return out;
}

std::string SyncWire::WriteRequest(const SyncRequest& request) { return json::Compact(ToJson(request)); }

// ---- Written sizes ----

namespace {

// The JSON text of a string, quotes included (nlohmann's escapes); of an
// absent one, null.
std::size_t StringSize(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
        size += 2;
        break;
      default:
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
  }
  return size;
}

std::size_t TextSize(const std::optional<std::string>& text) { return text ? StringSize(*text) : 4; }

std::size_t ListSize(const std::optional<std::vector<std::string>>& list) {
  if (!list) return 4;
  std::size_t size = 2 + (list->empty() ? 0 : list->size() - 1);
  for (const std::string& element : *list) size += StringSize(element);
  return size;
}

std::size_t TimeSize(const std::optional<UtcTime>& time) { return time ? 2 + time->ToText().size() : 4; }

// "name": for each member, the commas between them and the braces.
std::size_t MemberNamesSize(std::initializer_list<const char*> names) {
  std::size_t size = 2 + names.size() - 1;
  for (const char* name : names) size += std::char_traits<char>::length(name) + 3;
  return size;
}

}  // namespace

std::size_t SyncWire::WrittenSize(const SyncItemDto& item) {
  static const std::size_t names = MemberNamesSize(
      {w::kId, w::kTitle, w::kContent, w::kSummary, w::kTags, w::kKeywords, w::kLabel, w::kFollowUp, w::kExtraText,
       w::kMediaPath, w::kContentType, w::kKind, w::kSource, w::kSourceRef, w::kCreatedAt, w::kUpdatedAt,
       w::kIsDeleted, w::kDeletedAt});
  return names + StringSize(item.Id) + TextSize(item.Title) + TextSize(item.Content) + TextSize(item.Summary) +
         ListSize(item.Tags) + ListSize(item.Keywords) + TextSize(item.Label) + TextSize(item.FollowUp) +
         TextSize(item.ExtraText) + TextSize(item.MediaPath) + TextSize(item.ContentType) + TextSize(item.Kind) +
         TextSize(item.Source) + TextSize(item.SourceRef) + TimeSize(item.CreatedAt) + TimeSize(item.UpdatedAt) +
         (item.IsDeleted ? 4 : 5) + TimeSize(item.DeletedAt) +
         (item.EditedAt ? std::char_traits<char>::length(w::kEditedAt) + 4 + TimeSize(item.EditedAt) : 0);  // ,"name":time
}

std::size_t SyncWire::WrittenSize(const SyncEntryDto& entry) {
  static const std::size_t names = MemberNamesSize({w::kId, w::kKind, w::kContent, w::kUpdatedAt});
  return names + StringSize(entry.Id) + StringSize(entry.Kind) + StringSize(entry.Content) + TimeSize(entry.UpdatedAt);
}

std::size_t SyncWire::WrittenSize(const SyncLinkDto& link) {
  static const std::size_t names =
      MemberNamesSize({w::kId, w::kFromItemId, w::kToItemId, w::kLinkType, w::kLabelA, w::kLabelB, w::kCreatedAt,
                       w::kUpdatedAt, w::kIsDeleted, w::kDeletedAt});
  return names + StringSize(link.Id) + StringSize(link.FromItemId) + StringSize(link.ToItemId) +
         StringSize(link.LinkType) + TextSize(link.LabelA) + TextSize(link.LabelB) + TimeSize(link.CreatedAt) + TimeSize(link.UpdatedAt) +
         (link.IsDeleted ? 4 : 5) + TimeSize(link.DeletedAt);
}

// ---- Reading ----

SyncItemDto SyncWire::ReadItem(const Json& value) {
  RequireObject(value, "item");
  SyncItemDto item;
  ReadText(value, w::kId, item.Id);
  ReadText(value, w::kTitle, item.Title);
  ReadText(value, w::kContent, item.Content);
  ReadText(value, w::kSummary, item.Summary);
  ReadList(value, w::kTags, item.Tags);
  ReadList(value, w::kKeywords, item.Keywords);
  ReadText(value, w::kLabel, item.Label);
  ReadText(value, w::kFollowUp, item.FollowUp);
  ReadText(value, w::kExtraText, item.ExtraText);
  ReadText(value, w::kMediaPath, item.MediaPath);
  ReadText(value, w::kContentType, item.ContentType);
  ReadText(value, w::kKind, item.Kind);
  ReadText(value, w::kSource, item.Source);
  ReadText(value, w::kSourceRef, item.SourceRef);
  ReadTime(value, w::kCreatedAt, item.CreatedAt);
  ReadTime(value, w::kUpdatedAt, item.UpdatedAt);
  ReadBool(value, w::kIsDeleted, item.IsDeleted);
  ReadTime(value, w::kDeletedAt, item.DeletedAt);
  ReadTime(value, w::kEditedAt, item.EditedAt);
  return item;
}

SyncEntryDto SyncWire::ReadEntry(const Json& value) {
  RequireObject(value, "entry");
  SyncEntryDto entry;
  ReadText(value, w::kId, entry.Id);
  ReadText(value, w::kKind, entry.Kind);
  ReadText(value, w::kContent, entry.Content);
  ReadTime(value, w::kUpdatedAt, entry.UpdatedAt);
  return entry;
}

SyncMediaDto SyncWire::ReadMedia(const Json& value) {
  RequireObject(value, "media record");
  SyncMediaDto media;
  ReadText(value, w::kFileName, media.FileName);
  ReadText(value, w::kContentType, media.ContentType);
  ReadText(value, w::kData, media.Data);
  ReadTime(value, w::kUpdatedAt, media.UpdatedAt);
  return media;
}

SyncProfileDto SyncWire::ReadProfile(const Json& value) {
  RequireObject(value, "profile");
  SyncProfileDto profile;
  ReadText(value, w::kEmail, profile.Email);
  ReadText(value, w::kDetail, profile.Detail);
  ReadTime(value, w::kUpdatedAt, profile.UpdatedAt);
  return profile;
}

SyncLinkDto SyncWire::ReadLink(const Json& value) {
  RequireObject(value, "link");
  SyncLinkDto link;
  ReadText(value, w::kId, link.Id);
  ReadText(value, w::kFromItemId, link.FromItemId);
  ReadText(value, w::kToItemId, link.ToItemId);
  ReadText(value, w::kLinkType, link.LinkType);
  ReadText(value, w::kLabelA, link.LabelA);
  ReadText(value, w::kLabelB, link.LabelB);
  ReadTime(value, w::kCreatedAt, link.CreatedAt);
  ReadTime(value, w::kUpdatedAt, link.UpdatedAt);
  ReadBool(value, w::kIsDeleted, link.IsDeleted);
  ReadTime(value, w::kDeletedAt, link.DeletedAt);
  return link;
}

SyncRequest SyncWire::ReadRequest(const Json& value) {
  RequireObject(value, "request");
  SyncRequest request;
  for (std::size_t i = 0; i < kSyncKindCount; ++i) {
    std::optional<int64_t> cursor;
    ReadCounter(value, w::kCursors[i], cursor);
    request.Cursors[i] = cursor.value_or(0);
  }
  ReadRecordLists(value, request);
  ReadList(value, w::kMediaWanted, request.MediaWanted);
  return request;
}

std::optional<SyncResponse> SyncWire::ReadResponse(const Json& value) {
  if (value.is_null()) return std::nullopt;
  RequireObject(value, "answer");
  SyncResponse response;
  for (std::size_t i = 0; i < kSyncKindCount; ++i) ReadCounter(value, w::kCursors[i], response.Cursors[i]);
  ReadRecordLists(value, response);
  ReadBool(value, w::kHasMore, response.HasMore);
  ReadList(value, w::kMediaWanted, response.MediaWanted);
  return response;
}

std::optional<SyncResponse> SyncWire::ReadResponse(std::string_view text) {
  Json value = json::ParseOrDiscarded(text);
  if (value.is_discarded()) throw SyncWireError("The sync answer is not valid JSON.");
  return ReadResponse(value);
}

// ---- Mappings ----

SyncItemDto SyncWire::ToItemDto(const MemoryItem& item) {
  SyncItemDto dto;
  dto.Id = item.Id;
  dto.Title = item.Title;
  dto.Content = item.Content;
  dto.Summary = item.Summary;
  dto.Tags = item.Tags;
  dto.Keywords = item.Keywords;
  dto.Label = item.TimeHint;
  dto.FollowUp = item.FollowUp;
  dto.ExtraText = item.FileName;
  dto.MediaPath = item.MediaPath;
  dto.ContentType = item.ContentType;
  dto.Kind = item.Status;
  dto.Source = item.Source;
  dto.SourceRef = item.SourceRef;
  dto.CreatedAt = item.CreatedAt;
  dto.UpdatedAt = item.UpdatedAt;
  return dto;
}

SyncItemDto SyncWire::DeletionDto(const std::string& item_id, UtcTime deleted_at) {
  SyncItemDto dto;
  dto.Id = item_id;
  dto.IsDeleted = true;
  dto.CreatedAt = deleted_at;
  dto.UpdatedAt = deleted_at;
  dto.DeletedAt = deleted_at;
  return dto;
}

MemoryItem SyncWire::FromItemDto(const SyncItemDto& dto, UtcTime now) {
  MemoryItem item;
  item.Id = dto.Id;
  item.Title = dto.Title.value_or(std::string());
  item.Content = dto.Content.value_or(std::string());
  item.Summary = dto.Summary.value_or(std::string());
  item.Tags = dto.Tags.value_or(std::vector<std::string>());
  item.Keywords = dto.Keywords.value_or(std::vector<std::string>());
  item.TimeHint = dto.Label;
  item.FollowUp = dto.FollowUp;
  item.FileName = dto.ExtraText;
  item.MediaPath = dto.MediaPath;
  item.ContentType = dto.ContentType;
  item.Status = dto.Kind.value_or(std::string(MemoryItem::StatusDefault));
  item.Source = dto.Source;
  item.SourceRef = dto.SourceRef;
  item.CreatedAt = dto.CreatedAt.value_or(now);
  item.UpdatedAt = dto.UpdatedAt.value_or(now);
  return item;
}

SyncLinkDto SyncWire::ToLinkDto(const MemoryLink& link) {
  SyncLinkDto dto;
  dto.Id = link.Id;
  dto.FromItemId = link.FromItemId;
  dto.ToItemId = link.ToItemId;
  dto.LinkType = link.LinkType;
  dto.LabelA = link.LabelA;
  dto.LabelB = link.LabelB;
  dto.CreatedAt = link.CreatedAt;
  dto.UpdatedAt = link.UpdatedAt;
  dto.IsDeleted = link.DeletedAt.has_value();
  dto.DeletedAt = link.DeletedAt;
  return dto;
}

std::optional<MemoryLink> SyncWire::FromLinkDto(const SyncLinkDto& dto, UtcTime now) {
  if (text::IsBlank(dto.Id) || text::IsBlank(dto.FromItemId) || text::IsBlank(dto.ToItemId) ||
      text::IsBlank(dto.LinkType)) {
    return std::nullopt;
  }
  MemoryLink link;
  link.Id = dto.Id;
  link.FromItemId = dto.FromItemId;
  link.ToItemId = dto.ToItemId;
  link.LinkType = dto.LinkType;
  link.LabelA = dto.LabelA;
  link.LabelB = dto.LabelB;
  link.CreatedAt = dto.CreatedAt.value_or(now);
  link.UpdatedAt = dto.UpdatedAt ? *dto.UpdatedAt : dto.CreatedAt.value_or(now);
  if (dto.DeletedAt) {
    link.DeletedAt = dto.DeletedAt;
  } else if (dto.IsDeleted) {
    link.DeletedAt = now;
  }
  return link;
}

}  // namespace quelo
