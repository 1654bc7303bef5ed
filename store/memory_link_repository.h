#pragma once
// MemoryLinkRepository: the store over `memory_links`, scoped by account
// like the item repository. Links are never removed: DeleteLink stamps a
// deletion time and AddLink of the same ends and type revives the row. A
// link's id is derived from the scope, both ends and the type, so the same
// link added on two devices of one account gets the same id.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/change_page.h"
#include "store/memory_link.h"
#include "store/owner_scope.h"
#include "store/sync_state_store.h"
#include "util/sqlite.h"
#include "util/utc_time.h"

namespace quelo {

class MemoryLinkRepository {
 public:
  MemoryLinkRepository() = default;
  MemoryLinkRepository(const MemoryLinkRepository&) = delete;
  MemoryLinkRepository& operator=(const MemoryLinkRepository&) = delete;

  std::optional<std::string> Scope() const { return scope_.Get(); }
  void SetScope(std::optional<std::string> scope) { scope_.Set(std::move(scope)); }
  std::string ScopeOrEmpty() const { return scope_.OrEmpty(); }

  // DerivedId (first 32 hex characters of SHA-256) of scope, from, to and
  // type joined with MemoryItem::ContentSeparator.
  std::string LinkId(std::string_view from, std::string_view to, std::string_view type) const;
  static MemoryLink ReadLink(const sql::Statement& row);

  // The live link (existing, revived or new); none for blank or equal ends,
  // an invalid type, or an end that is not an item of this scope. An
  // existing link keeps its labels.
  std::optional<MemoryLink> AddLink(std::string_view from, std::string_view to, std::string_view type,
                                    const std::optional<std::string>& label_a,
                                    const std::optional<std::string>& label_b);
  // Live links with the item at either end.
  std::vector<MemoryLink> ListForItem(std::string_view item_id) const;
  // Stamps the deletion; false when the scope has no such link.
  bool DeleteLink(std::string_view id);
  // Counts per non-blank label_a value and per label_b value (live links),
  // most used first.
  std::pair<std::vector<KeyCount>, std::vector<KeyCount>> LabelCounts() const;
  // Live and deleted links changed at or after since, oldest change first.
  std::vector<MemoryLink> ListChangedSince(UtcTime since, int limit) const;
  // Links after the position (since, after_id) in the order of update time
  // and id.
  std::vector<MemoryLink> ListChangedSince(UtcTime since, std::string_view after_id, int limit) const;
  UtcTime LatestChange() const;
  // The scope's links written after the local change number after_seq, in
  // the order they were written, without those received from the server.
  ChangePage<MemoryLink> ListWrittenAfter(int64_t after_seq, int limit, std::string_view server = {}) const;
  // Last-writer-wins merge of a link from a sync server (origin, its
  // address; not sent back there, nor anywhere when empty); never throws.
  bool ApplyRemote(MemoryLink& link, std::string_view origin = {});

  // The latest-change query on an open connection (shared with the sync
  // state store).
  static UtcTime LatestChange(sql::Database& db, const std::string& owner);

 private:
  OwnerScope scope_;
};

}  // namespace quelo
