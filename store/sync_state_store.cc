/*
 * Keeps the bookkeeping of synchronization in SQLite: key-value state, entries, tombstones, a
 * media outbox and the origin marks on changes. State keys end in the account scope, and progress
 * keys also carry the server, so one table serves several accounts and servers. PrepareServer sets
 * up a server once, by taking over older progress or by queuing what the account holds; after that
 * the counters move forward, and a tombstone goes when the known servers have it. Methods that
 * take a database work on the caller's connection and so join its transaction; the others open
 * their own.
 */
#include "store/sync_state_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "store/local_database.h"
#include "store/memory_link_repository.h"
#include "util/text.h"

namespace quelo {
namespace {

// PruneEntries forces its arguments into these bounds, so a call with 0 days and 0 to keep still
// spares the last week and the newest 20 entries.
constexpr int kPruneMinDays = 7;
constexpr int kPruneMaxDays = 90;
constexpr int kPruneMinKeep = 20;

// Expects the complete stored key, scope included. None means that there is no row, which differs
// from a row holding an empty text.
std::optional<std::string> GetValue(sql::Database& db, const std::string& key) {
  auto query = db.Prepare("SELECT value FROM sync_state WHERE key = :key");
  query.Bind(":key", key);
  if (!query.Step()) return std::nullopt;
  return query.Text(0);
}

void SetValue(sql::Database& db, const std::string& key, std::string_view value) {
  auto upsert = db.Prepare(
      "INSERT INTO sync_state (key, value) VALUES (:key, :value) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  upsert.Bind(":key", key).Bind(":value", value).Run();
}

// Decimal 64-bit integer with optional surrounding white space and sign;
// anything else, and negative numbers, count as 0.
int64_t ParseCounter(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string digits = text::Trim(*stored);
  // from_chars reads a minus sign but no plus sign, so the plus is cut off first: " +42 " becomes
  // 42.
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text has to be a number. "12x" stops at the x and counts as 0 instead of 12, and a
  // number too large for 64 bits counts as 0 as well.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return std::max<int64_t>(value, 0);
}

// A missing or unreadable time becomes the minimum, so in a comparison with a real time it loses
// and gets replaced.
UtcTime ParseTimestamp(const std::optional<std::string>& stored) {
  return LocalDatabase::ParseUtcOrNull(stored).value_or(UtcTime::Min());
}

// max() over no rows still yields one row, holding NULL, so the null test is needed besides the
// step.
UtcTime ScalarTime(sql::Statement& query) {
  if (!query.Step() || query.IsNull(0)) return UtcTime::Min();
  return ParseTimestamp(query.Text(0));
}

int ScalarInt(sql::Statement& query) { return query.Step() ? static_cast<int>(query.Int64(0)) : 0; }

// Needs id, kind, value and time text in columns 0 to 3. The parsed time comes separately because
// the callers treat unreadable text differently: some skip the row, others take the minimum time.
SyncEntry ReadEntry(const sql::Statement& row, UtcTime time) {
  return SyncEntry{row.Text(0), row.Text(1), row.Text(2), time, row.Text(3)};
}

}  // namespace

// The scope stands at the end, so that keys sort by name and ListNames can select a range by
// prefix.
std::string SyncStateStore::ScopedKey(std::string_view name) const {
  return fmt::format("{}{}{}", name, IdSeparator, ScopeOrEmpty());
}

std::optional<std::string> SyncStateStore::Get(std::string_view name) const {
  sql::Database db = LocalDatabase::OpenConnection();
  return GetValue(db, ScopedKey(name));
}

void SyncStateStore::Set(std::string_view name, std::string_view value) {
  sql::Database db = LocalDatabase::OpenConnection();
  Set(db, name, value);
}

// Writes through the given connection, so the value is committed or dropped together with the
// caller's other changes.
void SyncStateStore::Set(sql::Database& db, std::string_view name, std::string_view value) {
  SetValue(db, ScopedKey(name), value);
}

void SyncStateStore::Remove(std::string_view name) {
  sql::Database db = LocalDatabase::OpenConnection();
  db.Prepare("DELETE FROM sync_state WHERE key = :key").Bind(":key", ScopedKey(name)).Run();
}

std::vector<std::string> SyncStateStore::ListNames(std::string_view prefix, int limit) const {
  const std::string suffix = fmt::format("{}{}", IdSeparator, ScopeOrEmpty());
  // Keys from the prefix up to the prefix followed by the highest byte.
  const std::string low(prefix);
  // The byte 0xff does not occur in UTF-8 text, so in byte order no key that starts with the
  // prefix sorts at or after this bound.
  const std::string high = low + "\xff";
  sql::Database db = LocalDatabase::OpenConnection();
  // The range covers the keys of all accounts, as the scope is at their end. The limit therefore
  // counts the names kept below and cannot be a LIMIT of the query, which would count foreign keys
  // too.
  auto query = db.Prepare("SELECT key FROM sync_state WHERE key >= :low AND key < :high ORDER BY key");
  query.Bind(":low", low).Bind(":high", high);
  std::vector<std::string> names;
  while (query.Step() && static_cast<int>(names.size()) < limit) {
    const std::string key = query.Text(0);
    // The size test has to come first: for a key shorter than the suffix the subtraction would
    // wrap around.
    if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    names.push_back(key.substr(0, key.size() - suffix.size()));
  }
  return names;
}

// Returns a copy made under the lock, so a SetServer on another thread cannot change the text a
// caller is using. A method that needs one server throughout has to keep the copy, since a second
// call may give another.
std::string SyncStateStore::Server() const {
  std::lock_guard lock(server_mu_);
  return server_;
}

void SyncStateStore::SetServer(std::string server) {
  std::lock_guard lock(server_mu_);
  server_ = std::move(server);
}

// Builds the name of one server's progress, so that each server has its own counters and times.
// Without a server it is the plain prefix and key, the form that PrepareServer looks for when it
// takes over older progress.
std::string SyncStateStore::ServerName(std::string_view prefix, std::string_view key) const {
  const std::string server = Server();
  if (server.empty()) return fmt::format("{}{}", prefix, key);
  return fmt::format("{}{}{}{}", prefix, key, ServerSeparator, server);
}

namespace {

// The names of one key's bookkeeping: (prefix, name) of its counter, sent
// number and time.
std::array<std::pair<std::string, std::string>, 3> BookkeepingNames(std::string_view key) {
  // The sent number is itself a counter whose key starts with SentPrefix, which is how GetSentSeq
  // reads it through GetCounter. These names carry neither server nor scope; the callers add them.
  return {{
      {std::string(SyncStateStore::CounterPrefix), std::string(key)},
      {std::string(SyncStateStore::CounterPrefix), fmt::format("{}{}", SyncStateStore::SentPrefix, key)},
      {std::string(SyncStateStore::TimestampPrefix), std::string(key)},
  }};
}

}  // namespace

// Answers from the same facts as PrepareServer but changes nothing, so it can be asked beforehand.
// Once PrepareServer has committed for a server, the answer for it is kKnown.
SyncStateStore::ServerState SyncStateStore::GetServerState() const {
  const std::string server = Server();
  if (server.empty()) return ServerState::kKnown;
  if (Get(fmt::format("{}{}", ServerKnownPrefix, server))) return ServerState::kKnown;
  // With another server on record, plain names no longer count as older progress, so this server
  // is new whatever they hold.
  if (!ListNames(ServerKnownPrefix, 1).empty()) return ServerState::kNew;
  for (const auto key : Keys) {
    for (const auto& [prefix, name] : BookkeepingNames(key)) {
      if (Get(prefix + name)) return ServerState::kFirstAfterUpgrade;
    }
  }
  return ServerState::kNew;
}

// Makes the current server known to the account, once. Plain bookkeeping, if there is some and no
// server is known yet, is renamed to this server; otherwise the account's rows and media are
// queued for it. The known mark is written in the same transaction as that work, so a server is
// not marked without it.
SyncStateStore::ServerPreparation SyncStateStore::PrepareServer() {
  const std::string server = Server();
  if (server.empty()) return {};
  // The owner is read once and the names are built from it instead of through ScopedKey, so the
  // rows written below carry one account even if the scope changes meanwhile.
  const std::string owner = ScopeOrEmpty();
  const auto scoped = [&](std::string_view name) { return fmt::format("{}{}{}", name, IdSeparator, owner); };
  const std::string known = scoped(fmt::format("{}{}", ServerKnownPrefix, server));
  // ListNames opens a connection of its own, so it is asked before the transaction starts on this
  // one.
  const bool other_servers = !ListNames(ServerKnownPrefix, 1).empty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (GetValue(db, known)) return {};  // prepared already
  bool legacy = false;
  int64_t queued = 0;
  if (!other_servers) {
    // The bookkeeping of a version that kept one set per account belongs
    // to the server that version synced with: the first one seen now.
    for (const auto key : Keys) {
      for (const auto& [prefix, name] : BookkeepingNames(key)) {
        const std::string old_name = scoped(prefix + name);
        const auto value = GetValue(db, old_name);
        if (!value) continue;
        legacy = true;
        // The new name is the one ServerName builds, so GetCounter and GetTimestamp find the moved
        // value and the sync goes on from there instead of starting at zero.
        SetValue(db, scoped(fmt::format("{}{}{}{}", prefix, name, ServerSeparator, server)), *value);
        db.Prepare("DELETE FROM sync_state WHERE key = :key").Bind(":key", old_name).Run();
      }
    }
  }
  if (!legacy) {
    // A server this account has not synced with: everything goes to it.
    // Rows received from elsewhere have no change number; they get one
    // after every number given so far (the server keeps its own copy of
    // what it has already).
    for (const auto& [table, kind] : {std::pair<std::string_view, int>{"memory_items", 0}, {"sync_entries", 1},
                                      {"memory_links", 4}}) {
      // The new number is the counter plus the row's position: with the counter at 40, three rows
      // get 41, 42 and 43. A row that has a number keeps it but still takes up a position, so if
      // the second has one, the others get 41 and 43. Gaps do no harm, as readers ask for numbers
      // greater than the last.
      queued += db.Prepare(fmt::format(
                     "INSERT INTO sync_changes (kind, row_id, owner_id, seq) "
                     "SELECT {1}, id, :owner, (SELECT value FROM sync_change_counter WHERE id = 1) + "
                     "row_number() OVER (ORDER BY rowid) FROM {0} WHERE ifnull(owner_id, '') = :owner "
                     "ON CONFLICT (kind, row_id) DO NOTHING",
                     table, kind))
          .Bind(":owner", owner)
          .Run();
      // Has to run after each table, or the next one would start from the same counter and give
      // out the same numbers again. The outer max keeps the counter from falling when the highest
      // number in use is lower.
      db.Exec("UPDATE sync_change_counter SET value = max(value, (SELECT ifnull(max(seq), 0) FROM sync_changes)) "
              "WHERE id = 1");
    }
    // The outbox holds one row per account and path, so two items that share a file queue it once,
    // and a path already waiting is left as it is and not counted.
    queued += db.Prepare(
          "INSERT INTO sync_media_outbox (owner_id, media_path, item_id) SELECT :owner, media_path, id "
          "FROM memory_items WHERE ifnull(owner_id, '') = :owner AND ifnull(media_path, '') <> '' "
          "ON CONFLICT (owner_id, media_path) DO NOTHING")
        .Bind(":owner", owner)
        .Run();
  }
  // The presence of this row is what makes the server known; the time in it is not looked at here
  // or in GetServerState.
  SetValue(db, known, LocalDatabase::UtcNowText());
  tx.Commit();
  return {legacy ? ServerState::kFirstAfterUpgrade : ServerState::kNew, queued};
}

int64_t SyncStateStore::GetCounter(std::string_view key) const {
  return ParseCounter(Get(ServerName(CounterPrefix, key)));
}

// Moves a counter forward and never back: with 12 stored, 9 and 12 change nothing and 15 is
// written. An absent counter reads as 0, so advancing it to 0 creates no row. Reading and writing
// share a transaction because the decision depends on the stored value.
void SyncStateStore::AdvanceCounter(std::string_view key, int64_t value) {
  const std::string scoped = ScopedKey(ServerName(CounterPrefix, key));
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (ParseCounter(GetValue(db, scoped)) >= value) return;
  SetValue(db, scoped, std::to_string(value));
  tx.Commit();
}

UtcTime SyncStateStore::GetTimestamp(std::string_view key) const {
  return ParseTimestamp(Get(ServerName(TimestampPrefix, key)));
}

// The forward rule of AdvanceCounter for times. An absent or unreadable time reads as the minimum,
// so the first real time is stored, while an equal one is not written again.
void SyncStateStore::AdvanceTimestamp(std::string_view key, UtcTime time) {
  const std::string scoped = ScopedKey(ServerName(TimestampPrefix, key));
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (!(time > ParseTimestamp(GetValue(db, scoped)))) return;
  SetValue(db, scoped, LocalDatabase::FormatUtc(time));
  tx.Commit();
}

int64_t SyncStateStore::GetSentSeq(std::string_view kind) const {
  return GetCounter(fmt::format("{}{}", SentPrefix, kind));
}

// Goes through AdvanceCounter, so a late report of an older page cannot lower the number and cause
// changes to be sent twice.
void SyncStateStore::AdvanceSentSeq(std::string_view kind, int64_t seq) {
  AdvanceCounter(fmt::format("{}{}", SentPrefix, kind), seq);
}

// Forgets the progress with the current server, so counters read as 0 and times as the minimum
// afterwards. The known mark stays, so PrepareServer does not treat the server as new; tombstones,
// the outbox and the progress with other servers stay too.
void SyncStateStore::ClearSyncState() {
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto remove = db.Prepare("DELETE FROM sync_state WHERE key = :key");
  // One scope for the whole clear: a session change while it runs must not
  // split it between two accounts.
  const std::string scope = ScopeOrEmpty();
  auto run = [&](const std::string& name) {
    // SQLite accepts new bindings only on a statement that has been reset, so this comes before
    // each reuse.
    remove.Reset();
    remove.Bind(":key", fmt::format("{}{}{}", name, IdSeparator, scope)).Run();
  };
  for (auto key : Keys) {
    run(ServerName(CounterPrefix, key));
    run(ServerName(CounterPrefix, fmt::format("{}{}", SentPrefix, key)));
    run(ServerName(TimestampPrefix, key));
  }
  run(std::string(ExtraStateKey));
  tx.Commit();
}

// Items may have NULL as owner, and ifnull puts them into the empty scope, which is the one in use
// when no account is set.
UtcTime SyncStateStore::LatestItemChange() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT max(updated_at) FROM memory_items WHERE ifnull(owner_id, '') = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarTime(query);
}

UtcTime SyncStateStore::LatestLinkChange() const {
  sql::Database db = LocalDatabase::OpenConnection();
  return MemoryLinkRepository::LatestChange(db, ScopeOrEmpty());
}

// Needs no ifnull, unlike the items: WriteEntry binds the empty text as owner when there is no
// account.
UtcTime SyncStateStore::LatestEntryChange() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT max(updated_at) FROM sync_entries WHERE owner_id = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarTime(query);
}

