#pragma once
// One collection of the vector index in memory (VectorIndexStore's private
// Collection): its items and rows, its load state and its journal. Only
// the store's own files include this.
//
// Thread-safety: as its members say: `mu` guards the items and rows,
// `load_mu` the load state, `journal_mu` the journal.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "util/unique_fd.h"
#include "vectors/vector_data_file.h"
#include "vectors/vector_index_store.h"
#include "vectors/vector_rows.h"
#include "vectors/vector_snapshot.h"

namespace quelo {

namespace vectors {

// Items per reader-lock hold while a write serialises the collection, and
// per window serialised in parallel before it goes to the file.
constexpr std::size_t kItemsPerWriteStep = 64;
constexpr std::size_t kItemsPerWriteWindow = 4096;

}  // namespace vectors

class VectorIndexStore::Collection {
 public:
  Collection(std::string name, std::string path, std::string snapshot_path, std::string journal_path)
      : name(std::move(name)),
        path(std::move(path)),
        snapshot_path(std::move(snapshot_path)),
        journal_path(std::move(journal_path)) {}

  const std::string name;
  const std::string path;
  const std::string snapshot_path;
  const std::string journal_path;

  // The load on first use. `loaded` is set last, once, when the items are
  // complete; until then only the loader touches them.
  enum class LoadState { kNone, kRunning, kDone };
  std::mutex load_mu;
  std::condition_variable load_cv;
  LoadState load = LoadState::kNone;  // guarded by load_mu
  bool load_planned = false;          // a background load is posted (load_mu)
  std::atomic<bool> loaded{false};

  // Guards everything below: searches and reads share it, changes hold it
  // alone, only to swap records.
  mutable std::shared_mutex mu;
  std::map<std::string, std::vector<vectors::StoredChunk>> items;
  std::map<std::size_t, vectors::VectorBlock> blocks;  // by vector length
  bool damaged = false;  // the data file on disk could not be read
  bool dirty = false;    // changes not yet in the data file (they are in the journal)
  uint64_t data_bytes = 0;  // the data file's size when last read or written
  // The written mark found at the load vouched for the files it was found
  // beside (or the resume has since indexed what they lacked): only then
  // is a mark written again.
  bool mark_vouches = true;

  // The journal, open once it exists (guarded by journal_mu; appended
  // with mu held alone too, so its order is the order of the changes).
  std::mutex journal_mu;
  UniqueFd journal;
  uint64_t journal_end = 0;        // the end of its last whole record
  bool journal_unsynced = false;   // appended since the last fdatasync
  bool journal_created = false;    // its directory entry not yet synced

  // One file write at a time.
  std::mutex write_mu;

  // With mu held alone: replaces the item's records. Their texts are
  // moved out; their vectors are copied and left to the caller.
  // RecordViews get rows only: their floats are read into the rows of
  // `runs` later.
  template <typename Record>
  void Put(const std::string& item_id, std::vector<Record>&& records, std::vector<vectors::RowRun>* runs = nullptr) {
    auto [entry, inserted] = items.try_emplace(item_id);
    if (!inserted) Release(entry->second);
    std::vector<vectors::StoredChunk> chunks;
    chunks.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      Record& r = records[i];
      std::size_t dimension;
      if constexpr (std::is_same_v<Record, vectors::RecordView>) {
        dimension = r.Dimension;
      } else {
        dimension = r.Vector.size();
      }
      vectors::StoredChunk chunk{std::move(r.Id), r.ChunkIndex, std::move(r.Text), std::move(r.Model), r.SchemaVersion,
                        static_cast<uint32_t>(dimension), 0};
      if (dimension > 0) {
        vectors::VectorBlock& block = blocks.try_emplace(dimension, dimension).first->second;
        const vectors::RowOwner owner{&entry->first, static_cast<uint32_t>(i)};
        if constexpr (std::is_same_v<Record, vectors::RecordView>) {
          chunk.row = block.Reserve(owner);
          block.SetInverseNorm(chunk.row, r.InverseNorm);
          const uint64_t bytes = dimension * sizeof(float);
          vectors::RowRun* last = runs->empty() ? nullptr : &runs->back();
          if (last && last->block == &block && last->row + last->rows == chunk.row &&
              last->row / vectors::kRowsPerSegment == chunk.row / vectors::kRowsPerSegment && last->offset + last->bytes == r.Offset) {
            ++last->rows;
            last->bytes += bytes;
          } else {
            runs->push_back(vectors::RowRun{&block, chunk.row, 1, r.Offset, bytes});
          }
        } else {
          chunk.row = block.Add(r.Vector.data(), owner);
        }
      }
      chunks.push_back(std::move(chunk));
    }
    entry->second = std::move(chunks);
  }

  // With mu held alone: removes the item; false when it had no entry.
  bool Erase(const std::string& item_id) {
    const auto entry = items.find(item_id);
    if (entry == items.end()) return false;
    Release(entry->second);
    items.erase(entry);
    return true;
  }

  void Clear() {
    items.clear();
    blocks.clear();
  }

  const float* VectorOf(const vectors::StoredChunk& chunk) const {
    return chunk.dimension > 0 ? blocks.at(chunk.dimension).Row(chunk.row) : nullptr;
  }

  std::vector<VectorRecord> Records(const std::vector<vectors::StoredChunk>& chunks) const {
    std::vector<VectorRecord> records;
    records.reserve(chunks.size());
    for (const vectors::StoredChunk& c : chunks) {
      const float* v = VectorOf(c);
      records.push_back(VectorRecord{c.id, c.chunk_index, c.text, std::vector<float>(v, v + c.dimension), c.model,
                                     c.schema_version});
    }
    return records;
  }

  void AppendItem(std::string& out, const std::string& item_id, const std::vector<vectors::StoredChunk>& chunks) const {
    vectors::AppendJsonString(out, item_id);
    out += ":[";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const vectors::StoredChunk& c = chunks[i];
      if (i > 0) out.push_back(',');
      vectors::AppendRecord(out, c.id, c.chunk_index, c.text, VectorOf(c), c.dimension, c.model, c.schema_version);
    }
    out.push_back(']');
  }

  // The item in the snapshot's form.
  void AppendBinaryItem(std::string& out, std::string& floats, const std::string& item_id,
                        const std::vector<vectors::StoredChunk>& chunks) const {
    vectors::AppendBinaryString(out, item_id);
    vectors::AppendRaw(out, static_cast<uint32_t>(chunks.size()));
    for (const vectors::StoredChunk& c : chunks) {
      vectors::AppendBinaryRecord(out, floats, c.id, c.chunk_index, c.text, VectorOf(c), c.dimension, c.model,
                         c.schema_version);
      vectors::AppendRaw(out, c.dimension > 0 ? blocks.at(c.dimension).InverseNormOf(c.row) : 0.0f);
    }
  }

 private:
  void Release(const std::vector<vectors::StoredChunk>& chunks) {
    for (const vectors::StoredChunk& c : chunks) {
      if (c.dimension > 0) blocks.at(c.dimension).Remove(c.row);
    }
  }
};

}  // namespace quelo
