/*
 * Keeps named collections of text vectors in memory over files in one index directory, and changes
 * and searches them. A call finds its collection in a map guarded by collections_mu_; the entry is
 * made empty at first use and filled by EnsureLoaded before its items are read or changed. After
 * that, the collection's own mu guards items and rows: shared for reading, exclusive for changes.
 * An upsert, delete or prune appends to the journal first, then changes memory, sets dirty and
 * calls ScheduleWrite. Embedding requests and the prune predicate run with no lock held, so state
 * seen before them is checked again or simply replaced afterwards.
 */
#include "vectors/vector_index_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "services/app_services.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "vectors/vector_collection.h"
#include "vectors/vector_journal.h"

namespace quelo {

using namespace vectors;

namespace {

// A collection's name becomes the start of its file names, so it must stay one plain path
// component. Each path function calls this first, and a bad name throws before a path is made from
// it.
void ValidateCollectionName(std::string_view name) {
  const bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
  // The view's length is given as 3 so that the NUL after the backslash is searched for too; a
  // plain literal would end before it. "notes.v2" passes, while "..", "a/b" and the empty name
  // throw.
  if (name.empty() || only_dots || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument("Invalid vector collection name: \"" + text::SanitizeForDisplay(name) + "\"");
  }
}

}  // namespace

VectorIndexStore::VectorIndexStore(const std::string& data_directory, VectorIndexOptions options)
    : index_directory_(files::Join(data_directory, IndexDirectoryName)),
      clock_(options.clock ? *options.clock : Clock::System()),
      scheduler_(options.scheduler ? *options.scheduler : Scheduler::Shared()),
      write_delay_(options.write_delay),
      inline_load_bytes_(options.inline_load_bytes),
      journal_fold_bytes_(options.journal_fold_bytes),
      parse_window_bytes_(options.parse_window_bytes),
      load_progress_(std::move(options.load_progress)),
      on_dropped_(std::move(options.on_dropped)),
      loads_(scheduler_.pool()),
      writer_(scheduler_) {
  files::EnsureDirectory(index_directory_);
}

VectorIndexStore::~VectorIndexStore() {
  // The order matters: Stop cancels the background loads and waits for them, then the delayed
  // writer is cancelled, and only then does this thread write the collections itself.
  Stop();
  writer_.Cancel();
  std::vector<std::shared_ptr<Collection>> all;
  {
    // The pointers are copied so that the slow file work below runs without the map's lock.
    std::lock_guard lock(collections_mu_);
    for (const auto& [name, collection] : collections_) all.push_back(collection);
  }
  for (const auto& collection : all) {
    // A collection that was never fully loaded has no complete content to write, and its files
    // stay as they are.
    if (!collection->loaded) continue;
    try {
      SyncJournal(*collection, false);
      bool small = false;
      {
        std::shared_lock lock(collection->mu);
        small = collection->data_bytes < journal_fold_bytes_;
      }
      // A large data file keeps its journal: no stop waits for a rewrite.
      if (small || FoldDue(*collection)) WriteCollection(*collection);
    } catch (const std::exception& e) {
      // An exception must not leave a destructor, so a failure is logged and the next collection
      // still gets its turn.
      AppServices::Log("Vector index: writing {} at shutdown failed: {}", collection->path, e.what());
    }
  }
}

std::string VectorIndexStore::GetCollectionPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(DataFileSuffix));
}

std::string VectorIndexStore::GetMarkerPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(MarkerFileSuffix));
}

std::string VectorIndexStore::GetWrittenPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(WrittenFileSuffix));
}

std::string VectorIndexStore::GetSnapshotPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(SnapshotFileSuffix));
}

std::string VectorIndexStore::GetJournalPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(JournalFileSuffix));
}

// Works on the files alone: a collection already in memory is not changed by it.
void VectorIndexStore::SaveCollectionAsync(std::string_view collection, const VectorCollection& value,
                                           std::string_view tag) const {
  // The journal's changes were made to the content this replaces.
  const std::string journal = GetJournalPath(collection);
  // A journal that does not exist is fine; any other failure stops here, before the data file is
  // touched, since the next load would replay the old changes over the new content.
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + journal);
  }
  files::WriteAtomic(GetCollectionPath(collection), Serialize(value), 0600);
  json::OrderedJson marker = json::OrderedJson::object();
  marker["Tag"] = std::string(tag);
  // Written last, because a load that finds a marker without its data file reports the vectors as
  // lost.
  files::WriteAtomic(GetMarkerPath(collection), json::Compact(marker), 0600);
}

