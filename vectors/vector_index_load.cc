// VectorIndexStore's loading: a collection from its snapshot or its JSON
// data file, then its journal replayed.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "services/app_services.h"
#include "store/local_database.h"
#include "util/errors.h"
#include "util/files.h"
#include "vectors/vector_checksum.h"
#include "vectors/vector_collection.h"
#include "vectors/vector_data_file.h"
#include "vectors/vector_journal.h"
#include "vectors/vector_snapshot.h"

namespace quelo {

using namespace vectors;

namespace {

// The bytes of floats read and checked between two looks at the stop.
constexpr std::size_t kFloatReadStep = std::size_t{1} << 20;

// Gives the new memory its pages in one call before a read fills it (far
// cheaper than a fault per page during the read). Only a hint: failures
// are ignored, and pages already there are left as they are.
void PrefaultForWriting(char* bytes, std::size_t n) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(bytes) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + n + page - 1) / page * page;
  ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// Runs body(part) for every part on the pool (RunParts); the first
// exception a part throws is kept and rethrown once all have ended, and
// `failed` tells the parts still to come to give up.
void RunPartsOrThrow(ThreadPool& pool, std::size_t parts, std::atomic<bool>& failed,
                     const std::function<void(std::size_t)>& body) {
  std::mutex mu;
  std::exception_ptr first;
  RunParts(pool, parts, parts > 0 ? LoadHelpers(parts) : 0, [&](std::size_t part) {
    if (failed) return;
    try {
      body(part);
    } catch (...) {
      failed = true;
      std::lock_guard lock(mu);
      if (!first) first = std::current_exception();
    }
  });
  if (first) std::rethrow_exception(first);
}

}  // namespace

struct VectorIndexStore::RebuiltSnapshot {
  std::unique_ptr<SnapshotWriter> writer;
  FileStamp json_stamp;
};

void VectorIndexStore::ThrowIfStopped(const CancellationToken& token) const {
  if (stopping_.IsCancelled()) throw OperationCanceled(CancelReason::kCancelled);
  token.ThrowIfCancelled();
}

