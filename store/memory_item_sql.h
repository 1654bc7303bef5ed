#pragma once
// Statement pieces shared by the two source files of MemoryItemRepository.
// Internal to the store.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "util/sqlite.h"

namespace quelo::item_sql {

// The 22 columns, in the documented order.
inline constexpr std::string_view kColumns =
    "id, title, content, summary, tags, keywords, time_hint, follow_up, file_name, media_path, content_type, "
    "status, content_kind, source_type, index_status, indexed_at, index_error, created_at, updated_at, source, "
    "source_ref, owner_id";

// The scope rule: a row without owner belongs to the empty scope. The same
// expression is indexed, so every scoped statement can use the indexes.
inline constexpr std::string_view kOwnerCondition = "ifnull(owner_id, '') = :owner";

inline int Clamp(int value, int low, int high) { return std::clamp(value, low, high); }

// The positions of the 22 columns in a statement's result, looked up by
// name once per statement rather than once per row.
struct ItemColumns {
  explicit ItemColumns(const sql::Statement& statement);
  int id, title, content, summary, tags, keywords, time_hint, follow_up, file_name, media_path, content_type, status,
      content_kind, source_type, index_status, indexed_at, index_error, created_at, updated_at, source, source_ref,
      owner_id;
};

MemoryItem ReadItemAt(const sql::Statement& row, const ItemColumns& columns);
std::vector<MemoryItem> ReadItems(sql::Statement& statement, std::size_t expected = 0);
std::vector<std::string> ReadIds(sql::Statement& statement);
// The list of one row's tags or keywords column; a malformed text reads as
// an empty list and writes one app-log line.
std::vector<std::string> ReadListColumn(const sql::Statement& row, std::string_view column, std::string_view item_id);

}  // namespace quelo::item_sql
