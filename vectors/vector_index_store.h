#pragma once
// VectorIndexStore: the similarity index. For every memory item it keeps
// the item's index text cut into chunks of one to a few sentences, each
// with the embedding vector the AI service returned for it, and answers a
// query with the chunks closest to the query's vector (cosine similarity).
//
// Each collection (one per account) lives in memory once first used: the
// vectors of one length side by side in fixed-size segments of float32
// rows with their inverse norms, so a search is a vectorised dot-product
// scan (split across pool threads for large collections) that copies
// nothing. The JSON data file (with its marker file) in
// <data dir>/vector_index is the collection's file of record; a change
// does not rewrite it. Each change is appended to the collection's journal
// beside it as it is made (one record with the item's new records, or its
// removal), so a killed process loses nothing; the journal is fsynced at
// most `write_delay` later, when a small "written" file records the time
// before which every change is on disk (start-up re-indexes items changed
// after it, which a power loss may have cost). A load replays the journal
// over the data file. A fold writes the collection whole (data file and
// snapshot, atomically) and empties the journal: in the background once
// the journal holds `journal_fold_bytes` and a quarter of the data file,
// at Flush, and at destruction when the data file is smaller than
// `journal_fold_bytes` (a large one keeps its journal, so a stop never
// waits for a rewrite).
//
// Each fold also leaves a binary snapshot of the collection beside its
// JSON file, stamped with the JSON file's size, modification time and
// checksum. A load reads the snapshot's rows into memory when all three
// match (after a load nothing a search serves depends on the files), else
// parses the JSON file, which stays the file of record, and rebuilds the
// snapshot; then it replays the journal. What a load drops (an unreadable
// or missing data file, journal records past a damaged one) is logged and
// reported through `on_dropped`, so those items are indexed again.
// Loads run in the background (StartLoading); a search that finds its
// collection still loading answers at once without similarity hits, and
// Stop cancels a running load at its next item.
//
// Thread-safety: every member is safe from any thread. Searches share a
// collection's reader lock; a change takes the writer lock only to swap an
// item's records, so a search sees an item's old or new vectors, never a
// mix. Embedding requests run without any lock.
//
// A data file that cannot be read is treated as empty, and moved aside
// before a write would replace it, so one damaged read never silently
// drops every vector of an account.
//
// Its parts: the JSON data file's format (vector_data_file.h), the binary
// snapshot and record form (vector_snapshot.h), the journal's records
// (vector_journal.h), their checksums (vector_checksum.h), the rows and
// scoring (vector_rows.h) and one collection in memory
// (vector_collection.h); the store's loading is vector_index_load.cc, its
// writes vector_index_write.cc, the sentence splitter vector_chunks.cc.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_chat_client.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"
#include "util/utc_time.h"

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

struct VectorIndexOptions {
  // Stamps the writes (the time before which changes are on disk).
  const Clock* clock = nullptr;  // Clock::System() when none
  // Plans the coalesced writes; its pool runs them and the parallel scans.
  Scheduler* scheduler = nullptr;  // Scheduler::Shared() when none
  // The longest time a change waits in memory before it is written.
  std::chrono::milliseconds write_delay{2000};
  // A search that finds its collection unloaded loads a data file of at
  // most this size on the spot; a larger one loads in the background.
  std::size_t inline_load_bytes = std::size_t{1} << 20;
  // The journal size from which a fold is due (with a quarter of the data
  // file's size); data files smaller than this are also folded at
  // destruction.
  std::size_t journal_fold_bytes = std::size_t{4} << 20;
  // A data file is parsed in windows of about this size, the stop checked
  // between them (so a stop waits for one window at most).
  std::size_t parse_window_bytes = std::size_t{8} << 20;
  // Called after each item a load puts in memory, with the store's stop
  // token (tests hold a load here).
  std::function<void(const CancellationToken&)> load_progress;
  // Told when a load drops vectors the store held: a data file that could
  // not be read or is missing (`since` none: every item's vectors may be
  // gone), or journal records past a damaged one (`since`: the lost
  // changes were made after it). Called on the loading thread before the
  // load ends and before the damaged file is touched; a throw fails the
  // load. The items it names must be indexed again.
  std::function<void(const std::string& collection, std::optional<UtcTime> since)> on_dropped;
};