bool SyncStateStore::UpsertEntry(std::string_view id, std::string_view kind, const std::optional<std::string>& value,
                                 UtcTime updated_at) {
  return WriteEntry(id, kind, value, updated_at, false);
}

bool SyncStateStore::ApplyReceivedEntry(std::string_view id, std::string_view kind,
                                        const std::optional<std::string>& value, UtcTime updated_at) {
  return WriteEntry(id, kind, value, updated_at, true);
}

// Common body of local and received writes. A local write replaces the account's entry and gets a
// later time than it; a received one (keep_newer) is taken when its time is equal or later. False
// means that the stored row stayed: it belongs to another account or, for a received entry, is
// newer.
bool SyncStateStore::WriteEntry(std::string_view id, std::string_view kind, const std::optional<std::string>& value,
                                UtcTime updated_at, bool keep_newer) {
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (!keep_newer) {
    // A local write moves the update time forward, even on a clock behind
    // the device that wrote the entry last.
    auto query = db.Prepare("SELECT updated_at FROM sync_entries WHERE id = :id AND owner_id = :owner");
    query.Bind(":id", id).Bind(":owner", ScopeOrEmpty());
    if (query.Step()) {
      const UtcTime stored = ParseTimestamp(query.OptionalText(0));
      // With 10:00:00.000005 stored and a clock still at 09:59, the entry is stamped
      // 10:00:00.000006. With the clock's own time, another device holding the stored version
      // would refuse it as older.
      if (!(updated_at > stored)) updated_at = stored + std::chrono::microseconds(1);
    }
  }
  // Stored times have one fixed-width form, so text order is time order.
  auto upsert = db.Prepare(keep_newer
      ? "INSERT INTO sync_entries (id, owner_id, kind, value, updated_at) VALUES (:id, :owner, :kind, :value, :updated_at) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, value = excluded.value, updated_at = excluded.updated_at "
        "WHERE sync_entries.owner_id = :owner AND sync_entries.updated_at <= excluded.updated_at"
      : "INSERT INTO sync_entries (id, owner_id, kind, value, updated_at) VALUES (:id, :owner, :kind, :value, :updated_at) "
        "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, value = excluded.value, updated_at = excluded.updated_at "
        "WHERE sync_entries.owner_id = :owner");
  // A missing value is stored as an empty text, so readers cannot tell the two apart.
  upsert.Bind(":id", id)
      .Bind(":owner", ScopeOrEmpty())
      .Bind(":kind", kind)
      .Bind(":value", value.value_or(std::string()))
      .Bind(":updated_at", LocalDatabase::FormatUtc(updated_at));
  // A conflict whose WHERE fails changes no row and raises no error, so the count is the sign of a
  // refusal. Leaving here also keeps the origin of the stored row's change record as it was.
  if (upsert.Run() == 0) return false;
  // Received: not sent back to the server it came from.
  if (keep_newer) MarkReceived(db, 1, id, Server());
  tx.Commit();
  return true;
}

