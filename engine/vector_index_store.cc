#include "engine/vector_index_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include "services/app_services.h"
#include "store/local_database.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quelo {
namespace {

namespace od = simdjson::ondemand;

// Cut points between sentences, as zero-width matches, so the parts put
// together give back the text: after . ! ? or … (with up to two closing
// quotes or brackets) where white space follows; after a full-width sentence
// end (with its closers) whatever follows; after every line break.
constexpr const char* kSentenceSplitPattern =
    "(?<=[.!?\\u2026][\"'\\u201D\\u2019)\\]]{0,2})(?=\\s)"
    "|(?<=[\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\\u300D\\u300F\\u201D\\u2019\\uFF09]{0,2})"
    "(?![\\u300D\\u300F\\u201D\\u2019\\uFF09])"
    "|(?<=\\n)";
// A part that ends a sentence: a sentence end (with closers) or a line
// break, then only white space.
constexpr const char* kSentenceEndPattern =
    "(?:[.!?\\u2026\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\"'\\u201D\\u2019)\\]\\u300D\\u300F\\uFF09]*|\\n)\\s*$";

const Regex& SplitPattern() {
  static const Regex pattern(kSentenceSplitPattern);
  return pattern;
}

const Regex& EndPattern() {
  static const Regex pattern(kSentenceEndPattern);
  return pattern;
}

void ValidateCollectionName(std::string_view name) {
  const bool only_dots = name.find_first_not_of('.') == std::string_view::npos;
  if (name.empty() || only_dots || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument("Invalid vector collection name: \"" + text::SanitizeForDisplay(name) + "\"");
  }
}

std::string RecordId(std::string_view item_id, std::size_t index) {
  return std::string(item_id) + std::string(VectorIndexStore::IdSeparator) + std::to_string(index);
}

// ---------------------------------------------------------------------------
// Writing

void AppendJsonString(std::string& out, std::string_view value) {
  std::string sanitized;
  if (!text::IsValidUtf8(value)) {
    sanitized = text::SanitizeUtf8(value);
    value = sanitized;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendOptionalString(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    AppendJsonString(out, *value);
  } else {
    out += "null";
  }
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendFloat(std::string& out, float value) {
  if (!std::isfinite(value)) value = 0;  // JSON has no NaN or infinity; vectors are read finite
  AppendNumber(out, value);               // shortest form that reads back to the same float
}

// One record object, members in file order.
void AppendRecord(std::string& out, const std::optional<std::string>& id, int32_t chunk_index,
                  std::string_view text, const float* vector, std::size_t size,
                  const std::optional<std::string>& model, int32_t schema_version) {
  out += "{\"Id\":";
  AppendOptionalString(out, id);
  out += ",\"ChunkIndex\":";
  AppendNumber(out, chunk_index);
  out += ",\"Text\":";
  AppendJsonString(out, text);
  out += ",\"Vector\":[";
  for (std::size_t k = 0; k < size; ++k) {
    if (k > 0) out.push_back(',');
    AppendFloat(out, vector[k]);
  }
  out += "],\"Model\":";
  AppendOptionalString(out, model);
  out += ",\"SchemaVersion\":";
  AppendNumber(out, schema_version);
  out.push_back('}');
}

// ---------------------------------------------------------------------------
// Reading (streaming: straight into float arrays, never a document tree)

[[noreturn]] void Fail(simdjson::error_code error) {
  throw std::runtime_error(std::string("vector data file: ") + simdjson::error_message(error));
}

template <typename T, typename R>
T Get(R&& result) {
  T value;
  if (auto error = std::forward<R>(result).get(value)) Fail(error);
  return value;
}

bool TakeNull(od::value& value) {
  bool is_null = false;
  if (auto error = value.is_null().get(is_null)) Fail(error);
  return is_null;
}

std::optional<std::string> ReadOptionalString(od::value value) {
  if (TakeNull(value)) return std::nullopt;
  return std::string(Get<std::string_view>(value.get_string()));
}

int32_t ReadInt32(od::value value) {
  const int64_t n = Get<int64_t>(value.get_int64());
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error("vector data file: an integer is out of range");
  }
  return static_cast<int32_t>(n);
}

void ReadVector(od::value value, std::vector<float>& out, std::size_t size_hint) {
  if (TakeNull(value)) return;
  od::array array = Get<od::array>(value.get_array());
  out.reserve(size_hint);
  for (auto element : array) {
    double d;
    if (auto error = element.get_double().get(d)) Fail(error);
    const float f = static_cast<float>(d);
    // Past the float range (1e39 would read as infinity): not a vector.
    if (!std::isfinite(f)) throw std::runtime_error("vector data file: a number is out of range");
    out.push_back(f);
  }
}

VectorRecord ReadRecord(od::object object, std::size_t size_hint) {
  VectorRecord record;
  for (auto field : object) {
    const std::string_view key = Get<std::string_view>(field.unescaped_key());
    od::value value = Get<od::value>(field.value());
    if (key == "Id") {
      record.Id = ReadOptionalString(value);
    } else if (key == "ChunkIndex") {
      record.ChunkIndex = ReadInt32(value);
    } else if (key == "Text") {
      record.Text = ReadOptionalString(value).value_or(std::string());
    } else if (key == "Vector") {
      record.Vector.clear();
      ReadVector(value, record.Vector, size_hint);
    } else if (key == "Model") {
      record.Model = ReadOptionalString(value);
    } else if (key == "SchemaVersion") {
      record.SchemaVersion = ReadInt32(value);
    }
  }
  return record;
}

// Calls on_item(item id, records) for every item of an "Items" object.
using ItemSink = std::function<void(std::string, std::vector<VectorRecord>)>;

void ReadItems(od::value value, const ItemSink& on_item) {
  if (TakeNull(value)) return;
  od::object items = Get<od::object>(value.get_object());
  std::size_t size_hint = 0;
  for (auto field : items) {
    std::string item_id(Get<std::string_view>(field.unescaped_key()));
    od::value list_value = Get<od::value>(field.value());
    std::vector<VectorRecord> records;
    if (!TakeNull(list_value)) {
      od::array list = Get<od::array>(list_value.get_array());
      for (auto element : list) {
        od::value record_value = Get<od::value>(std::move(element));
        if (TakeNull(record_value)) continue;  // a missing record is skipped
        records.push_back(ReadRecord(Get<od::object>(record_value.get_object()), size_hint));
        size_hint = records.back().Vector.size();
      }
    }
    on_item(std::move(item_id), std::move(records));
  }
}

// Streams a data file's items to on_item; on_reset drops what was handed
// over so far (a second "Items" member replaces the first). Throws
// std::runtime_error when the text is not a collection.
void ParseInto(simdjson::padded_string_view json, const ItemSink& on_item, const std::function<void()>& on_reset) {
  od::parser parser;
  od::document doc = Get<od::document>(parser.iterate(json));
  bool is_null = false;
  if (auto error = doc.is_null().get(is_null)) Fail(error);
  if (!is_null) {
    od::object root = Get<od::object>(doc.get_object());
    for (auto field : root) {
      const std::string_view key = Get<std::string_view>(field.unescaped_key());
      if (key == "Items") {
        on_reset();
        ReadItems(Get<od::value>(field.value()), on_item);
      }
    }
  }
  // Out of bounds means the whole text was one JSON value.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    throw std::runtime_error("vector data file: content after the JSON value");
  }
}

VectorCollection ParsePadded(const simdjson::padded_string& json) {
  VectorCollection out;
  ParseInto(
      json, [&](std::string id, std::vector<VectorRecord> records) { out.Items[std::move(id)] = std::move(records); },
      [&] { out.Items.clear(); });
  return out;
}

// ---------------------------------------------------------------------------
// The binary snapshot: the loaded collection in native byte order, between
// a fixed header and a trailer that names the JSON file it was made from.
// Every vector's floats come first, in record order, so a load reads them
// straight into the rows, in large reads on several threads; the items'
// other members follow.
//
//   header  "QVSNAP2\n", zeros up to offset 4096
//   floats  the floats of every record's vector, in record order
//   items   per item: u32 id length, id, u32 record count, records
//   record  u8 flags (1: has an id, 2: has a model), [u32 + id], i32 chunk
//           index, u32 + text, [u32 + model], i32 schema version,
//           u32 vector length, f32 inverse norm of the vector
//   trailer u64 items, u64 offset of the items, u64 JSON size, i64 JSON
//           modification time (ns), u64 JSON checksum, u64 checksum of the
//           floats, u64 checksum of the items, "QVSNEND2"
//
// The journal's records use the same record form with each vector's
// floats right after its length, and no norm.

constexpr std::string_view kSnapshotHeader = "QVSNAP2\n";
constexpr std::string_view kSnapshotEnd = "QVSNEND2";
// The floats begin at this offset (the header padded with zeros): a page
// boundary, so whole segments can be mapped from the file.
constexpr std::size_t kSnapshotFloatsBegin = 4096;
constexpr std::size_t kSnapshotTrailerFields = 7;
constexpr std::size_t kSnapshotTrailerSize = kSnapshotTrailerFields * 8 + 8;

// A fast 64-bit checksum over a stream of bytes cut anywhere (the rounds
// and mixing of the well-known xxHash64): it tells a changed file from an
// unchanged one, it is not a cryptographic digest.
class StreamChecksum {
 public:
  void Update(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    total_ += n;
    if (buffered_ > 0) {
      const std::size_t take = std::min(n, sizeof buffer_ - buffered_);
      std::memcpy(buffer_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      if (buffered_ < sizeof buffer_) return;
      Stripe(buffer_);
      buffered_ = 0;
    }
    for (; n >= sizeof buffer_; p += sizeof buffer_, n -= sizeof buffer_) Stripe(p);
    std::memcpy(buffer_, p, n);
    buffered_ = n;
  }

  uint64_t Finish() const {
    uint64_t h = Rotl(lanes_[0], 1) + Rotl(lanes_[1], 7) + Rotl(lanes_[2], 12) + Rotl(lanes_[3], 18);
    for (const uint64_t lane : lanes_) h = (h ^ Round(0, lane)) * kP1 + kP4;
    h += total_;
    std::size_t i = 0;
    for (; i + 8 <= buffered_; i += 8) h = Rotl(h ^ Round(0, Word(buffer_ + i)), 27) * kP1 + kP4;
    for (; i < buffered_; ++i) h = Rotl(h ^ (buffer_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 11400714785074694791ULL;
  static constexpr uint64_t kP2 = 14029467366897019727ULL;
  static constexpr uint64_t kP3 = 1609587929392839161ULL;
  static constexpr uint64_t kP4 = 9650029242287828579ULL;
  static constexpr uint64_t kP5 = 2870177450012600261ULL;
  static uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static uint64_t Round(uint64_t acc, uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }
  static uint64_t Word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  void Stripe(const unsigned char* p) {
    for (int k = 0; k < 4; ++k) lanes_[k] = Round(lanes_[k], Word(p + 8 * k));
  }

  uint64_t lanes_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buffer_[32];
  std::size_t buffered_ = 0;
  uint64_t total_ = 0;
};

// The checksum of a file or of the snapshot's items: the bytes cut into
// parts of kChecksumPart, each part's StreamChecksum, and the StreamChecksum
// of those part sums in order. The parts can be summed on several threads.
constexpr std::size_t kChecksumPart = std::size_t{8} << 20;

uint64_t CombinePartSums(const std::vector<uint64_t>& sums) {
  StreamChecksum total;
  total.Update(std::string_view(reinterpret_cast<const char*>(sums.data()), sums.size() * sizeof(uint64_t)));
  return total.Finish();
}

uint64_t PartSum(std::string_view bytes, std::size_t part) {
  StreamChecksum checksum;
  checksum.Update(bytes.substr(part * kChecksumPart, kChecksumPart));
  return checksum.Finish();
}

// The same checksum over bytes that arrive in pieces cut anywhere.
class PartedChecksum {
 public:
  void Update(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), kChecksumPart - in_part_);
      current_.Update(bytes.substr(0, take));
      in_part_ += take;
      bytes.remove_prefix(take);
      if (in_part_ == kChecksumPart) {
        sums_.push_back(current_.Finish());
        current_ = StreamChecksum();
        in_part_ = 0;
      }
    }
  }
  uint64_t Finish() const {
    std::vector<uint64_t> sums = sums_;
    if (in_part_ > 0) sums.push_back(current_.Finish());
    return CombinePartSums(sums);
  }

 private:
  std::vector<uint64_t> sums_;
  StreamChecksum current_;
  std::size_t in_part_ = 0;
};

// A file mapped read-only, followed by at least SIMDJSON_PADDING readable
// zero bytes (the JSON parser reads past the end). The store replaces its
// files by renaming, so a mapped file never changes under the mapping.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (size_ + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
    // Zero pages for the whole length, then the file over their start.
    void* base = ::mmap(nullptr, mapped_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (size_ > 0) {
      if (::mmap(base_, size_, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), 0) == MAP_FAILED) {
        ::munmap(base_, mapped_);
        base_ = nullptr;
        return;
      }
      ::madvise(base_, size_, MADV_WILLNEED);
    }
  }
  ~MappedFile() {
    if (base_) ::munmap(base_, mapped_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  std::string_view Bytes() const { return std::string_view(base_, size_); }
  std::size_t Capacity() const { return mapped_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

// What the snapshot records of its JSON file.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

template <typename T>
void AppendRaw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendBinaryString(std::string& out, std::string_view value) {
  AppendRaw(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// The record's members to `out`, its floats to `floats` (the same string
// gives the journal's form, floats after the length).
void AppendBinaryRecord(std::string& out, std::string& floats, const std::optional<std::string>& id,
                        int32_t chunk_index, std::string_view text, const float* vector, std::size_t size,
                        const std::optional<std::string>& model, int32_t schema_version) {
  out.push_back(static_cast<char>((id ? 1 : 0) | (model ? 2 : 0)));
  if (id) AppendBinaryString(out, *id);
  AppendRaw(out, chunk_index);
  AppendBinaryString(out, text);
  if (model) AppendBinaryString(out, *model);
  AppendRaw(out, schema_version);
  AppendRaw(out, static_cast<uint32_t>(size));
  if (size > 0) floats.append(reinterpret_cast<const char*>(vector), size * sizeof(float));
}

// Writes a snapshot beside its JSON file: a temp file renamed over the old
// snapshot, without the flushes to disk that the file of record gets (a
// snapshot lost or cut by a crash fails its checks and is rebuilt). A
// failure here only costs the next load a parse of the JSON file: it is
// logged and the rest of the snapshot is dropped.
class SnapshotWriter {
 public:
  explicit SnapshotWriter(std::string path) : path_(std::move(path)), temp_(files::TempPathFor(path_)) {
    fd_ = UniqueFd(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd_) {
      AppServices::Log("Vector index: cannot create the snapshot {}: {}", temp_, std::strerror(errno));
      return;
    }
    std::string header(kSnapshotFloatsBegin, '\0');
    header.replace(0, kSnapshotHeader.size(), kSnapshotHeader);
    Write(header);
  }
  ~SnapshotWriter() { Drop(); }
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Gives up this snapshot (its temp file is removed).
  void Drop() {
    if (!fd_) return;
    fd_ = UniqueFd(-1);
    ::unlink(temp_.c_str());
  }

  // Items in order: their members and, apart, their floats.
  void Append(std::string_view items, std::string_view floats, std::size_t count) {
    if (!fd_) return;
    items_ += count;
    items_bytes_.append(items);
    floats_checksum_.Update(floats);
    floats_bytes_ += floats.size();
    Write(floats);
  }

  // Stamps the snapshot with the JSON file just written and puts it in place.
  void Commit(const std::string& json_path, uint64_t json_checksum) {
    if (!fd_) return;
    const std::optional<FileStamp> stamp = StampOf(json_path);
    if (!stamp) return Drop();
    PartedChecksum items_checksum;
    items_checksum.Update(items_bytes_);
    Write(items_bytes_);
    std::string trailer;
    AppendRaw(trailer, static_cast<uint64_t>(items_));
    AppendRaw(trailer, static_cast<uint64_t>(kSnapshotFloatsBegin + floats_bytes_));
    AppendRaw(trailer, stamp->size);
    AppendRaw(trailer, stamp->modified_ns);
    AppendRaw(trailer, json_checksum);
    AppendRaw(trailer, floats_checksum_.Finish());
    AppendRaw(trailer, items_checksum.Finish());
    trailer += kSnapshotEnd;
    Write(trailer);
    if (!fd_) return;
    if (::close(fd_.release()) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
      AppServices::Log("Vector index: cannot replace the snapshot {}: {}", path_, std::strerror(errno));
      ::unlink(temp_.c_str());
    }
  }

 private:
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t done = ::write(fd_.get(), bytes.data(), bytes.size());
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        AppServices::Log("Vector index: writing the snapshot {} failed: {}", temp_, std::strerror(errno));
        return Drop();
      }
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
  }

  std::string path_;
  std::string temp_;
  UniqueFd fd_{-1};
  PartedChecksum floats_checksum_;
  uint64_t floats_bytes_ = 0;
  std::string items_bytes_;  // written after the floats, at Commit
  std::size_t items_ = 0;
};

// Reads the records of one item in the snapshot's form (after its id and
// count) from a reader with Take, TakeString and TakeFloats; throws
// std::runtime_error when they are damaged.
template <typename Reader>
void ReadBinaryRecords(Reader& reader, std::vector<VectorRecord>& records, uint32_t count) {
  records.resize(count);
  for (VectorRecord& r : records) {
    r.Id.reset();
    r.Model.reset();
    const auto flags = reader.template Take<uint8_t>();
    if (flags & 1) r.Id = reader.TakeString();
    r.ChunkIndex = reader.template Take<int32_t>();
    r.Text = reader.TakeString();
    if (flags & 2) r.Model = reader.TakeString();
    r.SchemaVersion = reader.template Take<int32_t>();
    reader.TakeFloats(r.Vector);
    for (const float x : r.Vector) {
      if (!std::isfinite(x)) throw std::runtime_error("vector data: a number is out of range");
    }
  }
}

// ---------------------------------------------------------------------------
// The journal: every change since the data file was last written, appended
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

constexpr std::string_view kJournalHeader = "QVJRNL1\n";
constexpr std::size_t kJournalRecordHeader = 4 + 8;
constexpr uint8_t kJournalPut = 1;
constexpr uint8_t kJournalRemove = 2;

// Starts a journal record in `out`; FinishJournalRecord frames it.
std::size_t BeginJournalRecord(std::string& out, uint8_t kind) {
  const std::size_t start = out.size();
  out.append(kJournalRecordHeader, '\0');
  out.push_back(static_cast<char>(kind));
  return start;
}

void FinishJournalRecord(std::string& out, std::size_t start) {
  const std::string_view payload(out.data() + start + kJournalRecordHeader, out.size() - start - kJournalRecordHeader);
  StreamChecksum checksum;
  checksum.Update(payload);
  const auto size = static_cast<uint32_t>(payload.size());
  const uint64_t sum = checksum.Finish();
  std::memcpy(out.data() + start, &size, sizeof size);
  std::memcpy(out.data() + start + sizeof size, &sum, sizeof sum);
}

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
void WriteAllAt(int fd, std::string_view bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t done = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw std::system_error(done < 0 ? errno : EIO, std::generic_category(), "cannot write " + path);
    bytes.remove_prefix(static_cast<std::size_t>(done));
    offset += static_cast<uint64_t>(done);
  }
}

// Reads exactly n bytes at the offset; false when it cannot.
bool ReadAllAt(int fd, char* out, std::size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scoring

// Rows per segment of a vector block: a segment is one contiguous array of
// rows, allocated whole, so growing never copies the rows already stored.
constexpr std::size_t kRowsPerSegment = 256;
// A scan over more floats than this is split across pool threads.
constexpr std::size_t kParallelScanFloats = std::size_t{1} << 21;
constexpr std::size_t kMaxScanThreads = 8;
// Items per reader-lock hold while a write serialises the collection, and
// per window serialised in parallel before it goes to the file.
constexpr std::size_t kItemsPerWriteStep = 64;
constexpr std::size_t kItemsPerWriteWindow = 4096;

// The dot product in single precision; four independent four-lane sums the
// compiler turns into vector instructions.
float Dot(const float* a, const float* b, std::size_t n) {
  using Lanes = float __attribute__((vector_size(16)));
  Lanes s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Lanes x0, x1, x2, x3, y0, y1, y2, y3;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 4, sizeof x1);
    std::memcpy(&x2, a + i + 8, sizeof x2);
    std::memcpy(&x3, a + i + 12, sizeof x3);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 4, sizeof y1);
    std::memcpy(&y2, b + i + 8, sizeof y2);
    std::memcpy(&y3, b + i + 12, sizeof y3);
    s0 += x0 * y0;
    s1 += x1 * y1;
    s2 += x2 * y2;
    s3 += x3 * y3;
  }
  const Lanes s = (s0 + s1) + (s2 + s3);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Cosine similarity as the index defines it: single-precision products
// summed in double, the norms' product plus an epsilon as divisor.
double ExactCosine(const float* a, const float* b, std::size_t n) {
  if (n == 0) return 0;
  double dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = a[i];
    const float y = b[i];
    dot += static_cast<double>(x * y);
    norm_a += static_cast<double>(x * x);
    norm_b += static_cast<double>(y * y);
  }
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b) + VectorIndexStore::CosineEpsilon);
}

