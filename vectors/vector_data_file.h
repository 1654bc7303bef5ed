#pragma once
// The vector index's JSON data file, its file of record: {"Items": {item
// id: [record, ...]}} with each record's members in VectorRecord's order
// and floats in their shortest round-trip form. Written in pieces (a fold
// streams it), read as a stream straight into float arrays, never as a
// document tree.
//
// Thread-safety: free functions, safe from any thread; a MappedFile is
// read-only once made.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vectors/vector_index_store.h"

namespace quelo::vectors {

// A record's id: item id + separator + chunk index.
std::string RecordId(std::string_view item_id, std::size_t index);

// Appends a JSON string (invalid UTF-8 replaced).
void AppendJsonString(std::string& out, std::string_view value);
// One record object, members in file order.
void AppendRecord(std::string& out, const std::optional<std::string>& id, int32_t chunk_index,
                  std::string_view text, const float* vector, std::size_t size,
                  const std::optional<std::string>& model, int32_t schema_version);

// Calls on_item(item id, records) for every item of an "Items" object.
using ItemSink = std::function<void(std::string, std::vector<VectorRecord>)>;

// Streams a data file's items to on_item; on_reset drops what was handed
// over so far (a second "Items" member replaces the first). Throws
// std::runtime_error when the text is not a collection.
void ParseInto(simdjson::padded_string_view json, const ItemSink& on_item, const std::function<void()>& on_reset);
VectorCollection ParsePadded(const simdjson::padded_string& json);

// Streams a data file's items like ParseInto, but in windows of about
// `window` bytes, each ending at an item's end and parsed alone, with
// `between` called before each (it throws to stop the parse): so a stop
// takes effect within one window, and the parser never indexes more than
// one window. The form this program writes ({"Items":{...}} without white
// space) is cut quickly; any other JSON form is walked (strings and
// nesting followed) to find its items' ends, `between` called at least
// once per window walked, and a text that cannot be a collection is
// refused at its first byte that shows it. Throws std::runtime_error when
// the text is not a collection.
void ParseInWindows(simdjson::padded_string_view json, std::size_t window, const ItemSink& on_item,
                    const std::function<void()>& on_reset, const std::function<void()>& between);

// Gives the records of one item that lack an id: item id + separator +
// position, that position as chunk index and schema version 0.
void RepairItem(const std::string& item_id, std::vector<VectorRecord>& records);

// A file mapped read-only, followed by at least SIMDJSON_PADDING readable
// zero bytes (the JSON parser reads past the end). The store replaces its
// files by renaming, so a mapped file never changes under the mapping.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  std::string_view Bytes() const { return std::string_view(base_, size_); }
  std::size_t Capacity() const { return mapped_; }
  // Why it could not be mapped (an errno value).
  int Error() const { return error_; }

 private:
  int error_ = 0;
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;
};

}  // namespace quelo::vectors
