#include "store/local_database.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "services/app_services.h"
#include "store/import_ledger.h"
#include "store/memory_item.h"
#include "util/console.h"
#include "util/disk_full.h"
#include "util/files.h"

namespace quelo {
namespace {

// ---- Schema ----------------------------------------------------------------

constexpr std::string_view kCreateItemTable = R"sql(
CREATE TABLE IF NOT EXISTS memory_items (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  content TEXT,
  summary TEXT,
  tags TEXT,
  keywords TEXT,
  time_hint TEXT,
  follow_up TEXT,
  file_name TEXT,
  media_path TEXT,
  content_type TEXT,
  status TEXT NOT NULL,
  content_kind TEXT,
  source_type TEXT,
  index_status TEXT,
  indexed_at TEXT,
  index_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  source TEXT,
  source_ref TEXT,
  owner_id TEXT
))sql";

// Columns the first layout of the item table lacked.
constexpr std::pair<std::string_view, std::string_view> kEarlyItemColumns[] = {
    {"time_hint", "ALTER TABLE memory_items ADD COLUMN time_hint TEXT"},
    {"follow_up", "ALTER TABLE memory_items ADD COLUMN follow_up TEXT"},
    {"source_ref", "ALTER TABLE memory_items ADD COLUMN source_ref TEXT"},
};

// Columns added by the later layouts (schema versions 4 and 5).
constexpr std::pair<std::string_view, std::string_view> kLaterItemColumns[] = {
    {"content_kind", "ALTER TABLE memory_items ADD COLUMN content_kind TEXT"},
    {"source_type", "ALTER TABLE memory_items ADD COLUMN source_type TEXT"},
    {"index_status", "ALTER TABLE memory_items ADD COLUMN index_status TEXT"},
    {"indexed_at", "ALTER TABLE memory_items ADD COLUMN indexed_at TEXT"},
    {"index_error", "ALTER TABLE memory_items ADD COLUMN index_error TEXT"},
};

constexpr std::string_view kCreateReminderTable = R"sql(
CREATE TABLE IF NOT EXISTS review_reminders (
  item_id TEXT PRIMARY KEY,
  due_at TEXT,
  snoozed_until TEXT,
  completed_at TEXT,
  level TEXT,
  interval_minutes INTEGER,
  remind_count INTEGER,
  status TEXT,
  title TEXT,
  created_at TEXT
))sql";

constexpr std::pair<std::string_view, std::string_view> kReminderColumns[] = {
    {"snoozed_until", "ALTER TABLE review_reminders ADD COLUMN snoozed_until TEXT"},
    {"completed_at", "ALTER TABLE review_reminders ADD COLUMN completed_at TEXT"},
    {"level", "ALTER TABLE review_reminders ADD COLUMN level TEXT"},
    {"interval_minutes", "ALTER TABLE review_reminders ADD COLUMN interval_minutes INTEGER"},
    {"remind_count", "ALTER TABLE review_reminders ADD COLUMN remind_count INTEGER"},
    {"status", "ALTER TABLE review_reminders ADD COLUMN status TEXT"},
    {"title", "ALTER TABLE review_reminders ADD COLUMN title TEXT"},
};

// Rows without an owner keep NULL; every scoped statement compares
// ifnull(owner_id, '') so these expression indexes serve it.
constexpr std::string_view kItemIndexes = R"sql(
CREATE INDEX IF NOT EXISTS memory_items_owner_created ON memory_items(ifnull(owner_id, ''), created_at, id);
CREATE INDEX IF NOT EXISTS memory_items_owner_updated ON memory_items(ifnull(owner_id, ''), updated_at, id);
CREATE INDEX IF NOT EXISTS memory_items_owner_source_ref ON memory_items(ifnull(owner_id, ''), source_ref);
CREATE INDEX IF NOT EXISTS memory_items_owner_source ON memory_items(ifnull(owner_id, ''), source, created_at, id);
CREATE INDEX IF NOT EXISTS memory_items_owner_indexed ON memory_items(ifnull(owner_id, ''), indexed_at, id);
CREATE INDEX IF NOT EXISTS memory_items_owner_unfinished ON memory_items(ifnull(owner_id, ''), created_at, id)
  WHERE ifnull(index_status, '') <> 'indexed';
)sql";

