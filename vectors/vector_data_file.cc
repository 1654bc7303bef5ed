#include "vectors/vector_data_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "util/cancellation.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quelo {
namespace vectors {

namespace od = simdjson::ondemand;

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

namespace {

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

}  // namespace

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

namespace {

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

void ReadItemMembers(od::object items, const ItemSink& on_item) {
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

void ReadItems(od::value value, const ItemSink& on_item) {
  if (TakeNull(value)) return;
  ReadItemMembers(Get<od::object>(value.get_object()), on_item);
}

// Throws unless the document's whole text was one JSON value.
void CheckEnd(od::document& doc) {
  // Out of bounds means the whole text was one JSON value.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    throw std::runtime_error("vector data file: content after the JSON value");
  }
}

// Parses `members` (items of an "Items" object with the commas between
// them) as an object of their own, in `buffer` (padded for the parser).
void ParseItemsWindow(od::parser& parser, std::vector<char>& buffer, std::string_view members,
                      const ItemSink& on_item) {
  const std::size_t length = members.size() + 2;
  buffer.resize(length + simdjson::SIMDJSON_PADDING);
  buffer[0] = '{';
  std::memcpy(buffer.data() + 1, members.data(), members.size());
  buffer[length - 1] = '}';
  std::memset(buffer.data() + length, 0, simdjson::SIMDJSON_PADDING);
  od::document doc =
      Get<od::document>(parser.iterate(simdjson::padded_string_view(buffer.data(), length, buffer.size())));
  ReadItemMembers(Get<od::object>(doc.get_object()), on_item);
  CheckEnd(doc);
}

}  // namespace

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
  CheckEnd(doc);
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

[[noreturn]] void FailForm(std::string_view what) { throw std::runtime_error(fmt::format("vector data file: {}", what)); }

// Walks a data file of any JSON form without indexing it: finds the
// members of its "Items" object and hands them to the parser a window at
// a time, calling `between` at least once per `window` bytes walked, so
// neither the memory nor the wait for a stop grows with the file. Values
// outside "Items" are skipped (strings and nesting followed, nothing
// else checked); every window is parsed and checked whole.
class FormWalker {
 public:
  FormWalker(std::string_view text, std::size_t window, const std::function<void()>& between)
      : text_(text), window_(std::max<std::size_t>(window, 1)), between_(between), next_check_(0) {}

  void Run(const ItemSink& on_item, const std::function<void()>& on_reset) {
    Poll();
    SkipSpace();
    if (TakeWord("null")) return End();
    // Anything but an object here (an empty or all-NUL file, another
    // document) is refused at its first byte.
    if (!Take('{')) FailForm("not a collection");
    SkipSpace();
    if (!Take('}')) {
      for (;;) {
        const std::string key = Key();
        SkipSpace();
        if (!Take(':')) FailForm("a member lacks its value");
        SkipSpace();
        if (key == "Items") {
          on_reset();
          if (!TakeWord("null")) Items(on_item);
        } else {
          SkipValue();
        }
        SkipSpace();
        if (Take(',')) {
          SkipSpace();
          continue;
        }
        if (Take('}')) break;
        FailForm("a member is not followed by a comma or the object's end");
      }
    }
    End();
  }

 private:
  void Poll() {
    if (at_ >= next_check_) {
      between_();
      next_check_ = at_ + window_;
    }
  }
  bool AtEnd() const { return at_ >= text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(text_[at_])) ++at_;
  }
  bool Take(char c) {
    if (AtEnd() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool TakeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  void End() {
    SkipSpace();
    if (!AtEnd()) FailForm("content after the JSON value");
  }

  // Past a string that starts at the cursor. A control character cannot
  // be in one (nor a NUL): the text is refused there.
  void SkipString() {
    if (!Take('"')) FailForm("a string was expected");
    for (;;) {
      Poll();
      const std::size_t end = std::min(text_.size(), at_ + window_);
      for (; at_ < end; ++at_) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
          ++at_;
          return;
        }
        if (c == '\\') {
          ++at_;  // the escaped character
        } else if (c < 0x20) {
          FailForm("a string holds a control character");
        }
      }
      if (AtEnd()) FailForm("a string is cut short");
    }
  }

  // A member's key, unescaped.
  std::string Key() {
    const std::size_t begin = at_;
    SkipString();
    const std::string_view raw = text_.substr(begin + 1, at_ - begin - 2);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    const simdjson::padded_string quoted(text_.substr(begin, at_ - begin));
    od::parser parser;
    od::document doc = Get<od::document>(parser.iterate(quoted));
    return std::string(Get<std::string_view>(doc.get_string()));
  }

