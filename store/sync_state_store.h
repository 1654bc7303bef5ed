#pragma once
// SyncStateStore: the local bookkeeping of the synchronisation with the
// account server: scoped key/values (counters and timestamps that only
// move forward), entries (small keyed texts synchronised like items),
// media upload marks (not scoped) and tombstones of deleted items still
// to be reported. Scoped by account like the repositories; each call opens
// its own connection; database errors reach the caller.

#include <array>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/change_page.h"
#include "store/memory_item.h"
#include "store/owner_scope.h"
#include "util/copy_order.h"
#include "util/sqlite.h"
#include "util/utc_time.h"

namespace quelo {

// One row of the entries table.
struct SyncEntry {
  std::string Id;
  std::string Kind;
  std::string Value;
  UtcTime UpdatedAt;
  std::string UpdatedAtText;  // the stored text as read ("" for NULL)

  bool operator==(const SyncEntry&) const = default;
};

// One row of a grouped count.
struct KeyCount {
  std::string Key;
  int32_t Count = 0;

  bool operator==(const KeyCount&) const = default;
};

class SyncStateStore {
 public:
  static constexpr std::string_view ItemsKey = "items";
  static constexpr std::string_view EntriesKey = "entries";
  static constexpr std::string_view MediaKey = "media";
  static constexpr std::string_view ProfileKey = "profile";
  static constexpr std::string_view LinksKey = "links";
  // The order of the five cursors of a sync request.
  static constexpr std::array<std::string_view, 5> Keys = {ItemsKey, EntriesKey, MediaKey, ProfileKey, LinksKey};
  // Joins a name and the scope (also vector record ids and import refs).
  static constexpr std::string_view IdSeparator = ":";
  static constexpr std::string_view CounterPrefix = "counter.";
  static constexpr std::string_view TimestampPrefix = "timestamp.";
  static constexpr std::string_view ExtraStateKey = "last_result";
  // Counter name prefix of the local change number sent last, per kind.
  static constexpr std::string_view SentPrefix = "sent.";
  // Joins a counter or timestamp name and the server it belongs to.
  static constexpr std::string_view ServerSeparator = "@";
  // Name prefix (+ server) of the mark that the scope has synced with a
  // server: its counters, sent numbers and times are that server's.
  static constexpr std::string_view ServerKnownPrefix = "server.";
  // Name prefix (+ media name, value the item id) of the files that items
  // of the scope name and this device lacks.
  static constexpr std::string_view MediaWantedPrefix = "media_wanted.";
  // Name prefix (+ item id) of the record of an automatic write (an
  // analysis): the update time it stamped and the time of the item's last
  // change by a person before it.
  static constexpr std::string_view AutomaticWritePrefix = "automatic_write.";

  using Tombstone = std::pair<std::string, UtcTime>;

  SyncStateStore() = default;
  // A store confined to the scope from the start (one operation's store).
  explicit SyncStateStore(std::optional<std::string> scope) { scope_.Set(std::move(scope)); }
  SyncStateStore(const SyncStateStore&) = delete;
  SyncStateStore& operator=(const SyncStateStore&) = delete;

  std::optional<std::string> Scope() const { return scope_.Get(); }
  void SetScope(std::optional<std::string> scope) { scope_.Set(std::move(scope)); }
  std::string ScopeOrEmpty() const { return scope_.OrEmpty(); }
  std::string ScopedKey(std::string_view name) const;

  // The server (its address) whose counters, sent numbers and timestamps
  // the store reads and writes; empty: the names kept before servers were
  // told apart.
  std::string Server() const;
  void SetServer(std::string server);
  // Where the scope stands with the server: synced with it before (or no
  // server set); the first server since an upgrade (its bookkeeping is
  // still kept without a server); or a server it has not synced with.
  enum class ServerState { kKnown, kFirstAfterUpgrade, kNew };
  ServerState GetServerState() const;
  // Prepares the scope's bookkeeping for the server, once per server (one
  // transaction), after the server's first answer: the first server after
  // an upgrade takes over the bookkeeping kept without a server; a new
  // server starts from nothing, every item, entry and link of the scope
  // is to be sent (rows received from elsewhere too) and every media file
  // of its items queued. Returns what it found (kKnown: nothing to do)
  // and how many rows and files it queued to be sent.
  struct ServerPreparation {
    ServerState state = ServerState::kKnown;
    int64_t queued = 0;
  };
  ServerPreparation PrepareServer();

