#pragma once
// The vector index's journal: every change since the data file was last written, appended
// in order as it is made, so a change reaches the disk without rewriting
// the collection. A load replays it over the data file (or its snapshot);
// a fold writes the collection whole and empties it. Each record replaces
// an item whole or removes it, so replaying a record the data file already
// holds changes nothing: a crash between a fold's data file and its journal
// reset loses and repeats nothing.
//
//   header  "QVJRNL2\n", i64 base: the time (Unix µs) since which the
//           data file may lack changes (every change made before it is in
//           the data file), u64 checksum of the base
//   record  u32 payload size, u64 checksum (XXH3, 64-bit) of the payload,
//           payload
//   payload u8 1 (put), the item as in the snapshot; or u8 2 (remove),
//           u32 id length, id
//
// A record cut short, failing its checksum or not readable as a change (a
// crash during its write, a damaged disk) ends the journal: the records
// before it are kept. Version 1 ("QVJRNL1\n") has the same records with
// EarlierChecksum; a load reads it and writes it again as version 2.
//
// Thread-safety: free functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/utc_time.h"
#include "vectors/vector_index_store.h"

namespace quelo::vectors {

constexpr std::string_view kJournalMagic = "QVJRNL2\n";
constexpr std::string_view kJournalMagicVersion1 = "QVJRNL1\n";
constexpr std::size_t kJournalHeaderSize = 8 + 8 + 8;
constexpr std::size_t kJournalRecordHeader = 4 + 8;
constexpr uint8_t kJournalPut = 1;
constexpr uint8_t kJournalRemove = 2;

// A version-2 header with its base time.
std::string JournalHeader(UtcTime base);

// What a journal's first bytes say.
struct JournalStart {
  enum class Kind {
    kEmpty,     // cut while it was created: it holds nothing
    kVersion1,  // the earlier checksum, no base time
    kVersion2,
    kDamaged,   // not a journal header: what follows cannot be trusted
  };
  Kind kind = Kind::kEmpty;
  std::size_t size = 0;  // the header's bytes
  std::optional<UtcTime> base;
};
// `bytes`: the file's first kJournalHeaderSize bytes, or all of a shorter
// file.
JournalStart ReadJournalHeader(std::string_view bytes);

// Appends `payload` framed as one record (its size and checksum first).
void AppendJournalFrame(std::string& out, std::string_view payload);
// The checksum a record of the journal's version carries.
uint64_t JournalChecksum(JournalStart::Kind kind, std::string_view payload);

// Appends a record that puts the item's records, whole.
void AppendJournalPut(std::string& out, std::string_view item_id, const std::vector<VectorRecord>& records);
// Appends a record that removes the item.
void AppendJournalRemove(std::string& out, std::string_view item_id);

// One change read from a record's payload.
struct JournalChange {
  uint8_t kind = 0;  // kJournalPut or kJournalRemove
  std::string item_id;
  std::vector<VectorRecord> records;  // a put's records
};

// Reads a payload into `change`. Throws std::runtime_error when it is not
// one whole change; every count and length is checked against the bytes
// left before anything is allocated for it.
void ReadJournalChange(std::string_view payload, JournalChange& change);

}  // namespace quelo::vectors
