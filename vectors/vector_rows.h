#pragma once
// The vector index in memory: the rows of one vector length in segments
// of contiguous float32 rows with their inverse norms (VectorBlock), each
// row's owner, the chunks of an item (StoredChunk), and the scoring a
// search runs over them.
//
// Thread-safety: none of its own; a collection's lock guards its blocks.
// RunParts is safe from any thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/thread_pool.h"
#include "vectors/vector_index_store.h"

namespace quelo::vectors {

// Rows per segment of a vector block: a segment is one contiguous array of
// rows, allocated whole, so growing never copies the rows already stored.
constexpr std::size_t kRowsPerSegment = 256;
// A scan over more floats than this is split across pool threads.
constexpr std::size_t kParallelScanFloats = std::size_t{1} << 21;
constexpr std::size_t kMaxScanThreads = 8;

// The dot product in single precision; four independent four-lane sums the
// compiler turns into vector instructions.
float Dot(const float* a, const float* b, std::size_t n);

// Cosine similarity as the index defines it: single-precision products
// summed in double, the norms' product plus an epsilon as divisor.
double ExactCosine(const float* a, const float* b, std::size_t n);
// 1 / the vector's norm, 0 for a zero vector.
float InverseNorm(const float* v, std::size_t n);

// Whether no float is infinite or NaN (exponent bits all set), in integer
// steps the compiler vectorises: adding one to an all-ones exponent
// carries into the sign bit.
bool AllFinite(const float* v, std::size_t n);

// Which chunk a stored row belongs to.
struct RowOwner {
  const std::string* item = nullptr;  // the item map's key; none for a free row
  uint32_t chunk = 0;
};

// Segments are cut from regions of this many, each region one anonymous
// mapping whose pages are taken only as rows are written: so dropping a
// block (a collection unloaded, a load cancelled by a quit) unmaps a few
// regions instead of freeing every segment on its own.
constexpr std::size_t kSegmentsPerRegion = 64;

// A region of rows: one private anonymous mapping, unmapped when it goes.
// Throws std::bad_alloc when it cannot be mapped.
class RowRegion {
 public:
  explicit RowRegion(std::size_t bytes);
  ~RowRegion();
  RowRegion(const RowRegion&) = delete;
  RowRegion& operator=(const RowRegion&) = delete;
  float* Data() const { return data_; }

 private:
  float* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// All rows of one vector length: the float rows in segments, each row's
// inverse norm (so a score is one dot product and a multiplication) and
// owner. Freed rows are reused.
class VectorBlock {
 public:
  explicit VectorBlock(std::size_t dimension) : dimension_(dimension) {}

  std::size_t Dimension() const { return dimension_; }
  std::size_t Rows() const { return owners_.size(); }
  std::size_t LiveRows() const { return owners_.size() - free_.size(); }
  std::size_t Segments() const { return segments_.size(); }
  const float* Row(std::size_t row) const {
    return segments_[row / kRowsPerSegment] + (row % kRowsPerSegment) * dimension_;
  }
  float InverseNormOf(std::size_t row) const { return inverse_norms_[row]; }
  const RowOwner& Owner(std::size_t row) const { return owners_[row]; }

  // `floats` holds Dimension() floats, not necessarily aligned.
  uint32_t Add(const void* floats, RowOwner owner) {
    const uint32_t row = Reserve(owner);
    float* target = segments_[row / kRowsPerSegment] + (row % kRowsPerSegment) * dimension_;
    std::memcpy(target, floats, dimension_ * sizeof(float));
    inverse_norms_[row] = InverseNorm(target, dimension_);
    return row;
  }

  // A row for a vector written later (MutableRow, SetInverseNorm).
  uint32_t Reserve(RowOwner owner) {
    std::size_t row;
    if (!free_.empty()) {
      row = free_.back();
      free_.pop_back();
    } else {
      row = owners_.size();
      // Rows are written before they are read: no zeroing of new segments.
      if (row % kRowsPerSegment == 0) AddSegment();
      owners_.emplace_back();
      inverse_norms_.push_back(0);
    }
    owners_[row] = owner;
    return static_cast<uint32_t>(row);
  }
  float* MutableRow(std::size_t row) {
    return segments_[row / kRowsPerSegment] + (row % kRowsPerSegment) * dimension_;
  }
  void SetInverseNorm(std::size_t row, float value) { inverse_norms_[row] = value; }
  void Remove(uint32_t row) {
    owners_[row] = RowOwner{};
    inverse_norms_[row] = 0;
    free_.push_back(row);
  }

