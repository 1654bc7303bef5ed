#pragma once
// MemoryItem: the one stored unit of Quelo: a captured text, note, uploaded
// image or imported document together with what the AI enrichment added.
// One item is one row of `memory_items`; the repository maps between the
// two. The derived values (ContentKind, SourceLabel, SearchText) and the
// JSON list form of tags and keywords are defined here, once.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/utc_time.h"

namespace quelo {

// Raised by MemoryItem::ParseStringList for text that is not a JSON array
// of strings.
class MalformedListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MemoryItem {
  // Fixed texts of the item, shared by the whole system.
  static constexpr std::string_view StatusDefault = "active";
  static constexpr std::string_view IndexStatusDefault = "pending";
  // Joins the parts of a search text, of merged contents and of link ids.
  static constexpr std::string_view ContentSeparator = "\n";
  // Joins tags (and chunk pieces of the vector index); one character.
  static constexpr std::string_view TagSeparator = " ";

  static constexpr std::string_view ImageTypePrefix = "image/";
  static constexpr std::string_view AudioTypePrefix = "audio/";
  static constexpr std::string_view KindImage = "image";
  static constexpr std::string_view KindAudio = "audio";
  static constexpr std::string_view KindFile = "file";
  static constexpr std::string_view KindText = "text";

  // A source containing SourceWordA (ignoring case) is labelled
  // SourceLabelA, and so on; see SourceLabel().
  static constexpr std::string_view SourceWordA = "voice";
  static constexpr std::string_view SourceLabelA = "voice";
  static constexpr std::string_view SourceWordB = "watch";
  static constexpr std::string_view SourceLabelB = "watch";
  static constexpr std::string_view SourceLabelOther = "import";
  static constexpr std::string_view SourceLabelNone = "manual";
  // The sources of a merge and of a stored weekly summary, and their labels.
  static constexpr std::string_view SourceMerged = "merge";
  static constexpr std::string_view SourceLabelMerged = "merged";
  static constexpr std::string_view SourceDigest = "digest";
  static constexpr std::string_view SourceLabelDigest = "weekly summary";

  std::string Id;
  std::string Title;
  std::string Content;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> Keywords;
  std::optional<std::string> TimeHint;
  std::optional<std::string> FollowUp;
  std::optional<std::string> FileName;
  std::optional<std::string> MediaPath;
  std::optional<std::string> ContentType;
  std::string Status{StatusDefault};
  std::optional<std::string> Kind;
  std::optional<std::string> SourceType;
  std::string IndexStatus{IndexStatusDefault};
  std::optional<UtcTime> IndexedAt;
  std::optional<std::string> IndexError;
  UtcTime CreatedAt;
  UtcTime UpdatedAt;
  std::optional<std::string> Source;
  std::optional<std::string> SourceRef;
  std::optional<std::string> OwnerId;

  // MediaPath is present and not empty (a path of only spaces counts).
  bool HasMedia() const;
  // Kind when not blank, else image/audio by content type, else file when
  // there is media, else text.
  std::string ContentKind() const;
  // The merge's and the weekly summary's labels for those sources (earlier
  // versions stored "import" for them); else SourceType when not blank,
  // else a label derived from Source.
  std::string SourceLabel() const;
  CivilTime CreatedLocal() const;
  // Title (twice, for weight), summary, content, tags and follow-up: the
  // non-blank parts joined with ContentSeparator, trimmed.
  std::string SearchText() const;
  // The digest of the texts that tells two copies of the item with equal
  // times apart (CopyDigest, fed as every device and the server feed it).
  uint64_t CopyDigestValue() const;

  // Blank text or JSON null: an empty list. Otherwise the text must be a
  // JSON array of strings (null entries are skipped); anything else throws
  // MalformedListError.
  static std::vector<std::string> ParseStringList(std::string_view text);
  static std::vector<std::string> ParseStringList(const std::optional<std::string>& text);
  static std::vector<std::string> ParseStringList(const std::string& text) {
    return ParseStringList(std::string_view(text));
  }
  static std::vector<std::string> ParseStringList(const char* text) { return ParseStringList(std::string_view(text)); }
  // The non-blank entries, in order, untrimmed, duplicates kept, as a
  // compact JSON array (UTF-8 kept as is, invalid bytes replaced).
  static std::string FormatStringList(const std::vector<std::string>& list);

  bool operator==(const MemoryItem&) const = default;
};

}  // namespace quelo
