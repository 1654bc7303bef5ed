#pragma once
// MemoryItemRepository: the only code that reads and writes `memory_items`.
// It maps rows to MemoryItem and back, fills in the owner of new rows and
// confines every statement to one account, its scope: statements bind the
// scope as the owner and touch only rows whose owner_id equals it (a row
// without owner belongs to the empty scope). Nothing crosses scopes; a
// write keyed by id never takes over a row of another account.
//
// Synchronous: each call opens its own connection, runs its statements
// (read-then-write sequences inside one BEGIN IMMEDIATE transaction) and
// closes it. Database errors reach the caller.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/change_page.h"
#include "store/memory_item.h"
#include "store/owner_scope.h"
#include "store/query_intent.h"
#include "util/sqlite.h"
#include "util/utc_time.h"

namespace quelo {

class MemoryItemRepository {
 public:
  // The seven columns UpdateColumn may write.
  static constexpr std::string_view UpdatableColumns[] = {"title",    "summary",  "content",  "tags",
                                                          "keywords", "time_hint", "follow_up"};
  // Prefix of the generated parameter names of GetByIds (":p0", ":p1", ...).
  static constexpr std::string_view ParameterPrefix = ":p";

  // Search and listing texts.
  static constexpr std::string_view LikeWildcard = "%";
  static constexpr std::string_view PhraseQuote = "\"";
  static constexpr std::string_view PhraseQuoteEscaped = "\"\"";
  // Search(filter = FilterSpecial) lists the items with an open follow-up;
  // FilterAll (or a blank filter) means no filter; any other filter is a
  // substring of the item's tags.
  static constexpr std::string_view FilterSpecial = "followup";
  static constexpr std::string_view FilterAll = "all";

  static constexpr int ListBySourceMaxLimit = 500;
  static constexpr int SearchMaxLimit = 200;
  static constexpr int NeighbourMaxCount = 20;
  static constexpr int FullTextMinLength = 3;

  MemoryItemRepository() = default;
  // A repository confined to the scope from the start: what one operation
  // builds for the account it works for.
  explicit MemoryItemRepository(std::optional<std::string> scope) { scope_.Set(std::move(scope)); }
  MemoryItemRepository(const MemoryItemRepository&) = delete;
  MemoryItemRepository& operator=(const MemoryItemRepository&) = delete;

  std::optional<std::string> Scope() const { return scope_.Get(); }
  void SetScope(std::optional<std::string> scope) { scope_.Set(std::move(scope)); }
  std::string ScopeOrEmpty() const { return scope_.OrEmpty(); }

  // Row reader: every column by name. A malformed tags or keywords text
  // reads as an empty list and is logged; an unreadable created_at or
  // updated_at throws.
  static MemoryItem ReadItem(const sql::Statement& row);
  // Binds the 22 column parameters (":id", ":title", ...); the content
  // without a copy, so the item must outlive the statement's next run.
  static void BindItemParameters(sql::Statement& statement, const MemoryItem& item);

  // Writes the whole item (fills OwnerId from the scope when none): insert,
  // or replace the row of this scope with the same id. An id held by
  // another account throws a constraint error and changes nothing.
  void Save(MemoryItem& item);
  // Save on the caller's connection (inside its transaction).
  void Save(sql::Database& db, MemoryItem& item);
  // False (nothing written) when the scope already has the SourceRef or,
  // without SourceRef, the id.
  bool InsertIfNew(MemoryItem& item);
  // With a SourceRef the scope already holds: updates that row's texts and
  // tags and sets item.Id to its id; otherwise Save.
  void SaveOrMerge(MemoryItem& item);
  // Writes an item received from a sync server (origin, its address) when
  // it outranks the stored copy and any deletion of the item recorded here
  // (util/copy_order.h); edited_at: the person time an automatic write on
  // the copy carried. False when it does not, or the id belongs to another
  // account. A stored item is not sent back to its origin (nor anywhere
  // when origin is empty) and keeps its kind (an automatic write stays one).
  bool ApplyRemote(MemoryItem& item, std::optional<UtcTime> edited_at = std::nullopt, std::string_view origin = {});
  // ApplyRemote of each item in one transaction (edited_at by position,
  // missing ones none); whether each was stored.
  std::vector<bool> ApplyRemoteAll(std::vector<MemoryItem>& items,
                                   const std::vector<std::optional<UtcTime>>& edited_at = {},
                                   std::string_view origin = {});

  std::optional<MemoryItem> GetById(std::string_view id) const;
  // The id of the scope's item with this source reference, if any.
  std::optional<std::string> FindIdBySourceRef(std::string_view source_ref) const;
  std::vector<MemoryItem> GetByIds(const std::vector<std::string>& ids) const;
  // Whether any account, this scope's or another, holds an item with this
  // id. Nothing of the item is read: files named by an item's id are kept
  // for the account that may still claim them.
  static bool AnyAccountHolds(std::string_view id);

