/*
 * Turns sync records into JSON and back, and maps them to and from the store's items and links.
 * Two writers exist: ToJson builds an ordered tree, while WriteRequest streams the same members in
 * the same order straight into one string. A member added to one must be added to the other at the
 * same place, and to the matching reader if it is to be received. Reading parses the text to a
 * tree, checks each value's kind and fills plain DTOs; the first value of a wrong kind throws
 * SyncWireError and ends the whole read. The mappings at the end supply defaults for what a record
 * lacks.
 */
#include "sync/sync_wire.h"

#include <fmt/format.h>

#include <type_traits>

#include "sync/sync_wire_names.h"
#include "util/text.h"

namespace quelo {

namespace w = sync_wire;
using json::Json;
using json::OrderedJson;

namespace {

// An unset time becomes an explicit null instead of a missing member. The readers treat both
// alike, so either form leaves the field at its default.
OrderedJson TimeOrNull(const std::optional<UtcTime>& time) {
  return time ? OrderedJson(time->ToText()) : OrderedJson(nullptr);
}

// Keeps an unset list apart from an empty one: none is written as null, an empty list as [].
OrderedJson ListOrNull(const std::optional<std::vector<std::string>>& list) {
  return list ? OrderedJson(*list) : OrderedJson(nullptr);
}

// The element type selects the ToJson overload, so one template serves all record lists. An empty
// vector still gives [], because the tree starts as an array and not as null.
template <typename T>
OrderedJson Array(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& element : list) out.push_back(SyncWire::ToJson(element));
  return out;
}

// Never returns, so the readers can use a value directly after the check that calls this. The
// message carries only the member's name, not its value, which may be a user's text.
[[noreturn]] void WrongKind(std::string_view name) {
  throw SyncWireError(fmt::format("The sync member {} has the wrong kind of value.", name));
}

// The member, or none when it is absent or null. J is Json, or const Json
// where the tree is only read; from a Json the readers move the texts out.
template <typename J>
J* Member(J& object, const char* name) {
  // Folds "absent" and "null" into one nullptr, which the readers take as "leave the field as it
  // is". The pointer refers into the object and holds only while that object is unchanged.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The constness of J decides between copying and moving. After a move the tree's string is in a
// moved-from state, so each member must be read only once from a mutable tree.
template <typename J>
std::string TakeString(J& value) {
  if constexpr (std::is_const_v<J>) {
    return value.template get<std::string>();
  } else {
    // get_ref gives the string inside the tree itself, so a long note or a file's Base64 changes
    // owner without a second copy in memory.
    return std::move(value.template get_ref<std::string&>());
  }
}

// Out: std::string or std::optional<std::string>.
template <typename J, typename Out>
void ReadText(J& object, const char* name, Out& out) {
  if (J* value = Member(object, name)) {
    if (!value->is_string()) WrongKind(name);
    out = TakeString(*value);
  }
}

// Strict on purpose of the format: the number 1 or the text "true" throws, since only a JSON
// boolean passes is_boolean.
template <typename J>
void ReadBool(J& object, const char* name, bool& out) {
  if (J* value = Member(object, name)) {
    if (!value->is_boolean()) WrongKind(name);
    out = value->template get<bool>();
  }
}

// Text that UtcTime::Parse does not accept is reported just like a value of another kind. Reading
// on with an unset time would let the mappings below put the current time in its place.
template <typename J>
void ReadTime(J& object, const char* name, std::optional<UtcTime>& out) {
  if (J* value = Member(object, name)) {
    if (!value->is_string()) WrongKind(name);
    const auto time = UtcTime::Parse(value->template get_ref<const std::string&>());
    if (!time) WrongKind(name);
    out = *time;
  }
}

// Null elements are dropped: ["a", null, "b"] gives a and b. An empty array, or one of nulls
// alone, gives a present but empty list, unlike an absent member, which leaves the optional unset.
template <typename J>
void ReadList(J& object, const char* name, std::optional<std::vector<std::string>>& out) {
  if (J* value = Member(object, name)) {
    if (!value->is_array()) WrongKind(name);
    std::vector<std::string> list;
    for (auto& element : *value) {
      if (element.is_null()) continue;
      if (!element.is_string()) WrongKind(name);
      list.push_back(TakeString(element));
    }
    // Assigned only once every element has passed, so a wrong element never leaves a half-filled
    // list behind.
    out = std::move(list);
  }
}

// Accepts whole numbers that fit int64_t, negative ones included. A number with a fraction or
// exponent, such as 5.0, is stored as a float by the parser and throws.
template <typename J>
void ReadCounter(J& object, const char* name, std::optional<int64_t>& out) {
  if (J* value = Member(object, name)) {
    // The parser stores non-negative integers as unsigned, so the upper bound needs its own test:
    // 9223372036854775807 passes, while 9223372036854775808 would wrap to a negative cursor in the
    // conversion and is refused here.
    if (value->is_number_integer() &&
        !(value->is_number_unsigned() && value->template get<uint64_t>() > INT64_MAX)) {
      out = value->template get<int64_t>();
    } else {
      WrongKind(name);
    }
  }
}

// Has to run before any member is looked up: without it, find on an array or a string just returns
// end, and the record would pass as an object with all members absent.
void RequireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw SyncWireError(fmt::format("The sync {} is not a JSON object.", what));
}

// A list member read element by element; null elements are skipped.
template <typename J, typename T, typename Read>
void ReadRecords(J& object, const char* name, std::vector<T>& out, Read read) {
  // An absent list leaves the vector as it was, so no records is not an error. One malformed
  // element throws out of the loop, and the caller gets none of the answer rather than part of it.
  if (J* value = Member(object, name)) {
    if (!value->is_array()) WrongKind(name);
    for (auto& element : *value) {
      if (element.is_null()) continue;
      out.push_back(read(element));
    }
  }
}

// No member is required here: a record without an id or times still reads, with those fields at
// their defaults. Judging whether it is usable is left to the code that takes the DTO.
template <typename J>
SyncItemDto ReadItemFrom(J& value) {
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

template <typename J>
SyncEntryDto ReadEntryFrom(J& value) {
  RequireObject(value, "entry");
  SyncEntryDto entry;
  ReadText(value, w::kId, entry.Id);
  ReadText(value, w::kKind, entry.Kind);
  ReadText(value, w::kContent, entry.Content);
  ReadTime(value, w::kUpdatedAt, entry.UpdatedAt);
  return entry;
}

template <typename J>
SyncMediaDto ReadMediaFrom(J& value) {
  RequireObject(value, "media record");
  SyncMediaDto media;
  ReadText(value, w::kFileName, media.FileName);
  ReadText(value, w::kContentType, media.ContentType);
  ReadText(value, w::kData, media.Data);
  ReadTime(value, w::kUpdatedAt, media.UpdatedAt);
  return media;
}

// The reserved members are not looked up, so they keep their defaults whatever the text holds.
template <typename J>
SyncProfileDto ReadProfileFrom(J& value) {
  RequireObject(value, "profile");
  SyncProfileDto profile;
  ReadText(value, w::kEmail, profile.Email);
  ReadText(value, w::kDetail, profile.Detail);
  ReadTime(value, w::kUpdatedAt, profile.UpdatedAt);
  return profile;
}

template <typename J>
SyncLinkDto ReadLinkFrom(J& value) {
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

// The record lists and the profile, which requests and answers share.
template <typename Body>
void WriteRecordLists(const Body& body, OrderedJson& out) {
  // Lists are written even when empty, and a missing profile as null, so these five members are
  // present in every request and answer. The order here must match the streamed Put of
  // SyncRequest.
  out[w::kItems] = Array(body.Items);
  out[w::kEntries] = Array(body.Entries);
  out[w::kMedia] = Array(body.Media);
  out[w::kProfile] = body.Profile ? SyncWire::ToJson(*body.Profile) : OrderedJson(nullptr);
  out[w::kLinks] = Array(body.Links);
}

template <typename J, typename Body>
void ReadRecordLists(J& value, Body& body) {
  // The lambdas take auto& so that the constness of the tree reaches the record readers. A const
  // reference here would silently turn each move of a text into a copy.
  ReadRecords(value, w::kItems, body.Items, [](auto& e) { return ReadItemFrom(e); });
  ReadRecords(value, w::kEntries, body.Entries, [](auto& e) { return ReadEntryFrom(e); });
  ReadRecords(value, w::kMedia, body.Media, [](auto& e) { return ReadMediaFrom(e); });
  if (J* profile = Member(value, w::kProfile)) body.Profile = ReadProfileFrom(*profile);
  ReadRecords(value, w::kLinks, body.Links, [](auto& e) { return ReadLinkFrom(e); });
}

// A JSON null is a valid "no answer" and gives nullopt; any other value that is not an object
// throws. Callers thus have to handle both an empty result and an exception.
template <typename J>
std::optional<SyncResponse> ReadResponseFrom(J& value) {
  if (value.is_null()) return std::nullopt;
  RequireObject(value, "answer");
  SyncResponse response;
  // Cursor i belongs to the record kind at index i in both arrays, so the two must keep the same
  // order. A cursor that is absent stays unset, which the caller can tell from a cursor of 0.
  for (std::size_t i = 0; i < kSyncKindCount; ++i) ReadCounter(value, w::kCursors[i], response.Cursors[i]);
  ReadRecordLists(value, response);
  ReadBool(value, w::kHasMore, response.HasMore);
  ReadList(value, w::kMediaWanted, response.MediaWanted);
  return response;
}

// The tree of the text, each string held once; a discarded value when it
// is not JSON or nests too deep.
Json ParseMoving(std::string_view text) { return json::ParseMovingOrDiscarded<Json>(text); }

}  // namespace

// ---- Writing ----

OrderedJson SyncWire::ToJson(const SyncItemDto& item) {
  // OrderedJson keeps insertion order, so the sequence of assignments is the sequence in the text,
  // which the streamed writer has to repeat.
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
  // The one item member that is left out when unset instead of being written as null. The streamed
  // Put has the same condition; differing there would make the two texts differ.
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
  // Omitted when unset, unlike in an answer, where the same member is written as null.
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

// ---- Writing a request ----
//
// A request is written straight into one string of its exact size (counted
// first with the same code), never through a JSON tree: a note of 60 MiB
// then costs the record and the body, not a tree, a text and the copies of
// a growing buffer. The text is what json::Compact writes of ToJson.

namespace {

// Counts what would be written.
struct CountSink {
  std::size_t size = 0;
  void Put(char) { ++size; }
  // Counts bytes, not characters, to match what append adds: a two-byte UTF-8 letter counts 2.
  void Put(std::string_view text) { size += text.size(); }
};

struct StringSink {
  // Holds a reference, so the string must outlive the sink, and a capacity reserved beforehand is
  // the one being filled.
  std::string& out;
  void Put(char c) { out.push_back(c); }
  void Put(std::string_view text) { out.append(text); }
};

// A JSON string as nlohmann writes it (control characters escaped, the
// rest as it is); invalid UTF-8 is replaced with U+FFFD first.
template <typename Sink>
void PutString(Sink& sink, std::string_view text) {
  if (!text::IsValidUtf8(text)) {
    const std::string valid = text::SanitizeUtf8(text);
    // Recurses once, with text that is now valid. Counting and writing both come through here, so
    // the replacement characters are included in the size.
    PutString(sink, std::string_view(valid));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  sink.Put('"');
  // Characters that need no escape are not put one by one but gathered into runs. For ab"c the
  // quote at index 2 flushes ab, plain becomes 3, the escape is put, and c follows after the loop.
  std::size_t plain = 0;  // start of the run not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative, fall below
    // 0x20 and be escaped, breaking every non-ASCII character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    sink.Put(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': sink.Put("\\\""); break;
      case '\\': sink.Put("\\\\"); break;
      case '\b': sink.Put("\\b"); break;
      case '\f': sink.Put("\\f"); break;
      case '\n': sink.Put("\\n"); break;
      case '\r': sink.Put("\\r"); break;
      case '\t': sink.Put("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        sink.Put(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  sink.Put(text.substr(plain));
  sink.Put('"');
}

// One object's members, in the order they are put.
template <typename Sink>
class ObjectWriter {
 public:
  // The opening brace is put on construction, but the closing one only by End, which each Put must
  // call last; no destructor does it.
  explicit ObjectWriter(Sink& sink) : sink_(sink) { sink_.Put('{'); }
  void End() { sink_.Put('}'); }

  // Puts the comma before every member but the first, then the name, and returns the sink for the
  // value. Exactly one value must follow each call. Names go out unescaped, so they must be plain
  // constants without quotes or backslashes.
  Sink& Name(const char* name) {
    if (!first_) sink_.Put(',');
    first_ = false;
    sink_.Put('"');
    sink_.Put(std::string_view(name));
    sink_.Put("\":");
    return sink_;
  }
  void Text(const char* name, std::string_view value) { PutString(Name(name), value); }
  void Text(const char* name, const std::optional<std::string>& value) {
    if (value) {
      Text(name, std::string_view(*value));
    } else {
      Name(name).Put("null");
    }
  }
  void Time(const char* name, const std::optional<UtcTime>& value) {
    if (value) {
      // The text made by ToText is a temporary that lives until the call ends, long enough because
      // the sink copies or counts it at once.
      Text(name, std::string_view(value->ToText()));
    } else {
      Name(name).Put("null");
    }
  }
  void List(const char* name, const std::optional<std::vector<std::string>>& value) {
    Sink& sink = Name(name);
    if (!value) {
      sink.Put("null");
      return;
    }
    sink.Put('[');
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (i > 0) sink.Put(',');
      PutString(sink, (*value)[i]);
    }
    sink.Put(']');
  }
  void Bool(const char* name, bool value) { Name(name).Put(value ? "true" : "false"); }
  // format_int keeps its digits in its own buffer, which likewise lasts until the end of this
  // statement.
  void Number(const char* name, int64_t value) { Name(name).Put(std::string_view(fmt::format_int(value).c_str())); }

 private:
  Sink& sink_;
  bool first_ = true;
};

template <typename Sink>
void Put(Sink& sink, const SyncItemDto& item) {
  ObjectWriter<Sink> out(sink);
  // The explicit string_view picks the overload: a plain std::string converts equally well to
  // string_view and to optional<string>, so the call would otherwise be ambiguous.
  out.Text(w::kId, std::string_view(item.Id));
  out.Text(w::kTitle, item.Title);
  out.Text(w::kContent, item.Content);
  out.Text(w::kSummary, item.Summary);
  out.List(w::kTags, item.Tags);
  out.List(w::kKeywords, item.Keywords);
  out.Text(w::kLabel, item.Label);
  out.Text(w::kFollowUp, item.FollowUp);
  out.Text(w::kExtraText, item.ExtraText);
  out.Text(w::kMediaPath, item.MediaPath);
  out.Text(w::kContentType, item.ContentType);
  out.Text(w::kKind, item.Kind);
  out.Text(w::kSource, item.Source);
  out.Text(w::kSourceRef, item.SourceRef);
  out.Time(w::kCreatedAt, item.CreatedAt);
  out.Time(w::kUpdatedAt, item.UpdatedAt);
  out.Bool(w::kIsDeleted, item.IsDeleted);
  out.Time(w::kDeletedAt, item.DeletedAt);
  // Tested here because Time would write null for an unset value, whereas this member must then be
  // missing altogether.
  if (item.EditedAt) out.Time(w::kEditedAt, item.EditedAt);
  out.End();
}

template <typename Sink>
void Put(Sink& sink, const SyncEntryDto& entry) {
  ObjectWriter<Sink> out(sink);
  out.Text(w::kId, std::string_view(entry.Id));
  out.Text(w::kKind, std::string_view(entry.Kind));
  out.Text(w::kContent, std::string_view(entry.Content));
  out.Time(w::kUpdatedAt, entry.UpdatedAt);
  out.End();
}

template <typename Sink>
void Put(Sink& sink, const SyncMediaDto& media) {
  ObjectWriter<Sink> out(sink);
  out.Text(w::kFileName, std::string_view(media.FileName));
  out.Text(w::kContentType, media.ContentType);
  out.Text(w::kData, media.Data);
  out.Time(w::kUpdatedAt, media.UpdatedAt);
  out.End();
}

template <typename Sink>
void Put(Sink& sink, const SyncProfileDto& profile) {
  ObjectWriter<Sink> out(sink);
  out.Text(w::kReserved1, profile.Reserved1);
  out.Text(w::kEmail, profile.Email);
  out.Text(w::kDetail, profile.Detail);
  out.Text(w::kReserved2, profile.Reserved2);
  out.Text(w::kReserved3, profile.Reserved3);
  out.Time(w::kUpdatedAt, profile.UpdatedAt);
  out.End();
}

template <typename Sink>
void Put(Sink& sink, const SyncLinkDto& link) {
  ObjectWriter<Sink> out(sink);
  out.Text(w::kId, std::string_view(link.Id));
  out.Text(w::kFromItemId, std::string_view(link.FromItemId));
  out.Text(w::kToItemId, std::string_view(link.ToItemId));
  out.Text(w::kLinkType, std::string_view(link.LinkType));
  out.Text(w::kLabelA, link.LabelA);
  out.Text(w::kLabelB, link.LabelB);
  out.Time(w::kCreatedAt, link.CreatedAt);
  out.Time(w::kUpdatedAt, link.UpdatedAt);
  out.Bool(w::kIsDeleted, link.IsDeleted);
  out.Time(w::kDeletedAt, link.DeletedAt);
  out.End();
}

// Works inside an object that is still open: Name handles the comma and the name, then each
// element goes into the same sink through its own writer. Two records give [a,b], none gives [].
template <typename Sink, typename T>
void PutList(ObjectWriter<Sink>& out, const char* name, const std::vector<T>& list) {
  Sink& sink = out.Name(name);
  sink.Put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) sink.Put(',');
    Put(sink, list[i]);
  }
  sink.Put(']');
}

template <typename Sink>
void Put(Sink& sink, const SyncRequest& request) {
  ObjectWriter<Sink> out(sink);
  for (std::size_t i = 0; i < kSyncKindCount; ++i) out.Number(w::kCursors[i], request.Cursors[i]);
  PutList(out, w::kItems, request.Items);
  PutList(out, w::kEntries, request.Entries);
  PutList(out, w::kMedia, request.Media);
  if (request.Profile) {
    // The nested object gets a fresh ObjectWriter with its own first-member flag, so the comma
    // state of the outer object is not disturbed.
    Put(out.Name(w::kProfile), *request.Profile);
  } else {
    out.Name(w::kProfile).Put("null");
  }
  PutList(out, w::kLinks, request.Links);
  if (request.MediaWanted) out.List(w::kMediaWanted, request.MediaWanted);
  out.End();
}

// Runs the real writer against a counter, so escapes, commas and replaced bytes are counted
// exactly without building any text. The cost is a second walk over the record.
template <typename T>
std::size_t CountWritten(const T& value) {
  CountSink count;
  Put(count, value);
  return count.size;
}

}  // namespace

std::string SyncWire::WriteRequest(const SyncRequest& request) {
  std::string body;
  // Reserving the counted size means one allocation and no regrowth while appending. This holds
  // only as long as Put writes the same bytes for both sinks; anything that varied between the two
  // walks would bring back the copies.
  body.reserve(CountWritten(request));
  StringSink sink{body};
  Put(sink, request);
  return body;
}

// The size is that of the record's own object, braces included, but without the comma that
// separates it from its neighbour in a list. A caller adding up sizes for a budget gets the text
// of the records, not of the whole request.
std::size_t SyncWire::WrittenSize(const SyncItemDto& item) { return CountWritten(item); }
std::size_t SyncWire::WrittenSize(const SyncEntryDto& entry) { return CountWritten(entry); }
std::size_t SyncWire::WrittenSize(const SyncLinkDto& link) { return CountWritten(link); }

// ---- Reading ----

SyncItemDto SyncWire::ReadItem(const Json& value) { return ReadItemFrom(value); }
SyncEntryDto SyncWire::ReadEntry(const Json& value) { return ReadEntryFrom(value); }
SyncMediaDto SyncWire::ReadMedia(const Json& value) { return ReadMediaFrom(value); }
SyncProfileDto SyncWire::ReadProfile(const Json& value) { return ReadProfileFrom(value); }
SyncLinkDto SyncWire::ReadLink(const Json& value) { return ReadLinkFrom(value); }

SyncRequest SyncWire::ReadRequest(const Json& value) {
  RequireObject(value, "request");
  SyncRequest request;
  for (std::size_t i = 0; i < kSyncKindCount; ++i) {
    std::optional<int64_t> cursor;
    ReadCounter(value, w::kCursors[i], cursor);
    // A cursor the request does not name becomes 0, whereas an answer keeps it unset.
    request.Cursors[i] = cursor.value_or(0);
  }
  ReadRecordLists(value, request);
  ReadList(value, w::kMediaWanted, request.MediaWanted);
  return request;
}

// A const tree is only read: every text is copied and the caller's value stays intact. The two
// overloads for text own their tree and move the strings out of it.
std::optional<SyncResponse> SyncWire::ReadResponse(const Json& value) { return ReadResponseFrom(value); }

std::optional<SyncResponse> SyncWire::ReadResponse(std::string_view text) {
  // Must not be const, or the readers would deduce a const tree and copy each string.
  Json value = ParseMoving(text);
  // The parser reports bad text as a discarded value instead of throwing, so it has to be tested
  // before reading; this gives callers one exception type for bad syntax and for wrong kinds.
  if (value.is_discarded()) throw SyncWireError("The sync answer is not valid JSON.");
  return ReadResponseFrom(value);
}

// Consumes the text, even when it then throws. Passing a temporary or a moved string selects this
// overload and lowers the peak memory for a large answer.
std::optional<SyncResponse> SyncWire::ReadResponse(std::string&& text) {
  Json value;
  {
    // The inner scope frees the raw text as soon as the tree exists. The DTOs are filled after
    // that, so text, tree and records are never all held at once.
    const std::string owned = std::move(text);
    value = ParseMoving(owned);
  }
  if (value.is_discarded()) throw SyncWireError("The sync answer is not valid JSON.");
  return ReadResponseFrom(value);
}

// ---- Mappings ----

SyncItemDto SyncWire::ToItemDto(const MemoryItem& item) { return ToItemDto(MemoryItem(item)); }

// Some fields change name on the wire: TimeHint travels as Label, FileName as ExtraText and Status
// as Kind. FromItemDto has to reverse the same pairs. The deletion fields and EditedAt are not set
// here.
SyncItemDto SyncWire::ToItemDto(MemoryItem&& item) {
  SyncItemDto dto;
  dto.Id = std::move(item.Id);
  dto.Title = std::move(item.Title);
  dto.Content = std::move(item.Content);
  dto.Summary = std::move(item.Summary);
  dto.Tags = std::move(item.Tags);
  dto.Keywords = std::move(item.Keywords);
  dto.Label = std::move(item.TimeHint);
  dto.FollowUp = std::move(item.FollowUp);
  dto.ExtraText = std::move(item.FileName);
  dto.MediaPath = std::move(item.MediaPath);
  dto.ContentType = std::move(item.ContentType);
  dto.Kind = std::move(item.Status);
  dto.Source = std::move(item.Source);
  dto.SourceRef = std::move(item.SourceRef);
  dto.CreatedAt = item.CreatedAt;
  dto.UpdatedAt = item.UpdatedAt;
  return dto;
}

// Carries only the id and the flag, with one moment used for all three times. Title, content and
// the other texts stay unset and are written as null, so a deletion never sends the note's text.
SyncItemDto SyncWire::DeletionDto(const std::string& item_id, UtcTime deleted_at) {
  SyncItemDto dto;
  dto.Id = item_id;
  dto.IsDeleted = true;
  dto.CreatedAt = deleted_at;
  dto.UpdatedAt = deleted_at;
  dto.DeletedAt = deleted_at;
  return dto;
}

// Copies first and moves out of the copy, so the caller's record is untouched; for large notes the
// rvalue overload spares that copy.
MemoryItem SyncWire::FromItemDto(const SyncItemDto& dto, UtcTime now) { return FromItemDto(SyncItemDto(dto), now); }

// The deletion fields and EditedAt have no place in the resulting item, so a caller must look at
// them before mapping; a deletion record mapped here would look like an ordinary item with empty
// texts.
MemoryItem SyncWire::FromItemDto(SyncItemDto&& dto, UtcTime now) {
  MemoryItem item;
  item.Id = std::move(dto.Id);
  // Calling value_or on the moved optional moves the string out; without std::move on the optional
  // it would copy. An unset text becomes an empty string, as the item's field is not optional.
  item.Title = std::move(dto.Title).value_or(std::string());
  item.Content = std::move(dto.Content).value_or(std::string());
  item.Summary = std::move(dto.Summary).value_or(std::string());
  item.Tags = std::move(dto.Tags).value_or(std::vector<std::string>());
  item.Keywords = std::move(dto.Keywords).value_or(std::vector<std::string>());
  item.TimeHint = std::move(dto.Label);
  item.FollowUp = std::move(dto.FollowUp);
  item.FileName = std::move(dto.ExtraText);
  item.MediaPath = std::move(dto.MediaPath);
  item.ContentType = std::move(dto.ContentType);
  item.Status = std::move(dto.Kind).value_or(std::string(MemoryItem::StatusDefault));
  item.Source = std::move(dto.Source);
  item.SourceRef = std::move(dto.SourceRef);
  item.CreatedAt = dto.CreatedAt.value_or(now);
  // Falls back straight to now, not to CreatedAt as a link does.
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
  // A stored link has no separate flag: the presence of its deletion time is what marks it
  // deleted, and both wire members are derived from that.
  dto.IsDeleted = link.DeletedAt.has_value();
  dto.DeletedAt = link.DeletedAt;
  return dto;
}

// A link without an id, either end or a type cannot be placed, so it gives nullopt instead of
// throwing, and the caller can skip it and keep the rest.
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
  // The chain is UpdatedAt, then CreatedAt, then now. A link created at 10:00 that names no update
  // time counts as updated at 10:00, not at the time it was received, which would make it look
  // newer than it is.
  link.UpdatedAt = dto.UpdatedAt ? *dto.UpdatedAt : dto.CreatedAt.value_or(now);
  // A given deletion time counts even when the flag is false. The flag alone takes now as the
  // time, since an unset DeletedAt would turn the deleted link back into a live one.
  if (dto.DeletedAt) {
    link.DeletedAt = dto.DeletedAt;
  } else if (dto.IsDeleted) {
    link.DeletedAt = now;
  }
  return link;
}

}  // namespace quelo