// Full-text index over the searchable texts, trigram tokens, so any
// substring of three or more characters (also Chinese or Japanese text)
// can be found. It reads its content from memory_items by rowid.
constexpr std::string_view kFtsExistsQuery =
    "SELECT count(*) FROM sqlite_master WHERE name = 'memory_items_fts'";
constexpr std::string_view kCreateFts = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS memory_items_fts USING fts5(
  title, summary, content, tags, keywords, follow_up,
  content='memory_items', content_rowid='rowid', tokenize='trigram'))sql";
// The update trigger fires only when an indexed text really changes, so
// bookkeeping updates (index status, times) never touch the index.
constexpr std::string_view kFtsTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS memory_items_fts_insert AFTER INSERT ON memory_items BEGIN
  INSERT INTO memory_items_fts(rowid, title, summary, content, tags, keywords, follow_up)
  VALUES (new.rowid, new.title, new.summary, new.content, new.tags, new.keywords, new.follow_up);
END;
CREATE TRIGGER IF NOT EXISTS memory_items_fts_delete AFTER DELETE ON memory_items BEGIN
  INSERT INTO memory_items_fts(memory_items_fts, rowid, title, summary, content, tags, keywords, follow_up)
  VALUES ('delete', old.rowid, old.title, old.summary, old.content, old.tags, old.keywords, old.follow_up);
END;
CREATE TRIGGER IF NOT EXISTS memory_items_fts_update
AFTER UPDATE OF title, summary, content, tags, keywords, follow_up ON memory_items
WHEN old.title IS NOT new.title OR old.summary IS NOT new.summary OR old.content IS NOT new.content
  OR old.tags IS NOT new.tags OR old.keywords IS NOT new.keywords OR old.follow_up IS NOT new.follow_up
BEGIN
  INSERT INTO memory_items_fts(memory_items_fts, rowid, title, summary, content, tags, keywords, follow_up)
  VALUES ('delete', old.rowid, old.title, old.summary, old.content, old.tags, old.keywords, old.follow_up);
  INSERT INTO memory_items_fts(rowid, title, summary, content, tags, keywords, follow_up)
  VALUES (new.rowid, new.title, new.summary, new.content, new.tags, new.keywords, new.follow_up);
END;
)sql";
constexpr std::string_view kFillFts = "INSERT INTO memory_items_fts(memory_items_fts) VALUES ('rebuild')";

constexpr std::string_view kCreateLinkTable = R"sql(
CREATE TABLE IF NOT EXISTS memory_links (
  id TEXT PRIMARY KEY,
  owner_id TEXT,
  from_item_id TEXT NOT NULL,
  to_item_id TEXT NOT NULL,
  link_type TEXT NOT NULL,
  label_a TEXT,
  label_b TEXT,
  created_at TEXT,
  updated_at TEXT,
  deleted_at TEXT
))sql";
constexpr std::pair<std::string_view, std::string_view> kLinkColumns[] = {
    {"label_a", "ALTER TABLE memory_links ADD COLUMN label_a TEXT"},
    {"label_b", "ALTER TABLE memory_links ADD COLUMN label_b TEXT"},
};
constexpr std::string_view kLinkIndexes = R"sql(
CREATE INDEX IF NOT EXISTS memory_links_owner_ends ON memory_links(owner_id, from_item_id, to_item_id, link_type);
CREATE INDEX IF NOT EXISTS memory_links_owner_to ON memory_links(owner_id, to_item_id);
CREATE INDEX IF NOT EXISTS memory_links_owner_updated ON memory_links(owner_id, updated_at, id);
)sql";

