/*
 * Stores one row per owner and source reference, and every statement filters or writes by the
 * owner, so accounts never see each other's entries. Find and Record address a row by its
 * reference, while RecordDeletion starts from the item id and falls back to the reference.
 * CreateTable must have run on the database before any of them.
 */
#include "store/import_ledger.h"

#include "store/local_database.h"

namespace quelo {

// The primary key serves look-ups by reference; the second index serves RecordDeletion, which
// knows the item.
void ImportLedger::CreateTable(sql::Database& db) {
  db.Exec(R"sql(
CREATE TABLE IF NOT EXISTS import_ledger (
  owner_id TEXT NOT NULL,
  source_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner_id, source_ref)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS import_ledger_owner_item ON import_ledger(owner_id, item_id);
)sql");
}

std::optional<ImportLedger::Entry> ImportLedger::Find(std::string_view source_ref) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      "SELECT item_id, digest, deleted FROM import_ledger WHERE owner_id = :owner AND source_ref = :ref");
  query.Bind(":owner", owner_).Bind(":ref", source_ref);
  if (!query.Step()) return std::nullopt;
  return Entry{query.Text(0), query.Text(1), query.Int64(2) != 0};
}

// Replaces the whole entry, so passing deleted as false also lifts an earlier tombstone.
void ImportLedger::Record(std::string_view source_ref, std::string_view item_id, std::string_view digest,
                          bool deleted) {
  sql::Database db = LocalDatabase::OpenConnection();
  auto upsert = db.Prepare(
      "INSERT INTO import_ledger (owner_id, source_ref, item_id, digest, deleted) "
      "VALUES (:owner, :ref, :id, :digest, :deleted) "
      "ON CONFLICT(owner_id, source_ref) DO UPDATE SET item_id = excluded.item_id, digest = excluded.digest, "
      "deleted = excluded.deleted");
  upsert.Bind(":owner", owner_)
      .Bind(":ref", source_ref)
      .Bind(":id", item_id)
      .Bind(":digest", digest)
      .Bind(":deleted", deleted ? 1 : 0)
      .Run();
}

void ImportLedger::RecordDeletion(std::string_view item_id, std::string_view source_ref) {
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  // The digest is kept, so a later import can still tell the same content from a changed one.
  auto mark = db.Prepare("UPDATE import_ledger SET deleted = 1 WHERE owner_id = :owner AND item_id = :id");
  // Run gives the number of rows updated; zero means the item has no entry. Without a reference
  // there is no key to store a tombstone under.
  if (mark.Bind(":owner", owner_).Bind(":id", item_id).Run() == 0 && !source_ref.empty()) {
    // If the reference already has an entry for another item, that entry keeps its item id and
    // digest and only its flag changes.
    auto insert = db.Prepare(
        "INSERT INTO import_ledger (owner_id, source_ref, item_id, digest, deleted) VALUES (:owner, :ref, :id, '', 1) "
        "ON CONFLICT(owner_id, source_ref) DO UPDATE SET deleted = 1");
    insert.Bind(":owner", owner_).Bind(":ref", source_ref).Bind(":id", item_id).Run();
  }
  tx.Commit();
}

}  // namespace quelo
