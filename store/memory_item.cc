/*
 * Works out the values derived from an item's fields and converts its string lists to and from the
 * JSON text a row holds. The kind and the source label are each found by a chain of tests in which
 * the first match wins, so the order of the tests is part of the result. Nothing is cached: each
 * call computes from the fields as they are at that moment.
 */
#include "store/memory_item.h"

#include "util/copy_order.h"
#include "util/json.h"
#include "util/text.h"

namespace quelo {

// The order of the fields is part of the value. Both lists are closed even when empty, and an
// absent FollowUp or MediaPath is fed like an empty one, so that difference alone does not tell
// two copies apart.
uint64_t MemoryItem::CopyDigestValue() const {
  CopyDigest digest;
  digest.Text(Title).Text(Content).Text(Summary);
  for (const std::string& tag : Tags) digest.ListEntry(tag);
  digest.EndList();
  for (const std::string& keyword : Keywords) digest.ListEntry(keyword);
  digest.EndList();
  digest.Text(FollowUp.value_or(std::string())).Text(MediaPath.value_or(std::string()));
  return digest.Value();
}

bool MemoryItem::HasMedia() const { return MediaPath.has_value() && !MediaPath->empty(); }

// With a blank Kind, "image/png" gives "image", while "application/pdf" falls through to "file"
// when there is a MediaPath and to "text" when there is none.
std::string MemoryItem::ContentKind() const {
  if (!text::IsBlank(Kind)) return *Kind;
  if (!text::IsBlank(ContentType)) {
    if (text::StartsWithIgnoreCase(*ContentType, ImageTypePrefix)) return std::string(KindImage);
    if (text::StartsWithIgnoreCase(*ContentType, AudioTypePrefix)) return std::string(KindAudio);
  }
  if (HasMedia()) return std::string(KindFile);
  return std::string(KindText);
}

// The first matching word wins: a Source of "watch voice note" is labelled "voice".
std::string MemoryItem::SourceLabel() const {
  if (Source == SourceMerged) return std::string(SourceLabelMerged);
  if (Source == SourceDigest) return std::string(SourceLabelDigest);
  if (!text::IsBlank(SourceType)) return *SourceType;
  if (text::IsBlank(Source)) return std::string(SourceLabelNone);
  if (text::ContainsIgnoreCase(*Source, SourceWordA)) return std::string(SourceLabelA);
  if (text::ContainsIgnoreCase(*Source, SourceWordB)) return std::string(SourceLabelB);
  return std::string(SourceLabelOther);
}

CivilTime MemoryItem::CreatedLocal() const { return CreatedAt.ToLocal(); }

// The loop takes addresses, so the joined tags and the follow-up need named strings that outlive
// it.
std::string MemoryItem::SearchText() const {
  const std::string tag_text = Tags.empty() ? std::string() : text::Join(Tags, TagSeparator);
  const std::string follow_up = FollowUp.value_or(std::string());
  std::vector<std::string> parts;
  for (const std::string* part : {&Title, &Title, &Summary, &Content, &tag_text, &follow_up}) {
    if (!text::IsBlank(*part)) parts.push_back(*part);
  }
  return text::Trim(text::Join(parts, ContentSeparator));
}

std::vector<std::string> MemoryItem::ParseStringList(std::string_view text) {
  std::vector<std::string> list;
  if (text::IsBlank(text)) return list;
  json::Json value;
  try {
    value = json::Parse(text);
  } catch (const json::Json::exception& e) {
    // The parser's own exception is turned into MalformedListError, so callers have one type to
    // catch for every malformed list.
    throw MalformedListError(std::string("malformed list text: ") + e.what());
  }
  if (value.is_null()) return list;
  if (!value.is_array()) throw MalformedListError("list text is not a JSON array");
  for (const auto& entry : value) {
    if (entry.is_null()) continue;
    if (!entry.is_string()) throw MalformedListError("list entry is not a string");
    list.push_back(entry.get<std::string>());
  }
  return list;
}

std::vector<std::string> MemoryItem::ParseStringList(const std::optional<std::string>& text) {
  return text ? ParseStringList(std::string_view(*text)) : std::vector<std::string>();
}

// For example, the entries "a", " " and "a" become ["a","a"]; an empty list becomes [].
std::string MemoryItem::FormatStringList(const std::vector<std::string>& list) {
  json::Json array = json::Json::array();
  for (const auto& entry : list) {
    if (!text::IsBlank(entry)) array.push_back(entry);
  }
  return json::Compact(array);
}

}  // namespace quelo