// Pages by change number instead of time, so an entry stamped by a slow clock is not passed over.
// The next page starts at this one's LastSeq.
ChangePage<SyncEntry> SyncStateStore::ListEntriesWrittenAfter(int64_t after_seq, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  // The test for NULL is needed because NULL <> :server is not true in SQL, and rows without an
  // origin would drop out. With no server set, the empty text equals no recorded origin and
  // nothing is held back.
  auto query = db.Prepare(
      "SELECT e.id, e.kind, e.value, e.updated_at, c.seq FROM sync_changes c JOIN sync_entries e ON e.id = c.row_id "
      "WHERE c.owner_id = :owner AND c.kind = 1 AND c.seq > :after AND e.owner_id = :owner "
      "AND (c.origin IS NULL OR c.origin <> :server) ORDER BY c.seq LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":after", after_seq).Bind(":server", Server()).Bind(":limit", limit);
  ChangePage<SyncEntry> page;
  while (query.Step()) {
    page.Rows.push_back(ReadEntry(query, ParseTimestamp(query.Text(3))));
    page.LastSeq = query.Int64(4);
    // Seqs runs parallel to Rows, so a caller can tell the number of each entry, and LastSeq ends
    // as the highest since the rows come in that order.
    page.Seqs.push_back(page.LastSeq);
  }
  return page;
}

// Looks across all accounts, because the id alone identifies an entry row. True can thus mean an
// entry of another account, which WriteEntry would refuse to replace.
bool SyncStateStore::EntryExists(std::string_view id) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT 1 FROM sync_entries WHERE id = :id");
  query.Bind(":id", id);
  return query.Step();
}