float InverseNorm(const float* v, std::size_t n) {
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += static_cast<double>(v[i]) * v[i];
  return norm > 0 ? static_cast<float>(1 / std::sqrt(norm)) : 0.0f;
}

// Whether no float is infinite or NaN (exponent bits all set), in integer
// steps the compiler vectorises: adding one to an all-ones exponent
// carries into the sign bit.
bool AllFinite(const float* v, std::size_t n) {
  uint32_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    carry |= (bits & 0x7f800000u) + 0x00800000u;
  }
  return (carry & 0x80000000u) == 0;
}

// Which chunk a stored row belongs to.
struct RowOwner {
  const std::string* item = nullptr;  // the item map's key; none for a free row
  uint32_t chunk = 0;
};

// One segment's rows: allocated, or a private (copy-on-write) mapping of
// a snapshot's floats, which shares the page cache's pages until a row is
// written.
class Segment {
 public:
  explicit Segment(std::size_t floats) : data_(new float[floats]) {}
  Segment(float* mapped, std::size_t bytes) : data_(mapped), mapped_bytes_(bytes) {}
  ~Segment() { Release(); }
  Segment(Segment&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}
  Segment& operator=(Segment&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    }
    return *this;
  }
  float* get() const { return data_; }

 private:
  void Release() {
    if (mapped_bytes_ > 0) {
      ::munmap(data_, mapped_bytes_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
  }
  float* data_ = nullptr;
  std::size_t mapped_bytes_ = 0;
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
    return segments_[row / kRowsPerSegment].get() + (row % kRowsPerSegment) * dimension_;
  }
  float InverseNormOf(std::size_t row) const { return inverse_norms_[row]; }
  const RowOwner& Owner(std::size_t row) const { return owners_[row]; }

  // `floats` holds Dimension() floats, not necessarily aligned.
  uint32_t Add(const void* floats, RowOwner owner) {
    const uint32_t row = Reserve(owner);
    float* target = segments_[row / kRowsPerSegment].get() + (row % kRowsPerSegment) * dimension_;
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
      if (row % kRowsPerSegment == 0) {
        segments_.emplace_back(kRowsPerSegment * dimension_);
      }
      owners_.emplace_back();
      inverse_norms_.push_back(0);
    }
    owners_[row] = owner;
    return static_cast<uint32_t>(row);
  }
  float* MutableRow(std::size_t row) {
    return segments_[row / kRowsPerSegment].get() + (row % kRowsPerSegment) * dimension_;
  }
  void SetInverseNorm(std::size_t row, float value) { inverse_norms_[row] = value; }
  // Puts the whole segment's rows from the file at the offset (a page
  // boundary) by mapping it; false when that cannot be done.
  bool MapSegment(std::size_t segment, int fd, uint64_t offset) {
    const std::size_t bytes = kRowsPerSegment * dimension_ * sizeof(float);
    if (bytes % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) != 0) return false;
    // Mapped for reading first: populating a writable private mapping
    // would copy every page.
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED) return false;
    if (::mprotect(map, bytes, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(map, bytes);
      return false;
    }
    segments_[segment] = Segment(static_cast<float*>(map), bytes);
    return true;
  }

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
  std::size_t dimension_;
  std::vector<Segment> segments_;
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
void RunParts(ThreadPool& pool, std::size_t parts, std::size_t helpers, const std::function<void(std::size_t)>& body) {
  struct Job {
    std::atomic<std::size_t> next{0};
    std::size_t parts = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool closed = false;
  };
  auto job = std::make_shared<Job>();
  job->parts = parts;
  job->body = &body;
  const auto work = [](Job& j) {
    for (std::size_t part = j.next.fetch_add(1); part < j.parts; part = j.next.fetch_add(1)) (*j.body)(part);
  };
  for (std::size_t h = 0; h < helpers; ++h) {
    pool.Post([job, work] {
      {
        std::lock_guard lock(job->mu);
        if (job->closed) return;
        ++job->active;
      }
      work(*job);
      std::lock_guard lock(job->mu);
      if (--job->active == 0) job->cv.notify_all();
    });
  }
  work(*job);
  std::unique_lock lock(job->mu);
  job->closed = true;
  job->cv.wait(lock, [&] { return job->active == 0; });
}