void VectorIndexStore::EnsureLoaded(Collection& collection, const CancellationToken& token) const {
  if (collection.loaded) return;
  std::unique_lock lock(collection.load_mu);
  for (;;) {
    if (collection.load == Collection::LoadState::kDone) return;
    ThrowIfStopped(token);
    if (collection.load == Collection::LoadState::kNone) break;
    // Tokens are polled: a stop or the caller's cancel ends the wait soon.
    collection.load_cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  // This thread loads; others wait for it.
  collection.load = Collection::LoadState::kRunning;
  lock.unlock();
  bool done = false;
  try {
    // Asked before the load touches a file. A mark that does not vouch for
    // these files goes: no later start may trust it, whatever this one
    // writes before its resume has indexed what they lack.
    // A collection with no file yet has nothing a mark could vouch for.
    const bool vouches = MarkVouches(collection) ||
                         (!files::Exists(collection.path) && !files::Exists(collection.journal_path) &&
                          !files::Exists(GetMarkerPath(collection.name)) &&
                          !files::Exists(GetWrittenPath(collection.name)));
    if (!vouches) {
      const std::string mark = GetWrittenPath(collection.name);
      // One that is not a file stays (it can never vouch either).
      if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
        AppServices::Log("Vector index: cannot remove {}: {}", mark, std::strerror(errno));
      }
    }
    {
      std::unique_lock items(collection.mu);
      collection.mark_vouches = vouches;
    }
    // A snapshot rebuilt from the data file is put in place only once the
    // whole load has succeeded: a failed load writes nothing.
    RebuiltSnapshot rebuilt;
    LoadFiles(collection, token, rebuilt);
    ReplayJournal(collection, token);
    if (rebuilt.writer) rebuilt.writer->Commit(collection.path, rebuilt.json_stamp);
    done = true;
  } catch (...) {
    {
      std::unique_lock items(collection.mu);
      collection.Clear();
    }
    lock.lock();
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
    if (collection->load != Collection::LoadState::kNone || collection->load_planned || stopping_.IsCancelled()) {
      return;
    }
    collection->load_planned = true;
  }
  const bool posted = loads_.Post([this, collection] {
    try {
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
    std::lock_guard lock(collection->load_mu);
    collection->load_planned = false;
  }
}

void VectorIndexStore::Stop() {
  stopping_.Cancel();
  loads_.Wait();
}

void VectorIndexStore::LoadFiles(Collection& collection, const CancellationToken& token,
                                 RebuiltSnapshot& rebuilt) const {
  const auto progress = [&] {
    if (load_progress_) load_progress_(stopping_.Token());
    ThrowIfStopped(token);
  };
  const std::string& path = collection.path;
  if (LoadSnapshot(collection, token)) {
    std::unique_lock lock(collection.mu);
    collection.damaged = false;
    return;
  }
  bool damaged = false;
  std::string why;
  const std::optional<FileStamp> before = StampOf(path);
  if (!before) {
    // Folds write the marker file after the data file: a marker without
    // its data file means the data file was taken away.
    if (files::Exists(GetMarkerPath(collection.name))) {
      damaged = true;
      why = "its data file is missing";
    }
  } else {
    // Mapped, not copied: the parser reads the page cache in place.
    const MappedFile mapped(path);
    const simdjson::padded_string_view content(mapped.Bytes(), mapped.Capacity());
    if (!mapped) {
      damaged = files::Exists(path);  // gone in between: simply empty
      why = fmt::format("its data file cannot be read ({}: {})", path,
                        mapped.Error() == EINVAL ? "it is not a regular file" : std::strerror(mapped.Error()));
    } else {
      // The snapshot is rebuilt from the items as they are read, so it
      // holds exactly what this file gave.
      auto snapshot = std::make_unique<SnapshotWriter>(collection.snapshot_path);
      std::string binary, floats;
      std::size_t pending = 0;
      bool handed = false;  // items went to the snapshot since the last reset
      try {
        // In windows: a stop is obeyed within one, even before the first
        // item.
        ParseInWindows(
            content, parse_window_bytes_,
            [&](std::string item_id, std::vector<VectorRecord> records) {
              RepairItem(item_id, records);
              AppendBinaryString(binary, item_id);
              AppendRaw(binary, static_cast<uint32_t>(records.size()));
              for (const VectorRecord& r : records) {
                AppendBinaryRecord(binary, floats, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(),
                                   r.Model, r.SchemaVersion);
                AppendRaw(binary, InverseNorm(r.Vector.data(), r.Vector.size()));
              }
              if (++pending >= kItemsPerWriteStep) {
                snapshot->Append(binary, floats, pending);
                handed = true;
                binary.clear();
                floats.clear();
                pending = 0;
              }
              {
                std::unique_lock lock(collection.mu);
                collection.Put(item_id, std::move(records));
              }
              progress();
            },
            [&] {
              {
                std::unique_lock lock(collection.mu);
                collection.Clear();
              }
              // What was read so far is replaced (a second "Items" member,
              // or the file read again in another form): so is the
              // snapshot being made.
              binary.clear();
              floats.clear();
              pending = 0;
              if (handed) {
                snapshot.reset();
                snapshot = std::make_unique<SnapshotWriter>(collection.snapshot_path);
                handed = false;
              }
            },
            [&] { ThrowIfStopped(token); });
      } catch (const OperationCanceled&) {
        throw;
      } catch (const std::exception& e) {
        damaged = true;
        why = fmt::format("its data file cannot be read ({}: {})", path, e.what());
      }
      if (!damaged) {
        snapshot->Append(binary, floats, pending);
        // The stamp is the file as it was read: a file replaced meanwhile
        // gets no snapshot.
        const std::optional<FileStamp> after = StampOf(path);
        if (after && *after == *before && after->size == content.size()) {
          rebuilt.json_stamp = *before;
          rebuilt.writer = std::move(snapshot);
        }
      }
    }
  }
  if (damaged) {
    {
      std::unique_lock lock(collection.mu);
      collection.Clear();
    }
    // The snapshot beside a damaged or lost data file still holds what
    // that file held when it was made: used on its own checksums, it
    // keeps every vector it has, and the data file is written again from
    // it. Changes folded into the data file after the snapshot was made
    // are what may be lost (a fold writes the data file, then the
    // snapshot).
    std::optional<FileStamp> made_from;
    if (LoadSnapshot(collection, token, /*any_data_file=*/true, &made_from)) {
      AppServices::Log("Vector index: {}; its snapshot {} is used and the data file is written again from it",
                       why, collection.snapshot_path);
      {
        std::unique_lock lock(collection.mu);
        collection.damaged = true;  // moved aside by the fold
        collection.dirty = true;
      }
      ScheduleWrite();
      ReportDropped(collection, UtcTime::FromUnixMicros(made_from->modified_ns / 1000),
                    fmt::format("{}, and its snapshot may be older", why));
      return;
    }
    // Told before a fold moves the file aside.
    ReportDropped(collection, std::nullopt, why);
  }
  std::unique_lock lock(collection.mu);
  collection.damaged = damaged;
}

bool VectorIndexStore::LoadSnapshot(Collection& collection, const CancellationToken& token, bool any_data_file,
                                    std::optional<FileStamp>* made_from) const {
  // Every snapshot not taken says why, in one line.
  const auto refuse = [&](std::string_view why) {
    AppServices::Log("Vector index: the snapshot {} is not used: {}", collection.snapshot_path, why);
    return false;
  };
  files::ReadFailure failure;
  int error;
  UniqueFd fd = files::OpenRegular(collection.snapshot_path, failure, error);
  if (!fd) {
    if (!files::Exists(collection.path)) return false;  // no data file: nothing to read
    return refuse(failure == files::ReadFailure::kNotRegular ? "it is not a regular file" : std::strerror(error));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kSnapshotFloatsBegin + kSnapshotTrailerSize) return refuse("it is cut short");
  char header[kSnapshotFloatsBegin];
  char trailer[kSnapshotTrailerSize];
  if (!ReadAllAt(fd.get(), header, sizeof header, 0) ||
      !ReadAllAt(fd.get(), trailer, sizeof trailer, size - sizeof trailer)) {
    return refuse("it cannot be read");
  }
  if (std::string_view(header, kSnapshotHeaderVersion2.size()) == kSnapshotHeaderVersion2 ||
      std::string_view(header, kSnapshotHeaderVersion3.size()) == kSnapshotHeaderVersion3) {
    return refuse("it was written by an earlier version");
  }
  if (std::string_view(header, kSnapshotHeader.size()) != kSnapshotHeader ||
      std::any_of(header + kSnapshotHeader.size(), header + sizeof header, [](char c) { return c != 0; })) {
    return refuse("its header is damaged");
  }
  if (std::string_view(trailer + kSnapshotTrailerFields * 8, kSnapshotEnd.size()) != kSnapshotEnd) {
    return refuse("it is cut short or its end is damaged");
  }
  uint64_t fields[kSnapshotTrailerFields];
  std::memcpy(fields, trailer, sizeof fields);
  const uint64_t items = fields[0], items_offset = fields[1], floats_checksum = fields[7], items_checksum = fields[8];
  const FileStamp json_stamp{fields[2], static_cast<int64_t>(fields[3]), static_cast<int64_t>(fields[4]), fields[5],
                             fields[6]};
  if (items_offset < kSnapshotFloatsBegin || items_offset > size - kSnapshotTrailerSize) {
    return refuse("its trailer is damaged");
  }
  // The JSON file of record decides, by its stamp: its bytes are not read.
  if (!any_data_file) {
    const std::optional<FileStamp> stamp = StampOf(collection.path);
    if (!stamp) return refuse("its data file is missing");
    if (*stamp != json_stamp) return refuse("it was made from another data file (its size, times or inode differ)");
  }
  if (made_from) *made_from = json_stamp;
  const uint64_t floats_bytes = items_offset - kSnapshotFloatsBegin;

  std::atomic<bool> failed{false};
  try {
    // The items first (rows reserved, floats not yet read).
    const std::size_t float_parts = static_cast<std::size_t>((floats_bytes + kChecksumPart - 1) / kChecksumPart);
    std::vector<uint64_t> float_sums(float_parts);
    std::vector<RowRun> runs;
    {
      std::string bytes(static_cast<std::size_t>(size - kSnapshotTrailerSize - items_offset), '\0');
      if (!ReadAllAt(fd.get(), bytes.data(), bytes.size(), items_offset)) throw std::runtime_error("cannot read");
      PartedChecksum checksum;
      checksum.Update(bytes);
      if (checksum.Finish() != items_checksum) throw std::runtime_error("the items do not match their checksum");
      MemoryReader reader(bytes);
      uint64_t offset = 0;  // in the floats
      std::vector<RecordView> records;
      for (uint64_t n = 0; n < items; ++n) {
        const std::string item_id = reader.TakeString();
        const auto count = reader.Take<uint32_t>();
        // Checked before the records are made: a damaged count must not allocate.
        if (count > reader.Left() / kMinSnapshotRecordBytes) throw std::runtime_error("a count is out of range");
        records.resize(count);
        for (RecordView& r : records) {
          r.Id.reset();
          r.Model.reset();
          const auto flags = reader.Take<uint8_t>();
          if (flags & 1) r.Id = reader.TakeString();
          r.ChunkIndex = reader.Take<int32_t>();
          r.Text = reader.TakeString();
          if (flags & 2) r.Model = reader.TakeString();
          r.SchemaVersion = reader.Take<int32_t>();
          r.Dimension = reader.Take<uint32_t>();
          r.InverseNorm = reader.Take<float>();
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
      if (!reader.AtEnd() || offset != floats_bytes) throw std::runtime_error("the items end elsewhere");
    }

    // The floats read into their rows, the program's own memory (so what a
    // search serves never changes with the file), in parts on several
    // threads: each part read with pread straight into the rows it covers
    // (runs lie in file order and cover the floats), then summed there for
    // its checksum, checked finite.
    RunPartsOrThrow(scheduler_.pool(), float_parts, failed, [&](std::size_t part) {
      ThrowIfStopped(token);
      const uint64_t begin = part * kChecksumPart;
      const uint64_t end = std::min<uint64_t>(begin + kChecksumPart, floats_bytes);
      StreamChecksum checksum;
      auto run = std::partition_point(runs.begin(), runs.end(),
                                      [&](const RowRun& r) { return r.offset + r.bytes <= begin; });
      for (; run != runs.end() && run->offset < end; ++run) {
        const uint64_t from = std::max(begin, run->offset);
        const uint64_t to = std::min(end, run->offset + run->bytes);
        char* rows = reinterpret_cast<char*>(run->block->MutableRow(run->row)) + (from - run->offset);
        const auto n = static_cast<std::size_t>(to - from);
        PrefaultForWriting(rows, n);
        // In steps, the stop looked at between them: a quit never waits
        // for a whole part on a busy machine.
        for (std::size_t done = 0; done < n; done += kFloatReadStep) {
          ThrowIfStopped(token);
          const std::size_t step = std::min(kFloatReadStep, n - done);
          if (!ReadAllAt(fd.get(), rows + done, step, kSnapshotFloatsBegin + from + done)) {
            throw std::runtime_error("cannot read");
          }
          checksum.Update(std::string_view(rows + done, step));
          if (!AllFinite(reinterpret_cast<const float*>(rows + done), step / sizeof(float))) {
            throw std::runtime_error("a number is out of range");
          }
        }
      }
      float_sums[part] = checksum.Finish();
    });
    if (CombinePartSums(float_sums) != floats_checksum) throw std::runtime_error("the floats do not match their checksum");
    return true;
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
    collection.Clear();
    throw;
  } catch (const std::exception& e) {
    AppServices::Log("Vector index: the snapshot {} is not used: {}", collection.snapshot_path, e.what());
    std::unique_lock lock(collection.mu);
    collection.Clear();
    return false;
  }
}

void VectorIndexStore::ReplayJournal(Collection& collection, const CancellationToken& token) const {
  const std::optional<FileStamp> data = StampOf(collection.path);
  {
    std::unique_lock lock(collection.mu);
    collection.data_bytes = data ? data->size : 0;
  }
  const std::string& path = collection.journal_path;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  const auto size = static_cast<uint64_t>(st.st_size);
  std::string head(static_cast<std::size_t>(std::min<uint64_t>(size, kJournalHeaderSize)), '\0');
  if (!ReadAllAt(fd.get(), head.data(), head.size(), 0)) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  const JournalStart start = ReadJournalHeader(head);
  if (start.kind == JournalStart::Kind::kEmpty) return;  // cut while it was created; the next change starts it again
  if (start.kind == JournalStart::Kind::kDamaged) {
    // Nothing in it can be trusted; the next change starts it again.
    ReportDropped(collection, std::nullopt, "its journal's header is damaged");
    return;
  }
  const bool earlier = start.kind == JournalStart::Kind::kVersion1;
  uint64_t offset = start.size;
  std::size_t applied = 0;
  std::string payload;
  std::string converted;  // an earlier version's records, framed again
  JournalChange change;
  std::string damage;
  while (size - offset >= kJournalRecordHeader) {
    char frame[kJournalRecordHeader];
    uint32_t length;
    uint64_t sum;
    if (!ReadAllAt(fd.get(), frame, sizeof frame, offset)) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    std::memcpy(&length, frame, sizeof length);
    std::memcpy(&sum, frame + sizeof length, sizeof sum);
    if (length == 0 || length > size - offset - kJournalRecordHeader) {
      damage = "a record is cut short";
      break;
    }
    // Any failure to read a record (a damaged count included) ends the
    // journal there.
    try {
      payload.resize(length);
      if (!ReadAllAt(fd.get(), payload.data(), length, offset + kJournalRecordHeader)) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path);
      }
      if (JournalChecksum(start.kind, payload) != sum) throw std::runtime_error("a record fails its checksum");
      ReadJournalChange(payload, change);
    } catch (const std::exception& e) {
      damage = e.what();
      break;
    }
    {
      std::unique_lock lock(collection.mu);
      if (change.kind == kJournalPut) {
        collection.Put(change.item_id, std::move(change.records));
      } else {
        collection.Erase(change.item_id);
      }
    }
    if (earlier) AppendJournalFrame(converted, payload);
    offset += kJournalRecordHeader + length;
    ++applied;
    ThrowIfStopped(token);
  }
  if (offset < size) {
    if (damage.empty()) damage = "a record is cut short";
    // Told before the damaged records go: the changes in them are lost.
    ReportDropped(collection, start.base,
                  fmt::format("its journal ends in a damaged record ({}); {} changes before it were kept", damage, applied));
  }
  if (earlier) {
    // Written again in this version's form; its base time is unknown, so
    // damage found in it later counts as having lost anything.
    const std::string temp = files::TempPathFor(path);
    files::WriteNew(temp, JournalHeader(UtcTime::FromUnixMicros(0)) + converted, 0600);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      throw std::system_error(error, std::generic_category(), "cannot replace " + path);
    }
    files::SyncDirectory(index_directory_);
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    offset = kJournalHeaderSize + converted.size();
  } else if (offset < size && ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) {
    // Later changes go where the damage began.
    AppServices::Log("Vector index: cannot cut the journal {}: {}", path, std::strerror(errno));
  }
  {
    std::unique_lock lock(collection.mu);
    if (applied > 0) collection.dirty = true;
  }
  std::lock_guard lock(collection.journal_mu);
  collection.journal = std::move(fd);
  collection.journal_end = offset;
  collection.journal_unsynced = !earlier && offset < size;
}

void VectorIndexStore::ReportDropped(Collection& collection, std::optional<UtcTime> since,
                                     std::string_view why) const {
  if (since) {
    AppServices::Log("Vector index: {} lost the vectors of changes made since {}: {}; those items are indexed again",
                     collection.name, LocalDatabase::FormatUtc(*since), why);
  } else {
    AppServices::Log("Vector index: {} lost its vectors: {}; every item is indexed again", collection.name, why);
  }
  if (on_dropped_) on_dropped_(collection.name, since);
}

}  // namespace quelo