// A marker that cannot be read or is not valid JSON gives no tag instead of an error.
std::optional<std::string> VectorIndexStore::ReadStoredTag(std::string_view collection) const {
  const std::optional<std::string> content = files::ReadDataFile(GetMarkerPath(collection)).bytes;
  if (!content) return std::nullopt;
  try {
    return json::StringMember(json::Parse(*content), "Tag");
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

double VectorIndexStore::CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  // ExactCosine gets a single length for both arrays, so unequal sizes must end here: (1, 0)
  // against (1, 0, 0) scores 0.
  if (a.empty() || a.size() != b.size()) return 0;
  return ExactCosine(a.data(), b.data(), a.size());
}

// Returns the one shared entry for a name, making it if needed but reading no file, so the result
// may not be loaded yet. The path is built before the lock, so an invalid name throws without
// touching the map.
std::shared_ptr<VectorIndexStore::Collection> VectorIndexStore::FindCollection(std::string_view name) const {
  const std::string path = GetCollectionPath(name);
  std::lock_guard lock(collections_mu_);
  auto found = collections_.find(name);
  if (found == collections_.end()) {
    found = collections_.emplace(std::string(name), std::make_shared<Collection>(std::string(name), path, GetSnapshotPath(name), GetJournalPath(name))).first;
  }
  return found->second;
}

// Like FindCollection, but returns only once the collection is loaded. It may wait for another
// thread's load, and throws if the load fails or is cancelled.
std::shared_ptr<VectorIndexStore::Collection> VectorIndexStore::GetCollection(std::string_view name,
                                                                              const CancellationToken& token) const {
  auto collection = FindCollection(name);
  EnsureLoaded(*collection, token);
  return collection;
}

bool VectorIndexStore::IsLoaded(std::string_view collection) const { return FindCollection(collection)->loaded; }

void VectorIndexStore::WaitLoaded(std::string_view collection, const CancellationToken& token) const {
  GetCollection(collection, token);
}

// Loads the collection if needed, then adds up an estimate: the blocks report their own use, and
// strings count by capacity, which is what they hold allocated, not by length.
VectorIndexMemory VectorIndexStore::MeasureMemory(std::string_view name) const {
  const auto collection = GetCollection(name);
  std::shared_lock lock(collection->mu);
  VectorIndexMemory total;
  for (const auto& [dimension, block] : collection->blocks) {
    const VectorIndexMemory use = block.Memory();
    total.vector_bytes += use.vector_bytes;
    total.raw_vector_bytes += use.raw_vector_bytes;
    total.other_bytes += use.other_bytes;
  }
  for (const auto& [item_id, chunks] : collection->items) {
    total.other_bytes += sizeof(std::string) + item_id.capacity() + 64;  // map node
    for (const StoredChunk& c : chunks) {
      total.other_bytes += sizeof(StoredChunk) + c.text.capacity() + (c.id ? c.id->capacity() : 0) +
                           (c.model ? c.model->capacity() : 0);
    }
  }
  return total;
}


// ---------------------------------------------------------------------------
// Changes

void VectorIndexStore::UpsertAsync(TextEmbedder& ai, std::string_view collection, const std::string& item_id,
                                   const std::optional<std::string>& text, const CancellationToken& token,
                                   const std::string& model, int32_t schema_version) {
  const auto c = GetCollection(collection, token);
  // No copy of the text is kept beside its chunks (a note may be huge).
  std::vector<std::string> chunks = SplitIntoChunks(text ? std::string_view(*text) : std::string_view());
  // Text that gives no chunks, absent text included, means the item should have no vectors, so it
  // is removed.
  if (chunks.empty()) {
    DeleteAsync(collection, item_id, token);
    return;
  }

  token.ThrowIfCancelled();
  {
    std::shared_lock lock(c->mu);
    const auto it = c->items.find(item_id);
    // An item whose chunks all match in text, model and schema version costs no embedding request
    // and no write. A different count settles it at once: 3 stored chunks against 2 new ones are
    // embedded again. A stored chunk without a model never equals the given one.
    if (it != c->items.end() && it->second.size() == chunks.size()) {
      bool unchanged = true;
      for (std::size_t i = 0; i < chunks.size() && unchanged; ++i) {
        const StoredChunk& r = it->second[i];
        unchanged = r.text == chunks[i] && r.model == model && r.schema_version == schema_version;
      }
      if (unchanged) return;
    }
  }

  // The embedding request runs without the lock.
  std::vector<std::vector<float>> vectors = ai.EmbedRequiredAsync(chunks, token);
  // Each chunk needs its own vector, as the loop below takes vectors[i] for chunks[i]. Nothing has
  // been changed yet, so the stored item stays as it was.
  if (vectors.size() < chunks.size()) throw InvalidOperationError(std::string(NoVectorsError));

  std::vector<VectorRecord> records;
  records.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    records.push_back(VectorRecord{RecordId(item_id, i), static_cast<int32_t>(i), std::move(chunks[i]),
                                   std::move(vectors[i]), model, schema_version});
  }
  chunks = {};
  vectors = {};
  token.ThrowIfCancelled();
  std::string journal;
  // Framed before the lock is taken, to hold it briefly, and before Put moves the records away.
  AppendJournalPut(journal, item_id, records);
  {
    std::unique_lock lock(c->mu);  // keeps what others changed meanwhile
    // The journal comes before memory: if the append throws, the items are unchanged. Doing both
    // under one exclusive lock keeps the journal's order the same as the order of changes in
    // memory, which a replay relies on.
    AppendJournal(*c, journal);
    c->Put(item_id, std::move(records));
    c->dirty = true;
  }
  ScheduleWrite();
}

