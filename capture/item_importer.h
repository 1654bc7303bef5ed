#pragma once
// ItemImporter: what the source import worker needs of the capture service,
// the document import. CaptureService implements it, so start-up builds the
// worker straight from the capture service.

#include <cstdint>
#include <string>
#include <vector>

#include "store/source_document.h"

namespace quelo {

// What one document import did.
struct DocumentImportResult {
  int32_t inserted = 0;  // new items
  int32_t updated = 0;   // items whose source content changed
  int32_t skipped = 0;   // already held, deleted by the user, or not to import
  int32_t failed = 0;    // could not be stored (logged); tried again next time
  // Per document, in order: false for a failed one. A provider consumes
  // only the sources of the others.
  std::vector<bool> handled;
};

class ItemImporter {
 public:
  virtual ~ItemImporter() = default;
  // Creates (or updates) the items; a document that fails does not stop
  // the others. Throws only when the import as a whole cannot run.
  virtual DocumentImportResult ImportDocuments(const std::vector<SourceDocument>& documents) = 0;
  // Whom the import works for now (each account holds its own items of
  // the same sources); empty for nobody signed in.
  virtual std::string ImportOwner() const { return std::string(); }
};

}  // namespace quelo
