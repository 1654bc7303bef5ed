// VectorIndexStore's writes: changes appended to the journal, the journal
// synced and stamped, and the fold that writes the collection whole.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "services/app_services.h"
#include "store/local_database.h"
#include "util/files.h"
#include "util/json.h"
#include "vectors/vector_checksum.h"
#include "vectors/vector_collection.h"
#include "vectors/vector_data_file.h"
#include "vectors/vector_journal.h"
#include "vectors/vector_snapshot.h"

namespace quelo {

using namespace vectors;

void VectorIndexStore::AppendJournal(Collection& collection, std::string_view records) const {
  std::lock_guard lock(collection.journal_mu);
  const std::string& path = collection.journal_path;
  if (!collection.journal) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    if (::ftruncate(fd.get(), 0) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    // No journal: the data file holds every change made before now.
    WriteAllAt(fd.get(), JournalHeader(clock_.Now()), 0, path);
    collection.journal = std::move(fd);
    collection.journal_end = kJournalHeaderSize;
    collection.journal_created = true;
  }
  // A failed write leaves at most a torn record past the end, which the
  // next record overwrites and a replay stops at.
  WriteAllAt(collection.journal.get(), records, collection.journal_end, path);
  collection.journal_end += records.size();
  collection.journal_unsynced = true;
}

void VectorIndexStore::SyncJournal(Collection& collection, bool always) const {
  // Every change that returned before this time has been appended.
  const UtcTime started = clock_.Now();
  UniqueFd fd;
  bool created = false;
  {
    std::lock_guard lock(collection.journal_mu);
    if (collection.journal_unsynced) {
      fd = UniqueFd(::fcntl(collection.journal.get(), F_DUPFD_CLOEXEC, 0));
      if (!fd) throw std::system_error(errno, std::generic_category(), "cannot sync the vector journal");
      collection.journal_unsynced = false;
      created = std::exchange(collection.journal_created, false);
    }
  }
  if (!fd && !always) return;
  if (fd && ::fdatasync(fd.get()) != 0) {
    const int error = errno;
    std::lock_guard lock(collection.journal_mu);
    collection.journal_unsynced = true;
    collection.journal_created |= created;
    throw std::system_error(error, std::generic_category(), "cannot sync the vector journal");
  }
  if (created) files::SyncDirectory(index_directory_);
  {
    // An unreadable data file holds nothing to vouch for.
    std::shared_lock lock(collection.mu);
    if (collection.damaged) return;
  }
  WriteMark(collection, started);
}

void VectorIndexStore::WriteMark(Collection& collection, UtcTime before) const {
  {
    std::shared_lock lock(collection.mu);
    if (!collection.mark_vouches) return;
  }
  const auto stamp = [](const std::string& path) {
    const std::optional<FileStamp> s = StampOf(path);
    if (!s) return json::OrderedJson();
    return json::OrderedJson::array({s->size, s->modified_ns, s->changed_ns, s->device, s->inode});
  };
  json::OrderedJson written = json::OrderedJson::object();
  written["Before"] = LocalDatabase::FormatUtc(before);
  written["Data"] = stamp(collection.path);
  written["Journal"] = stamp(collection.journal_path);
  files::WriteAtomic(GetWrittenPath(collection.name), json::Compact(written), 0600);
}

void VectorIndexStore::ResetJournal(Collection& collection, uint64_t folded, UtcTime base) const {
  std::lock_guard lock(collection.journal_mu);
  if (!collection.journal) return;
  const std::string& path = collection.journal_path;
  try {
    if (collection.journal_end <= folded) {
      // Synced before any later record lands where the old ones were.
      if (::ftruncate(collection.journal.get(), static_cast<off_t>(kJournalHeaderSize)) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot empty " + path);
      }
      WriteAllAt(collection.journal.get(), JournalHeader(base), 0, path);
      if (::fdatasync(collection.journal.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot empty " + path);
      }
      collection.journal_end = kJournalHeaderSize;
      collection.journal_unsynced = false;
      return;
    }
    // Changes made during the fold move to a new journal.
    std::string rest = JournalHeader(base);
    rest.resize(kJournalHeaderSize + (collection.journal_end - folded));
    if (!ReadAllAt(collection.journal.get(), rest.data() + kJournalHeaderSize, rest.size() - kJournalHeaderSize,
                   folded)) {
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
    const std::string temp = files::TempPathFor(path);
    files::WriteNew(temp, rest, 0600);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      throw std::system_error(error, std::generic_category(), "cannot replace " + path);
    }
    files::SyncDirectory(index_directory_);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    collection.journal = std::move(fd);
    collection.journal_end = rest.size();
    collection.journal_unsynced = false;
  } catch (const std::exception& e) {
    // The data file holds every change: the journal replays over it
    // unchanged, and the next fold empties it.
    AppServices::Log("Vector index: the journal {} was kept after a fold: {}", path, e.what());
  }
}

bool VectorIndexStore::FoldDue(Collection& collection) const {
  uint64_t data_bytes = 0;
  {
    std::shared_lock lock(collection.mu);
    if (!collection.dirty) return false;
    if (collection.damaged) return true;  // the unreadable file goes aside
    data_bytes = collection.data_bytes;
  }
  std::lock_guard lock(collection.journal_mu);
  const uint64_t journal = collection.journal_end > kJournalHeaderSize ? collection.journal_end - kJournalHeaderSize : 0;
  return journal >= journal_fold_bytes_ && journal >= data_bytes / 4;
}

void VectorIndexStore::ScheduleWrite() const {
  {
    std::lock_guard lock(collections_mu_);
    if (write_planned_) return;
    write_planned_ = true;
  }
  writer_.Trigger(write_delay_, [this] { WritePending(); });
}

void VectorIndexStore::WritePending() const noexcept {
  std::vector<std::shared_ptr<Collection>> all;
  {
    std::lock_guard lock(collections_mu_);
    write_planned_ = false;  // changes from now on plan the next write
    for (const auto& [name, collection] : collections_) all.push_back(collection);
  }
  bool failed = false;
  for (const auto& collection : all) {
    if (!collection->loaded) continue;
    try {
      SyncJournal(*collection, false);
      if (FoldDue(*collection)) WriteCollection(*collection);
    } catch (const std::exception& e) {
      failed = true;
      AppServices::Log("Vector index: writing {} failed: {}", collection->path, e.what());
    }
  }
  if (failed) ScheduleWrite();  // the changes stay pending; try again later
}

void VectorIndexStore::Flush() {
  std::vector<std::shared_ptr<Collection>> all;
  {
    std::lock_guard lock(collections_mu_);
    for (const auto& [name, collection] : collections_) all.push_back(collection);
  }
  for (const auto& collection : all) {
    if (collection->loaded) WriteCollection(*collection);
  }
}

void VectorIndexStore::Checkpoint(std::string_view name, bool items_checked) {
  const auto collection = GetCollection(name);
  if (items_checked) {
    std::unique_lock lock(collection->mu);
    collection->mark_vouches = true;
  }
  if (FoldDue(*collection)) {
    WriteCollection(*collection);
  } else {
    SyncJournal(*collection, true);
  }
}

void VectorIndexStore::WriteCollection(Collection& collection) const {
  std::lock_guard write(collection.write_mu);
  UtcTime started;
  bool damaged = false;
  uint64_t folded = 0;            // the journal's bytes the fold holds
  std::vector<std::string> keys;  // the items in file order
  const std::string& path = collection.path;
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string stem = name.substr(0, name.size() - DataFileSuffix.size());
  {
    std::unique_lock lock(collection.mu);
    if (!collection.dirty) return;
    // Every change made before this point is in what follows.
    collection.dirty = false;
    started = clock_.Now();
    damaged = collection.damaged;
    keys.reserve(collection.items.size());
    for (const auto& [item_id, chunks] : collection.items) keys.push_back(item_id);
    std::lock_guard journal(collection.journal_mu);
    // A journal created during the fold keeps all its records.
    folded = std::max<uint64_t>(collection.journal_end, kJournalHeaderSize);
  }
  try {
    if (damaged && files::Exists(path)) {
      const auto aside = files::MoveAside(path);
      if (!aside) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot move the unreadable vector data file aside: " + path);
      }
      AppServices::Log("Vector index: an unreadable data file was moved to {}", *aside);
    }
    {
      std::unique_lock lock(collection.mu);
      collection.damaged = false;
    }
    files::AtomicWriter file(path);
    SnapshotWriter snapshot(collection.snapshot_path);
    const auto append = [&](std::string_view bytes) { file.Append(bytes); };
    append("{\"Items\":{");
    bool first = true;
    // Windows of items serialised in parts on several threads, each part
    // under a short reader-lock hold, so changes and searches go on
    // meanwhile; an item changed after its turn is written by the next
    // write (it made the collection dirty again).
    for (std::size_t begin = 0; begin < keys.size(); begin += kItemsPerWriteWindow) {
      const std::size_t end = std::min(keys.size(), begin + kItemsPerWriteWindow);
      const std::size_t parts = (end - begin + kItemsPerWriteStep - 1) / kItemsPerWriteStep;
      std::vector<std::string> pieces(parts);
      std::vector<std::string> binary_pieces(parts);
      std::vector<std::string> float_pieces(parts);
      std::vector<std::size_t> counts(parts);
      const std::function<void(std::size_t)> serialise = [&](std::size_t part) {
        std::string& out = pieces[part];
        std::string& binary = binary_pieces[part];
        std::string& binary_floats = float_pieces[part];
        const std::size_t from = begin + part * kItemsPerWriteStep;
        const std::size_t to = std::min(end, from + kItemsPerWriteStep);
        std::shared_lock lock(collection.mu);
        std::size_t floats = 0;  // about 12 bytes each in the text
        for (std::size_t k = from; k < to; ++k) {
          const auto it = collection.items.find(keys[k]);
          if (it == collection.items.end()) continue;
          for (const StoredChunk& c : it->second) floats += c.dimension;
        }
        out.reserve(floats * 12 + (to - from) * 512);
        binary.reserve((to - from) * 512);
        binary_floats.reserve(floats * sizeof(float));
        // The JSON and the snapshot from one hold: the same items.
        for (std::size_t k = from; k < to; ++k) {
          const auto it = collection.items.find(keys[k]);
          if (it == collection.items.end()) continue;  // removed meanwhile
          if (!out.empty()) out.push_back(',');
          collection.AppendItem(out, it->first, it->second);
          collection.AppendBinaryItem(binary, binary_floats, it->first, it->second);
          ++counts[part];
        }
      };
      RunParts(scheduler_.pool(), parts, std::min(parts, kMaxScanThreads) - 1, serialise);
      for (std::size_t part = 0; part < parts; ++part) {
        if (pieces[part].empty()) continue;
        if (!first) append(",");
        first = false;
        append(pieces[part]);
        snapshot.Append(binary_pieces[part], float_pieces[part], counts[part]);
      }
    }
    append("}}");
    file.Commit();
    snapshot.Commit(path);
    {
      const std::optional<FileStamp> stamp = StampOf(path);
      std::unique_lock lock(collection.mu);
      collection.data_bytes = stamp ? stamp->size : 0;
    }
    ResetJournal(collection, folded, started);
    json::OrderedJson marker = json::OrderedJson::object();
    marker["Tag"] = ReadStoredTag(stem).value_or(std::string(DefaultTag));
    files::WriteAtomic(GetMarkerPath(stem), json::Compact(marker), 0600);
    WriteMark(collection, started);
  } catch (...) {
    std::unique_lock lock(collection.mu);
    collection.dirty = true;
    throw;
  }
}

namespace {

// The written mark: its time, and the stamps of the data file and journal
// it was written with (none in marks of earlier versions).
struct WrittenMark {
  std::optional<UtcTime> before;
  bool has_stamps = false;
  std::optional<FileStamp> data;
  std::optional<FileStamp> journal;
};

std::optional<FileStamp> StampMember(const json::Json& value) {
  if (!value.is_array() || value.size() != 5) throw std::runtime_error("not a stamp");
  return FileStamp{value[0].get<uint64_t>(), value[1].get<int64_t>(), value[2].get<int64_t>(), value[3].get<uint64_t>(),
                   value[4].get<uint64_t>()};
}

// Far more than a mark's few members.
constexpr std::size_t kWrittenMarkLimit = 64 << 10;

WrittenMark ReadWrittenMark(const std::string& path) {
  WrittenMark mark;
  const files::ReadOutcome read = files::ReadDataFile(path, kWrittenMarkLimit);
  if (!read.bytes) {
    // Not trusted: a load removes it.
    if (read.failure != files::ReadFailure::kMissing) AppServices::Log("Vector index: {} {}", path, read.Why());
    return mark;
  }
  const std::optional<std::string>& content = read.bytes;
  try {
    const json::Json value = json::Parse(*content);
    mark.before = LocalDatabase::ParseUtcOrNull(json::StringMember(value, "Before"));
    if (value.is_object() && value.contains("Data") && value.contains("Journal")) {
      if (!value["Data"].is_null()) mark.data = StampMember(value["Data"]);
      if (!value["Journal"].is_null()) mark.journal = StampMember(value["Journal"]);
      mark.has_stamps = true;
    }
  } catch (const std::exception&) {
    return WrittenMark{};
  }
  return mark;
}

}  // namespace

bool VectorIndexStore::MarkVouches(const Collection& collection) const {
  const WrittenMark mark = ReadWrittenMark(GetWrittenPath(collection.name));
  if (!mark.before || !mark.has_stamps) return false;
  // The data file only changes by a fold, which writes the mark after it.
  if (StampOf(collection.path) != mark.data) return false;
  // The journal grows after the mark (its changes are replayed); it is the
  // same file as long as its identity holds and it is not shorter.
  const std::optional<FileStamp> journal = StampOf(collection.journal_path);
  if (!journal || !mark.journal) return !journal && !mark.journal;
  return journal->device == mark.journal->device && journal->inode == mark.journal->inode &&
         journal->size >= mark.journal->size;
}

std::optional<UtcTime> VectorIndexStore::WrittenThrough(std::string_view name) const {
  const auto collection = FindCollection(name);
  if (collection->loaded) {
    std::shared_lock lock(collection->mu);
    if (!collection->mark_vouches) return std::nullopt;
  } else if (!MarkVouches(*collection)) {
    return std::nullopt;
  }
  return ReadWrittenMark(GetWrittenPath(name)).before;
}

}  // namespace quelo
