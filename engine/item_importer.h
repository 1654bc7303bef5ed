#pragma once
// ItemImporter: what the source import worker needs of the capture service,
// the document import. CaptureService implements it, so start-up builds the
// worker straight from the capture service.

#include <cstdint>
#include <utility>
#include <vector>

#include "store/source_document.h"

namespace quelo {

class ItemImporter {
 public:
  virtual ~ItemImporter() = default;
  // Creates the items, skipping documents already held or not to be
  // imported. Returns (inserted, skipped); throws on failure.
  virtual std::pair<int32_t, int32_t> ImportDocuments(const std::vector<SourceDocument>& documents) = 0;
};

}  // namespace quelo