std::vector<SyncEntry> SyncStateStore::ListEntriesSince(UtcTime since, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT id, kind, value, updated_at FROM sync_entries WHERE owner_id = :owner AND updated_at > :since "
      "ORDER BY updated_at, id LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since)).Bind(":limit", limit);
  std::vector<SyncEntry> entries;
  while (query.Step()) {
    const auto time = LocalDatabase::ParseUtcOrNull(query.Text(3));
    // The query compares text; this compares the parsed instants and leaves out unreadable ones.
    // As rows can drop out after LIMIT has been applied, a list shorter than the limit does not
    // prove that there are no more.
    if (!time || !(*time > since)) continue;
    entries.push_back(ReadEntry(query, *time));
  }
  return entries;
}

// Continues after the pair of time and id, so entries with the same time can be split between
// pages: after (10:00, b) follow (10:00, c) and then (10:01, a). The ORDER BY has to use the same
// two columns, or entries would be skipped or repeated.
std::vector<SyncEntry> SyncStateStore::ListEntriesSince(UtcTime since, std::string_view after_id, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT id, kind, value, updated_at FROM sync_entries WHERE owner_id = :owner AND (updated_at > :since OR "
      "(updated_at = :since AND id > :after)) ORDER BY updated_at, id LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty())
      .Bind(":since", LocalDatabase::FormatUtc(since))
      .Bind(":after", after_id)
      .Bind(":limit", limit);
  std::vector<SyncEntry> entries;
  while (query.Step()) {
    const auto time = LocalDatabase::ParseUtcOrNull(query.Text(3));
    if (!time) continue;
    entries.push_back(ReadEntry(query, *time));
  }
  return entries;
}

// Newest first. An entry with an unreadable time is listed with the minimum time instead of being
// left out, unlike in ListEntriesSince.
std::vector<SyncEntry> SyncStateStore::ListEntries(int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT id, kind, value, updated_at FROM sync_entries WHERE owner_id = :owner "
      "ORDER BY updated_at DESC, id DESC LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":limit", limit);
  std::vector<SyncEntry> entries;
  while (query.Step()) entries.push_back(ReadEntry(query, ParseTimestamp(query.Text(3))));
  return entries;
}

int SyncStateStore::ClearEntries() {
  sql::Database db = LocalDatabase::OpenConnection();
  return static_cast<int>(
      db.Prepare("DELETE FROM sync_entries WHERE owner_id = :owner").Bind(":owner", ScopeOrEmpty()).Run());
}

int SyncStateStore::CountEntries() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT count(*) FROM sync_entries WHERE owner_id = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarInt(query);
}