  void UpdateAnalysis(const MemoryItem& item);
  // UpdateAnalysis only while the stored row still has the update time
  // expected (nobody edited it since it was read); the new update time is
  // later than the expected one even when the clock has not moved. The
  // new update time, or none when the row changed or is gone.
  // With index, the same write also records the item's index state (its
  // vectors were stored, or failed, for the text being written), with
  // the new update time as its index time.
  struct IndexState {
    std::string_view status;
    std::optional<std::string> error;
  };
  // With edited_at (the person time of the version analysed), the same
  // write records it as an automatic write (SyncStateStore), so a kill
  // never leaves the analysis counted as a person's change.
  std::optional<UtcTime> UpdateAnalysisIfUnchanged(const MemoryItem& item, UtcTime expected_updated_at,
                                                   const std::optional<IndexState>& index = std::nullopt,
                                                   std::optional<UtcTime> edited_at = std::nullopt);
  // An edit: writes the seven UpdatableColumns of the item in one
  // transaction, with an update time later than the stored one (so a
  // guard that compares update times always sees the edit). Concurrent
  // edits of one item each land whole; the later wins. The new update
  // time, or none when the scope has no such item.
  std::optional<UtcTime> UpdateEditable(const MemoryItem& item);
  // column must be one of UpdatableColumns (exact); else std::invalid_argument.
  void UpdateColumn(std::string_view id, std::string_view column, const std::optional<std::string>& value);
  void UpdateIndexStatus(std::string_view id, std::string_view status, const std::optional<std::string>& error);
  void ResetIndexStatus();
  bool Delete(std::string_view id);
  // Delete on the caller's connection (inside its transaction).
  bool Delete(sql::Database& db, std::string_view id);
  int DeleteAll();

  // ---- Searches and listings ----
  std::vector<MemoryItem> ListBySource(std::string_view source, int limit) const;
  // Substring search over the item texts (LIKE: '%' and '_' in the query
  // act as wildcards), an optional filter, a page and the total.
  std::pair<std::vector<MemoryItem>, int> Search(std::string_view query, std::string_view filter, int limit,
                                                 int offset) const;
  // Ids whose indexed text contains the text as one phrase (trigram index;
  // at least three characters). Never throws: failures print a diagnostic
  // line and give an empty list.
  std::vector<std::string> SearchIdsFullText(const std::optional<std::string>& text, int limit) const;
  // Ids whose text contains the text (LIKE over every row, newest first;
  // '%' and '_' in the text are literal). Errors propagate.
  std::vector<std::string> SearchIdsContaining(const std::optional<std::string>& text, int limit) const;
  // The text search of recall: the full-text phrase; where it finds
  // nothing, the substring scan only when the index cannot answer (a text
  // under three characters, no index, a failed query), since the index
  // finds every substring the scan would. Errors of the scan propagate.
  std::vector<std::string> SearchIdsMatchingText(const std::optional<std::string>& text, int limit) const;
  std::vector<std::string> SearchIdsByIntent(const std::optional<QueryIntent>& intent, int limit) const;
  // Items that a live link of the scope labels with the given values.
  std::pair<std::vector<MemoryItem>, int> ListByLabels(std::string_view label_a, std::string_view label_b, int limit,
                                                       int offset) const;
  std::vector<MemoryItem> ListRecent(int limit) const;
  // The newest items (at most limit) whose indexing is not done (pending
  // or failed), through an index that holds only those rows.
  std::vector<MemoryItem> ListUnfinished(int limit) const;
  // Crash recovery at start-up, before any account's work: whether the
  // item whose id is the media name's stem (whatever its owner; ids are
  // unique) names that media file.
  static bool IsMediaNameStored(std::string_view media_name);
  // Ids of the items indexed or changed at or after since (through the
  // time indexes: reads only those rows).
  std::vector<std::string> ListIdsTouchedSince(UtcTime since) const;
  // Ids of the items whose index status is one of `statuses`.
  std::vector<std::string> ListIdsWithIndexStatus(const std::vector<std::string_view>& statuses) const;
  // (earlier items oldest first, later items oldest first).
  std::pair<std::vector<MemoryItem>, std::vector<MemoryItem>> GetNeighbours(UtcTime time, int before,
                                                                            int after) const;
  std::vector<MemoryItem> ListAll() const;
  std::vector<MemoryItem> ListCreatedSince(UtcTime since, int limit) const;
  // The items created since the start of the local day of `now` (at most
  // TodayLimit, oldest first): the today listing.
  static constexpr int TodayLimit = 200;
  std::vector<MemoryItem> ListToday(UtcTime now) const;
  // Items updated strictly after since, oldest change first.
  std::vector<MemoryItem> ListChangedSince(UtcTime since, int limit) const;
  // Items after the position (since, after_id) in the order of update time
  // and id, so a page never skips a row that shares the last page's time.
  std::vector<MemoryItem> ListChangedSince(UtcTime since, std::string_view after_id, int limit) const;
  // The scope's items written after the local change number after_seq, in
  // the order they were written, without those received from the server.
  ChangePage<MemoryItem> ListWrittenAfter(int64_t after_seq, int limit, std::string_view server = {}) const;
  // Whether an item of the scope names the media file.
  bool HasMediaName(std::string_view media_name) const;
  int CountItems() const;
  // Items with an open follow-up.
  int CountItemsSecondary() const;
  std::vector<std::string> ListTagsByFrequency() const;
  // (content kind, count) of the items created since the time.
  std::vector<std::pair<std::string, int>> CountGroupsSince(UtcTime since) const;

 private:
  // The full-text phrase search of a trimmed text; none when the index
  // cannot answer (none, a text too short, a failed query: logged).
  std::optional<std::vector<std::string>> TryFullText(const std::string& t, int limit) const;

  OwnerScope scope_;
};

}  // namespace quelo