// Pool threads that help one load or checksum.
std::size_t LoadHelpers(std::size_t parts) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({parts, kMaxScanThreads, cores}) - 1;
}

// The checksum (PartedChecksum's) of bytes in memory, its parts summed on
// the pool; `abandon` set ends it early (the result is then meaningless).
uint64_t ChecksumInParallel(ThreadPool& pool, std::string_view bytes, const std::atomic<bool>& abandon) {
  const std::size_t parts = (bytes.size() + kChecksumPart - 1) / kChecksumPart;
  std::vector<uint64_t> sums(parts);
  RunParts(pool, parts, parts > 0 ? LoadHelpers(parts) : 0, [&](std::size_t part) {
    if (!abandon) sums[part] = PartSum(bytes, part);
  });
  return CombinePartSums(sums);
}

}  // namespace

// ---------------------------------------------------------------------------
// One collection in memory

class VectorIndexStore::Collection {
 public:
  Collection(std::string path, std::string snapshot_path, std::string journal_path)
      : path(std::move(path)), snapshot_path(std::move(snapshot_path)), journal_path(std::move(journal_path)) {}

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
  std::map<std::string, std::vector<StoredChunk>> items;
  std::map<std::size_t, VectorBlock> blocks;  // by vector length
  bool damaged = false;  // the data file on disk could not be read
  bool dirty = false;    // changes not yet in the data file (they are in the journal)
  uint64_t data_bytes = 0;  // the data file's size when last read or written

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
  void Put(const std::string& item_id, std::vector<Record>&& records, std::vector<RowRun>* runs = nullptr) {
    auto [entry, inserted] = items.try_emplace(item_id);
    if (!inserted) Release(entry->second);
    std::vector<StoredChunk> chunks;
    chunks.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      Record& r = records[i];
      std::size_t dimension;
      if constexpr (std::is_same_v<Record, RecordView>) {
        dimension = r.Dimension;
      } else {
        dimension = r.Vector.size();
      }
      StoredChunk chunk{std::move(r.Id), r.ChunkIndex, std::move(r.Text), std::move(r.Model), r.SchemaVersion,
                        static_cast<uint32_t>(dimension), 0};
      if (dimension > 0) {
        VectorBlock& block = blocks.try_emplace(dimension, dimension).first->second;
        const RowOwner owner{&entry->first, static_cast<uint32_t>(i)};
        if constexpr (std::is_same_v<Record, RecordView>) {
          chunk.row = block.Reserve(owner);
          block.SetInverseNorm(chunk.row, r.InverseNorm);
          const uint64_t bytes = dimension * sizeof(float);
          RowRun* last = runs->empty() ? nullptr : &runs->back();
          if (last && last->block == &block && last->row + last->rows == chunk.row &&
              last->row / kRowsPerSegment == chunk.row / kRowsPerSegment && last->offset + last->bytes == r.Offset) {
            ++last->rows;
            last->bytes += bytes;
          } else {
            runs->push_back(RowRun{&block, chunk.row, 1, r.Offset, bytes});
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

  const float* VectorOf(const StoredChunk& chunk) const {
    return chunk.dimension > 0 ? blocks.at(chunk.dimension).Row(chunk.row) : nullptr;
  }

  std::vector<VectorRecord> Records(const std::vector<StoredChunk>& chunks) const {
    std::vector<VectorRecord> records;
    records.reserve(chunks.size());
    for (const StoredChunk& c : chunks) {
      const float* v = VectorOf(c);
      records.push_back(VectorRecord{c.id, c.chunk_index, c.text, std::vector<float>(v, v + c.dimension), c.model,
                                     c.schema_version});
    }
    return records;
  }

  void AppendItem(std::string& out, const std::string& item_id, const std::vector<StoredChunk>& chunks) const {
    AppendJsonString(out, item_id);
    out += ":[";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const StoredChunk& c = chunks[i];
      if (i > 0) out.push_back(',');
      AppendRecord(out, c.id, c.chunk_index, c.text, VectorOf(c), c.dimension, c.model, c.schema_version);
    }
    out.push_back(']');
  }

  // The item in the snapshot's form.
  void AppendBinaryItem(std::string& out, std::string& floats, const std::string& item_id,
                        const std::vector<StoredChunk>& chunks) const {
    AppendBinaryString(out, item_id);
    AppendRaw(out, static_cast<uint32_t>(chunks.size()));
    for (const StoredChunk& c : chunks) {
      AppendBinaryRecord(out, floats, c.id, c.chunk_index, c.text, VectorOf(c), c.dimension, c.model,
                         c.schema_version);
      AppendRaw(out, c.dimension > 0 ? blocks.at(c.dimension).InverseNormOf(c.row) : 0.0f);
    }
  }

 private:
  void Release(const std::vector<StoredChunk>& chunks) {
    for (const StoredChunk& c : chunks) {
      if (c.dimension > 0) blocks.at(c.dimension).Remove(c.row);
    }
  }
};

// ---------------------------------------------------------------------------

VectorIndexStore::VectorIndexStore(const std::string& data_directory, VectorIndexOptions options)
    : index_directory_(files::Join(data_directory, IndexDirectoryName)),
      clock_(options.clock ? *options.clock : Clock::System()),
      scheduler_(options.scheduler ? *options.scheduler : Scheduler::Shared()),
      write_delay_(options.write_delay),
      inline_load_bytes_(options.inline_load_bytes),
      journal_fold_bytes_(options.journal_fold_bytes),
      load_progress_(std::move(options.load_progress)),
      loads_(scheduler_.pool()),
      writer_(scheduler_) {
  files::EnsureDirectory(index_directory_);
}

VectorIndexStore::~VectorIndexStore() {
  Stop();
  writer_.Cancel();
  std::vector<std::shared_ptr<Collection>> all;
  {
    std::lock_guard lock(collections_mu_);
    for (const auto& [name, collection] : collections_) all.push_back(collection);
  }
  for (const auto& collection : all) {
    if (!collection->loaded) continue;
    try {
      SyncJournal(*collection, false);
      bool small = false;
      {
        std::shared_lock lock(collection->mu);
        small = collection->data_bytes < journal_fold_bytes_;
      }
      // A large data file keeps its journal: no stop waits for a rewrite.
      if (small || FoldDue(*collection)) WriteCollection(*collection);
    } catch (const std::exception& e) {
      AppServices::Log("Vector index: writing {} at shutdown failed: {}", collection->path, e.what());
    }
  }
}

std::string VectorIndexStore::GetCollectionPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(DataFileSuffix));
}

std::string VectorIndexStore::GetMarkerPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(MarkerFileSuffix));
}

