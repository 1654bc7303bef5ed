/*
 * Names the source kinds and gives each new document its id and import time on construction.
 */
#include "store/source_document.h"

#include "store/local_database.h"
#include "util/crypto.h"

namespace quelo {

std::string SourceKindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::Folder:
      return "Folder";
    case SourceKind::Drop:
      return "Drop";
    case SourceKind::Document:
      return "Document";
  }
  // Reached by values without an enumerator: the default Kind of 0 gives "0".
  return std::to_string(static_cast<int32_t>(kind));
}

SourceDocument::SourceDocument() : Id(crypto::NewGuid()), ImportedAt(LocalDatabase::UtcNow()) {}

}  // namespace quelo
