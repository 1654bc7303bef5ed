// VectorIndexStore's loading: a collection from its snapshot or its JSON
// data file, then its journal replayed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "engine/vector_checksum.h"
#include "engine/vector_collection.h"
#include "engine/vector_data_file.h"
#include "engine/vector_journal.h"
#include "engine/vector_snapshot.h"
#include "services/app_services.h"
#include "util/errors.h"
#include "util/files.h"

namespace quelo {

using namespace vectors;

namespace {

// The checksum (PartedChecksum's) of bytes in memory, its parts summed on
// the pool; `abandon` set ends it early (the result is then meaningless).
uint64_t ChecksumInParallel(ThreadPool& pool, std::string_view bytes, const std::atomic<bool>& abandon) {
  // Rounds up: 20 MiB gives three parts of 8, 8 and 4 MiB. Each part writes only its own slot of
  // sums, so no lock is needed and the order does not depend on which thread ends first. No bytes
  // give no parts, and the result is the sum of an empty list, as in PartedChecksum::Finish.
  const std::size_t parts = (bytes.size() + kChecksumPart - 1) / kChecksumPart;
  std::vector<uint64_t> sums(parts);
  RunParts(pool, parts, parts > 0 ? LoadHelpers(parts) : 0, [&](std::size_t part) {
    if (!abandon) sums[part] = PartSum(bytes, part);
  });
  return CombinePartSums(sums);
}

// The checksum part of a file from the offset (at most kChecksumPart
// bytes), read in steps; none when it cannot be read.
std::optional<uint64_t> PartSumOfFile(int fd, uint64_t offset, uint64_t size) {
  // Mapped in small steps (the page cache read in place, never much of it
  // mapped at once); offset and steps are multiples of the page size.
  constexpr std::size_t kStep = std::size_t{2} << 20;
  StreamChecksum checksum;
  // A full part of 8 MiB takes four steps. They all feed one StreamChecksum, whose result does not
  // depend on where the bytes are cut, so this equals PartSum over the same bytes in memory.
  for (uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kStep, size - done));
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(offset + done));
    if (map == MAP_FAILED) return std::nullopt;
    checksum.Update(std::string_view(static_cast<const char*>(map), n));
    ::munmap(map, n);
    done += n;
  }
  return checksum.Finish();
}

// Runs body(part) for every part on the pool (RunParts); the first
// exception a part throws is kept and rethrown once all have ended, and
// `failed` tells the parts still to come to give up.
void RunPartsOrThrow(ThreadPool& pool, std::size_t parts, std::atomic<bool>& failed,
                     const std::function<void(std::size_t)>& body) {
  std::mutex mu;
  std::exception_ptr first;
  RunParts(pool, parts, parts > 0 ? LoadHelpers(parts) : 0, [&](std::size_t part) {
    // Parts that start after a failure return at once; one already running goes on unless its body
    // looks at the flag itself, as the items part of LoadSnapshot does.
    if (failed) return;
    try {
      body(part);
    } catch (...) {
      failed = true;
      std::lock_guard lock(mu);
      if (!first) first = std::current_exception();
    }
  });
  // Read without the mutex, since RunParts has returned and no part is left to write it.
  if (first) std::rethrow_exception(first);
}

}  // namespace

void VectorIndexStore::ThrowIfStopped(const CancellationToken& token) const {
  // The store's own stop is looked at before the caller's token, so a stop is reported as
  // kCancelled whatever state the token is in.
  if (stopping_.IsCancelled()) throw OperationCanceled(CancelReason::kCancelled);
  token.ThrowIfCancelled();
}

