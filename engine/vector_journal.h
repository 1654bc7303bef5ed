#pragma once
// The vector index's journal: every change since the data file was last written, appended
// in order as it is made, so a change reaches the disk without rewriting
// the collection. A load replays it over the data file (or its snapshot);
// a fold writes the collection whole and empties it. Each record replaces
// an item whole or removes it, so replaying a record the data file already
// holds changes nothing: a crash between a fold's data file and its journal
// reset loses and repeats nothing.
//
//   header  "QVJRNL1\n"
//   record  u32 payload size, u64 checksum of the payload, payload
//   payload u8 1 (put), the item as in the snapshot; or u8 2 (remove),
//           u32 id length, id
//
// A record cut short or failing its checksum (a crash during its write)
// ends the journal: the records before it are kept.
//
// Thread-safety: free functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector_index_store.h"

namespace quelo::vectors {

constexpr std::string_view kJournalHeader = "QVJRNL1\n";
constexpr std::size_t kJournalRecordHeader = 4 + 8;
constexpr uint8_t kJournalPut = 1;
constexpr uint8_t kJournalRemove = 2;

// Appends a record that puts the item's records, whole.
void AppendJournalPut(std::string& out, std::string_view item_id, const std::vector<VectorRecord>& records);
// Appends a record that removes the item.
void AppendJournalRemove(std::string& out, std::string_view item_id);

}  // namespace quelo::vectors