  // Past one value of any kind.
  void SkipValue() {
    std::size_t depth = 0;
    do {
      Poll();
      SkipSpace();
      if (AtEnd()) FailForm("the text is cut short");
      const char c = text_[at_];
      if (c == '"') {
        SkipString();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) FailForm("a value was expected");
        --depth;
        ++at_;
      } else if (c == ',' || c == ':') {
        if (depth == 0) FailForm("a value was expected");
        ++at_;
      } else {
        // A number, true, false or null: its letters only.
        const std::size_t begin = at_;
        while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                            text_[at_] == '+' || text_[at_] == '.')) {
          ++at_;
        }
        if (at_ == begin || at_ - begin > 64) FailForm("a value was expected");
      }
    } while (depth > 0);
  }

  // The "Items" object, its members parsed in windows.
  void Items(const ItemSink& on_item) {
    if (!Take('{')) FailForm("\"Items\" is not an object");
    SkipSpace();
    if (Take('}')) return;
    od::parser parser;
    std::vector<char> buffer;
    for (bool last = false; !last;) {
      between_();
      next_check_ = at_ + window_;
      const std::size_t begin = at_;
      std::size_t end = at_;
      for (;;) {
        SkipString();
        SkipSpace();
        if (!Take(':')) FailForm("an item lacks its records");
        SkipValue();
        end = at_;
        SkipSpace();
        if (Take('}')) {
          last = true;
          break;
        }
        if (!Take(',')) FailForm("an item is not followed by a comma or the object's end");
        SkipSpace();
        if (at_ - begin >= window_) break;
      }
      ParseItemsWindow(parser, buffer, text_.substr(begin, end - begin), on_item);
    }
  }

  std::string_view text_;
  std::size_t window_;
  const std::function<void()>& between_;
  std::size_t at_ = 0;
  std::size_t next_check_;
};

}  // namespace

void ParseInWindows(simdjson::padded_string_view json, std::size_t window, const ItemSink& on_item,
                    const std::function<void()>& on_reset, const std::function<void()>& between) {
  constexpr std::string_view kBegin = "{\"Items\":{";
  constexpr std::string_view kEnd = "}}";
  // Between two items of this program's form: a record's end, the list's
  // end, a comma and the next id's quote. Inside a string every quote is
  // escaped, so these bytes occur nowhere else.
  constexpr std::string_view kItemEnd = "}],\"";
  const std::string_view text(json.data(), json.size());
  // The walker resets at its "Items" member (whatever was handed over
  // before goes).
  const auto any_form = [&] { FormWalker(text, window, between).Run(on_item, on_reset); };
  if (text.size() < kBegin.size() + kEnd.size() || text.substr(0, kBegin.size()) != kBegin ||
      text.substr(text.size() - kEnd.size()) != kEnd) {
    return any_form();
  }
  const std::string_view body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
  on_reset();
  od::parser parser;
  std::vector<char> buffer;
  std::size_t at = 0;
  while (at < body.size()) {
    between();
    try {
      std::size_t end = body.size();
      const std::size_t goal = at + std::max<std::size_t>(window, 1);
      if (goal < body.size()) {
        const std::size_t found = body.find(kItemEnd, goal >= at + 3 ? goal - 3 : at);
        if (found != std::string_view::npos) end = found + 2;  // after "}]"
      }
      ParseItemsWindow(parser, buffer, body.substr(at, end - at), on_item);
      at = end + 1;  // past the comma
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::runtime_error&) {
      // Another form than this program's (the quick cut fell inside an
      // item), or damage: walked again from the start, which decides.
      return any_form();
    }
  }
}

VectorCollection ParsePadded(const simdjson::padded_string& json) {
  VectorCollection out;
  ParseInto(
      json, [&](std::string id, std::vector<VectorRecord> records) { out.Items[std::move(id)] = std::move(records); },
      [&] { out.Items.clear(); });
  return out;
}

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

MappedFile::MappedFile(const std::string& path) {
  // Never blocks: a FIFO in the file's place is refused unopened.
  files::ReadFailure failure;
  UniqueFd fd = files::OpenRegular(path, failure, error_);
  if (!fd) {
    if (failure == files::ReadFailure::kNotRegular) error_ = EINVAL;
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error_ = errno;
    return;
  }
  size_ = static_cast<std::size_t>(st.st_size);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  mapped_ = (size_ + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
  // Zero pages for the whole length, then the file over their start.
  void* base = ::mmap(nullptr, mapped_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    error_ = errno;
    return;
  }
  base_ = static_cast<char*>(base);
  if (size_ > 0) {
    if (::mmap(base_, size_, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), 0) == MAP_FAILED) {
      error_ = errno;
      ::munmap(base_, mapped_);
      base_ = nullptr;
      return;
    }
    // Read ahead as the parse goes: a file refused at its first bytes is
    // not read whole.
    ::madvise(base_, size_, MADV_SEQUENTIAL);
  }
}

MappedFile::~MappedFile() {
  if (base_) ::munmap(base_, mapped_);
}

}  // namespace vectors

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
    vectors::AppendJsonString(out, item_id);
    out += ":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const VectorRecord& r = records[i];
      if (i > 0) out.push_back(',');
      vectors::AppendRecord(out, r.Id, r.ChunkIndex, r.Text, r.Vector.data(), r.Vector.size(), r.Model, r.SchemaVersion);
    }
    out.push_back(']');
  }
  out += "}}";
  return out;
}

VectorCollection VectorIndexStore::Parse(std::string_view text) {
  return vectors::ParsePadded(simdjson::padded_string(text));
}

void VectorIndexStore::RepairRecords(VectorCollection& collection) {
  for (auto& [item_id, records] : collection.Items) vectors::RepairItem(item_id, records);
}

}  // namespace quelo
