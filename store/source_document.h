#pragma once
// Records shared by the import providers, the item classifier and the
// document import: SourceDocument (one document delivered by a provider),
// SourceKind, and ClassificationResult (what the classifier says about it).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/utc_time.h"

namespace quelo {

// The member names are data: the classifier writes them as labels.
enum class SourceKind : int32_t { Folder = 1, Drop = 2, Document = 4 };

// "Folder", "Drop", "Document", or the decimal number of an unnamed value.
std::string SourceKindName(SourceKind kind);

struct SourceDocument {
  SourceDocument();

  std::string Id;  // a new GUID (crypto::NewGuid form) per document
  SourceKind Kind = static_cast<SourceKind>(0);
  std::string SourceName;
  std::string SourcePath;
  std::optional<std::string> Author;
  std::optional<std::string> Subject;
  std::string Title;
  std::string Content;
  UtcTime Timestamp;   // the instant of the source record
  UtcTime ImportedAt;  // construction time
  int32_t Weight = 0;
  std::vector<std::string> Keywords;
  // The classifier's category, set by the import worker. The document
  // import reads two values: TaskState (the title's first sentence becomes
  // the follow-up) and SkippedState (the document is not imported).
  int32_t State = 0;
  static constexpr int32_t TaskState = 1;
  static constexpr int32_t SkippedState = 3;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> Extracted;
  std::map<std::string, std::string> Metadata;
};

struct ClassificationResult {
  int32_t Category = 0;  // 0: none
  double Confidence = 0;
  std::vector<std::string> Tags;
  std::map<std::string, std::vector<std::string>> Extracted;
};

}  // namespace quelo