void VectorIndexStore::DeleteAsync(std::string_view collection, const std::string& item_id,
                                   const CancellationToken& token) {
  const auto c = GetCollection(collection, token);
  token.ThrowIfCancelled();
  {
    std::unique_lock lock(c->mu);
    // Deleting an item that is not there leaves no journal record and schedules no write.
    if (c->items.count(item_id) == 0) return;
    std::string journal;
    AppendJournalRemove(journal, item_id);
    AppendJournal(*c, journal);
    c->Erase(item_id);
    c->dirty = true;
  }
  ScheduleWrite();
}

// Works in three steps: copy the ids under a shared lock, ask keep about each without it, then
// remove the rejected ones under the exclusive lock. Items added after the copy are not asked
// about and stay.
int32_t VectorIndexStore::PruneAsync(std::string_view collection, const std::function<bool(const std::string&)>& keep,
                                     const CancellationToken& token) {
  const auto c = GetCollection(collection, token);
  token.ThrowIfCancelled();
  std::vector<std::string> ids;
  {
    std::shared_lock lock(c->mu);
    ids.reserve(c->items.size());
    for (const auto& [item_id, chunks] : c->items) ids.push_back(item_id);
  }
  // The predicate may query the database: it runs without the lock.
  std::vector<std::string> rejected;
  for (const std::string& id : ids) {
    if (!keep(id)) rejected.push_back(id);
  }
  if (rejected.empty()) return 0;
  int32_t removed = 0;
  {
    std::unique_lock lock(c->mu);
    std::string journal;
    for (const std::string& id : rejected) {
      // Another thread may have deleted a rejected item while keep ran. With 3 rejected and 1 gone
      // since, 2 removals are journalled, in a single append, and 2 is returned.
      if (c->items.count(id) > 0) AppendJournalRemove(journal, id);
    }
    if (journal.empty()) return 0;
    AppendJournal(*c, journal);
    for (const std::string& id : rejected) removed += c->Erase(id) ? 1 : 0;
    c->dirty = true;
  }
  if (removed > 0) ScheduleWrite();
  return removed;
}

// ---------------------------------------------------------------------------
// Reading