// An entry has to be both older than the cutoff and outside the newest ones to go: with 30 days
// and 100 to keep, one of 40 days stays if it is among the newest 100.
int SyncStateStore::PruneEntries(int days, int keep) {
  days = std::clamp(days, kPruneMinDays, kPruneMaxDays);
  keep = std::max(keep, kPruneMinKeep);
  const std::string cutoff =
      LocalDatabase::FormatUtc(LocalDatabase::TimeSource().Now() - std::chrono::hours(24) * days);
  sql::Database db = LocalDatabase::OpenConnection();
  // The inner query repeats the owner, since otherwise the entries of other accounts would fill
  // the kept places.
  auto prune = db.Prepare(
      "DELETE FROM sync_entries WHERE owner_id = :owner AND updated_at < :cutoff AND id NOT IN "
      "(SELECT id FROM sync_entries WHERE owner_id = :owner ORDER BY updated_at DESC, id DESC LIMIT :keep)");
  prune.Bind(":owner", ScopeOrEmpty()).Bind(":cutoff", cutoff).Bind(":keep", keep);
  return static_cast<int>(prune.Run());
}

// The row is found by path alone, so the mark is shared by all accounts and servers. None means
// that there is no row or that its time cannot be read.
std::optional<UtcTime> SyncStateStore::GetMediaSyncedAt(std::string_view media_path) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT synced_at FROM media_sync WHERE media_path = :path");
  query.Bind(":path", media_path);
  if (!query.Step()) return std::nullopt;
  return LocalDatabase::ParseUtcOrNull(query.OptionalText(0));
}

int SyncStateStore::SetMediaSyncedAt(std::string_view media_path, UtcTime time) {
  sql::Database db = LocalDatabase::OpenConnection();
  auto upsert = db.Prepare(
      "INSERT INTO media_sync (media_path, synced_at) VALUES (:path, :time) "
      "ON CONFLICT(media_path) DO UPDATE SET synced_at = excluded.synced_at");
  return static_cast<int>(upsert.Bind(":path", media_path).Bind(":time", LocalDatabase::FormatUtc(time)).Run());
}

void SyncStateStore::ForgetMediaSynced(std::string_view media_path) {
  sql::Database db = LocalDatabase::OpenConnection();
  db.Prepare("DELETE FROM media_sync WHERE media_path = :path").Bind(":path", media_path).Run();
}

// Pairs of path and item id; a file shared by two items appears twice, once with each id.
std::vector<std::pair<std::string, std::string>> SyncStateStore::ListItemMediaNames() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT media_path, id FROM memory_items WHERE media_path IS NOT NULL AND media_path <> '' "
      "AND ifnull(owner_id, '') = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  std::vector<std::pair<std::string, std::string>> names;
  while (query.Step()) names.emplace_back(query.Text(0), query.Text(1));
  return names;
}

// A wanted file is a state row whose name holds the path and whose value is the item id. Wanting
// the same path again replaces the id and adds no second row.
void SyncStateStore::WantMedia(std::string_view media_path, std::string_view item_id) {
  Set(fmt::format("{}{}", MediaWantedPrefix, media_path), item_id);
}

std::vector<std::pair<std::string, std::string>> SyncStateStore::ListWantedMedia(int limit) const {
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const std::string& name : ListNames(MediaWantedPrefix, limit)) {
    // The listing and this read use separate connections, so a file forgotten in between gives
    // none and is skipped. Cutting off the prefix gives back the path.
    if (auto item_id = Get(name)) wanted.emplace_back(name.substr(MediaWantedPrefix.size()), std::move(*item_id));
  }
  return wanted;
}

void SyncStateStore::ForgetWantedMedia(std::string_view media_path) {
  Remove(fmt::format("{}{}", MediaWantedPrefix, media_path));
}