  VectorIndexMemory Memory() const {
    VectorIndexMemory use;
    use.vector_bytes = segments_.size() * kRowsPerSegment * dimension_ * sizeof(float);
    use.raw_vector_bytes = LiveRows() * dimension_ * sizeof(float);
    use.other_bytes = owners_.capacity() * sizeof(RowOwner) + inverse_norms_.capacity() * sizeof(float) +
                      free_.capacity() * sizeof(uint32_t);
    return use;
  }

 private:
  void AddSegment() {
    const std::size_t floats = kRowsPerSegment * dimension_;
    if (segments_.size() % kSegmentsPerRegion == 0) {
      regions_.push_back(std::make_unique<RowRegion>(kSegmentsPerRegion * floats * sizeof(float)));
    }
    segments_.push_back(regions_.back()->Data() + (segments_.size() % kSegmentsPerRegion) * floats);
  }

  std::size_t dimension_;
  std::vector<std::unique_ptr<RowRegion>> regions_;
  std::vector<float*> segments_;  // cut from regions_, in order
  std::vector<float> inverse_norms_;
  std::vector<RowOwner> owners_;
  std::vector<uint32_t> free_;
};

// One chunk of an item as held in memory; its vector is row `row` of the
// block of its length (none when the vector is empty).
struct StoredChunk {
  std::optional<std::string> id;
  int32_t chunk_index = 0;
  std::string text;
  std::optional<std::string> model;
  int32_t schema_version = 0;
  uint32_t dimension = 0;
  uint32_t row = 0;
};

// A record read from the snapshot's items: its vector is read later,
// straight into its row, from `Offset` in the snapshot's floats.
struct RecordView {
  std::optional<std::string> Id;
  int32_t ChunkIndex = 0;
  std::string Text;
  std::optional<std::string> Model;
  int32_t SchemaVersion = 0;
  uint64_t Offset = 0;
  uint32_t Dimension = 0;
  float InverseNorm = 0;
};

// Consecutive rows of one segment of a block whose floats lie one after
// another in the snapshot: `bytes` from `offset` in its floats.
struct RowRun {
  VectorBlock* block = nullptr;
  uint32_t row = 0;
  uint32_t rows = 0;
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

using ScoredRow = std::pair<float, uint32_t>;  // approximate score, row
// Keeps the best `keep` rows seen (a min-heap on the score).
class BestRows {
 public:
  explicit BestRows(std::size_t keep) : keep_(keep) { heap_.reserve(keep + 1); }
  void Offer(float score, uint32_t row) {
    if (heap_.size() < keep_) {
      heap_.emplace_back(score, row);
      std::push_heap(heap_.begin(), heap_.end(), Greater);
    } else if (keep_ > 0 && score > heap_.front().first) {
      std::pop_heap(heap_.begin(), heap_.end(), Greater);
      heap_.back() = {score, row};
      std::push_heap(heap_.begin(), heap_.end(), Greater);
    }
  }
  std::vector<ScoredRow>& Rows() { return heap_; }

 private:
  static bool Greater(const ScoredRow& a, const ScoredRow& b) { return a.first > b.first; }
  std::size_t keep_;
  std::vector<ScoredRow> heap_;
};

// Runs body(part) for parts 0..parts-1 on the calling thread and up to
// `helpers` pool threads, which take parts from a shared counter. Returns
// when every part is done; a helper that starts late finds nothing left
// and never touches the caller's data, so waiting can never deadlock on a
// busy pool.
void RunParts(ThreadPool& pool, std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)>& body);

// Pool threads that help one load or checksum.
std::size_t LoadHelpers(std::size_t parts);

}  // namespace quelo::vectors
