// Feeds arbitrary bytes to the vector data file reader. Whatever it accepts
// must be finite vectors that write back to text reading the same, and
// loading the bytes as a collection's data file must give the same items
// from the file and, the second time, from the snapshot built on the way.
// The same bytes as the payload of a journal record (framed with its size
// and a valid checksum, so the reader of changes gets them) load without
// harm, and a second load gives what the first gave.

#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/files.h"
#include "vectors/vector_index_store.h"
#include "vectors/vector_journal.h"

namespace {

using quelo::VectorCollection;
using quelo::VectorIndexStore;

// Inputs up to this size also go through a store and its files.
constexpr std::size_t kStoreInputLimit = 1 << 16;

const std::string& Directory() {
  static const std::string directory = [] {
    char pattern[] = "/tmp/quelo-vector-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  return directory;
}

std::optional<VectorCollection> TryParse(std::string_view bytes) {
  try {
    return VectorIndexStore::Parse(bytes);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

VectorCollection LoadThroughStore() {
  quelo::VectorIndexOptions options;
  options.write_delay = std::chrono::hours(1);
  VectorIndexStore store(Directory(), options);
  return store.LoadCollectionAsync("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<VectorCollection> parsed = TryParse(bytes);
  if (parsed) {
    for (const auto& [id, records] : parsed->Items) {
      for (const auto& record : records) {
        for (const float x : record.Vector) {
          if (!std::isfinite(x)) std::abort();
        }
      }
    }
    const std::optional<VectorCollection> again = TryParse(VectorIndexStore::Serialize(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
  }
  if (size > kStoreInputLimit) return 0;

  const std::string path = Directory() + "/vector_index/fuzz" + std::string(VectorIndexStore::DataFileSuffix);
  std::filesystem::create_directories(Directory() + "/vector_index");
  std::filesystem::remove(Directory() + "/vector_index/fuzz" + std::string(VectorIndexStore::SnapshotFileSuffix));
  quelo::files::WriteAtomic(path, bytes);
  const VectorCollection from_file = LoadThroughStore();
  if (parsed) {
    VectorIndexStore::RepairRecords(*parsed);
    // Parse skips members it does not know without checking their bytes;
    // the store's reader refuses a file that is no JSON at all (read empty).
    const bool refused_as_no_json = from_file.Items.empty() && !nlohmann::json::accept(bytes);
    if (!(from_file == *parsed) && !refused_as_no_json) std::abort();
  } else if (!from_file.Items.empty() && nlohmann::json::accept(bytes)) {
    std::abort();  // a JSON text Parse refuses reads empty
  }
  // The store's reader follows members it skips by their structure only, so
  // it may read the items of a text that is no JSON there: finite, at least.
  for (const auto& [id, records] : from_file.Items) {
    for (const auto& record : records) {
      for (const float x : record.Vector) {
        if (!std::isfinite(x)) std::abort();
      }
    }
  }
  if (!(LoadThroughStore() == from_file)) std::abort();

  // The bytes read as one change: whatever it accepts is finite.
  quelo::vectors::JournalChange change;
  try {
    quelo::vectors::ReadJournalChange(bytes, change);
    for (const auto& record : change.records) {
      for (const float x : record.Vector) {
        if (!std::isfinite(x)) std::abort();
      }
    }
  } catch (const std::runtime_error&) {
    // not a change
  }

  // The bytes as a journal record beside an empty data file, framed with
  // a valid checksum, then the raw bytes as further records.
  const std::string stem = Directory() + "/vector_index/fuzz";
  quelo::files::WriteAtomic(path, "{\"Items\":{}}");
  std::string journal = quelo::vectors::JournalHeader(quelo::UtcTime::FromUnixMicros(0));
  quelo::vectors::AppendJournalFrame(journal, bytes);
  journal += bytes;
  quelo::files::WriteAtomic(stem + std::string(VectorIndexStore::JournalFileSuffix), journal);
  const VectorCollection replayed = LoadThroughStore();  // the store may fold what it replayed
  for (const auto& [id, records] : replayed.Items) {
    for (const auto& record : records) {
      for (const float x : record.Vector) {
        if (!std::isfinite(x)) std::abort();
      }
    }
  }
  if (!(LoadThroughStore() == replayed)) std::abort();
  std::filesystem::remove(stem + std::string(VectorIndexStore::JournalFileSuffix));
  return 0;
}