  // ---- Key/values of the scope ----
  std::optional<std::string> Get(std::string_view name) const;  // NULL value: ""
  void Set(std::string_view name, std::string_view value);
  // Set on the caller's connection (inside its transaction).
  void Set(sql::Database& db, std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The names of the scope's key/values that start with the prefix, in
  // name order, at most limit (a range of the key index).
  std::vector<std::string> ListNames(std::string_view prefix, int limit) const;
  // 0 when missing, not a number or negative.
  int64_t GetCounter(std::string_view key) const;
  // Stores value only when it is greater than the current counter.
  void AdvanceCounter(std::string_view key, int64_t value);
  // The minimum time when missing or unreadable.
  UtcTime GetTimestamp(std::string_view key) const;
  // Stores time only when it is strictly later than the current one.
  void AdvanceTimestamp(std::string_view key, UtcTime time);
  UtcTime GetItemsTimestamp() const { return GetTimestamp(ItemsKey); }
  void AdvanceItemsTimestamp(UtcTime time) { AdvanceTimestamp(ItemsKey, time); }
  // The local change number of the kind's last record sent (0: none).
  int64_t GetSentSeq(std::string_view kind) const;
  void AdvanceSentSeq(std::string_view kind, int64_t seq);
  // Removes the scope's counters, sent numbers, timestamps and ExtraStateKey.
  void ClearSyncState();
  void Reset() { ClearSyncState(); }

  // ---- Latest local changes of the scope (minimum time when none) ----
  UtcTime LatestItemChange() const;
  UtcTime LatestLinkChange() const;
  UtcTime LatestEntryChange() const;

  // ---- Entries ----
  // Inserts, or updates the scope's entry with that id (an update with a
  // time not after the stored one is stamped just after it); false when
  // nothing changed (the id belongs to another account).
  bool UpsertEntry(std::string_view id, std::string_view kind, const std::optional<std::string>& value,
                   UtcTime updated_at);
  // The same for an entry received from the sync server, except that a
  // stored copy changed later than updated_at is kept (an edit made here
  // and not sent yet is not lost); on a tie the received copy wins. A
  // received entry is not sent back.
  bool ApplyReceivedEntry(std::string_view id, std::string_view kind, const std::optional<std::string>& value,
                          UtcTime updated_at);
  bool EntryExists(std::string_view id) const;  // any owner
  // Entries changed strictly after since, oldest first.
  std::vector<SyncEntry> ListEntriesSince(UtcTime since, int limit) const;
  // Entries after the position (since, after_id) in the order of update
  // time and id.
  std::vector<SyncEntry> ListEntriesSince(UtcTime since, std::string_view after_id, int limit) const;
  // The scope's entries written after the local change number after_seq,
  // in the order they were written, without those received from the
  // store's server.
  ChangePage<SyncEntry> ListEntriesWrittenAfter(int64_t after_seq, int limit) const;
  // The local change counter: every change row written so far has a
  // number at most this.
  int64_t ChangeCounter() const;
  // On the writer's connection, after it stored a row received from the
  // server (an address; empty: from no server told apart): the row is not
  // sent back there, and goes to the scope's other servers.
  static void MarkReceived(sql::Database& db, int kind, std::string_view row_id, std::string_view server);
  // Newest first.
  std::vector<SyncEntry> ListEntries(int limit) const;
  int ClearEntries();
  int CountEntries() const;
  // Removes the scope's entries older than days (7..90) except the newest
  // keep (at least 20).
  int PruneEntries(int days, int keep);

  // ---- Media marks (shared by all accounts) ----
  std::optional<UtcTime> GetMediaSyncedAt(std::string_view media_path) const;
  int SetMediaSyncedAt(std::string_view media_path, UtcTime time);
  // Drops the mark: the server no longer holds the file, which goes again
  // with its item's next change.
  void ForgetMediaSynced(std::string_view media_path);

  // ---- Media files of the scope this device lacks (asked for) ----
  // (media name, item id) of every item of the scope that names a file.
  std::vector<std::pair<std::string, std::string>> ListItemMediaNames() const;
  void WantMedia(std::string_view media_path, std::string_view item_id);
  // (media name, item id), in name order, at most limit.
  std::vector<std::pair<std::string, std::string>> ListWantedMedia(int limit) const;
  void ForgetWantedMedia(std::string_view media_path);

  // ---- Automatic writes of items (analyses) ----
  // The automatic write stamped the item with written_at; its last change
  // by a person was at edited_at.
  void RecordAutomaticWrite(std::string_view item_id, UtcTime written_at, UtcTime edited_at);
  // On the caller's connection (inside its transaction).
  void RecordAutomaticWrite(sql::Database& db, std::string_view item_id, UtcTime written_at, UtcTime edited_at);
  // The time of the item's last change by a person: the recorded one while
  // the item still has the update time the automatic write stamped, else
  // its update time (a later write was a person's or came from elsewhere).
  UtcTime EditedAt(std::string_view item_id, UtcTime updated_at) const;
  UtcTime EditedAt(sql::Database& db, std::string_view item_id, UtcTime updated_at) const;
  // The rank of the stored copy among the copies of the item and its
  // deletions (util/copy_order.h).
  CopyRank RankOf(const MemoryItem& item) const;
  void ForgetAutomaticWrite(std::string_view item_id);
  // On the caller's connection (inside its transaction).
  void ForgetAutomaticWrite(sql::Database& db, std::string_view item_id);

  // ---- Media files of the scope still to send, in the order queued ----
  struct QueuedMedia {
    std::string MediaPath;
    std::string ItemId;
  };
  void QueueMedia(std::string_view media_path, std::string_view item_id);
  std::vector<QueuedMedia> ListQueuedMedia(int limit) const;
  void RemoveQueuedMedia(const std::vector<std::string>& media_paths);
  int CountQueuedMedia() const;

  // ---- Tombstones of the scope ----
  // A deletion is kept until every server the scope has synced with has
  // it (each server that has it is marked), so a device that moves
  // between servers carries it to each.
  // Records (or re-stamps) the deletion of the item; no server has it.
  int AddTombstone(std::string_view item_id, UtcTime deleted_at);
  // The time of the scope's tombstone of the item, if any.
  std::optional<UtcTime> TombstoneTime(std::string_view item_id) const;
  // AddTombstone on the caller's connection, inside its transaction.
  int AddTombstone(sql::Database& db, std::string_view item_id, UtcTime deleted_at);
  std::vector<Tombstone> ListTombstonesSince(UtcTime since, int limit) const;
  // The tombstones the store's server does not have yet.
  std::vector<Tombstone> ListTombstones(int limit) const;
  // The store's server has these deletions (one transaction): a tombstone
  // that every server the scope synced with has now goes.
  void MarkTombstonesSent(const std::vector<std::string>& item_ids);
  // A deletion received from the store's server: kept for the scope's
  // other servers when the item is held here (no other server, or no
  // item: nothing kept). An earlier
  // tombstone of the item is re-stamped; a later one stays.
  void AddReceivedTombstone(std::string_view item_id, UtcTime deleted_at);
  // Removes the scope's tombstones of these ids, all or none.
  void RemoveTombstones(const std::vector<std::string>& item_ids);
  int CountTombstones() const;

 private:
  // keep_newer: a stored copy changed after updated_at stays.
  bool WriteEntry(std::string_view id, std::string_view kind, const std::optional<std::string>& value,
                  UtcTime updated_at, bool keep_newer);

  // The addresses of the servers the scope has synced with.
  std::vector<std::string> KnownServers(sql::Database& db) const;
  // The counter or timestamp name of the key, with the server.
  std::string ServerName(std::string_view prefix, std::string_view key) const;

  OwnerScope scope_;
  mutable std::mutex server_mu_;
  std::string server_;  // guarded by server_mu_
};

}  // namespace quelo
