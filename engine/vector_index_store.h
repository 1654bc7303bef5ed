#pragma once
// VectorIndexStore: the similarity index. For every memory item it keeps
// the item's index text cut into chunks of one to a few sentences, each
// with the embedding vector the AI service returned for it, and answers a
// query with the chunks closest to the query's vector (cosine similarity).
//
// The index is plain files: per collection (one per account) a JSON data
// file and a small marker file in <data dir>/vector_index. There is no
// cache: every operation reads the collection file anew and every change
// rewrites it whole, atomically, so a reader (searches take no lock) sees
// the old or the new file. Writers of one collection serialise on that
// collection's lock, held only around load-change-save, never across an
// embedding request.
//
// A data file that cannot be read is treated as empty, and moved aside
// before a save would replace it, so one damaged read never silently drops
// every vector of an account.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/ai_chat_client.h"
#include "util/cancellation.h"

namespace quelo {

// One chunk of an item with its vector; members in file order.
struct VectorRecord {
  std::optional<std::string> Id;  // item id + separator + chunk index
  int32_t ChunkIndex = 0;
  std::string Text;
  std::vector<float> Vector;
  std::optional<std::string> Model;
  int32_t SchemaVersion = 0;

  bool operator==(const VectorRecord&) const = default;
};

// The content of one data file: item id -> records in chunk order.
struct VectorCollection {
  std::map<std::string, std::vector<VectorRecord>> Items;

  bool operator==(const VectorCollection&) const = default;
};

struct VectorSearchHit {
  std::string ItemId;
  std::string Id;
  int32_t ChunkIndex = 0;
  std::string Text;
  double Score = 0;
  std::string Model;
  int32_t SchemaVersion = 0;

  bool operator==(const VectorSearchHit&) const = default;
};

class VectorIndexStore {
 public:
  static constexpr std::string_view IndexDirectoryName = "vector_index";
  static constexpr std::string_view DataFileSuffix = ".vectors.json";
  static constexpr std::string_view MarkerFileSuffix = ".marker.json";
  static constexpr std::string_view DefaultTag = "quelo-vectors-1";
  // Joins an item id and a chunk index in record ids: the system's one id
  // separator character (SyncStateStore::IdSeparator).
  static constexpr std::string_view IdSeparator = ":";
  // Joins sentences packed into one chunk: the system's tag separator
  // (MemoryItem::TagSeparator).
  static constexpr std::string_view ChunkSeparator = " ";
  static constexpr std::size_t MaxChunkLength = 200;  // UTF-16 units
  static constexpr std::size_t ShortPieceLength = 5;  // UTF-16 units
  static constexpr double CosineEpsilon = 1e-9;
  static constexpr std::string_view NoVectorsError = "The AI service returned fewer vectors than chunks.";

  // Creates <data_directory>/vector_index (and missing parents); throws
  // std::system_error when it cannot.
  explicit VectorIndexStore(const std::string& data_directory);
  VectorIndexStore(const VectorIndexStore&) = delete;
  VectorIndexStore& operator=(const VectorIndexStore&) = delete;

  const std::string& IndexDirectory() const { return index_directory_; }

  // File paths of a collection. Throws std::invalid_argument for a name
  // that is not one plain file-name component (empty, only dots, or
  // holding a path separator or NUL).
  std::string GetCollectionPath(std::string_view collection) const;
  std::string GetMarkerPath(std::string_view collection) const;

  // Cuts a text into chunks of whole sentences (UTF-16 lengths): sentences
  // packed up to 200 units, a chunk of 5 units or fewer joined to the one
  // before. A sentence longer than 200 units stays whole.
  static std::vector<std::string> SplitIntoChunks(std::string_view text);

  // The collection's file, parsed; a missing or unreadable file gives an
  // empty collection. Records without an id are repaired.
  VectorCollection LoadCollectionAsync(std::string_view collection) const;
  // Gives records that lack an id: item id + separator + position, that
  // position as chunk index and schema version 0.
  static void RepairRecords(VectorCollection& collection);
  // Writes the data file, then the marker file, each atomically.
  void SaveCollectionAsync(std::string_view collection, const VectorCollection& value, std::string_view tag) const;
  // The marker file's Tag, or none.
  std::optional<std::string> ReadStoredTag(std::string_view collection) const;
  static double CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

  // The file format (compact JSON, members as declared, floats in their
  // shortest round-trip form).
  static std::string Serialize(const VectorCollection& value);
  // Throws std::runtime_error when the text is not a collection.
  static VectorCollection Parse(std::string_view text);

  // Replaces the item's records by records for the chunks of `text`, or
  // removes them when the text is blank. An item already stored with the
  // same chunks, model and schema version is left as it is (no embedding
  // request). Throws OperationCanceled, InvalidOperationError (no vectors)
  // and I/O errors; nothing is written then.
  void UpsertAsync(TextEmbedder& ai, std::string_view collection, const std::string& item_id,
                   const std::optional<std::string>& text, const CancellationToken& token, const std::string& model,
                   int32_t schema_version);
  void DeleteAsync(std::string_view collection, const std::string& item_id, const CancellationToken& token);
  // Removes every item whose id `keep` rejects; returns how many.
  int32_t PruneAsync(std::string_view collection, const std::function<bool(const std::string&)>& keep,
                     const CancellationToken& token);
  // Hits best first, at most top_k. A failed query embedding gives an
  // empty list (and one console line).
  std::vector<VectorSearchHit> SearchAsync(TextEmbedder& ai, std::string_view collection,
                                           const std::optional<std::string>& query, int32_t top_k,
                                           const CancellationToken& token) const;
  bool IsCollectionEmptyAsync(std::string_view collection) const;

 private:
  // One writer at a time per collection; waiting observes a token.
  class CollectionLock {
   public:
    void Acquire(const CancellationToken& token);
    void Release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };
  class Holder;

  struct Loaded {
    VectorCollection collection;
    bool damaged = false;  // the file exists but could not be read
  };

  CollectionLock& GetLock(std::string_view collection);
  Loaded Load(const std::string& path) const;
  // Under the lock: moves a damaged file aside, then saves with the
  // stored tag.
  void SaveLocked(std::string_view collection, const Loaded& loaded, const VectorCollection& value) const;

  std::string index_directory_;
  std::mutex locks_mu_;
  std::unordered_map<std::string, std::unique_ptr<CollectionLock>> locks_;
};

}  // namespace quelo
