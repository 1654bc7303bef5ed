#pragma once
// The records that travel in one sync exchange with the account server's
// sync endpoint, their JSON form, and their mapping to memory items and
// links.
//
// JSON: members in camelCase in the order of the fields below; every field
// is written (absent values as null, times as "yyyy-MM-ddTHH:mm:ss.ffffffZ").
// Reading takes the members by exact name, ignores unknown ones and keeps
// the defaults for missing or null ones; a member of the wrong kind makes
// the whole body unreadable (SyncWireError).
//
// Plain values; the mappings build new objects and change nothing else.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "store/memory_link.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo {

// A body that is not in the sync wire form.
class SyncWireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One memory item, or the deletion of one.
struct SyncItemDto {
  std::string Id;
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<std::string> Summary;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Keywords;
  std::optional<std::string> Label;      // MemoryItem::TimeHint
  std::optional<std::string> FollowUp;
  std::optional<std::string> ExtraText;  // MemoryItem::FileName
  std::optional<std::string> MediaPath;
  std::optional<std::string> ContentType;
  std::optional<std::string> Kind;       // MemoryItem::Status
  std::optional<std::string> Source;
  std::optional<std::string> SourceRef;
  std::optional<UtcTime> CreatedAt;
  std::optional<UtcTime> UpdatedAt;
  bool IsDeleted = false;
  std::optional<UtcTime> DeletedAt;
  // The time of the item's last change by a person, when a later
  // automatic write (an analysis) stamped UpdatedAt: a deletion made after
  // it wins over the item. Written only when present; absent means
  // UpdatedAt.
  std::optional<UtcTime> EditedAt;

  bool operator==(const SyncItemDto&) const = default;
};

// One entry of the sync-state store's entry table.
struct SyncEntryDto {
  static constexpr std::string_view DefaultKind = "note";

  std::string Id;
  std::string Kind{DefaultKind};
  std::string Content;  // SyncEntry::Value
  std::optional<UtcTime> UpdatedAt;

  bool operator==(const SyncEntryDto&) const = default;
};

// One media file of an item; Data is the file in standard Base64.
struct SyncMediaDto {
  std::string FileName;
  std::optional<std::string> ContentType;
  std::optional<std::string> Data;
  std::optional<UtcTime> UpdatedAt;

  bool operator==(const SyncMediaDto&) const = default;
};

// The account profile. The reserved members are never set and never read;
// Detail is only ever received.
struct SyncProfileDto {
  std::optional<std::string> Reserved1;
  std::optional<std::string> Email;
  std::optional<std::string> Detail;
  std::optional<std::string> Reserved2;
  std::optional<std::string> Reserved3;
  std::optional<UtcTime> UpdatedAt;

  bool operator==(const SyncProfileDto&) const = default;
};

// One link between two items.
struct SyncLinkDto {
  std::string Id;
  std::string FromItemId;
  std::string ToItemId;
  std::string LinkType{MemoryLinkTypes::LinkType1};
  std::optional<std::string> LabelA;
  std::optional<std::string> LabelB;
  std::optional<UtcTime> CreatedAt;
  std::optional<UtcTime> UpdatedAt;
  bool IsDeleted = false;
  std::optional<UtcTime> DeletedAt;

  bool operator==(const SyncLinkDto&) const = default;
};

// The cursors follow the order of SyncStateStore::Keys.
inline constexpr std::size_t kSyncKindCount = 5;

// The body the device sends.
struct SyncRequest {
  std::array<int64_t, kSyncKindCount> Cursors{};
  std::vector<SyncItemDto> Items;  // changed items, then deletion records
  std::vector<SyncEntryDto> Entries;
  std::vector<SyncMediaDto> Media;
  std::optional<SyncProfileDto> Profile;
  std::vector<SyncLinkDto> Links;
  // The files the device asks for: items it holds name them and it lacks
  // them. Written only when present (an older server ignores it).
  std::optional<std::vector<std::string>> MediaWanted;

  bool operator==(const SyncRequest&) const = default;
};

// The body the server answers. A cursor that is absent leaves that kind's
// counter as it is.
struct SyncResponse {
  std::array<std::optional<int64_t>, kSyncKindCount> Cursors{};
  std::vector<SyncItemDto> Items;
  std::vector<SyncEntryDto> Entries;
  std::vector<SyncMediaDto> Media;
  std::optional<SyncProfileDto> Profile;
  std::vector<SyncLinkDto> Links;
  bool HasMore = false;
  // The files the server asks for: items of the request name them and it
  // does not hold them. None from a server that never asks (an older one).
  std::optional<std::vector<std::string>> MediaWanted;

  bool operator==(const SyncResponse&) const = default;
};

class SyncWire {
 public:
  SyncWire() = delete;

  // JSON forms.
  static json::OrderedJson ToJson(const SyncItemDto& item);
  static json::OrderedJson ToJson(const SyncEntryDto& entry);
  static json::OrderedJson ToJson(const SyncMediaDto& media);
  static json::OrderedJson ToJson(const SyncProfileDto& profile);
  static json::OrderedJson ToJson(const SyncLinkDto& link);
  static json::OrderedJson ToJson(const SyncRequest& request);
  static json::OrderedJson ToJson(const SyncResponse& response);
  // The request's JSON text (the same as json::Compact of ToJson), written
  // straight into a string of its exact size without a JSON tree.
  static std::string WriteRequest(const SyncRequest& request);

  // Readers; throw SyncWireError for a body that is not in the wire form.
  static SyncItemDto ReadItem(const json::Json& value);
  static SyncEntryDto ReadEntry(const json::Json& value);
  static SyncMediaDto ReadMedia(const json::Json& value);
  static SyncProfileDto ReadProfile(const json::Json& value);
  static SyncLinkDto ReadLink(const json::Json& value);
  static SyncRequest ReadRequest(const json::Json& value);
  // A JSON null document gives none.
  // The texts of the answer move from the reader into the records; the
  // form taking a string lets it go once it is read, before the records
  // are built.
  static std::optional<SyncResponse> ReadResponse(std::string_view text);
  static std::optional<SyncResponse> ReadResponse(std::string&& text);
  static std::optional<SyncResponse> ReadResponse(const json::Json& value);

  // The length of the record's JSON text (as ToJson writes it, compact),
  // without writing it: what a record costs in a body's byte budget. Exact
  // for valid UTF-8.
  static std::size_t WrittenSize(const SyncItemDto& item);
  static std::size_t WrittenSize(const SyncEntryDto& entry);
  static std::size_t WrittenSize(const SyncLinkDto& link);

  // Mappings. `now` fills the times a received record lacks.
  static SyncItemDto ToItemDto(const MemoryItem& item);
  // As above, taking the item's texts instead of copying them.
  static SyncItemDto ToItemDto(MemoryItem&& item);
  // The deletion record of an item deleted at the time.
  static SyncItemDto DeletionDto(const std::string& item_id, UtcTime deleted_at);
  static MemoryItem FromItemDto(const SyncItemDto& dto, UtcTime now);
  // As above, taking the record's texts instead of copying them.
  static MemoryItem FromItemDto(SyncItemDto&& dto, UtcTime now);
  static SyncLinkDto ToLinkDto(const MemoryLink& link);
  // None when the id, an end or the type is blank.
  static std::optional<MemoryLink> FromLinkDto(const SyncLinkDto& dto, UtcTime now);
};

}  // namespace quelo