std::string VectorIndexStore::GetWrittenPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(WrittenFileSuffix));
}

std::string VectorIndexStore::GetSnapshotPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(SnapshotFileSuffix));
}

std::string VectorIndexStore::GetJournalPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(JournalFileSuffix));
}

std::vector<std::string> VectorIndexStore::SplitIntoChunks(std::string_view input) {
  const std::string text = text::Trim(input);
  if (text.empty()) return {};

  // Sentences.
  std::vector<std::string> sentences;
  std::string buffer;
  const auto flush = [&] {
    std::string trimmed = text::Trim(buffer);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
    buffer.clear();
  };
  // The split pattern's matches are zero-width cut points, so the parts put
  // together give back the text.
  for (const std::string& part : SplitPattern().Split(text)) {
    if (part.empty()) continue;
    buffer += part;
    if (EndPattern().Search(part) || text::IsBlank(part)) flush();
  }
  flush();
  if (sentences.empty()) sentences.push_back(text);

  // Pack whole sentences up to MaxChunkLength.
  std::vector<std::string> packed;
  std::string current;
  for (const std::string& sentence : sentences) {
    std::string candidate = current.empty() ? sentence : current + std::string(ChunkSeparator) + sentence;
    if (text::Utf16Length(candidate) <= MaxChunkLength) {
      current = std::move(candidate);
    } else {
      if (!current.empty()) packed.push_back(std::move(current));
      current = sentence;
    }
  }
  if (!current.empty()) packed.push_back(std::move(current));

  // Join short pieces to the chunk before.
  std::vector<std::string> result;
  for (std::string& chunk : packed) {
    if (text::Utf16Length(chunk) <= ShortPieceLength && !result.empty()) {
      result.back() += ChunkSeparator;
      result.back() += chunk;
    } else {
      result.push_back(std::move(chunk));
    }
  }
  if (result.empty()) result.push_back(text);
  return result;
}

