/*
 * Builds and parses the byte form of the journal in memory; it opens no file. Writers append whole
 * records to a caller's string: twelve zero bytes are put down first, the payload follows, and the
 * size and checksum are then patched over the zeros. On the way back, the header's kind decides
 * which checksum the records are compared with, and a payload is turned into a put or a remove.
 * ReadJournalChange takes a bare payload and compares no checksum itself, so that comparison
 * belongs before the call.
 */
#include "vectors/vector_journal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vectors/vector_checksum.h"
#include "vectors/vector_snapshot.h"

namespace quelo::vectors {
namespace {

// The fewest bytes of one record in the journal's form: flags, chunk
// index, text length, schema version, vector length.
constexpr std::size_t kMinBinaryRecordBytes = 1 + 4 + 4 + 4 + 4;

// Reads the records of one item in the journal's form (after its id and
// count); throws std::runtime_error when they are damaged.
void ReadBinaryRecords(MemoryReader& reader, std::vector<VectorRecord>& records, uint32_t count) {
  // Checked before the records are made: a damaged count must not allocate.
  if (count > reader.Left() / kMinBinaryRecordBytes) throw std::runtime_error("vector data: a count is out of range");
  // With 40 bytes left, the check above lets at most 2 records through, since each needs at least
  // 17.
  records.resize(count);
  for (VectorRecord& r : records) {
    r.Id.reset();
    r.Model.reset();
    const auto flags = reader.Take<uint8_t>();
    // Bit 1 marks an Id and bit 2 a Model, so an absent string stays distinct from an empty one.
    if (flags & 1) r.Id = reader.TakeString();
    r.ChunkIndex = reader.Take<int32_t>();
    r.Text = reader.TakeString();
    if (flags & 2) r.Model = reader.TakeString();
    r.SchemaVersion = reader.Take<int32_t>();
    reader.TakeFloats(r.Vector);
    for (const float x : r.Vector) {
      if (!std::isfinite(x)) throw std::runtime_error("vector data: a number is out of range");
    }
  }
}

// Starts a journal record in `out`; FinishJournalRecord frames it.
std::size_t BeginJournalRecord(std::string& out, uint8_t kind) {
  // An offset rather than a pointer, because later appends may reallocate the string.
  const std::size_t start = out.size();
  out.append(kJournalRecordHeader, '\0');
  out.push_back(static_cast<char>(kind));
  return start;
}

// Everything from the record's start to the end of `out` counts as its payload, so a record must
// be finished before the next begins.
void FinishJournalRecord(std::string& out, std::size_t start) {
  const std::string_view payload(out.data() + start + kJournalRecordHeader, out.size() - start - kJournalRecordHeader);
  const auto size = static_cast<uint32_t>(payload.size());
  const uint64_t sum = Checksum(payload);
  std::memcpy(out.data() + start, &size, sizeof size);
  std::memcpy(out.data() + start + sizeof size, &sum, sizeof sum);
}

}  // namespace

std::string JournalHeader(UtcTime base) {
  std::string out(kJournalMagic);
  AppendRaw(out, base.UnixMicros());
  AppendRaw(out, Checksum(std::string_view(out).substr(kJournalMagic.size())));
  return out;
}

// Version 1 is tested before the length: its header is only the 8 magic bytes, which the 24-byte
// test would take for a cut header.
JournalStart ReadJournalHeader(std::string_view bytes) {
  JournalStart start;
  if (bytes.size() >= kJournalMagicVersion1.size() && bytes.substr(0, kJournalMagicVersion1.size()) == kJournalMagicVersion1) {
    start.kind = JournalStart::Kind::kVersion1;
    start.size = kJournalMagicVersion1.size();
    return start;
  }
  if (bytes.size() < kJournalHeaderSize) {
    // A header cut while it was written (nothing can follow it), or none.
    const std::string_view expected = kJournalMagic.substr(0, std::min(bytes.size(), kJournalMagic.size()));
    // "QVJ" alone, or no bytes at all, gives kEmpty; "QVX" gives kDamaged.
    start.kind = bytes.substr(0, expected.size()) == expected ? JournalStart::Kind::kEmpty : JournalStart::Kind::kDamaged;
    return start;
  }
  int64_t micros;
  uint64_t sum;
  std::memcpy(&micros, bytes.data() + kJournalMagic.size(), sizeof micros);
  std::memcpy(&sum, bytes.data() + kJournalMagic.size() + sizeof micros, sizeof sum);
  if (bytes.substr(0, kJournalMagic.size()) != kJournalMagic ||
      sum != Checksum(bytes.substr(kJournalMagic.size(), sizeof micros))) {
    start.kind = JournalStart::Kind::kDamaged;
    return start;
  }
  start.kind = JournalStart::Kind::kVersion2;
  start.size = kJournalHeaderSize;
  start.base = UtcTime::FromUnixMicros(micros);
  return start;
}

uint64_t JournalChecksum(JournalStart::Kind kind, std::string_view payload) {
  return kind == JournalStart::Kind::kVersion1 ? EarlierChecksum(payload) : Checksum(payload);
}

// `payload` must not point into `out`, which may reallocate before it is copied.
void AppendJournalFrame(std::string& out, std::string_view payload) {
  const std::size_t start = out.size();
  out.append(kJournalRecordHeader, '\0');
  out.append(payload);
  FinishJournalRecord(out, start);
}

void AppendJournalPut(std::string& out, std::string_view item_id, const std::vector<VectorRecord>& records) {
  // Sized once: a huge item's record never holds a second, doubled copy
  // while it grows.
  std::size_t bytes = kJournalRecordHeader + 1 + 4 + item_id.size() + 4;
  for (const VectorRecord& r : records) {
    // For id "ab" and one record with 5 text bytes, 3 floats and no Id or Model: 23 + 34 = 57
    // bytes.
    bytes += 1 + (r.Id ? 4 + r.Id->size() : 0) + 4 + 4 + r.Text.size() + (r.Model ? 4 + r.Model->size() : 0) + 4 + 4 +
             r.Vector.size() * sizeof(float);
  }
  out.reserve(out.size() + bytes);
  const std::size_t start = BeginJournalRecord(out, kJournalPut);
  AppendBinaryString(out, item_id);
  AppendRaw(out, static_cast<uint32_t>(records.size()));
  for (const VectorRecord& r : records) {
    // Both outputs are the same buffer, so the floats follow their record inline, where
    // ReadBinaryRecords takes them.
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

// `change` can be reused between calls, but after a throw it may hold a partly read change.
void ReadJournalChange(std::string_view payload, JournalChange& change) {
  MemoryReader reader(payload);
  change.kind = reader.Take<uint8_t>();
  change.item_id = reader.TakeString();
  change.records.clear();
  if (change.kind == kJournalPut) {
    ReadBinaryRecords(reader, change.records, reader.Take<uint32_t>());
  } else if (change.kind != kJournalRemove) {
    throw std::runtime_error("vector journal: a record of an unknown kind");
  }
  if (!reader.AtEnd()) throw std::runtime_error("vector journal: bytes after a change");
}

}  // namespace quelo::vectors
