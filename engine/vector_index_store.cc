#include "engine/vector_index_store.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "services/app_services.h"
#include "util/console.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"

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
    out.push_back(static_cast<float>(d));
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

void ReadItems(od::value value, VectorCollection& out) {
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
    out.Items[std::move(item_id)] = std::move(records);
  }
}

VectorCollection ParsePadded(const simdjson::padded_string& json) {
  od::parser parser;
  od::document doc = Get<od::document>(parser.iterate(json));
  VectorCollection out;
  bool is_null = false;
  if (auto error = doc.is_null().get(is_null)) Fail(error);
  if (!is_null) {
    od::object root = Get<od::object>(doc.get_object());
    for (auto field : root) {
      const std::string_view key = Get<std::string_view>(field.unescaped_key());
      if (key == "Items") {
        out.Items.clear();
        ReadItems(Get<od::value>(field.value()), out);
      }
    }
  }
  // Out of bounds means the whole text was one JSON value.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    throw std::runtime_error("vector data file: content after the JSON value");
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Collection lock

void VectorIndexStore::CollectionLock::Acquire(const CancellationToken& token) {
  token.ThrowIfCancelled();
  std::unique_lock lock(mu_);
  while (held_) {
    // The token has no callback, so the wait polls it.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (held_) token.ThrowIfCancelled();
  }
  held_ = true;
}

void VectorIndexStore::CollectionLock::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

class VectorIndexStore::Holder {
 public:
  Holder(CollectionLock& lock, const CancellationToken& token) : lock_(lock) { lock_.Acquire(token); }
  ~Holder() { lock_.Release(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  CollectionLock& lock_;
};

// ---------------------------------------------------------------------------

VectorIndexStore::VectorIndexStore(const std::string& data_directory)
    : index_directory_(files::Join(data_directory, IndexDirectoryName)) {
  files::EnsureDirectory(index_directory_);
}

VectorIndexStore::CollectionLock& VectorIndexStore::GetLock(std::string_view collection) {
  std::lock_guard lock(locks_mu_);
  auto& entry = locks_[std::string(collection)];
  if (!entry) entry = std::make_unique<CollectionLock>();
  return *entry;
}

std::string VectorIndexStore::GetCollectionPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(DataFileSuffix));
}

std::string VectorIndexStore::GetMarkerPath(std::string_view collection) const {
  ValidateCollectionName(collection);
  return files::Join(index_directory_, std::string(collection) + std::string(MarkerFileSuffix));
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
      out += "{\"Id\":";
      AppendOptionalString(out, r.Id);
      out += ",\"ChunkIndex\":";
      AppendNumber(out, r.ChunkIndex);
      out += ",\"Text\":";
      AppendJsonString(out, r.Text);
      out += ",\"Vector\":[";
      for (std::size_t k = 0; k < r.Vector.size(); ++k) {
        if (k > 0) out.push_back(',');
        AppendFloat(out, r.Vector[k]);
      }
      out += "],\"Model\":";
      AppendOptionalString(out, r.Model);
      out += ",\"SchemaVersion\":";
      AppendNumber(out, r.SchemaVersion);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += "}}";
  return out;
}

VectorCollection VectorIndexStore::Parse(std::string_view text) {
  return ParsePadded(simdjson::padded_string(text));
}

VectorIndexStore::Loaded VectorIndexStore::Load(const std::string& path) const {
  Loaded loaded;
  if (!files::Exists(path)) return loaded;
  simdjson::padded_string content;
  if (simdjson::padded_string::load(path).get(content)) {
    loaded.damaged = files::Exists(path);  // gone in between: simply empty
    return loaded;
  }
  try {
    loaded.collection = ParsePadded(content);
  } catch (const std::exception&) {
    loaded.collection = {};
    loaded.damaged = true;
    return loaded;
  }
  RepairRecords(loaded.collection);
  return loaded;
}

VectorCollection VectorIndexStore::LoadCollectionAsync(std::string_view collection) const {
  return Load(GetCollectionPath(collection)).collection;
}

void VectorIndexStore::RepairRecords(VectorCollection& collection) {
  for (auto& [item_id, records] : collection.Items) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      VectorRecord& r = records[i];
      if (!r.Id || text::IsBlank(*r.Id)) {
        r.Id = RecordId(item_id, i);
        r.ChunkIndex = static_cast<int32_t>(i);
        r.SchemaVersion = 0;
      }
    }
  }
}

void VectorIndexStore::SaveCollectionAsync(std::string_view collection, const VectorCollection& value,
                                           std::string_view tag) const {
  files::WriteAtomic(GetCollectionPath(collection), Serialize(value), 0600);
  json::OrderedJson marker = json::OrderedJson::object();
  marker["Tag"] = std::string(tag);
  files::WriteAtomic(GetMarkerPath(collection), json::Compact(marker), 0600);
}

std::optional<std::string> VectorIndexStore::ReadStoredTag(std::string_view collection) const {
  const std::optional<std::string> content = files::Read(GetMarkerPath(collection));
  if (!content) return std::nullopt;
  try {
    return json::StringMember(json::Json::parse(*content), "Tag");
  } catch (const json::Json::exception&) {
    return std::nullopt;
  }
}