std::string VectorIndexStore::Serialize(const VectorCollection& value) {
  std::string out;
  std::size_t floats = 0;
  for (const auto& [id, records] : value.Items) {
    for (const auto& r : records) floats += r.Vector.size();
  }
  out.reserve(64 + floats * 12);
  out += "{\"Items\":{";
  bool first_item = true;
  for (const auto& [item_id, records] : value.Items) {
    if (!first_item) out.push_back(',');
    first_item = false;
    AppendJsonString(out, item_id);
    out += ":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const VectorRecord& r = records[i];
      if (i > 0) out.push_back(',');
      AppendRecord(out, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(), r.Model, r.SchemaVersion);
    }
    out.push_back(']');
  }
  out += "}}";
  return out;
}

VectorCollection VectorIndexStore::Parse(std::string_view text) {
  return ParsePadded(simdjson::padded_string(text));
}

namespace {

// Gives the records of one item that lack an id: item id + separator +
// position, that position as chunk index and schema version 0.
void RepairItem(const std::string& item_id, std::vector<VectorRecord>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    VectorRecord& r = records[i];
    if (!r.Id || text::IsBlank(*r.Id)) {
      r.Id = RecordId(item_id, i);
      r.ChunkIndex = static_cast<int32_t>(i);
      r.SchemaVersion = 0;
    }
  }
}

}  // namespace