// Sync bookkeeping: scoped key/values, entries, media marks, tombstones.
constexpr std::string_view kSyncSchemaStatement = R"sql(
CREATE TABLE IF NOT EXISTS sync_state (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS sync_entries (id TEXT PRIMARY KEY, owner_id TEXT, kind TEXT, value TEXT, updated_at TEXT);
CREATE INDEX IF NOT EXISTS sync_entries_owner_updated ON sync_entries(owner_id, updated_at);
CREATE TABLE IF NOT EXISTS media_sync (media_path TEXT PRIMARY KEY, synced_at TEXT);
CREATE TABLE IF NOT EXISTS sync_tombstones (item_id TEXT NOT NULL, owner_id TEXT, deleted_at TEXT);
CREATE INDEX IF NOT EXISTS sync_tombstones_owner_item ON sync_tombstones(owner_id, item_id);
CREATE TABLE IF NOT EXISTS sync_tombstone_servers (owner_id TEXT NOT NULL, item_id TEXT NOT NULL,
  server TEXT NOT NULL, PRIMARY KEY (owner_id, item_id, server)) WITHOUT ROWID;
)sql";

// Local change order of the synchronised rows (items, entries, links):
// each insert, and each write that moves a row's update time, gives the
// row the next number of one counter inside the writing transaction (a row
// of sync_changes per changed row, kept by triggers). Writes are
// serialised, so numbers follow commit order and a sync pass that sends
// "after the last number sent" never passes over a row written while it
// ran. A local write clears the change row's origin; the writer of a row
// received from a sync server sets it to that server: the row is not sent
// back there, but goes to the account's other servers. Media files still
// to send wait in an outbox until they have gone.
struct ChangeTable {
  std::string_view table;
  int kind;  // the position of the kind among the sync cursors
  std::string_view owner;
};
constexpr ChangeTable kChangeTables[] = {
    {"memory_items", 0, "ifnull(new.owner_id, '')"},
    {"sync_entries", 1, "ifnull(new.owner_id, '')"},
    {"memory_links", 4, "ifnull(new.owner_id, '')"},
};
constexpr std::string_view kChangeSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_change_counter (id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);
INSERT OR IGNORE INTO sync_change_counter (id, value) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS sync_changes (kind INTEGER NOT NULL, row_id TEXT NOT NULL, owner_id TEXT NOT NULL,
  seq INTEGER NOT NULL, origin TEXT, PRIMARY KEY (kind, row_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sync_changes_order ON sync_changes(owner_id, kind, seq);
CREATE INDEX IF NOT EXISTS memory_items_media ON memory_items(media_path) WHERE media_path IS NOT NULL;
CREATE TABLE IF NOT EXISTS sync_media_outbox (owner_id TEXT NOT NULL, media_path TEXT NOT NULL,
  item_id TEXT NOT NULL, PRIMARY KEY (owner_id, media_path));
)sql";
// {0} table, {1} kind, {2} owner expression. (An upsert, not INSERT OR
// REPLACE: a trigger's conflict clause gives way to the outer statement's.)
constexpr std::string_view kChangeTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS {0}_change_insert AFTER INSERT ON {0} BEGIN
  UPDATE sync_change_counter SET value = value + 1 WHERE id = 1;
  INSERT INTO sync_changes (kind, row_id, owner_id, seq)
  VALUES ({1}, new.id, {2}, (SELECT value FROM sync_change_counter WHERE id = 1))
  ON CONFLICT (kind, row_id) DO UPDATE SET owner_id = excluded.owner_id, seq = excluded.seq, origin = NULL;
END;
CREATE TRIGGER IF NOT EXISTS {0}_change_update AFTER UPDATE OF updated_at ON {0}
WHEN new.updated_at IS NOT old.updated_at BEGIN
  UPDATE sync_change_counter SET value = value + 1 WHERE id = 1;
  INSERT INTO sync_changes (kind, row_id, owner_id, seq)
  VALUES ({1}, new.id, {2}, (SELECT value FROM sync_change_counter WHERE id = 1))
  ON CONFLICT (kind, row_id) DO UPDATE SET owner_id = excluded.owner_id, seq = excluded.seq, origin = NULL;
END;
CREATE TRIGGER IF NOT EXISTS {0}_change_delete AFTER DELETE ON {0} BEGIN
  DELETE FROM sync_changes WHERE kind = {1} AND row_id = old.id;
END;
)sql";