// Memory a loaded collection holds (benchmarks).
struct VectorIndexMemory {
  std::size_t vector_bytes = 0;      // the float rows reserved, with free rows
  std::size_t raw_vector_bytes = 0;  // 4 bytes per float of the stored vectors
  std::size_t other_bytes = 0;       // ids, texts, norms and bookkeeping (estimate)
};

namespace vectors {
struct FileStamp;
}  // namespace vectors

class VectorIndexStore {
 public:
  static constexpr std::string_view IndexDirectoryName = "vector_index";
  static constexpr std::string_view DataFileSuffix = ".vectors.json";
  static constexpr std::string_view MarkerFileSuffix = ".marker.json";
  static constexpr std::string_view WrittenFileSuffix = ".written.json";
  static constexpr std::string_view SnapshotFileSuffix = ".vectors.snapshot";
  static constexpr std::string_view JournalFileSuffix = ".vectors.journal";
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
  explicit VectorIndexStore(const std::string& data_directory, VectorIndexOptions options = {});
  // Writes the pending changes (failures are logged).
  ~VectorIndexStore();
  VectorIndexStore(const VectorIndexStore&) = delete;
  VectorIndexStore& operator=(const VectorIndexStore&) = delete;

  const std::string& IndexDirectory() const { return index_directory_; }

  // File paths of a collection. Throws std::invalid_argument for a name
  // that is not one plain file-name component (empty, only dots, or
  // holding a path separator or NUL).
  std::string GetCollectionPath(std::string_view collection) const;
  std::string GetMarkerPath(std::string_view collection) const;
  std::string GetWrittenPath(std::string_view collection) const;
  std::string GetSnapshotPath(std::string_view collection) const;
  std::string GetJournalPath(std::string_view collection) const;

  // Starts loading the collection on a pool thread unless it is loaded or
  // loading already (start-up, session start, a search).
  void StartLoading(std::string_view collection);
  bool IsLoaded(std::string_view collection) const;
  // Blocks until the collection is in memory, loading it on this thread
  // when no load is running. Throws OperationCanceled when the token or
  // Stop ends the wait; a cancelled load leaves the collection unloaded.
  void WaitLoaded(std::string_view collection, const CancellationToken& token) const;
  // Cancels the running loads at their next item and joins the background
  // ones; later loads throw OperationCanceled. Pending changes are still
  // written by the destructor. Idempotent.
  void Stop();

  // Cuts a text into chunks of whole sentences (UTF-16 lengths): sentences
  // packed up to 200 units, a chunk of 5 units or fewer joined to the one
  // before. A sentence longer than 200 units stays whole.
  static std::vector<std::string> SplitIntoChunks(std::string_view text);

  // A copy of the collection as the store holds it (loading the data file
  // on first use; a missing or unreadable file gives an empty collection,
  // records without an id are repaired).
  VectorCollection LoadCollectionAsync(std::string_view collection) const;
  // Gives records that lack an id: item id + separator + position, that
  // position as chunk index and schema version 0.
  static void RepairRecords(VectorCollection& collection);
  // Writes the data file, then the marker file, each atomically, straight
  // from `value` (for preparing files before the collection's first use);
  // removes the collection's journal first.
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
  // empty list (and one console line). A collection that is still
  // loading (see inline_load_bytes) gives an empty list at once, with
  // *still_loading set, and no embedding request.
  std::vector<VectorSearchHit> SearchAsync(TextEmbedder& ai, std::string_view collection,
                                           const std::optional<std::string>& query, int32_t top_k,
                                           const CancellationToken& token, bool* still_loading = nullptr) const;
  bool IsCollectionEmptyAsync(std::string_view collection) const;

  // Folds every collection's changes into its data file now (the journal
  // emptied). Throws the first write failure (the changes stay in the
  // journal and are tried again).
  void Flush();
  // Puts the collection's changes on disk (its journal fsynced, or folded
  // when a fold is due) and records that everything before now is there.
  // `items_checked`: the caller has indexed every item the files loaded
  // lacked (the start-up resume), so a mark that did not vouch for them
  // is written again.
  void Checkpoint(std::string_view collection, bool items_checked = false);
  // Every change made before this time is on disk (data file and journal);
  // none when no write recorded it (a store that never wrote, older data)
  // or when the mark does not vouch for the files beside it: it names the
  // data file and journal it was written with, so files put back from an
  // older copy, a data file rebuilt from its snapshot or a journal lost
  // all leave it silent until Checkpoint(…, true).
  std::optional<UtcTime> WrittenThrough(std::string_view collection) const;
  // The ids among `ids` that the collection holds no vectors for.
  std::vector<std::string> Lacking(std::string_view collection, const std::vector<std::string>& ids) const;
  VectorIndexMemory MeasureMemory(std::string_view collection) const;