void VectorIndexStore::RepairRecords(VectorCollection& collection) {
  for (auto& [item_id, records] : collection.Items) RepairItem(item_id, records);
}

void VectorIndexStore::SaveCollectionAsync(std::string_view collection, const VectorCollection& value,
                                           std::string_view tag) const {
  // The journal's changes were made to the content this replaces.
  const std::string journal = GetJournalPath(collection);
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "cannot remove " + journal);
  }
  files::WriteAtomic(GetCollectionPath(collection), Serialize(value), 0600);
  json::OrderedJson marker = json::OrderedJson::object();
  marker["Tag"] = std::string(tag);
  files::WriteAtomic(GetMarkerPath(collection), json::Compact(marker), 0600);
}

std::optional<std::string> VectorIndexStore::ReadStoredTag(std::string_view collection) const {
  const std::optional<std::string> content = files::Read(GetMarkerPath(collection));
  if (!content) return std::nullopt;
  try {
    return json::StringMember(json::Parse(*content), "Tag");
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

double VectorIndexStore::CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  return ExactCosine(a.data(), b.data(), a.size());
}

// ---------------------------------------------------------------------------
// Loading and writing

std::shared_ptr<VectorIndexStore::Collection> VectorIndexStore::FindCollection(std::string_view name) const {
  const std::string path = GetCollectionPath(name);
  std::lock_guard lock(collections_mu_);
  auto found = collections_.find(name);
  if (found == collections_.end()) {
    found = collections_.emplace(std::string(name), std::make_shared<Collection>(path, GetSnapshotPath(name), GetJournalPath(name))).first;
  }
  return found->second;
}

std::shared_ptr<VectorIndexStore::Collection> VectorIndexStore::GetCollection(std::string_view name,
                                                                              const CancellationToken& token) const {
  auto collection = FindCollection(name);
  EnsureLoaded(*collection, token);
  return collection;
}

bool VectorIndexStore::IsLoaded(std::string_view collection) const { return FindCollection(collection)->loaded; }

void VectorIndexStore::WaitLoaded(std::string_view collection, const CancellationToken& token) const {
  GetCollection(collection, token);
}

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
    LoadFiles(collection, token);
    ReplayJournal(collection, token);
    done = true;
  } catch (...) {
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
                AppendBinaryString(binary, item_id);
                AppendRaw(binary, static_cast<uint32_t>(records.size()));
                for (const VectorRecord& r : records) {
                  AppendBinaryRecord(binary, floats, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(), r.Model,
                                     r.SchemaVersion);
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
          throw;
        } catch (const std::exception&) {
          damaged = true;
        }
        if (!damaged) {
          snapshot.Append(binary, floats, pending);
          // The stamp is the file as it was read: a file replaced meanwhile
          // gets no snapshot.
          const std::optional<FileStamp> after = StampOf(path);
          if (after && after->size == before->size && after->modified_ns == before->modified_ns &&
              after->size == content.size()) {
            const std::atomic<bool> go_on{false};
            snapshot.Commit(path, ChecksumInParallel(scheduler_.pool(), mapped.Bytes(), go_on));
          }
        }
      }
    }
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
    collection.Clear();
    throw;
  }
  std::unique_lock lock(collection.mu);
  if (damaged) collection.Clear();
  collection.damaged = damaged;
}