std::vector<VectorSearchHit> VectorIndexStore::SearchAsync(TextEmbedder& ai, std::string_view collection,
                                                           const std::optional<std::string>& query, int32_t top_k,
                                                           const CancellationToken& token,
                                                           bool* still_loading) const {
  // Set on entry, so that every early return below leaves a defined answer.
  if (still_loading) *still_loading = false;
  const std::string q = text::Trim(query.value_or(std::string()));
  if (q.empty()) return {};
  const auto c = FindCollection(collection);
  if (!c->loaded) {
    // A small file loads on the spot; a large one in the background while
    // this search goes on without it.
    const std::optional<FileStamp> stamp = StampOf(c->path);
    // Only a file larger than the limit goes to the background; one of exactly inline_load_bytes_
    // loads here, and so does a collection without a data file.
    if (stamp && stamp->size > inline_load_bytes_) {
      StartLoading(c);
      if (still_loading) *still_loading = true;
      return {};
    }
    EnsureLoaded(*c, token);
  }
  {
    // An empty collection needs no embedding request. The lock is released again before that
    // request.
    std::shared_lock lock(c->mu);
    if (c->items.empty()) return {};
  }

  std::vector<std::vector<float>> vectors;
  try {
    vectors = ai.EmbedRequiredAsync({q}, token);
  } catch (const std::exception& e) {
    ConsoleLine("Vector search: the query could not be embedded: {}\n", e.what());
    return {};
  }
  if (vectors.empty()) return {};
  const std::vector<float>& query_vector = vectors.front();
  // A negative top_k must end here, as the cast to std::size_t below would turn it into a huge
  // count.
  if (top_k <= 0 || query_vector.empty()) return {};

  // The query, normalised once: a row's approximate score is then one dot
  // product times the row's inverse norm.
  std::vector<float> unit = query_vector;
  const float inverse = InverseNorm(unit.data(), unit.size());
  // For example, the query (3, 4) has inverse norm 0.2 and becomes (0.6, 0.8). A row (6, 8) with
  // inverse norm 0.1 then scores (3.6 + 6.4) * 0.1 = 1.
  for (float& x : unit) x *= inverse;

  // Held until the hits are built, so no change can move rows or items under the scan. The
  // collection may have changed during the request, so it is looked at afresh.
  std::shared_lock lock(c->mu);
  // Blocks are kept by dimension, so vectors of another length than the query's take no part.
  const auto found = c->blocks.find(query_vector.size());
  if (found == c->blocks.end()) return {};
  const VectorBlock& block = found->second;
  const std::size_t dimension = block.Dimension();
  const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(top_k), block.LiveRows());
  if (keep == 0) return {};

  // Each segment keeps its best rows; large collections scan segments on
  // several threads.
  const std::size_t parts = block.Segments();
  // Each part writes only its own slot, so the threads need no lock between them.
  std::vector<std::vector<ScoredRow>> best(parts);
  const std::function<void(std::size_t)> scan = [&](std::size_t part) {
    BestRows rows(keep);
    // The last segment may be partly filled: if segments held 1000 rows and the block 2500, part 2
    // would scan rows 2000 to 2499.
    const std::size_t end = std::min(block.Rows(), (part + 1) * kRowsPerSegment);
    for (std::size_t row = part * kRowsPerSegment; row < end; ++row) {
      // A row without an owner belongs to no item and must not become a hit.
      if (block.Owner(row).item == nullptr) continue;
      rows.Offer(Dot(unit.data(), block.Row(row), dimension) * block.InverseNormOf(row), static_cast<uint32_t>(row));
    }
    best[part] = std::move(rows.Rows());
  };
  const std::size_t floats = block.Rows() * dimension;
  // The calling thread scans too, hence the minus one. hardware_concurrency may return 0 when
  // unknown, so it counts as at least 1, and with a live row present parts is at least 1 as well:
  // the subtraction cannot wrap.
  const std::size_t helpers =
      floats >= kParallelScanFloats
          ? std::min({parts, kMaxScanThreads, std::size_t{std::max(1u, std::thread::hardware_concurrency())}}) - 1
          : 0;
  RunParts(scheduler_.pool(), parts, helpers, scan);

  // No good row is lost by merging: one among the best `keep` overall is also among the best
  // `keep` of its own segment.
  BestRows merged(keep);
  for (const auto& part : best) {
    for (const auto& [score, row] : part) merged.Offer(score, row);
  }

  // The hits, scored exactly as CosineSimilarity does.
  std::vector<VectorSearchHit> hits;
  hits.reserve(keep);
  for (const auto& [approximate, row] : merged.Rows()) {
    const RowOwner& owner = block.Owner(row);
    const StoredChunk& chunk = c->items.at(*owner.item)[owner.chunk];
    // A chunk stored without an id gets the one derived from its item and position. The score uses
    // the query as embedded, not the normalised copy.
    hits.push_back(VectorSearchHit{*owner.item, chunk.id ? *chunk.id : RecordId(*owner.item, owner.chunk),
                                   chunk.chunk_index, chunk.text,
                                   ExactCosine(query_vector.data(), block.Row(row), dimension),
                                   chunk.model.value_or(std::string()), chunk.schema_version});
  }
  lock.unlock();
  // Sorted again because exact scores can order close rows differently from the approximate ones
  // that chose them.
  std::sort(hits.begin(), hits.end(), [](const VectorSearchHit& a, const VectorSearchHit& b) { return a.Score > b.Score; });
  return hits;
}

// Copies the whole collection, vectors included, under the shared lock, so changes wait until the
// copy is done.
VectorCollection VectorIndexStore::LoadCollectionAsync(std::string_view collection) const {
  const auto c = GetCollection(collection);
  std::shared_lock lock(c->mu);
  VectorCollection out;
  for (const auto& [item_id, chunks] : c->items) out.Items.emplace(item_id, c->Records(chunks));
  return out;
}

// The result keeps the order of ids, and an id given twice and missing is listed twice.
std::vector<std::string> VectorIndexStore::Lacking(std::string_view collection,
                                                  const std::vector<std::string>& ids) const {
  const auto c = GetCollection(collection);
  std::shared_lock lock(c->mu);
  std::vector<std::string> lacking;
  for (const std::string& id : ids) {
    if (c->items.count(id) == 0) lacking.push_back(id);
  }
  return lacking;
}

// Loads first, so a collection not yet read is never mistaken for an empty one.
bool VectorIndexStore::IsCollectionEmptyAsync(std::string_view collection) const {
  const auto c = GetCollection(collection);
  std::shared_lock lock(c->mu);
  return c->items.empty();
}

}  // namespace quelo