 private:
  class Collection;

  // The collection's entry, loaded or not.
  std::shared_ptr<Collection> FindCollection(std::string_view name) const;
  // The collection, loaded from its files on first use (waiting for a
  // running load, observing the token).
  std::shared_ptr<Collection> GetCollection(std::string_view name,
                                            const CancellationToken& token = CancellationToken::None()) const;
  void EnsureLoaded(Collection& collection, const CancellationToken& token) const;
  void StartLoading(const std::shared_ptr<Collection>& collection) const;
  // A snapshot rebuilt while the data file was parsed, put in place once
  // the whole load has succeeded.
  struct RebuiltSnapshot;
  // Fills the collection from its snapshot or its data file; throws
  // OperationCanceled (the collection left empty) when stopped.
  void LoadFiles(Collection& collection, const CancellationToken& token, RebuiltSnapshot& rebuilt) const;
  // `any_data_file`: used whatever data file is beside it (that one is
  // damaged), on its own checksums; `made_from` then tells the stamp of
  // the data file it was made from.
  bool LoadSnapshot(Collection& collection, const CancellationToken& token, bool any_data_file = false,
                    std::optional<vectors::FileStamp>* made_from = nullptr) const;
  void ThrowIfStopped(const CancellationToken& token) const;
  // Replays the collection's journal after a load; a damaged record ends
  // it (reported, then cut off).
  void ReplayJournal(Collection& collection, const CancellationToken& token) const;
  // Whether the collection's written mark names its data file and journal
  // as they are on disk now.
  bool MarkVouches(const Collection& collection) const;
  // Writes the written mark: every change made before `before` is in the
  // data file and journal as they are now. Nothing when the mark does not
  // vouch for the files (see WrittenThrough).
  void WriteMark(Collection& collection, UtcTime before) const;
  // Logs what a load dropped and why, and tells on_dropped.
  void ReportDropped(Collection& collection, std::optional<UtcTime> since, std::string_view why) const;
  // With the collection's mu held alone: appends whole journal records;
  // throws std::system_error (nothing appended then).
  void AppendJournal(Collection& collection, std::string_view records) const;
  // Fsyncs the journal's new records and then stamps the written file
  // (`always`: also when nothing was new). Throws on failure.
  void SyncJournal(Collection& collection, bool always) const;
  // Empties the journal after a fold that holds its first `folded` bytes
  // and every change made before `base`.
  void ResetJournal(Collection& collection, uint64_t folded, UtcTime base) const;
  bool FoldDue(Collection& collection) const;
  // Plans a sync (and a fold when due) of the changes within write_delay.
  void ScheduleWrite() const;
  void WritePending() const noexcept;
  // Folds one collection when it has changes outside its data file: the
  // data file, snapshot and marker written, the journal emptied, the time
  // stamped. Throws on failure.
  void WriteCollection(Collection& collection) const;

  std::string index_directory_;
  const Clock& clock_;
  Scheduler& scheduler_;
  std::chrono::milliseconds write_delay_;
  std::size_t inline_load_bytes_;
  std::size_t journal_fold_bytes_;
  std::size_t parse_window_bytes_;
  std::function<void(const CancellationToken&)> load_progress_;
  std::function<void(const std::string&, std::optional<UtcTime>)> on_dropped_;
  CancellationSource stopping_;
  mutable std::mutex collections_mu_;
  mutable std::map<std::string, std::shared_ptr<Collection>, std::less<>> collections_;
  // A write is planned (guarded by collections_mu_).
  mutable bool write_planned_ = false;
  // The background loads; joined by Stop.
  mutable TaskGroup loads_;
  // Last: destroyed first, waiting for a running write.
  mutable Debouncer writer_;
};

}  // namespace quelo