namespace {

// The checksum part of a file from the offset (at most kChecksumPart
// bytes), read in steps; none when it cannot be read.
std::optional<uint64_t> PartSumOfFile(int fd, uint64_t offset, uint64_t size) {
  // Mapped in small steps (the page cache read in place, never much of it
  // mapped at once); offset and steps are multiples of the page size.
  constexpr std::size_t kStep = std::size_t{2} << 20;
  StreamChecksum checksum;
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

bool VectorIndexStore::LoadSnapshot(Collection& collection, const CancellationToken& token) const {
  UniqueFd fd(::open(collection.snapshot_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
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
      if (checksum.Finish() != items_checksum) throw std::runtime_error("the items do not match their checksum");
      MemoryReader reader(bytes);
      uint64_t offset = 0;  // in the floats
      std::vector<RecordView> records;
      for (uint64_t n = 0; n < items; ++n) {
        if (failed) return;
        const std::string item_id = reader.TakeString();
        records.resize(reader.Take<uint32_t>());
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
    });
    if (CombinePartSums(json_sums) != json_checksum) throw std::runtime_error("it was made from another data file");
    if (CombinePartSums(float_sums) != floats_checksum) throw std::runtime_error("the floats do not match their checksum");

    // The floats straight into their rows (whole segments mapped from the
    // file, the rest read), checked there: finite numbers only.
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    RunPartsOrThrow(scheduler_.pool(), runs.size(), failed, [&](std::size_t part) {
      ThrowIfStopped(token);
      const RowRun& run = runs[part];
      const uint64_t at = kSnapshotFloatsBegin + run.offset;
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
    while (size - offset >= kJournalRecordHeader) {
      char frame[kJournalRecordHeader];
      if (!ReadAllAt(fd.get(), frame, sizeof frame, offset)) break;
      uint32_t length;
      uint64_t sum;
      std::memcpy(&length, frame, sizeof length);
      std::memcpy(&sum, frame + sizeof length, sizeof sum);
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
      if (!reader.AtEnd()) break;
      {
        std::unique_lock lock(collection.mu);
        if (kind == kJournalPut) {
          collection.Put(item_id, std::move(records));
        } else {
          collection.Erase(item_id);
        }
      }
      offset += kJournalRecordHeader + length;
      ++applied;
      ThrowIfStopped(token);
    }
  } catch (const OperationCanceled&) {
    std::unique_lock lock(collection.mu);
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
    if (applied > 0) collection.dirty = true;
  }
  std::lock_guard lock(collection.journal_mu);
  collection.journal = std::move(fd);
  collection.journal_end = offset;
  collection.journal_unsynced = offset < size;
}

void VectorIndexStore::AppendJournal(Collection& collection, std::string_view records) const {
  std::lock_guard lock(collection.journal_mu);
  const std::string& path = collection.journal_path;
  if (!collection.journal) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    if (::ftruncate(fd.get(), 0) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    WriteAllAt(fd.get(), kJournalHeader, 0, path);
    collection.journal = std::move(fd);
    collection.journal_end = kJournalHeader.size();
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
  const std::string name = std::filesystem::path(collection.path).filename().string();
  json::OrderedJson written = json::OrderedJson::object();
  written["Before"] = LocalDatabase::FormatUtc(started);
  files::WriteAtomic(GetWrittenPath(name.substr(0, name.size() - DataFileSuffix.size())), json::Compact(written),
                     0600);
}

void VectorIndexStore::ResetJournal(Collection& collection, uint64_t folded) const {
  std::lock_guard lock(collection.journal_mu);
  if (!collection.journal) return;
  const std::string& path = collection.journal_path;
  try {
    if (collection.journal_end <= folded) {
      // Synced before any later record lands where the old ones were.
      if (::ftruncate(collection.journal.get(), static_cast<off_t>(kJournalHeader.size())) != 0 ||
          ::fdatasync(collection.journal.get()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot empty " + path);
      }
      collection.journal_end = kJournalHeader.size();
      collection.journal_unsynced = false;
      return;
    }
    // Changes made during the fold move to a new journal.
    std::string rest(kJournalHeader);
    rest.resize(kJournalHeader.size() + (collection.journal_end - folded));
    if (!ReadAllAt(collection.journal.get(), rest.data() + kJournalHeader.size(), rest.size() - kJournalHeader.size(),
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
  const uint64_t journal = collection.journal_end > kJournalHeader.size() ? collection.journal_end - kJournalHeader.size() : 0;
  return journal >= journal_fold_bytes_ && journal >= data_bytes / 4;
}

void VectorIndexStore::ScheduleWrite() {
  {
    std::lock_guard lock(collections_mu_);
    if (write_planned_) return;
    write_planned_ = true;
  }
  writer_.Trigger(write_delay_, [this] { WritePending(); });
}

void VectorIndexStore::WritePending() noexcept {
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

void VectorIndexStore::Checkpoint(std::string_view name) {
  const auto collection = GetCollection(name);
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
    folded = std::max<uint64_t>(collection.journal_end, kJournalHeader.size());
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
    PartedChecksum checksum;
    const auto append = [&](std::string_view bytes) {
      checksum.Update(bytes);
      file.Append(bytes);
    };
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
    snapshot.Commit(path, checksum.Finish());
    {
      const std::optional<FileStamp> stamp = StampOf(path);
      std::unique_lock lock(collection.mu);
      collection.data_bytes = stamp ? stamp->size : 0;
    }
    ResetJournal(collection, folded);
    json::OrderedJson marker = json::OrderedJson::object();
    marker["Tag"] = ReadStoredTag(stem).value_or(std::string(DefaultTag));
    files::WriteAtomic(GetMarkerPath(stem), json::Compact(marker), 0600);
    json::OrderedJson written = json::OrderedJson::object();
    written["Before"] = LocalDatabase::FormatUtc(started);
    files::WriteAtomic(GetWrittenPath(stem), json::Compact(written), 0600);
  } catch (...) {
    std::unique_lock lock(collection.mu);
    collection.dirty = true;
    throw;
  }
}

std::optional<UtcTime> VectorIndexStore::WrittenThrough(std::string_view collection) const {
  const std::optional<std::string> content = files::Read(GetWrittenPath(collection));
  if (!content) return std::nullopt;
  try {
    return LocalDatabase::ParseUtcOrNull(json::StringMember(json::Parse(*content), "Before"));
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

VectorIndexMemory VectorIndexStore::MeasureMemory(std::string_view name) const {
  const auto collection = GetCollection(name);
  std::shared_lock lock(collection->mu);
  VectorIndexMemory total;
  for (const auto& [dimension, block] : collection->blocks) {
    const VectorIndexMemory use = block.Memory();
    total.vector_bytes += use.vector_bytes;
    total.raw_vector_bytes += use.raw_vector_bytes;
    total.other_bytes += use.other_bytes;
  }
  for (const auto& [item_id, chunks] : collection->items) {
    total.other_bytes += sizeof(std::string) + item_id.capacity() + 64;  // map node
    for (const StoredChunk& c : chunks) {
      total.other_bytes += sizeof(StoredChunk) + c.text.capacity() + (c.id ? c.id->capacity() : 0) +
                           (c.model ? c.model->capacity() : 0);
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// Changes

void VectorIndexStore::UpsertAsync(TextEmbedder& ai, std::string_view collection, const std::string& item_id,
                                   const std::optional<std::string>& text, const CancellationToken& token,
                                   const std::string& model, int32_t schema_version) {
  const std::string trimmed = text::Trim(text.value_or(std::string()));
  const auto c = GetCollection(collection, token);

  if (trimmed.empty()) {
    DeleteAsync(collection, item_id, token);
    return;
  }

  const std::vector<std::string> chunks = SplitIntoChunks(trimmed);
  token.ThrowIfCancelled();
  {
    std::shared_lock lock(c->mu);
    const auto it = c->items.find(item_id);
    if (it != c->items.end() && it->second.size() == chunks.size()) {
      bool unchanged = true;
      for (std::size_t i = 0; i < chunks.size() && unchanged; ++i) {
        const StoredChunk& r = it->second[i];
        unchanged = r.text == chunks[i] && r.model == model && r.schema_version == schema_version;
      }
      if (unchanged) return;
    }
  }

  // The embedding request runs without the lock.
  std::vector<std::vector<float>> vectors = ai.EmbedRequiredAsync(chunks, token);
  if (vectors.size() < chunks.size()) throw InvalidOperationError(std::string(NoVectorsError));

  std::vector<VectorRecord> records;
  records.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    records.push_back(VectorRecord{RecordId(item_id, i), static_cast<int32_t>(i), chunks[i], std::move(vectors[i]),
                                   model, schema_version});
  }
  token.ThrowIfCancelled();
  std::string journal;
  AppendJournalPut(journal, item_id, records);
  {
    std::unique_lock lock(c->mu);  // keeps what others changed meanwhile
    AppendJournal(*c, journal);
    c->Put(item_id, std::move(records));
    c->dirty = true;
  }
  ScheduleWrite();
}

void VectorIndexStore::DeleteAsync(std::string_view collection, const std::string& item_id,
                                   const CancellationToken& token) {
  const auto c = GetCollection(collection, token);
  token.ThrowIfCancelled();
  {
    std::unique_lock lock(c->mu);
    if (c->items.count(item_id) == 0) return;
    std::string journal;
    AppendJournalRemove(journal, item_id);
    AppendJournal(*c, journal);
    c->Erase(item_id);
    c->dirty = true;
  }
  ScheduleWrite();
}

int32_t VectorIndexStore::PruneAsync(std::string_view collection, const std::function<bool(const std::string&)>& keep,
                                     const CancellationToken& token) {
  const auto c = GetCollection(collection, token);
  token.ThrowIfCancelled();
  std::vector<std::string> ids;
  {
    std::shared_lock lock(c->mu);
    ids.reserve(c->items.size());
    for (const auto& [item_id, chunks] : c->items) ids.push_back(item_id);
  }
  // The predicate may query the database: it runs without the lock.
  std::vector<std::string> rejected;
  for (const std::string& id : ids) {
    if (!keep(id)) rejected.push_back(id);
  }
  if (rejected.empty()) return 0;
  int32_t removed = 0;
  {
    std::unique_lock lock(c->mu);
    std::string journal;
    for (const std::string& id : rejected) {
      if (c->items.count(id) > 0) AppendJournalRemove(journal, id);
    }
    if (journal.empty()) return 0;
    AppendJournal(*c, journal);
    for (const std::string& id : rejected) removed += c->Erase(id) ? 1 : 0;
    c->dirty = true;
  }
  if (removed > 0) ScheduleWrite();
  return removed;
}

// ---------------------------------------------------------------------------
// Reading

std::vector<VectorSearchHit> VectorIndexStore::SearchAsync(TextEmbedder& ai, std::string_view collection,
                                                           const std::optional<std::string>& query, int32_t top_k,
                                                           const CancellationToken& token,
                                                           bool* still_loading) const {
  if (still_loading) *still_loading = false;
  const std::string q = text::Trim(query.value_or(std::string()));
  if (q.empty()) return {};
  const auto c = FindCollection(collection);
  if (!c->loaded) {
    // A small file loads on the spot; a large one in the background while
    // this search goes on without it.
    const std::optional<FileStamp> stamp = StampOf(c->path);
    if (stamp && stamp->size > inline_load_bytes_) {
      StartLoading(c);
      if (still_loading) *still_loading = true;
      return {};
    }
    EnsureLoaded(*c, token);
  }
  {
    std::shared_lock lock(c->mu);
    if (c->items.empty()) return {};
  }

  std::vector<std::vector<float>> vectors;
  try {
    vectors = ai.EmbedRequiredAsync({q}, token);
  } catch (const std::exception& e) {
    ConsoleLine("Vector search: the query could not be embedded: {}\n", e.what());
    return {};
  }
  if (vectors.empty()) return {};
  const std::vector<float>& query_vector = vectors.front();
  if (top_k <= 0 || query_vector.empty()) return {};

  // The query, normalised once: a row's approximate score is then one dot
  // product times the row's inverse norm.
  std::vector<float> unit = query_vector;
  const float inverse = InverseNorm(unit.data(), unit.size());
  for (float& x : unit) x *= inverse;

  std::shared_lock lock(c->mu);
  const auto found = c->blocks.find(query_vector.size());
  if (found == c->blocks.end()) return {};
  const VectorBlock& block = found->second;
  const std::size_t dimension = block.Dimension();
  const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(top_k), block.LiveRows());
  if (keep == 0) return {};

  // Each segment keeps its best rows; large collections scan segments on
  // several threads.
  const std::size_t parts = block.Segments();
  std::vector<std::vector<ScoredRow>> best(parts);
  const std::function<void(std::size_t)> scan = [&](std::size_t part) {
    BestRows rows(keep);
    const std::size_t end = std::min(block.Rows(), (part + 1) * kRowsPerSegment);
    for (std::size_t row = part * kRowsPerSegment; row < end; ++row) {
      if (block.Owner(row).item == nullptr) continue;
      rows.Offer(Dot(unit.data(), block.Row(row), dimension) * block.InverseNormOf(row), static_cast<uint32_t>(row));
    }
    best[part] = std::move(rows.Rows());
  };
  const std::size_t floats = block.Rows() * dimension;
  const std::size_t helpers =
      floats >= kParallelScanFloats
          ? std::min({parts, kMaxScanThreads, std::size_t{std::max(1u, std::thread::hardware_concurrency())}}) - 1
          : 0;
  RunParts(scheduler_.pool(), parts, helpers, scan);

  BestRows merged(keep);
  for (const auto& part : best) {
    for (const auto& [score, row] : part) merged.Offer(score, row);
  }

  // The hits, scored exactly as CosineSimilarity does.
  std::vector<VectorSearchHit> hits;
  hits.reserve(keep);
  for (const auto& [approximate, row] : merged.Rows()) {
    const RowOwner& owner = block.Owner(row);
    const StoredChunk& chunk = c->items.at(*owner.item)[owner.chunk];
    hits.push_back(VectorSearchHit{*owner.item, chunk.id ? *chunk.id : RecordId(*owner.item, owner.chunk),
                                   chunk.chunk_index, chunk.text,
                                   ExactCosine(query_vector.data(), block.Row(row), dimension),
                                   chunk.model.value_or(std::string()), chunk.schema_version});
  }
  lock.unlock();
  std::sort(hits.begin(), hits.end(), [](const VectorSearchHit& a, const VectorSearchHit& b) { return a.Score > b.Score; });
  return hits;
}

VectorCollection VectorIndexStore::LoadCollectionAsync(std::string_view collection) const {
  const auto c = GetCollection(collection);
  std::shared_lock lock(c->mu);
  VectorCollection out;
  for (const auto& [item_id, chunks] : c->items) out.Items.emplace(item_id, c->Records(chunks));
  return out;
}

bool VectorIndexStore::IsCollectionEmptyAsync(std::string_view collection) const {
  const auto c = GetCollection(collection);
  std::shared_lock lock(c->mu);
  return c->items.empty();
}

}  // namespace quelo