// The due-time index of the reminder rows not completed: completed rows
// keep their last due time, and the due lists must not walk them (the
// index of every row's due time it replaces is dropped).
constexpr std::string_view kReminderDueIndexStatement =
    "CREATE INDEX IF NOT EXISTS review_reminders_active_due ON review_reminders(due_at) "
    "WHERE completed_at IS NULL; DROP INDEX IF EXISTS review_reminders_due;";
// The completion history of the last days reads its rows through this.
constexpr std::string_view kReminderCompletedIndexStatement =
    "CREATE INDEX IF NOT EXISTS review_reminders_completed ON review_reminders(completed_at)";

// The ids of the items without a reminder row, kept by triggers, so the
// planning pass finds new items by reading them alone instead of walking
// every item for a missing row. Filled once when the table is created.
constexpr std::string_view kUnplannedExistsQuery =
    "SELECT count(*) FROM sqlite_master WHERE name = 'review_unplanned'";
constexpr std::string_view kUnplannedTable = R"sql(
CREATE TABLE IF NOT EXISTS review_unplanned (item_id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS review_unplanned_item_insert AFTER INSERT ON memory_items
WHEN NOT EXISTS (SELECT 1 FROM review_reminders WHERE item_id = new.id)
BEGIN
  INSERT OR IGNORE INTO review_unplanned(item_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS review_unplanned_item_delete AFTER DELETE ON memory_items BEGIN
  DELETE FROM review_unplanned WHERE item_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS review_unplanned_row_insert AFTER INSERT ON review_reminders BEGIN
  DELETE FROM review_unplanned WHERE item_id = new.item_id;
END;
CREATE TRIGGER IF NOT EXISTS review_unplanned_row_delete AFTER DELETE ON review_reminders
WHEN EXISTS (SELECT 1 FROM memory_items WHERE id = old.item_id)
BEGIN
  INSERT OR IGNORE INTO review_unplanned(item_id) VALUES (old.item_id);
END;
)sql";
constexpr std::string_view kFillUnplanned =
    "INSERT OR IGNORE INTO review_unplanned(item_id) SELECT m.id FROM memory_items m "
    "WHERE NOT EXISTS (SELECT 1 FROM review_reminders r WHERE r.item_id = m.id)";

// A stored time already in the one text form: only other rows are parsed.
// LIKE checks the shape on the covering time indexes (no table scan); the
// two case-sensitive letters are checked apart, as LIKE ignores case. A
// text of this shape is either canonical or unreadable, and unreadable
// times are left as they are anyway.
constexpr std::string_view kNonCanonicalTimeFormat =
    "SELECT id FROM memory_items WHERE NOT ({0} LIKE '____-__-__T__:__:__.______Z' "
    "AND substr({0}, 11, 1) = 'T' AND substr({0}, 27, 1) = 'Z')";

constexpr std::string_view kNotInitializedText = "the database path is not set; LocalDatabase::Initialize has not run";

// ---- Static state ------------------------------------------------------------

std::mutex& PathLock() {
  static std::mutex mu;
  return mu;
}
std::string& PathValue() {
  static std::string path;
  return path;
}
// The connections of the file at PathValue(), guarded by PathLock().
std::shared_ptr<sql::ConnectionPool>& PoolValue() {
  static std::shared_ptr<sql::ConnectionPool> pool;
  return pool;
}
std::atomic<bool> g_full_text_available{false};
std::atomic<const Clock*> g_clock{&Clock::System()};

// An idle connection held from Initialize on. While it is open, the
// per-operation connections are never the file's last one, so closing
// them neither checkpoints nor deletes the WAL and its index, which would
// otherwise be rebuilt by every operation. It runs no statements after
// Initialize.
std::mutex& KeeperLock() {
  static std::mutex mu;
  return mu;
}
std::optional<sql::Database>& Keeper() {
  static std::optional<sql::Database> keeper;
  return keeper;
}

// ---- Checkpoints -------------------------------------------------------------

// The lock waits of every connection of the process: a commit wakes them.
// Never destroyed: connections kept in statics close after it at exit.
sql::BusyWaiter& LockWaiter() {
  static auto* const waiter = new sql::BusyWaiter(LocalDatabase::BusyTimeout, std::chrono::milliseconds(1));
  return *waiter;
}

// The write-ahead log's frames at the last checkpoint started from a commit.
std::atomic<int> g_checkpointed_at{0};

// Replaces SQLite's automatic checkpoint (which the hook turns off): a
// commit copies the log into the database once the log holds
// CheckpointFrames frames more than at the last checkpoint. SQLite's own
// tries again after every commit while the log cannot start over (some
// connection always reading, as with several captures at once), and each
// try syncs both files; here one try serves each CheckpointFrames frames.
int CheckpointAfterCommit(void*, sqlite3* db, const char* name, int frames) {
  // The commit has released the write lock.
  LockWaiter().WriteEnded();
  int last = g_checkpointed_at.load();
  if (frames < last) {
    // The log started over.
    g_checkpointed_at.compare_exchange_strong(last, 0);
    last = 0;
  }
  if (frames - last >= LocalDatabase::CheckpointFrames && g_checkpointed_at.compare_exchange_strong(last, frames)) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// ---- Column steps ------------------------------------------------------------

int64_t CountColumns(sql::Database& db, std::string_view table, std::string_view column) {
  auto query = db.Prepare("SELECT count(*) FROM pragma_table_info(:table) WHERE name = :name");
  query.Bind(":table", table).Bind(":name", column);
  return query.Step() ? query.Int64(0) : 0;
}

void EnsureColumn(sql::Database& db, std::string_view table, std::string_view column, std::string_view statement) {
  if (CountColumns(db, table, column) <= 0) db.Exec(statement);
}

void EnsureItemColumn(sql::Database& db, std::string_view column, std::string_view statement) {
  EnsureColumn(db, "memory_items", column, statement);
}

void EnsureLinkColumn(sql::Database& db, std::string_view column, std::string_view statement) {
  EnsureColumn(db, "memory_links", column, statement);
}

// ---- Upgrade steps -------------------------------------------------------------

void ApplyItemColumnMigrations(sql::Database& db) {
  for (const auto& [column, statement] : kLaterItemColumns) EnsureItemColumn(db, column, statement);
  db.Exec(kItemIndexes);
}

void SetupFullTextIndex(sql::Database& db) {
  g_full_text_available = false;
  bool existed = false;
  {
    auto query = db.Prepare(kFtsExistsQuery);
    existed = query.Step() && query.Int64(0) > 0;
  }
  try {
    db.Exec(kCreateFts);
  } catch (const std::exception& e) {
    ConsoleLine("Full-text index unavailable: {}\n", e.what());
    return;
  }
  g_full_text_available = true;
  try {
    sql::Transaction tx(db);
    db.Exec(kFtsTriggers);
    tx.Commit();
  } catch (const std::exception& e) {
    ConsoleLine("Full-text index triggers failed: {}\n", e.what());
    g_full_text_available = false;
    return;
  }
  if (!existed) {
    try {
      db.Exec(kFillFts);
    } catch (const std::exception& e) {
      ConsoleLine("Full-text index fill failed: {}\n", e.what());
    }
  }
}

void CreateUnplannedTable(sql::Database& db) {
  sql::Transaction tx(db);
  bool existed = false;
  {
    auto query = db.Prepare(kUnplannedExistsQuery);
    existed = query.Step() && query.Int64(0) > 0;
  }
  db.Exec(kUnplannedTable);
  if (!existed) db.Exec(kFillUnplanned);
  tx.Commit();
}

void CreateLinkTable(sql::Database& db) {
  db.Exec(kCreateLinkTable);
  for (const auto& [column, statement] : kLinkColumns) EnsureLinkColumn(db, column, statement);
  db.Exec(kLinkIndexes);
}

// Adds the change order. Rows of an older file are numbered once in
// rowid order, so each account's first pass after the upgrade sends them
// all (the server keeps its own copy of anything it already has).
void CreateChangeOrder(sql::Database& db) {
  sql::Transaction tx(db);
  bool existed = false;
  {
    auto query = db.Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'sync_changes'");
    existed = query.Step() && query.Int64(0) > 0;
  }
  db.Exec(kChangeSchema);
  if (existed) {
    // A file of an older version: change rows without an origin, and
    // triggers that would keep a received row's origin through a local
    // write; they are made again below.
    bool has_origin = false;
    {
      auto query = db.Prepare("SELECT 1 FROM pragma_table_info('sync_changes') WHERE name = 'origin'");
      has_origin = query.Step();
    }
    if (!has_origin) {
      db.Exec("ALTER TABLE sync_changes ADD COLUMN origin TEXT");
      for (const ChangeTable& t : kChangeTables) {
        db.Exec(fmt::format("DROP TRIGGER IF EXISTS {0}_change_insert; DROP TRIGGER IF EXISTS {0}_change_update;",
                            t.table));
      }
    }
  }
  if (!existed) {
    for (const ChangeTable& t : kChangeTables) {
      db.Exec(fmt::format("INSERT OR REPLACE INTO sync_changes (kind, row_id, owner_id, seq) "
                          "SELECT {}, id, ifnull(owner_id, ''), rowid FROM {}",
                          t.kind, t.table));
    }
    db.Exec("UPDATE sync_change_counter SET value = (SELECT ifnull(max(seq), 0) FROM sync_changes)");
  }
  for (const ChangeTable& t : kChangeTables) {
    db.Exec(fmt::format(fmt::runtime(kChangeTriggers), t.table, t.kind, t.owner));
  }
  tx.Commit();
}

void EnsureReminderColumns(sql::Database& db) {
  for (const auto& [column, statement] : kReminderColumns) EnsureColumn(db, "review_reminders", column, statement);
}

// Brings every readable stored time into the one text form. Only rows whose
// text actually changes are written, so a normal start writes nothing.
void NormalizeItemTimes(sql::Database& db) {
  sql::Transaction tx(db);
  std::set<std::string> candidates;
  for (const char* column : {"created_at", "updated_at"}) {
    auto query = db.Prepare(fmt::format(kNonCanonicalTimeFormat, column));
    while (query.Step()) candidates.insert(query.Text(0));
  }
  if (candidates.empty()) return;  // the transaction ends without a write
  auto read = db.Prepare("SELECT created_at, updated_at FROM memory_items WHERE id = :id");
  auto update = db.Prepare("UPDATE memory_items SET created_at = :created, updated_at = :updated WHERE id = :id");
  for (const auto& id : candidates) {
    read.Reset();
    read.Bind(":id", id);
    if (!read.Step()) continue;
    const auto created_text = read.OptionalText(0);
    const auto updated_text = read.OptionalText(1);
    const auto created = LocalDatabase::ParseUtcOrNull(created_text);
    const auto updated = LocalDatabase::ParseUtcOrNull(updated_text);
    if (!created || !updated) continue;  // unreadable rows stay as they are
    const std::string created_norm = LocalDatabase::FormatUtc(*created);
    const std::string updated_norm = LocalDatabase::FormatUtc(*updated);
    if (created_norm == *created_text && updated_norm == *updated_text) continue;
    update.Reset();
    update.Bind(":created", created_norm).Bind(":updated", updated_norm).Bind(":id", id).Run();
  }
  tx.Commit();
}

// Rewrites tags and keywords in the compact list form. A malformed list is
// logged and left as it is: one bad row must not stop every start-up.
void NormalizeItemLists(sql::Database& db) {
  sql::Transaction tx(db);
  struct Change {
    std::string id, tags, keywords;
  };
  std::vector<Change> changes;
  {
    auto query = db.Prepare("SELECT id, tags, keywords FROM memory_items");
    while (query.Step()) {
      const std::string id = query.Text(0);
      bool changed = false;
      auto normalize = [&](int column) {
        const auto stored = query.OptionalText(column);
        try {
          std::string normal = MemoryItem::FormatStringList(MemoryItem::ParseStringList(stored));
          if (!stored || normal != *stored) changed = true;
          return normal;
        } catch (const MalformedListError& e) {
          AppServices::Log("Stored list left as is in item {}: {}", id, e.what());
          return *stored;
        }
      };
      Change change{id, normalize(1), normalize(2)};
      if (changed) changes.push_back(std::move(change));
    }
  }
  if (changes.empty()) return;
  auto update = db.Prepare("UPDATE memory_items SET tags = :tags, keywords = :keywords WHERE id = :id");
  for (const auto& change : changes) {
    update.Reset();
    update.Bind(":tags", change.tags).Bind(":keywords", change.keywords).Bind(":id", change.id).Run();
  }
  tx.Commit();
}

std::string BackupStamp() {
  const CivilTime t = g_clock.load()->Now().ToLocal();
  return fmt::format(LocalDatabase::BackupStampFormat, t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

// Copies the existing file at path, of schema version `version`, beside
// itself before the upgrade when the version is older than the current
// one. Failures only print a diagnostic line.
void BackupIfOutdated(const std::string& path, int version) {
  if (version >= LocalDatabase::CurrentSchemaVersion) return;
  const std::string backup_path = fmt::format("{}{}{}{}{}", path, LocalDatabase::BackupNamePartA, version,
                                              LocalDatabase::BackupNamePartB, BackupStamp());
  // The online backup copies committed pages that still sit in a WAL file;
  // VACUUM INTO is the second way. A plain file copy would miss the WAL.
  std::string first_error;
  try {
    sql::Database db = sql::Database::Open(path);
    db.BackupTo(backup_path);
    ConsoleLine("Database backup written: {}\n", backup_path);
    return;
  } catch (const std::exception& e) {
    first_error = e.what();
  }
  try {
    std::error_code ignored;
    std::filesystem::remove(backup_path, ignored);
    sql::Database db = sql::Database::Open(path);
    db.Prepare("VACUUM INTO :path").Bind(":path", backup_path).Run();
    ConsoleLine("Database backup written: {}\n", backup_path);
  } catch (const std::exception& e) {
    std::error_code ignored;
    std::filesystem::remove(backup_path, ignored);  // no half-written copy stays behind
    ConsoleLine("Database backup failed: {}; copy failed as well: {}\n", first_error, e.what());
  }
}

}  // namespace

// ---- Public ------------------------------------------------------------------

std::string LocalDatabase::DbPath() {
  std::lock_guard lock(PathLock());
  return PathValue();
}

void LocalDatabase::CloseIdleConnections() {
  std::shared_ptr<sql::ConnectionPool> pool;
  {
    std::lock_guard lock(PathLock());
    pool = PoolValue();
  }
  if (pool) pool->Close();
}

bool LocalDatabase::FullTextAvailable() { return g_full_text_available; }

sql::Database LocalDatabase::OpenConnection() {
  std::shared_ptr<sql::ConnectionPool> pool;
  {
    std::lock_guard lock(PathLock());
    if (PathValue().empty()) throw std::logic_error(std::string(kNotInitializedText));
    if (!PoolValue() || PoolValue()->Path() != PathValue()) {
      if (PoolValue()) PoolValue()->Close();
      g_checkpointed_at = 0;
      PoolValue() = sql::ConnectionPool::Create(PathValue(), IdleConnections, [](sql::Database& db) {
        // The lock waits first: the pragmas are this connection's first
        // statements and may meet another connection's lock.
        LockWaiter().Install(db);
        db.Exec(ConnectionPragma);
        sqlite3_wal_hook(db.handle(), &CheckpointAfterCommit, nullptr);
        open_count_.fetch_add(1, std::memory_order_relaxed);
      });
    }
    pool = PoolValue();
  }
  return pool->Take();
}

void LocalDatabase::WriteShared(const std::function<void(sql::Database&)>& write) {
  // Never destroyed: writes may run while statics are torn down at exit.
  static auto* const batcher = new sql::WriteBatcher([] { return OpenConnection(); });
  batcher->Run(write);
}

int LocalDatabase::ReadSchemaVersion(const std::string& path) {
  if (!files::Exists(path)) return 0;
  sql::Database db = sql::Database::Open(path, SQLITE_OPEN_READONLY);
  auto query = db.Prepare("PRAGMA user_version");
  return query.Step() ? static_cast<int>(query.Int64(0)) : 0;
}

void LocalDatabase::SetSchemaVersion(sql::Database& db, int version) {
  db.Exec(fmt::format("{}{}", SetVersionPrefix, version));
}

void LocalDatabase::Initialize(const std::string& data_dir) {
  try {
    InitializeFiles(data_dir);
  } catch (const std::exception& failure) {
    // SQLite often reports a full disk as a plain I/O error: the folder's
    // free space tells.
    if (!IsDiskFull(failure) && !files::IsOutOfSpace(data_dir)) throw;
    throw std::system_error(ENOSPC, std::generic_category(),
                            fmt::format("The disk holding {} is full; free some space and start again", data_dir));
  }
}

void LocalDatabase::InitializeFiles(const std::string& data_dir) {
  files::EnsureDirectory(data_dir);
  std::shared_ptr<sql::ConnectionPool> previous_pool;
  {
    std::lock_guard lock(PathLock());
    PathValue() = files::Join(data_dir, DatabaseFileName);
    // Connections of an earlier Initialize may hold an old schema: a new
    // pool serves from here on, and the old one's close as they return.
    previous_pool = std::exchange(PoolValue(), nullptr);
  }
  if (previous_pool) previous_pool->Close();
  const std::string path = DbPath();
  // SQLite would open a FIFO in the database's place and wait on it for
  // good: what is not a regular file is refused before anything opens it.
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + std::string(suffix);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw std::runtime_error(fmt::format("{} is not a regular file; move it aside and start again", file));
    }
  }
  try {
    OpenFiles(path);
  } catch (const sql::Error& failure) {
    throw sql::NamingFile(failure, path);
  }
}

void LocalDatabase::OpenFiles(const std::string& path) {
  const bool existed = files::Exists(path);
  const int start_version = existed ? ReadSchemaVersion(path) : 0;
  if (existed) BackupIfOutdated(path, start_version);

  sql::Database db = OpenConnection();
  db.Exec(kCreateItemTable);
  for (const auto& [column, statement] : kEarlyItemColumns) EnsureItemColumn(db, column, statement);
  db.Exec(kCreateReminderTable);

  ApplyItemColumnMigrations(db);
  SetupFullTextIndex(db);
  CreateLinkTable(db);
  db.Exec(kSyncSchemaStatement);
  CreateChangeOrder(db);
  EnsureReminderColumns(db);
  // This version writes every time in the one form, so only a file of an
  // older version can hold others: a normal start reads no item rows.
  if (start_version < CurrentSchemaVersion) NormalizeItemTimes(db);
  db.Exec(kReminderDueIndexStatement);
  db.Exec(kReminderCompletedIndexStatement);
  CreateUnplannedTable(db);
  ImportLedger::CreateTable(db);

  if (start_version < CurrentSchemaVersion) NormalizeItemLists(db);
  // Written only when it differs (nothing above changes it), so a normal
  // start leaves the file alone.
  if (start_version != CurrentSchemaVersion) SetSchemaVersion(db, CurrentSchemaVersion);

  std::optional<sql::Database> previous;
  {
    std::lock_guard lock(KeeperLock());
    previous = std::move(Keeper());
    Keeper() = std::move(db);
  }
}

void LocalDatabase::SetClock(const Clock& clock) { g_clock.store(&clock); }

const Clock& LocalDatabase::TimeSource() { return *g_clock.load(); }

UtcTime LocalDatabase::UtcNow() { return NormalizeUtc(TimeSource().Now()); }

std::string LocalDatabase::UtcNowText() { return FormatUtc(TimeSource().Now()); }

std::string LocalDatabase::FormatUtc(UtcTime time) { return NormalizeUtc(time).ToText(); }

std::optional<UtcTime> LocalDatabase::ParseUtcOrNull(std::string_view text) { return UtcTime::Parse(text); }

std::optional<UtcTime> LocalDatabase::ParseUtcOrNull(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return UtcTime::Parse(*text);
}

}  // namespace quelo