// Lets one thread load while the others wait. The state goes from kNone to kRunning to kDone, and
// back to kNone when the load throws, so a waiter or a later caller can try again.
void VectorIndexStore::EnsureLoaded(Collection& collection, const CancellationToken& token) const {
  if (collection.loaded) return;
  std::unique_lock lock(collection.load_mu);
  for (;;) {
    // Tested before the stop, so a caller that is already cancelled still gets a collection whose
    // load has finished.
    if (collection.load == Collection::LoadState::kDone) return;
    ThrowIfStopped(token);
    if (collection.load == Collection::LoadState::kNone) break;
    // Tokens are polled: a stop or the caller's cancel ends the wait soon.
    collection.load_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  // This thread loads; others wait for it.
  collection.load = Collection::LoadState::kRunning;
  // The mutex is free during the load, so waiters can wake and poll their tokens; kRunning is what
  // keeps them from loading too.
  lock.unlock();
  bool done = false;
  try {
    // The journal holds changes made on top of the data file, so it must come second: LoadFiles
    // may clear the collection and would wipe replayed changes.
    LoadFiles(collection, token);
    ReplayJournal(collection, token);
    done = true;
  } catch (...) {
    lock.lock();
    // A waiter that wakes to kNone takes over the load with its own token, so one caller's cancel
    // does not fail the others.
    collection.load = Collection::LoadState::kNone;
    collection.load_cv.notify_all();
    throw;
  }
  lock.lock();
  collection.load = Collection::LoadState::kDone;
  collection.loaded = done;
  collection.load_cv.notify_all();
}

void VectorIndexStore::StartLoading(std::string_view name) { StartLoading(FindCollection(name)); }

void VectorIndexStore::StartLoading(const std::shared_ptr<Collection>& collection) const {
  {
    std::lock_guard lock(collection->load_mu);
    // Between Post and the task's start the state is still kNone; load_planned covers that gap, so
    // a second call does not post the same load again.
    if (collection->load != Collection::LoadState::kNone || collection->load_planned || stopping_.IsCancelled()) {
      return;
    }
    collection->load_planned = true;
  }
  const bool posted = loads_.Post([this, collection] {
    try {
      // Takes the same path as a reader: if a reader began the load first, this waits for it or
      // returns at once when it is done.
      EnsureLoaded(*collection, CancellationToken::None());
    } catch (const OperationCanceled&) {
      // stopping
    } catch (const std::exception& e) {
      AppServices::Log("Vector index: loading {} failed: {}", collection->path, e.what());
    }
    std::lock_guard lock(collection->load_mu);
    collection->load_planned = false;
  });
  if (!posted) {
    // The task will not run and so cannot reset the flag itself; left set, it would block each
    // later StartLoading of this collection.
    std::lock_guard lock(collection->load_mu);
    collection->load_planned = false;
  }
}

void VectorIndexStore::Stop() {
  // Cancelling comes before waiting: running loads then end at their next ThrowIfStopped, and
  // StartLoading posts nothing more.
  stopping_.Cancel();
  loads_.Wait();
}

// Tries the snapshot first and parses the JSON file only when that fails, writing a new snapshot
// along the way. With no JSON file the collection ends empty but not damaged; with one that cannot
// be parsed it ends empty and damaged. A cancel empties it and is rethrown.
void VectorIndexStore::LoadFiles(Collection& collection, const CancellationToken& token) const {
  const auto progress = [&] {
    if (load_progress_) load_progress_(stopping_.Token());
    ThrowIfStopped(token);
  };
  const std::string& path = collection.path;
  bool damaged = false;
  try {
    if (LoadSnapshot(collection, token)) {
      std::unique_lock lock(collection.mu);
      collection.damaged = false;
      return;
    }
    const std::optional<FileStamp> before = StampOf(path);
    if (before) {
      // Mapped, not copied: the parser reads the page cache in place.
      const MappedFile mapped(path);
      const simdjson::padded_string_view content(mapped.Bytes(), mapped.Capacity());
      if (!mapped) {
        damaged = files::Exists(path);  // gone in between: simply empty
      } else {
        // The snapshot is rebuilt from the items as they are read, so it
        // holds exactly what this file gave.
        SnapshotWriter snapshot(collection.snapshot_path);
        std::string binary, floats;
        std::size_t pending = 0;
        int resets = 0;
        try {
          ParseInto(
              content,
              [&](std::string item_id, std::vector<VectorRecord> records) {
                RepairItem(item_id, records);
                // Serialized before the Put below, which moves the records away. The order of
                // writing is what LoadSnapshot reads back: id, record count, then the fields of
                // each record, with the floats kept in a buffer of their own.
                AppendBinaryString(binary, item_id);
                AppendRaw(binary, static_cast<uint32_t>(records.size()));
                for (const VectorRecord& r : records) {
                  AppendBinaryRecord(binary, floats, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(), r.Model,
                                     r.SchemaVersion);
                  // Stored after each record so that LoadSnapshot can set up the rows before it
                  // has read any floats.
                  AppendRaw(binary, InverseNorm(r.Vector.data(), r.Vector.size()));
                }
                if (++pending >= kItemsPerWriteStep) {
                  snapshot.Append(binary, floats, pending);
                  binary.clear();
                  floats.clear();
                  pending = 0;
                }
                {
                  std::unique_lock lock(collection.mu);
                  collection.Put(item_id, std::move(records));
                }
                // Called after the collection's lock is released, once per item, so a stop or
                // cancel is noticed between two items.
                progress();
              },
              [&] {
                std::unique_lock lock(collection.mu);
                collection.Clear();
                // A second "Items" member replaces the first: rare
                // enough to leave the snapshot to the next write.
                if (resets++ > 0) snapshot.Drop();
              });
        } catch (const OperationCanceled&) {
          // Handled apart from other exceptions, so that a cancel reaches the outer handler and
          // does not mark the file as damaged.
          throw;
        } catch (const std::exception&) {
          damaged = true;
        }
        if (!damaged) {
          // Writes the last items, fewer than kItemsPerWriteStep, which the batching above left in
          // the buffers.
          snapshot.Append(binary, floats, pending);
          // The stamp is the file as it was read: a file replaced meanwhile
          // gets no snapshot.
          const std::optional<FileStamp> after = StampOf(path);
          if (after && after->size == before->size && after->modified_ns == before->modified_ns &&
              after->size == content.size()) {
            // Stays false, so the checksum runs over all the bytes; an abandoned one would be
            // meaningless in the snapshot.
            const std::atomic<bool> go_on{false};
            snapshot.Commit(path, ChecksumInParallel(scheduler_.pool(), mapped.Bytes(), go_on));
          }
        }
      }
    }
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
    // Drops the items read so far: EnsureLoaded goes back to kNone, and the next load has to start
    // from an empty collection.
    collection.Clear();
    throw;
  }
  std::unique_lock lock(collection.mu);
  if (damaged) collection.Clear();
  collection.damaged = damaged;
}

// Runs the cheap tests first (sizes, marks, the JSON file's stamp), then the checksums, then reads
// the floats. Items enter the collection before the checksums are compared, so each failure from
// there on must clear it again. False sends LoadFiles to the JSON file.
bool VectorIndexStore::LoadSnapshot(Collection& collection, const CancellationToken& token) const {
  UniqueFd fd(::open(collection.snapshot_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  // Also keeps the trailer's position, size minus kSnapshotTrailerSize, from wrapping below zero.
  if (size < kSnapshotFloatsBegin + kSnapshotTrailerSize) return false;
  char header[kSnapshotFloatsBegin];
  char trailer[kSnapshotTrailerSize];
  if (!ReadAllAt(fd.get(), header, sizeof header, 0) ||
      !ReadAllAt(fd.get(), trailer, sizeof trailer, size - sizeof trailer) ||
      std::string_view(header, kSnapshotHeader.size()) != kSnapshotHeader ||
      std::any_of(header + kSnapshotHeader.size(), header + sizeof header, [](char c) { return c != 0; }) ||
      std::string_view(trailer + kSnapshotTrailerFields * 8, kSnapshotEnd.size()) != kSnapshotEnd) {
    return false;
  }
  uint64_t fields[kSnapshotTrailerFields];
  std::memcpy(fields, trailer, sizeof fields);
  const uint64_t items = fields[0], items_offset = fields[1], json_size = fields[2], json_modified = fields[3],
                 json_checksum = fields[4], floats_checksum = fields[5], items_checksum = fields[6];
  // With both bounds kept, neither the length of the floats nor that of the items can wrap below
  // zero.
  if (items_offset < kSnapshotFloatsBegin || items_offset > size - kSnapshotTrailerSize) return false;
  // The JSON file of record decides: its size and time, then its bytes.
  const std::optional<FileStamp> stamp = StampOf(collection.path);
  if (!stamp || stamp->size != json_size || static_cast<uint64_t>(stamp->modified_ns) != json_modified) return false;
  UniqueFd json(::open(collection.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!json) return false;
  const uint64_t floats_bytes = items_offset - kSnapshotFloatsBegin;

  std::atomic<bool> failed{false};
  try {
    // The items (rows reserved, floats not yet read) while the JSON file
    // and the snapshot's floats are checksummed in parts on other threads.
    const std::size_t json_parts = static_cast<std::size_t>((json_size + kChecksumPart - 1) / kChecksumPart);
    const std::size_t float_parts = static_cast<std::size_t>((floats_bytes + kChecksumPart - 1) / kChecksumPart);
    std::vector<uint64_t> json_sums(json_parts), float_sums(float_parts);
    std::vector<RowRun> runs;
    // Part 0 reads the items, the next json_parts parts sum the JSON file, and the rest sum the
    // floats. With 20 MiB of JSON and 10 MiB of floats there are 1 + 3 + 2 parts; part 5 is float
    // part 5 - 1 - 3 = 1, which starts at 8 MiB and covers the last 2 MiB.
    RunPartsOrThrow(scheduler_.pool(), 1 + json_parts + float_parts, failed, [&](std::size_t part) {
      if (part > json_parts) {
        const uint64_t offset = (part - 1 - json_parts) * kChecksumPart;
        const auto sum = PartSumOfFile(fd.get(), kSnapshotFloatsBegin + offset,
                                       std::min<uint64_t>(kChecksumPart, floats_bytes - offset));
        if (!sum) throw std::runtime_error("cannot read");
        float_sums[part - 1 - json_parts] = *sum;
        return;
      }
      if (part > 0) {
        const uint64_t offset = (part - 1) * kChecksumPart;
        const auto sum = PartSumOfFile(json.get(), offset, std::min<uint64_t>(kChecksumPart, json_size - offset));
        if (!sum) throw std::runtime_error("cannot read the data file");
        json_sums[part - 1] = *sum;
        return;
      }
      std::string bytes(static_cast<std::size_t>(size - kSnapshotTrailerSize - items_offset), '\0');
      if (!ReadAllAt(fd.get(), bytes.data(), bytes.size(), items_offset)) throw std::runtime_error("cannot read");
      PartedChecksum checksum;
      checksum.Update(bytes);
      // Compared before anything is decoded, so the counts and lengths taken below come from bytes
      // that match what was summed.
      if (checksum.Finish() != items_checksum) throw std::runtime_error("the items do not match their checksum");
      MemoryReader reader(bytes);
      uint64_t offset = 0;  // in the floats
      std::vector<RecordView> records;
      for (uint64_t n = 0; n < items; ++n) {
        // A quiet return is enough, as RunPartsOrThrow rethrows the exception of the part that
        // failed.
        if (failed) return;
        const std::string item_id = reader.TakeString();
        records.resize(reader.Take<uint32_t>());
        for (RecordView& r : records) {
          r.Id.reset();
          r.Model.reset();
          const auto flags = reader.Take<uint8_t>();
          // Bit 0 says that an Id follows and bit 1 that a Model does; without the bit the field
          // stays reset, so a reused entry does not keep an earlier value.
          if (flags & 1) r.Id = reader.TakeString();
          r.ChunkIndex = reader.Take<int32_t>();
          r.Text = reader.TakeString();
          if (flags & 2) r.Model = reader.TakeString();
          r.SchemaVersion = reader.Take<int32_t>();
          r.Dimension = reader.Take<uint32_t>();
          r.InverseNorm = reader.Take<float>();
          // Positions are not stored but summed up from the dimensions: vectors of 3 and 2 floats
          // lie at 0 and 12, and the next would begin at 20.
          r.Offset = offset;
          offset += uint64_t{r.Dimension} * sizeof(float);
          if (offset > floats_bytes) throw std::runtime_error("the floats end early");
        }
        {
          std::unique_lock lock(collection.mu);
          // A row is read once: an item twice would share rows.
          if (collection.items.count(item_id) > 0) throw std::runtime_error("an item is there twice");
          collection.Put(item_id, std::move(records), &runs);
        }
        if (load_progress_) load_progress_(stopping_.Token());
        ThrowIfStopped(token);
      }
      // Both sections must be used up exactly; a wrong item count or dimension would leave bytes
      // over in one of them.
      if (!reader.AtEnd() || offset != floats_bytes) throw std::runtime_error("the items end elsewhere");
    });
    // Size and time can agree although the content differs, so the JSON file's bytes have the last
    // word.
    if (CombinePartSums(json_sums) != json_checksum) throw std::runtime_error("it was made from another data file");
    if (CombinePartSums(float_sums) != floats_checksum) throw std::runtime_error("the floats do not match their checksum");

    // The floats straight into their rows (whole segments mapped from the
    // file, the rest read), checked there: finite numbers only.
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    RunPartsOrThrow(scheduler_.pool(), runs.size(), failed, [&](std::size_t part) {
      ThrowIfStopped(token);
      const RowRun& run = runs[part];
      const uint64_t at = kSnapshotFloatsBegin + run.offset;
      // Mapping needs a run that fills one whole segment from its first row and a file position on
      // a page boundary: with pages of 4096 bytes, 8192 will do and 8200 will not. When MapSegment
      // returns false, the run is read like the others.
      const bool mapped = run.row % kRowsPerSegment == 0 && run.rows == kRowsPerSegment && at % page == 0 &&
                          run.block->MapSegment(run.row / kRowsPerSegment, fd.get(), at);
      if (!mapped && !ReadAllAt(fd.get(), reinterpret_cast<char*>(run.block->MutableRow(run.row)),
                                static_cast<std::size_t>(run.bytes), at)) {
        throw std::runtime_error("cannot read");
      }
      if (!AllFinite(run.block->Row(run.row), static_cast<std::size_t>(run.bytes / sizeof(float)))) {
        throw std::runtime_error("a number is out of range");
      }
    });
    return true;
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
    collection.Clear();
    // Rethrown instead of returning false, which would make LoadFiles begin on the JSON file after
    // a cancel.
    throw;
  } catch (const std::exception& e) {
    AppServices::Log("Vector index: the snapshot {} is not used: {}", collection.snapshot_path, e.what());
    std::unique_lock lock(collection.mu);
    collection.Clear();
    return false;
  }
}

// Applies the journal's records in file order, each framed by its length and checksum, and stops
// at the first one that is not whole. What follows is cut off, and the open file is handed to the
// collection for later changes.
void VectorIndexStore::ReplayJournal(Collection& collection, const CancellationToken& token) const {
  const std::optional<FileStamp> data = StampOf(collection.path);
  {
    std::unique_lock lock(collection.mu);
    collection.data_bytes = data ? data->size : 0;
  }
  const std::string& path = collection.journal_path;
  // Opened for writing too, because a damaged tail is cut here and the collection keeps this
  // descriptor as its journal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  char header[kJournalHeader.size()];
  if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kJournalHeader.size() ||
      !ReadAllAt(fd.get(), header, sizeof header, 0) || std::string_view(header, sizeof header) != kJournalHeader) {
    // Cut off while it was created: it holds nothing; the next change
    // starts it again.
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t offset = kJournalHeader.size();
  std::size_t applied = 0;
  std::string payload;
  std::vector<VectorRecord> records;
  try {
    // The offset never passes size, so the subtraction cannot wrap; fewer bytes than a frame
    // header are the start of a record that was cut off.
    while (size - offset >= kJournalRecordHeader) {
      char frame[kJournalRecordHeader];
      if (!ReadAllAt(fd.get(), frame, sizeof frame, offset)) break;
      uint32_t length;
      uint64_t sum;
      std::memcpy(&length, frame, sizeof length);
      std::memcpy(&sum, frame + sizeof length, sizeof sum);
      // Tested before the resize, so a damaged length cannot ask for more memory than the file has
      // bytes left: with 100 bytes after the frame, a length of 101 ends the replay.
      if (length == 0 || length > size - offset - kJournalRecordHeader) break;
      payload.resize(length);
      if (!ReadAllAt(fd.get(), payload.data(), length, offset + kJournalRecordHeader)) break;
      StreamChecksum checksum;
      checksum.Update(payload);
      if (checksum.Finish() != sum) break;
      MemoryReader reader(payload);
      const auto kind = reader.Take<uint8_t>();
      std::string item_id = reader.TakeString();
      if (kind == kJournalPut) {
        ReadBinaryRecords(reader, records, reader.Take<uint32_t>());
      } else if (kind != kJournalRemove) {
        break;
      }
      // The change is applied only after the whole payload has been decoded with nothing left
      // over, so a bad record does not touch its item.
      if (!reader.AtEnd()) break;
      {
        std::unique_lock lock(collection.mu);
        if (kind == kJournalPut) {
          collection.Put(item_id, std::move(records));
        } else {
          collection.Erase(item_id);
        }
      }
      // Moved on only once the change is applied, so whichever way the loop ends, offset is the
      // end of the last record kept; the cut and journal_end both rely on that.
      offset += kJournalRecordHeader + length;
      ++applied;
      ThrowIfStopped(token);
    }
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
    // Clears what LoadFiles read as well, since the next attempt loads the files again before it
    // replays.
    collection.Clear();
    throw;
  } catch (const std::runtime_error&) {
    // a damaged record: the journal ends before it
  }
  if (offset < size) {
    AppServices::Log("Vector index: the journal {} ends in a damaged record; {} changes before it were kept", path,
                     applied);
    // Later changes go where the damage began.
    if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
      AppServices::Log("Vector index: cannot cut the journal {}: {}", path, std::strerror(errno));
    }
  }
  {
    std::unique_lock lock(collection.mu);
    // Replayed changes are in memory and in the journal, but this load has not written them to the
    // data file.
    if (applied > 0) collection.dirty = true;
  }
  std::lock_guard lock(collection.journal_mu);
  collection.journal = std::move(fd);
  collection.journal_end = offset;
  collection.journal_unsynced = offset < size;
}

}  // namespace quelo