void SyncStateStore::RecordAutomaticWrite(std::string_view item_id, UtcTime written_at, UtcTime edited_at) {
  sql::Database db = LocalDatabase::OpenConnection();
  RecordAutomaticWrite(db, item_id, written_at, edited_at);
}

// Remembers for an item stamped by an automatic write when it was last edited before that, so that
// EditedAt can still tell. If the edit is not earlier there is nothing to keep apart, and an older
// record is removed because it no longer describes the item.
void SyncStateStore::RecordAutomaticWrite(sql::Database& db, std::string_view item_id, UtcTime written_at,
                                          UtcTime edited_at) {
  if (!(edited_at < written_at)) {
    ForgetAutomaticWrite(db, item_id);
    return;
  }
  // EditedAtOf splits this value at its first space, so the order of the two times and the single
  // space between them have to match there.
  Set(db, fmt::format("{}{}", AutomaticWritePrefix, item_id),
      fmt::format("{} {}", LocalDatabase::FormatUtc(written_at), LocalDatabase::FormatUtc(edited_at)));
}

namespace {

// The person time of an automatic write's record, while the item still
// has the update time the write stamped.
UtcTime EditedAtOf(const std::optional<std::string>& value, UtcTime updated_at) {
  // A record that cannot be relied on gives the update time itself: when it is absent, has no
  // space, has an unreadable time or does not fit the item's current update time.
  if (!value) return updated_at;
  const auto space = value->find(' ');
  if (space == std::string::npos) return updated_at;
  const auto written = LocalDatabase::ParseUtcOrNull(value->substr(0, space));
  const auto edited = LocalDatabase::ParseUtcOrNull(value->substr(space + 1));
  // A later write (an edit, a received copy) stamped the item anew.
  if (!written || !edited || *written != updated_at || !(*edited < updated_at)) return updated_at;
  // With written 12:00 and edited 09:00, an item updated at 12:00 gives 09:00. After an edit at
  // 12:30 the written time no longer matches, and the test above returns 12:30 without the record
  // having to be deleted.
  return *edited;
}

}  // namespace

UtcTime SyncStateStore::EditedAt(std::string_view item_id, UtcTime updated_at) const {
  return EditedAtOf(Get(fmt::format("{}{}", AutomaticWritePrefix, item_id)), updated_at);
}

// Reads on the caller's connection and therefore sees a record written earlier in the same open
// transaction.
UtcTime SyncStateStore::EditedAt(sql::Database& db, std::string_view item_id, UtcTime updated_at) const {
  return EditedAtOf(GetValue(db, ScopedKey(fmt::format("{}{}", AutomaticWritePrefix, item_id))), updated_at);
}

// The item's own UpdatedAt is passed to EditedAt, because a record counts just for the write that
// stamped that time. Without a matching record both times in the rank are equal.
CopyRank SyncStateStore::RankOf(const MemoryItem& item) const {
  return CopyRank::Copy(item.UpdatedAt, EditedAt(item.Id, item.UpdatedAt), item.CopyDigestValue());
}

void SyncStateStore::ForgetAutomaticWrite(std::string_view item_id) {
  Remove(fmt::format("{}{}", AutomaticWritePrefix, item_id));
}

void SyncStateStore::ForgetAutomaticWrite(sql::Database& db, std::string_view item_id) {
  db.Prepare("DELETE FROM sync_state WHERE key = :key")
      .Bind(":key", ScopedKey(fmt::format("{}{}", AutomaticWritePrefix, item_id)))
      .Run();
}

// A path already in the outbox keeps its row, and with it its place in the rowid order of
// ListQueuedMedia; the item id is replaced by the newest one.
void SyncStateStore::QueueMedia(std::string_view media_path, std::string_view item_id) {
  sql::Database db = LocalDatabase::OpenConnection();
  db.Prepare(
        "INSERT INTO sync_media_outbox (owner_id, media_path, item_id) VALUES (:owner, :path, :item) "
        "ON CONFLICT (owner_id, media_path) DO UPDATE SET item_id = excluded.item_id")
      .Bind(":owner", ScopeOrEmpty())
      .Bind(":path", media_path)
      .Bind(":item", item_id)
      .Run();
}

std::vector<SyncStateStore::QueuedMedia> SyncStateStore::ListQueuedMedia(int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT media_path, item_id FROM sync_media_outbox WHERE owner_id = :owner ORDER BY rowid LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":limit", limit);
  std::vector<QueuedMedia> queued;
  while (query.Step()) queued.push_back(QueuedMedia{query.Text(0), query.Text(1)});
  return queued;
}

// Takes paths off the outbox of the current scope; one that is not queued deletes nothing. The
// owner is read once, so the list is not split between two accounts.
void SyncStateStore::RemoveQueuedMedia(const std::vector<std::string>& media_paths) {
  if (media_paths.empty()) return;
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto remove = db.Prepare("DELETE FROM sync_media_outbox WHERE owner_id = :owner AND media_path = :path");
  for (const auto& path : media_paths) {
    remove.Reset();
    remove.Bind(":owner", owner).Bind(":path", path).Run();
  }
  tx.Commit();
}

int SyncStateStore::CountQueuedMedia() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT count(*) FROM sync_media_outbox WHERE owner_id = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarInt(query);
}

