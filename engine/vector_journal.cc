/*
 * Appends put and remove records to a buffer the caller owns; writing it to disk is left to the
 * caller. Each record is opened with a zeroed header, its payload is appended right behind, and
 * closing it fills in the size and checksum.
 */
#include "engine/vector_journal.h"

#include <cstring>

#include "engine/vector_checksum.h"
#include "engine/vector_snapshot.h"

namespace quelo::vectors {
namespace {

// Starts a journal record in `out`; FinishJournalRecord frames it.
std::size_t BeginJournalRecord(std::string& out, uint8_t kind) {
  // An offset, not a pointer, because the appends that follow may reallocate the buffer.
  const std::size_t start = out.size();
  out.append(kJournalRecordHeader, '\0');
  out.push_back(static_cast<char>(kind));
  return start;
}

void FinishJournalRecord(std::string& out, std::size_t start) {
  // The payload begins at the kind byte, so a removal of id "ab" counts 1 + 4 + 2 = 7 bytes, 19
  // with the header.
  const std::string_view payload(out.data() + start + kJournalRecordHeader, out.size() - start - kJournalRecordHeader);
  StreamChecksum checksum;
  checksum.Update(payload);
  const auto size = static_cast<uint32_t>(payload.size());
  const uint64_t sum = checksum.Finish();
  // memcpy, since a record may start at an unaligned offset.
  std::memcpy(out.data() + start, &size, sizeof size);
  std::memcpy(out.data() + start + sizeof size, &sum, sizeof sum);
}

}  // namespace

void AppendJournalPut(std::string& out, std::string_view item_id, const std::vector<VectorRecord>& records) {
  const std::size_t start = BeginJournalRecord(out, kJournalPut);
  AppendBinaryString(out, item_id);
  AppendRaw(out, static_cast<uint32_t>(records.size()));
  for (const VectorRecord& r : records) {
    AppendBinaryRecord(out, out, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(), r.Model,
                       r.SchemaVersion);
  }
  FinishJournalRecord(out, start);
}

void AppendJournalRemove(std::string& out, std::string_view item_id) {
  const std::size_t start = BeginJournalRecord(out, kJournalRemove);
  AppendBinaryString(out, item_id);
  FinishJournalRecord(out, start);
}

}  // namespace quelo::vectors
