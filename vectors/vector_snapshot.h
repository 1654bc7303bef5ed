#pragma once
// The vector index's binary snapshot, and the binary record form it shares
// with the journal. The snapshot is a cache of the JSON data file beside
// it (a load that finds it matching reads it instead of parsing the JSON);
// a snapshot lost, cut or stale is rebuilt.
//
// Thread-safety: free functions are safe from any thread; a SnapshotWriter
// or a MemoryReader is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"
#include "vectors/vector_checksum.h"
#include "vectors/vector_index_store.h"

namespace quelo::vectors {

// The binary snapshot: the loaded collection in native byte order, between
// a fixed header and a trailer that names the JSON file it was made from.
// Every vector's floats come first, in record order, so a load reads them
// into the rows in large reads on several threads; the items' other
// members follow.
//
//   header  "QVSNAP4\n", zeros up to offset 4096
//   floats  the floats of every record's vector, in record order
//   items   per item: u32 id length, id, u32 record count, records
//   record  u8 flags (1: has an id, 2: has a model), [u32 + id], i32 chunk
//           index, u32 + text, [u32 + model], i32 schema version,
//           u32 vector length, f32 inverse norm of the vector
//   trailer u64 items, u64 offset of the items, the JSON file's stamp
//           (u64 size, i64 modification time (ns), i64 change time (ns),
//           u64 device, u64 inode), u64 checksum of the floats, u64
//           checksum of the items, "QVSNEND4"
//
// Checksums are PartedChecksum's (XXH3, 64-bit). The JSON file is matched
// by its stamp alone, never by reading it: any write to the file, a
// rename over it or a restored time moves its change time (which no
// program can set back) or its inode. Versions 2 and 3 ("QVSNAP2",
// "QVSNAP3") matched it otherwise; such a snapshot is not used (the JSON
// file is parsed and the snapshot written again).
//
// The journal's records use the same record form with each vector's
// floats right after its length, and no norm.

constexpr std::string_view kSnapshotHeader = "QVSNAP4\n";
constexpr std::string_view kSnapshotEnd = "QVSNEND4";
constexpr std::string_view kSnapshotHeaderVersion2 = "QVSNAP2\n";
constexpr std::string_view kSnapshotHeaderVersion3 = "QVSNAP3\n";
// The floats begin at this offset (the header padded with zeros): a page
// boundary.
constexpr std::size_t kSnapshotFloatsBegin = 4096;
constexpr std::size_t kSnapshotTrailerFields = 9;
constexpr std::size_t kSnapshotTrailerSize = kSnapshotTrailerFields * 8 + 8;
// The fewest bytes of one record in the snapshot's items: flags, chunk
// index, text length, schema version, vector length, inverse norm.
constexpr std::size_t kMinSnapshotRecordBytes = 1 + 4 + 4 + 4 + 4 + 4;

// What the snapshot records of its JSON file: enough to tell the same
// file, unchanged, from any other without reading it.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The file's stamp; none when it cannot be read.
std::optional<FileStamp> StampOf(const std::string& path);

template <typename T>
void AppendRaw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendBinaryString(std::string& out, std::string_view value);

// The record's members to `out`, its floats to `floats` (the same string
// gives the journal's form, floats after the length).
void AppendBinaryRecord(std::string& out, std::string& floats, const std::optional<std::string>& id,
                        int32_t chunk_index, std::string_view text, const float* vector, std::size_t size,
                        const std::optional<std::string>& model, int32_t schema_version);

// Writes a snapshot beside its JSON file: a temp file renamed over the old
// snapshot, without the flushes to disk that the file of record gets (a
// snapshot lost or cut by a crash fails its checks and is rebuilt). A
// failure here only costs the next load a parse of the JSON file: it is
// logged and the rest of the snapshot is dropped.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string path);
  ~SnapshotWriter() { Drop(); }
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Gives up this snapshot (its temp file is removed).
  void Drop();
  // Items in order: their members and, apart, their floats.
  void Append(std::string_view items, std::string_view floats, std::size_t count);
  // Stamps the snapshot with the JSON file it was made from and puts it in
  // place; `read`, when given, is that file's stamp as it was read (a file
  // changed since gets no snapshot).
  void Commit(const std::string& json_path, std::optional<FileStamp> read = std::nullopt);

 private:
  void Write(std::string_view bytes);

  std::string path_;
  std::string temp_;
  UniqueFd fd_{-1};
  PartedChecksum floats_checksum_;
  uint64_t floats_bytes_ = 0;
  std::string items_bytes_;  // written after the floats, at Commit
  std::size_t items_ = 0;
};

// Reads bytes held in memory, every length checked against what is left.
class MemoryReader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}

  template <typename T>
  T Take() {
    T value;
    std::memcpy(&value, Bytes(sizeof value), sizeof value);
    return value;
  }
  std::string TakeString() {
    const auto size = Take<uint32_t>();
    return std::string(Bytes(size), size);
  }
  void TakeFloats(std::vector<float>& out) {
    const auto size = Take<uint32_t>();
    const char* p = Bytes(std::size_t{size} * sizeof(float));
    out.resize(size);
    if (size > 0) std::memcpy(out.data(), p, std::size_t{size} * sizeof(float));
  }
  bool AtEnd() const { return bytes_.empty(); }
  std::size_t Left() const { return bytes_.size(); }
  const char* TakeBytes(std::size_t n) { return Bytes(n); }

 private:
  const char* Bytes(std::size_t n) {
    if (n > bytes_.size()) throw std::runtime_error("vector journal: a length is out of range");
    const char* p = bytes_.data();
    bytes_.remove_prefix(n);
    return p;
  }
  std::string_view bytes_;
};

// Writes all bytes at the offset; throws std::system_error.
void WriteAllAt(int fd, std::string_view bytes, uint64_t offset, const std::string& path);
// Reads exactly n bytes at the offset; false when it cannot.
bool ReadAllAt(int fd, char* out, std::size_t n, uint64_t offset);

}  // namespace quelo::vectors