// Wraps the three statements of the other overload in a transaction, so the old tombstone is not
// lost without the new one being stored.
int SyncStateStore::AddTombstone(std::string_view item_id, UtcTime deleted_at) {
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  const int changed = AddTombstone(db, item_id, deleted_at);
  tx.Commit();
  return changed;
}

// Replaces the account's tombstone of the item, even by an earlier time, and clears the marks of
// the servers that had it. It opens no transaction, so the caller should have one open. The result
// counts the insert, not the deletes.
int SyncStateStore::AddTombstone(sql::Database& db, std::string_view item_id, UtcTime deleted_at) {
  const std::string owner = ScopeOrEmpty();
  db.Prepare("DELETE FROM sync_tombstones WHERE item_id = :id AND owner_id = :owner")
      .Bind(":id", item_id)
      .Bind(":owner", owner)
      .Run();
  // A new deletion goes to every server again.
  db.Prepare("DELETE FROM sync_tombstone_servers WHERE owner_id = :owner AND item_id = :id")
      .Bind(":owner", owner)
      .Bind(":id", item_id)
      .Run();
  const int64_t changed = db.Prepare("INSERT INTO sync_tombstones (item_id, owner_id, deleted_at) VALUES (:id, :owner, :at)")
                              .Bind(":id", item_id)
                              .Bind(":owner", owner)
                              .Bind(":at", LocalDatabase::FormatUtc(deleted_at))
                              .Run();
  return static_cast<int>(changed);
}

// With a server, the change record keeps its number and gets an origin, so the row is withheld
// from that server and still offered to others. Without one the record is deleted and the row goes
// nowhere. It has to run after the row is written, in the same transaction, and does nothing when
// there is no record.
void SyncStateStore::MarkReceived(sql::Database& db, int kind, std::string_view row_id, std::string_view server) {
  if (server.empty()) {
    db.Prepare("DELETE FROM sync_changes WHERE kind = :kind AND row_id = :id").Bind(":kind", kind).Bind(":id", row_id).Run();
    return;
  }
  db.Prepare("UPDATE sync_changes SET origin = :server WHERE kind = :kind AND row_id = :id")
      .Bind(":server", server)
      .Bind(":kind", kind)
      .Bind(":id", row_id)
      .Run();
}

int64_t SyncStateStore::ChangeCounter() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT value FROM sync_change_counter WHERE id = 1");
  return query.Step() ? query.Int64(0) : 0;
}

// Finds the known marks as ListNames does, but on the caller's connection, so it fits into an open
// transaction, and without a limit, since DropIfEveryServerHasIt needs the full list.
std::vector<std::string> SyncStateStore::KnownServers(sql::Database& db) const {
  const std::string low(ServerKnownPrefix);
  const std::string high = low + "\xff";
  const std::string suffix = fmt::format("{}{}", IdSeparator, ScopeOrEmpty());
  auto query = db.Prepare("SELECT key FROM sync_state WHERE key >= :low AND key < :high ORDER BY key");
  query.Bind(":low", low).Bind(":high", high);
  std::vector<std::string> servers;
  while (query.Step()) {
    const std::string key = query.Text(0);
    // The key needs room for prefix and suffix together; if they overlapped, the length computed
    // below would wrap around.
    if (key.size() < low.size() + suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    servers.push_back(key.substr(low.size(), key.size() - suffix.size() - low.size()));
  }
  return servers;
}

namespace {

// Drops the scope's tombstone of the item, and its marks, once every
// server in the list has it.
void DropIfEveryServerHasIt(sql::Database& db, const std::string& owner, std::string_view item_id,
                            const std::vector<std::string>& servers) {
  // An empty list skips the loop, so the tombstone is dropped at once; MarkTombstonesSent uses
  // this when servers are not told apart.
  auto has = db.Prepare("SELECT 1 FROM sync_tombstone_servers WHERE owner_id = :owner AND item_id = :id AND server = :server");
  for (const std::string& server : servers) {
    has.Reset();
    has.Bind(":owner", owner).Bind(":id", item_id).Bind(":server", server);
    // One server without the mark is enough to keep the tombstone: with A marked and B not, it
    // stays until B has it as well.
    if (!has.Step()) return;
  }
  db.Prepare("DELETE FROM sync_tombstones WHERE item_id = :id AND owner_id = :owner").Bind(":id", item_id).Bind(":owner", owner).Run();
  db.Prepare("DELETE FROM sync_tombstone_servers WHERE owner_id = :owner AND item_id = :id")
      .Bind(":owner", owner)
      .Bind(":id", item_id)
      .Run();
}

// A server that confirms the same deletion twice leaves one mark, as the second insert is ignored.
void MarkTombstone(sql::Database& db, const std::string& owner, std::string_view item_id, const std::string& server) {
  db.Prepare("INSERT OR IGNORE INTO sync_tombstone_servers (owner_id, item_id, server) VALUES (:owner, :id, :server)")
      .Bind(":owner", owner)
      .Bind(":id", item_id)
      .Bind(":server", server)
      .Run();
}

}  // namespace

// Records that the current server has these deletions and drops the ones no known server still
// needs. With A and B known, a report for A keeps the tombstone for B, and the later report for B
// removes it together with both marks.
void SyncStateStore::MarkTombstonesSent(const std::vector<std::string>& item_ids) {
  if (item_ids.empty()) return;
  const std::string owner = ScopeOrEmpty();
  const std::string server = Server();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  std::vector<std::string> servers = KnownServers(db);
  if (server.empty() || servers.empty()) {
    // No servers told apart: the one server has them.
    for (const std::string& id : item_ids) DropIfEveryServerHasIt(db, owner, id, {});
  } else {
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) servers.push_back(server);
    for (const std::string& id : item_ids) {
      // The mark has to come before the test, which would otherwise find the current server
      // without it and keep the tombstone.
      MarkTombstone(db, owner, id, server);
      DropIfEveryServerHasIt(db, owner, id, servers);
    }
  }
  tx.Commit();
}