void VectorIndexStore::SaveLocked(std::string_view collection, const Loaded& loaded,
                                  const VectorCollection& value) const {
  const std::string path = GetCollectionPath(collection);
  if (loaded.damaged && files::Exists(path)) {
    const auto aside = files::MoveAside(path);
    if (!aside) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot move the unreadable vector data file aside: " + path);
    }
    AppServices::Log("Vector index: an unreadable data file was moved to {}", *aside);
  }
  const std::string tag = ReadStoredTag(collection).value_or(std::string(DefaultTag));
  SaveCollectionAsync(collection, value, tag);
}

double VectorIndexStore::CosineSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float x = a[i];
    const float y = b[i];
    dot += static_cast<double>(x * y);
    norm_a += static_cast<double>(x * x);
    norm_b += static_cast<double>(y * y);
  }
  return dot / (std::sqrt(norm_a) * std::sqrt(norm_b) + CosineEpsilon);
}

void VectorIndexStore::UpsertAsync(TextEmbedder& ai, std::string_view collection, const std::string& item_id,
                                   const std::optional<std::string>& text, const CancellationToken& token,
                                   const std::string& model, int32_t schema_version) {
  const std::string path = GetCollectionPath(collection);
  const std::string trimmed = text::Trim(text.value_or(std::string()));
  CollectionLock& lock = GetLock(collection);

  if (trimmed.empty()) {
    Holder hold(lock, token);
    Loaded loaded = Load(path);
    if (loaded.collection.Items.erase(item_id) > 0) SaveLocked(collection, loaded, loaded.collection);
    return;
  }

  const std::vector<std::string> chunks = SplitIntoChunks(trimmed);
  {
    Holder hold(lock, token);
    const Loaded loaded = Load(path);
    const auto it = loaded.collection.Items.find(item_id);
    if (it != loaded.collection.Items.end() && it->second.size() == chunks.size()) {
      bool unchanged = true;
      for (std::size_t i = 0; i < chunks.size() && unchanged; ++i) {
        const VectorRecord& r = it->second[i];
        unchanged = r.Text == chunks[i] && r.Model == model && r.SchemaVersion == schema_version;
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

  Holder hold(lock, token);
  Loaded loaded = Load(path);  // keeps what others changed meanwhile
  loaded.collection.Items[item_id] = std::move(records);
  SaveLocked(collection, loaded, loaded.collection);
}

void VectorIndexStore::DeleteAsync(std::string_view collection, const std::string& item_id,
                                   const CancellationToken& token) {
  const std::string path = GetCollectionPath(collection);
  Holder hold(GetLock(collection), token);
  Loaded loaded = Load(path);
  if (loaded.collection.Items.erase(item_id) > 0) SaveLocked(collection, loaded, loaded.collection);
}

int32_t VectorIndexStore::PruneAsync(std::string_view collection, const std::function<bool(const std::string&)>& keep,
                                     const CancellationToken& token) {
  const std::string path = GetCollectionPath(collection);
  Holder hold(GetLock(collection), token);
  Loaded loaded = Load(path);
  std::vector<std::string> rejected;
  for (const auto& [item_id, records] : loaded.collection.Items) {
    if (!keep(item_id)) rejected.push_back(item_id);
  }
  if (rejected.empty()) return 0;
  for (const std::string& id : rejected) loaded.collection.Items.erase(id);
  SaveLocked(collection, loaded, loaded.collection);
  return static_cast<int32_t>(rejected.size());
}

std::vector<VectorSearchHit> VectorIndexStore::SearchAsync(TextEmbedder& ai, std::string_view collection,
                                                           const std::optional<std::string>& query, int32_t top_k,
                                                           const CancellationToken& token) const {
  const std::string q = text::Trim(query.value_or(std::string()));
  if (q.empty()) return {};
  const std::string path = GetCollectionPath(collection);
  const VectorCollection loaded = Load(path).collection;
  if (loaded.Items.empty()) return {};

  std::vector<std::vector<float>> vectors;
  try {
    vectors = ai.EmbedRequiredAsync({q}, token);
  } catch (const std::exception& e) {
    ConsoleLine("Vector search: the query could not be embedded: {}\n", e.what());
    return {};
  }
  if (vectors.empty()) return {};
  const std::vector<float>& query_vector = vectors.front();

  std::vector<VectorSearchHit> hits;
  for (const auto& [item_id, records] : loaded.Items) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const VectorRecord& r = records[i];
      if (r.Vector.empty() || r.Vector.size() != query_vector.size()) continue;
      hits.push_back(VectorSearchHit{item_id, r.Id ? *r.Id : RecordId(item_id, i), r.ChunkIndex, r.Text,
                                     CosineSimilarity(query_vector, r.Vector), r.Model.value_or(std::string()),
                                     r.SchemaVersion});
    }
  }
  const std::size_t keep = top_k > 0 ? std::min<std::size_t>(static_cast<std::size_t>(top_k), hits.size()) : 0;
  const auto by_score = [](const VectorSearchHit& a, const VectorSearchHit& b) { return a.Score > b.Score; };
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), by_score);
  hits.resize(keep);
  return hits;
}

bool VectorIndexStore::IsCollectionEmptyAsync(std::string_view collection) const {
  return LoadCollectionAsync(collection).Items.empty();
}

}  // namespace quelo