// Passes a deletion received from the current server on to the other known ones. It has to be
// called while the item's row still exists, since without that row nothing is recorded. The early
// returns come before the first write, so they leave the store as it was.
void SyncStateStore::AddReceivedTombstone(std::string_view item_id, UtcTime deleted_at) {
  const std::string owner = ScopeOrEmpty();
  const std::string server = Server();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  std::vector<std::string> servers = KnownServers(db);
  if (server.empty() || servers.size() < 2) return;  // no other server to tell
  {
    // Only an item held here: the other servers can have it only from here.
    auto held = db.Prepare("SELECT 1 FROM memory_items WHERE id = :id AND ifnull(owner_id, '') = :owner");
    held.Bind(":id", item_id).Bind(":owner", owner);
    if (!held.Step()) return;
  }
  {
    auto query = db.Prepare("SELECT max(deleted_at) FROM sync_tombstones WHERE owner_id = :owner AND item_id = :id");
    query.Bind(":owner", owner).Bind(":id", item_id);
    // A stored deletion that is as late or later stays with its marks. Replacing it would clear
    // them and send the deletion again to servers that have it.
    if (query.Step() && !query.IsNull(0) && ParseTimestamp(query.Text(0)) >= deleted_at) return;  // as new here
  }
  AddTombstone(db, item_id, deleted_at);
  // Follows AddTombstone because that clears the marks. With this one set, ListTombstones does not
  // offer the deletion back to the server it came from.
  MarkTombstone(db, owner, item_id, server);
  tx.Commit();
}

// None stands for no tombstone in this scope as well as for one whose time cannot be read.
std::optional<UtcTime> SyncStateStore::TombstoneTime(std::string_view item_id) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT max(deleted_at) FROM sync_tombstones WHERE owner_id = :owner AND item_id = :id");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":id", item_id);
  if (!query.Step() || query.IsNull(0)) return std::nullopt;
  return LocalDatabase::ParseUtcOrNull(query.Text(0));
}

// Lists deletions by time, whichever servers have them, while ListTombstones leaves out those the
// current server has. The parsed time is tested again here, so a list shorter than the limit does
// not prove the end.
std::vector<SyncStateStore::Tombstone> SyncStateStore::ListTombstonesSince(UtcTime since, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT item_id, deleted_at FROM sync_tombstones WHERE owner_id = :owner AND deleted_at > :since "
      "ORDER BY deleted_at, item_id LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since)).Bind(":limit", limit);
  std::vector<Tombstone> tombstones;
  while (query.Step()) {
    const auto time = LocalDatabase::ParseUtcOrNull(query.Text(1));
    if (!time || !(*time > since)) continue;
    tombstones.emplace_back(query.Text(0), *time);
  }
  return tombstones;
}

std::vector<SyncStateStore::Tombstone> SyncStateStore::ListTombstones(int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  // The query sets no order, so a caller gets further by marking what was sent and asking again,
  // not by position. With no server set, the empty text matches no mark and the scope's tombstones
  // all qualify.
  auto query = db.Prepare(
      "SELECT t.item_id, t.deleted_at FROM sync_tombstones t WHERE t.owner_id = :owner AND NOT EXISTS "
      "(SELECT 1 FROM sync_tombstone_servers s WHERE s.owner_id = :owner AND s.item_id = t.item_id "
      "AND s.server = :server) LIMIT :limit");
  query.Bind(":owner", ScopeOrEmpty()).Bind(":server", Server()).Bind(":limit", limit);
  std::vector<Tombstone> tombstones;
  while (query.Step()) tombstones.emplace_back(query.Text(0), ParseTimestamp(query.Text(1)));
  return tombstones;
}

// Drops deletions whether or not the servers have them, unlike MarkTombstonesSent, so a server not
// yet told will not learn of them from here. The marks go in the same transaction, so none is left
// without its tombstone.
void SyncStateStore::RemoveTombstones(const std::vector<std::string>& item_ids) {
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto remove = db.Prepare("DELETE FROM sync_tombstones WHERE item_id = :id AND owner_id = :owner");
  auto unmark = db.Prepare("DELETE FROM sync_tombstone_servers WHERE owner_id = :owner AND item_id = :id");
  for (const auto& id : item_ids) {
    remove.Reset();
    remove.Bind(":id", id).Bind(":owner", owner).Run();
    unmark.Reset();
    unmark.Bind(":owner", owner).Bind(":id", id).Run();
  }
  tx.Commit();
}

// Includes tombstones that the current server has but another still lacks, so the count can be
// above zero while ListTombstones is empty.
int SyncStateStore::CountTombstones() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT count(*) FROM sync_tombstones WHERE owner_id = :owner");
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarInt(query);
}

}  // namespace quelo
