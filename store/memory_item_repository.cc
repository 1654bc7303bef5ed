/*
 * Stores and loads items as rows of memory_items, with nearly every statement limited to the rows
 * of one owner scope. Local writes move an item's update time past the stored one, while copies
 * received from elsewhere keep their own time and are written only when they outrank both the
 * stored copy and a deletion recorded here. Sequences that read before they write do both in one
 * transaction, so that no other writer comes between. Small single writes go through
 * LocalDatabase::WriteShared and share commits instead. Column names, parameter names and the
 * fields bound to them must stay in step across the statements here.
 */
#include "store/memory_item_repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_sql.h"
#include "store/sync_state_store.h"
#include "util/copy_order.h"
#include "util/text.h"

namespace quelo {
namespace {

using item_sql::kColumns;
using item_sql::kOwnerCondition;

// The texts end in a space because the column name or the item id follows directly.
constexpr std::string_view kUpdateColumnErrorText = "column cannot be updated: ";
constexpr std::string_view kOtherOwnerErrorText = "item id is held by another account: ";
constexpr std::string_view kUnreadableTimeText = "unreadable stored time in item ";

// Insert, or overwrite the row with the same id only when it belongs to
// :scope. Zero changes means the id is another account's row.
const std::string& ItemWriteStatement() {
  // Built once, at the first call, from kColumns: "title" yields the parameter ":title" and the
  // assignment "title = excluded.title". A column added to kColumns therefore needs a matching
  // bind in BindItemParameters. The id gets no assignment, since it is the conflict key and
  // already equal.
  static const std::string statement = [] {
    std::vector<std::string> columns;
    for (auto piece : text::SplitOnWhiteSpace(text::ReplaceAll(kColumns, ",", " "))) columns.push_back(piece);
    std::vector<std::string> params, updates;
    for (const auto& c : columns) {
      params.push_back(":" + c);
      if (c != "id") updates.push_back(c + " = excluded." + c);
    }
    return fmt::format(
        "INSERT INTO memory_items ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {} "
        "WHERE ifnull(memory_items.owner_id, '') = :scope",
        kColumns, text::Join(params, ", "), text::Join(updates, ", "));
  }();
  return statement;
}

// Returns the number of rows changed. The scope guards the row already there, whereas the owner
// written is the item's own OwnerId, so callers settle that field first.
int64_t WriteItem(sql::Database& db, const MemoryItem& item, const std::string& scope) {
  auto write = db.Prepare(ItemWriteStatement());
  MemoryItemRepository::BindItemParameters(write, item);
  write.Bind(":scope", scope);
  return write.Run();
}

// The stored update time of the scope's item, when it has one.
std::optional<UtcTime> StoredUpdateTime(sql::Database& db, const std::string& scope, std::string_view id) {
  auto query = db.Prepare(fmt::format("SELECT updated_at FROM memory_items WHERE id = :id AND {}", kOwnerCondition));
  query.Bind(":id", id).Bind(":owner", scope);
  if (!query.Step()) return std::nullopt;
  // An unreadable time becomes the minimum, so an empty result means just one thing: the scope has
  // no such item. Any real time then counts as later than the unreadable one.
  return LocalDatabase::ParseUtcOrNull(query.OptionalText(0)).value_or(UtcTime::Min());
}

// An update time after `previous`: now, or one microsecond later when the
// clock has not passed it (a clock behind the device that wrote last).
UtcTime NextUpdateTime(UtcTime previous) {
  // With a stored time of 12:00:00.000005 and a clock still at 11:59:00, the result is
  // 12:00:00.000006. One microsecond is the smallest step the stored text can show, so the new
  // text also sorts after the old one.
  return std::max(LocalDatabase::UtcNow(), previous + std::chrono::microseconds(1));
}

// Writes the item; an id that another owner's item holds is an error. A
// write over a stored row always moves its update time forward, so the
// change wins over the copies elsewhere.
void WriteOwnItem(sql::Database& db, MemoryItem& item, const std::string& scope) {
  // A time already later than the stored one is kept; an equal or earlier one is replaced. The
  // item is changed in place, so the caller sees the time that was written. Reading and writing
  // must happen in one write transaction, or another writer could move the stored time in between.
  if (const auto stored = StoredUpdateTime(db, scope, item.Id); stored && !(item.UpdatedAt > *stored)) {
    item.UpdatedAt = NextUpdateTime(*stored);
  }
  // The upsert changes no row just when the id exists under another owner, because a new id is
  // inserted and an own row is overwritten.
  if (WriteItem(db, item, scope) == 0) {
    throw sql::Error(SQLITE_CONSTRAINT_PRIMARYKEY, std::string(kOtherOwnerErrorText) + item.Id);
  }
}

// The scope a save writes in; an item without an owner takes the scope's.
std::string TakeScope(MemoryItem& item, const std::optional<std::string>& scope) {
  // Without a scope the owner stays absent and the empty string is returned. The two agree,
  // because the upsert compares ifnull(owner_id, '') with the scope.
  if (!item.OwnerId) item.OwnerId = scope;
  return scope.value_or(std::string());
}

// Stricter than ParseUtcOrNull: a NULL or unreadable value throws, since CreatedAt and UpdatedAt
// have no way to say "none". The message names the item and the column so that the row can be
// found.
UtcTime ReadTime(const sql::Statement& row, int column, std::string_view name, std::string_view id) {
  const auto text = row.OptionalText(column);
  const auto time = text ? UtcTime::Parse(*text) : std::nullopt;
  if (!time) throw std::runtime_error(fmt::format("{}{} ({})", kUnreadableTimeText, id, name));
  return *time;
}

// A malformed list is logged and read as empty, so one bad column does not make the whole item, or
// the whole result set it is in, unreadable.
std::vector<std::string> ReadList(const sql::Statement& row, int column, std::string_view name,
                                  std::string_view item_id) {
  const auto text = row.OptionalText(column);
  try {
    return MemoryItem::ParseStringList(text);
  } catch (const MalformedListError& e) {
    AppServices::Log("Malformed list read as empty in item {} ({}): {}", item_id, name, e.what());
    return {};
  }
}

// The id of a row of the scope holding this source reference, if any.
std::optional<std::string> FindBySourceRef(sql::Database& db, const std::string& owner, const std::string& source_ref) {
  auto query = db.Prepare(fmt::format("SELECT id FROM memory_items WHERE {} AND source_ref = :ref LIMIT 1",
                                      kOwnerCondition));
  query.Bind(":owner", owner).Bind(":ref", source_ref);
  // An id that is not stored as text counts as not found.
  if (!query.Step() || query.ColumnType(0) != SQLITE_TEXT) return std::nullopt;
  return query.Text(0);
}

bool ExistsInScope(sql::Database& db, const std::string& owner, std::string_view id) {
  auto query = db.Prepare(fmt::format("SELECT 1 FROM memory_items WHERE id = :id AND {}", kOwnerCondition));
  query.Bind(":id", id).Bind(":owner", owner);
  return query.Step();
}

}  // namespace

namespace item_sql {

// Finds each column's position by name, so a SELECT may list the columns in any order. The
// positions hold for the statement they were taken from and can be reused for all its rows.
ItemColumns::ItemColumns(const sql::Statement& s)
    : id(s.ColumnIndex("id")),
      title(s.ColumnIndex("title")),
      content(s.ColumnIndex("content")),
      summary(s.ColumnIndex("summary")),
      tags(s.ColumnIndex("tags")),
      keywords(s.ColumnIndex("keywords")),
      time_hint(s.ColumnIndex("time_hint")),
      follow_up(s.ColumnIndex("follow_up")),
      file_name(s.ColumnIndex("file_name")),
      media_path(s.ColumnIndex("media_path")),
      content_type(s.ColumnIndex("content_type")),
      status(s.ColumnIndex("status")),
      content_kind(s.ColumnIndex("content_kind")),
      source_type(s.ColumnIndex("source_type")),
      index_status(s.ColumnIndex("index_status")),
      indexed_at(s.ColumnIndex("indexed_at")),
      index_error(s.ColumnIndex("index_error")),
      created_at(s.ColumnIndex("created_at")),
      updated_at(s.ColumnIndex("updated_at")),
      source(s.ColumnIndex("source")),
      source_ref(s.ColumnIndex("source_ref")),
      owner_id(s.ColumnIndex("owner_id")) {}

// The id is read first because the list and time readers name it in their messages. Kind and
// SourceType come back as the values BindItemParameters derived when the row was written, not
// necessarily as the item first had them.
MemoryItem ReadItemAt(const sql::Statement& row, const ItemColumns& c) {
  MemoryItem item;
  item.Id = row.Text(c.id);
  item.Title = row.Text(c.title);
  item.Content = row.Text(c.content);
  item.Summary = row.Text(c.summary);
  item.Tags = ReadList(row, c.tags, "tags", item.Id);
  item.Keywords = ReadList(row, c.keywords, "keywords", item.Id);
  item.TimeHint = row.OptionalText(c.time_hint);
  item.FollowUp = row.OptionalText(c.follow_up);
  item.FileName = row.OptionalText(c.file_name);
  item.MediaPath = row.OptionalText(c.media_path);
  item.ContentType = row.OptionalText(c.content_type);
  item.Status = row.Text(c.status);
  item.Kind = row.OptionalText(c.content_kind);
  item.SourceType = row.OptionalText(c.source_type);
  // A NULL status reads as "pending", the same default that is written for a blank one.
  item.IndexStatus = row.OptionalText(c.index_status).value_or(std::string(MemoryItem::IndexStatusDefault));
  // An unreadable index time is simply none, unlike the creation and update times below, which
  // throw.
  item.IndexedAt = LocalDatabase::ParseUtcOrNull(row.OptionalText(c.indexed_at));
  item.IndexError = row.OptionalText(c.index_error);
  item.CreatedAt = ReadTime(row, c.created_at, "created_at", item.Id);
  item.UpdatedAt = ReadTime(row, c.updated_at, "updated_at", item.Id);
  item.Source = row.OptionalText(c.source);
  item.SourceRef = row.OptionalText(c.source_ref);
  item.OwnerId = row.OptionalText(c.owner_id);
  return item;
}

// The expected count merely reserves space; more or fewer rows are fine. One unreadable creation
// or update time ends the whole read with an exception.
std::vector<MemoryItem> ReadItems(sql::Statement& statement, std::size_t expected) {
  std::vector<MemoryItem> items;
  items.reserve(expected);
  std::optional<ItemColumns> columns;
  while (statement.Step()) {
    // The positions are looked up at the first row and kept for the rest, so an empty result costs
    // no lookup.
    if (!columns) columns.emplace(statement);
    items.push_back(ReadItemAt(statement, *columns));
  }
  return items;
}

// Takes the first column of each row, so the query must select the id first.
std::vector<std::string> ReadIds(sql::Statement& statement) {
  std::vector<std::string> ids;
  while (statement.Step()) ids.push_back(statement.Text(0));
  return ids;
}

// For queries that select a list without the whole item; the column name serves both for the
// lookup and for the log message.
std::vector<std::string> ReadListColumn(const sql::Statement& row, std::string_view column, std::string_view item_id) {
  return ReadList(row, row.ColumnIndex(column), column, item_id);
}

}  // namespace item_sql

// Looks up all column positions again at every call, which suits a single row; ReadItems does it
// once for many.
MemoryItem MemoryItemRepository::ReadItem(const sql::Statement& row) {
  return item_sql::ReadItemAt(row, item_sql::ItemColumns(row));
}

// Binds a parameter for each item column by name and brings values into their stored form on the
// way: lists as JSON, times as fixed-width UTC text. The item must stay alive and unchanged until
// the statement has run, because the content is bound by reference.
void MemoryItemRepository::BindItemParameters(sql::Statement& s, const MemoryItem& item) {
  s.Bind(":id", item.Id);
  s.Bind(":title", item.Title);
  // The text (a note of many MiB) is not copied: SQLite builds its record
  // from the item's own, which outlives the statement's run.
  s.BindUncopied(":content", item.Content);
  s.Bind(":summary", item.Summary);
  s.Bind(":tags", MemoryItem::FormatStringList(item.Tags));
  s.Bind(":keywords", MemoryItem::FormatStringList(item.Keywords));
  s.Bind(":time_hint", item.TimeHint);
  s.Bind(":follow_up", item.FollowUp);
  s.Bind(":file_name", item.FileName);
  s.Bind(":media_path", item.MediaPath);
  s.Bind(":content_type", item.ContentType);
  s.Bind(":status", item.Status);
  // The derived kind and label are stored, not the raw fields. An item with a blank Kind and the
  // content type "image/png" is stored as "image", and queries on the column need not repeat the
  // rule.
  s.Bind(":content_kind", item.ContentKind());
  s.Bind(":source_type", item.SourceLabel());
  s.Bind(":index_status",
         text::IsBlank(item.IndexStatus) ? std::string(MemoryItem::IndexStatusDefault) : item.IndexStatus);
  if (item.IndexedAt) {
    s.Bind(":indexed_at", LocalDatabase::FormatUtc(*item.IndexedAt));
  } else {
    s.BindNull(":indexed_at");
  }
  s.Bind(":index_error", item.IndexError);
  s.Bind(":created_at", LocalDatabase::FormatUtc(item.CreatedAt));
  s.Bind(":updated_at", LocalDatabase::FormatUtc(item.UpdatedAt));
  s.Bind(":source", item.Source);
  s.Bind(":source_ref", item.SourceRef);
  s.Bind(":owner_id", item.OwnerId);
}

// The closure refers to the item and the scope by reference, which holds because WriteShared
// returns only after the commit. Afterwards the item may carry a new OwnerId and a later
// UpdatedAt. An id held by another account throws.
void MemoryItemRepository::Save(MemoryItem& item) {
  const std::string scope = TakeScope(item, Scope());  // read once for the whole operation
  LocalDatabase::WriteShared([&](sql::Database& db) { WriteOwnItem(db, item, scope); });
}

// Writes on the caller's connection, so the change commits or rolls back with the caller's other
// work. The caller should already hold a write transaction, because the stored time is read before
// the row is written.
void MemoryItemRepository::Save(sql::Database& db, MemoryItem& item) {
  const std::string scope = TakeScope(item, Scope());  // read once for the whole operation
  WriteOwnItem(db, item, scope);
}

// The check and the insert share one transaction, so two threads bringing the same item cannot
// both find it missing. A non-empty source reference alone decides whether the item is known; the
// id is compared when there is none.
bool MemoryItemRepository::InsertIfNew(MemoryItem& item) {
  const std::string scope = TakeScope(item, Scope());  // read once for the whole operation
  sql::Database db = LocalDatabase::OpenConnection();
  // Declared after the connection and so destroyed before it: an early return ends the transaction
  // while the connection still exists.
  sql::Transaction tx(db);
  if (item.SourceRef && !item.SourceRef->empty()) {
    if (FindBySourceRef(db, scope, *item.SourceRef)) return false;
  } else if (ExistsInScope(db, scope, item.Id)) {
    return false;
  }
  WriteOwnItem(db, item, scope);
  tx.Commit();
  return true;
}

// The answer can be outdated as soon as it is returned, since no transaction spans the caller's
// next step. InsertIfNew and SaveOrMerge repeat the lookup under their own lock.
std::optional<std::string> MemoryItemRepository::FindIdBySourceRef(std::string_view source_ref) const {
  sql::Database db = LocalDatabase::OpenConnection();
  return FindBySourceRef(db, ScopeOrEmpty(), std::string(source_ref));
}

// An item whose source reference is already stored updates that row instead of adding a second
// one. Title, content, summary and tags are replaced; keywords, kind, status and the other columns
// keep their stored values. In all other cases it is saved like any other item.
void MemoryItemRepository::SaveOrMerge(MemoryItem& item) {
  const std::string scope = TakeScope(item, Scope());  // read once for the whole operation
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (item.SourceRef && !item.SourceRef->empty()) {
    if (auto stored_id = FindBySourceRef(db, scope, *item.SourceRef)) {
      // The id alone is enough in the condition: it was just found within the scope, in the same
      // transaction.
      auto update = db.Prepare(
          "UPDATE memory_items SET title = :title, content = :content, summary = :summary, tags = :tags, "
          "updated_at = :now WHERE id = :id");
      update.Bind(":title", item.Title)
          .Bind(":content", item.Content)
          .Bind(":summary", item.Summary)
          .Bind(":tags", MemoryItem::FormatStringList(item.Tags))
          .Bind(":now", LocalDatabase::FormatUtc(
                            NextUpdateTime(StoredUpdateTime(db, scope, *stored_id).value_or(UtcTime::Min()))))
          .Bind(":id", *stored_id)
          .Run();
      tx.Commit();
      // The caller's item takes the id of the row it was merged into, and does so after the
      // commit, so a failed commit leaves its id as it was.
      item.Id = *stored_id;
      return;
    }
  }
  WriteOwnItem(db, item, scope);
  tx.Commit();
}

namespace {

// The write of one received item inside the caller's transaction, when it
// outranks the stored copy and any deletion of the item made here
// (util/copy_order.h); false when it does not, or the id is another
// account's. edited_at: the person time the copy carried.
bool ApplyRemoteInTransaction(sql::Database& db, MemoryItem& item, const std::string& scope,
                              std::optional<UtcTime> edited_at, std::string_view origin) {
  // The item goes to the receiving scope, whatever owner it arrived with.
  item.OwnerId = scope;
  SyncStateStore state(scope);
  CopyRank received = CopyRank::Copy(item.UpdatedAt, edited_at);
  bool digest_read = false;
  // The digest runs over all the item's texts, which may be many MiB, so it is computed just when
  // the ranks need it.
  const auto with_digest = [&] {
    if (!digest_read) received.Digest = item.CopyDigestValue();
    digest_read = true;
  };
  {
    auto query = db.Prepare(fmt::format("SELECT updated_at FROM memory_items WHERE id = :id AND {}", kOwnerCondition));
    query.Bind(":id", item.Id).Bind(":owner", scope);
    if (query.Step()) {
      const UtcTime updated = LocalDatabase::ParseUtcOrNull(query.OptionalText(0)).value_or(UtcTime::Min());
      // The time has been copied out, so the statement can let go of its row before other
      // statements use the connection.
      query.Reset();
      CopyRank stored = CopyRank::Copy(updated, state.EditedAt(db, item.Id, updated));
      if (NeedsDigests(received, stored)) {
        // Equal times: the texts decide (read only then).
        auto texts = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE id = :id AND {}", kColumns, kOwnerCondition));
        texts.Bind(":id", item.Id).Bind(":owner", scope);
        const std::vector<MemoryItem> rows = item_sql::ReadItems(texts);
        if (!rows.empty()) stored.Digest = rows.front().CopyDigestValue();
        with_digest();
      }
      // The received copy must rank strictly higher. A copy that arrives a second time is equal to
      // the stored one and leaves the row alone.
      if (!(received > stored)) return false;
    }
  }
  {
    // Deleted here, and the deletion ranks higher: it stays deleted (the
    // deletion goes with a next pass where it is still to go).
    auto query = db.Prepare(
        "SELECT max(deleted_at) FROM sync_tombstones WHERE owner_id = :owner AND item_id = :id");
    query.Bind(":owner", scope).Bind(":id", item.Id);
    // An aggregate query yields a row even when nothing matches, so a missing deletion shows as
    // NULL and not as an absent row. Taking the maximum of the texts gives the latest deletion,
    // because text order is time order.
    if (query.Step() && !query.IsNull(0)) {
      // A deletion of equal rank wins over the copy, while one whose time is unreadable does not
      // hold it back.
      if (const auto deleted_at = LocalDatabase::ParseUtcOrNull(query.Text(0));
          deleted_at && !(received > CopyRank::Deletion(*deleted_at))) {
        return false;
      }
    }
  }
  // Another item of the scope may already hold this source reference. The received item is then
  // stored without it, so that FindBySourceRef does not get a second candidate for the same
  // reference.
  if (item.SourceRef && !item.SourceRef->empty()) {
    auto query = db.Prepare(fmt::format(
        "SELECT 1 FROM memory_items WHERE {} AND source_ref = :ref AND id <> :id LIMIT 1", kOwnerCondition));
    query.Bind(":owner", scope).Bind(":ref", *item.SourceRef).Bind(":id", item.Id);
    if (query.Step()) item.SourceRef.reset();
  }
  // Calls WriteItem and not WriteOwnItem: the received update time must be stored as it came.
  // Moving it forward would make this copy outrank the one it was taken from. An id of another
  // account is refused with false here, not with an exception.
  if (WriteItem(db, item, scope) == 0) return false;  // another account's id
  // The copy's kind goes with it: an automatic write stays one here, in
  // the same transaction.
  state.RecordAutomaticWrite(db, item.Id, item.UpdatedAt, received.PersonTime);
  // Received: not sent back to the server it came from.
  SyncStateStore::MarkReceived(db, 0, item.Id, origin);
  return true;
}

}  // namespace

// False means the copy was refused and the transaction ends without a commit. The item may have
// been changed all the same: its owner is set, and its source reference may have been dropped.
bool MemoryItemRepository::ApplyRemote(MemoryItem& item, std::optional<UtcTime> edited_at, std::string_view origin) {
  const std::string scope = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  if (!ApplyRemoteInTransaction(db, item, scope, edited_at, origin)) return false;
  tx.Commit();
  return true;
}

// Applies the items in one transaction and returns one flag for each, in the same order. An
// exception stores none of them. Later items see the earlier ones: of two copies of one id in the
// batch, the second must outrank the first to be stored.
std::vector<bool> MemoryItemRepository::ApplyRemoteAll(std::vector<MemoryItem>& items,
                                                      const std::vector<std::optional<UtcTime>>& edited_at,
                                                      std::string_view origin) {
  const std::string scope = ScopeOrEmpty();
  std::vector<bool> stored;
  stored.reserve(items.size());
  // An empty batch opens no connection and takes no write lock.
  if (items.empty()) return stored;
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A refused item returns before its row is written, so the loop goes on with the next one.
    // Where edited_at is shorter than the items, the rest count as having no person time.
    stored.push_back(ApplyRemoteInTransaction(db, items[i], scope,
                                              i < edited_at.size() ? edited_at[i] : std::nullopt, origin));
  }
  tx.Commit();
  return stored;
}

// An item of another account gives the same empty result as one that does not exist.
std::optional<MemoryItem> MemoryItemRepository::GetById(std::string_view id) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query =
      db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE id = :id AND {}", kColumns, kOwnerCondition));
  query.Bind(":id", id).Bind(":owner", ScopeOrEmpty());
  if (!query.Step()) return std::nullopt;
  return ReadItem(query);
}

// Leaves out the owner condition on purpose: ids are unique across all accounts, so an id that
// GetById does not find may still be taken, and saving under it would throw.
bool MemoryItemRepository::AnyAccountHolds(std::string_view id) {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT 1 FROM memory_items WHERE id = :id LIMIT 1");
  query.Bind(":id", id);
  return query.Step();
}

// The rows come in the database's order, not in that of the ids. Ids that are unknown or belong to
// another account are left out, and an id given twice yields one item, so callers match the
// results by Id.
std::vector<MemoryItem> MemoryItemRepository::GetByIds(const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  std::vector<std::string> names;
  names.reserve(ids.size());
  // Gives each id a numbered parameter: three ids get the prefix followed by 0, 1 and 2. The ids
  // are thus bound as values and never become part of the SQL text.
  for (std::size_t i = 0; i < ids.size(); ++i) names.push_back(fmt::format("{}{}", ParameterPrefix, i));
  sql::Database db = LocalDatabase::OpenConnection();
  // The unary plus keeps the planner off the owner indexes (which would
  // walk every item of the scope): the ids are looked up by key.
  auto query = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE +{} AND id IN ({})", kColumns,
                                      kOwnerCondition, text::Join(names, ", ")));
  query.Bind(":owner", ScopeOrEmpty());
  for (std::size_t i = 0; i < ids.size(); ++i) query.Bind(names[i], ids[i]);
  return item_sql::ReadItems(query);
}

namespace {

// The editable columns of the item (and the extra assignments), written
// with the update time given; the row must match the id, the scope and
// the extra condition.
sql::Statement PrepareEditableUpdate(sql::Database& db, const MemoryItem& item, const std::string& scope,
                                     UtcTime updated_at, std::string_view extra_condition,
                                     std::string_view extra_assignments = "") {
  // The extra texts are inserted as they are, so they must be fixed SQL that brings its own
  // leading comma or AND. The statement is returned without having run: a caller that adds
  // parameters binds them first. An extra assignment may reuse :now, which is the new update time.
  auto update = db.Prepare(fmt::format(
      "UPDATE memory_items SET title = :title, content = :content, summary = :summary, tags = :tags, "
      "keywords = :keywords, time_hint = :time_hint, follow_up = :follow_up, updated_at = :now{} "
      "WHERE id = :id{} AND {}",
      extra_assignments, extra_condition, kOwnerCondition));
  update.Bind(":title", item.Title)
      .Bind(":content", item.Content)
      .Bind(":summary", item.Summary)
      .Bind(":tags", MemoryItem::FormatStringList(item.Tags))
      .Bind(":keywords", MemoryItem::FormatStringList(item.Keywords))
      .Bind(":time_hint", item.TimeHint)
      .Bind(":follow_up", item.FollowUp)
      .Bind(":now", LocalDatabase::FormatUtc(updated_at))
      .Bind(":id", item.Id)
      .Bind(":owner", scope);
  return update;
}


}  // namespace

// Overwrites the editable columns whatever the stored version is; an item missing from the scope
// is silently skipped. The stored time is read in the same transaction, so the new one is sure to
// lie after it.
void MemoryItemRepository::UpdateAnalysis(const MemoryItem& item) {
  const std::string scope = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  const auto stored = StoredUpdateTime(db, scope, item.Id);
  if (!stored) return;
  PrepareEditableUpdate(db, item, scope, NextUpdateTime(*stored), "").Run();
  tx.Commit();
}

// Writes just when the row still has the update time the caller worked from. If an edit has moved
// it from 12:00:00.000000 to 12:00:05.000000 meanwhile, no row matches, the edit stays and the
// result is empty. The same empty result stands for an item that is gone. Otherwise the new update
// time is returned.
std::optional<UtcTime> MemoryItemRepository::UpdateAnalysisIfUnchanged(const MemoryItem& item,
                                                                       UtcTime expected_updated_at,
                                                                       const std::optional<IndexState>& index,
                                                                       std::optional<UtcTime> edited_at) {
  // Can be computed before the stored row is seen: the condition lets the update through only when
  // the stored time equals the expected one.
  const UtcTime updated_at = NextUpdateTime(expected_updated_at);
  const std::string scope = ScopeOrEmpty();
  int64_t changed = 0;
  LocalDatabase::WriteShared([&](sql::Database& db) {
    auto update = PrepareEditableUpdate(
        db, item, scope, updated_at, " AND updated_at = :expected",
        index ? ", index_status = :status, index_error = :error, indexed_at = :now" : "");
    // The comparison is one of texts, so the expected time must be formatted exactly as the stored
    // one was.
    update.Bind(":expected", LocalDatabase::FormatUtc(expected_updated_at));
    // These parameters exist in the SQL only when an index state was given.
    if (index) update.Bind(":status", index->status).Bind(":error", index->error);
    changed = update.Run();
    // Recorded in the same transaction and just for a row that really changed, so the note about
    // the automatic write cannot exist without the write itself.
    if (changed > 0 && edited_at) SyncStateStore(scope).RecordAutomaticWrite(db, item.Id, updated_at, *edited_at);
  });
  if (changed == 0) return std::nullopt;
  return updated_at;
}

// The last edit wins, with no check for changes made meanwhile. The returned time is the one
// written, and can serve as the expected time of a later UpdateAnalysisIfUnchanged.
std::optional<UtcTime> MemoryItemRepository::UpdateEditable(const MemoryItem& item) {
  const std::string scope = ScopeOrEmpty();  // read once for the whole operation
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto query = db.Prepare(fmt::format("SELECT updated_at FROM memory_items WHERE id = :id AND {}", kOwnerCondition));
  query.Bind(":id", item.Id).Bind(":owner", scope);
  if (!query.Step()) return std::nullopt;
  const UtcTime stored = LocalDatabase::ParseUtcOrNull(query.OptionalText(0)).value_or(UtcTime::Min());
  query.Reset();
  const UtcTime updated_at = NextUpdateTime(stored);
  PrepareEditableUpdate(db, item, scope, updated_at, "").Run();
  tx.Commit();
  return updated_at;
}

// SQL cannot take a column name as a bound parameter, so the name is checked against
// UpdatableColumns first. An unlisted one throws before a connection is opened, while an unknown
// id changes nothing and reports nothing.
void MemoryItemRepository::UpdateColumn(std::string_view id, std::string_view column,
                                        const std::optional<std::string>& value) {
  const auto* allowed = std::find(std::begin(UpdatableColumns), std::end(UpdatableColumns), column);
  if (allowed == std::end(UpdatableColumns)) {
    throw std::invalid_argument(std::string(kUpdateColumnErrorText) + std::string(column));
  }
  const std::string scope = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  const auto stored = StoredUpdateTime(db, scope, id);
  if (!stored) return;
  // The column name comes from the fixed list above, never from the caller.
  auto update = db.Prepare(fmt::format("UPDATE memory_items SET {} = :value, updated_at = :now WHERE id = :id AND {}",
                                       *allowed, kOwnerCondition));
  update.Bind(":value", value)
      .Bind(":now", LocalDatabase::FormatUtc(NextUpdateTime(*stored)))
      .Bind(":id", id)
      .Bind(":owner", scope)
      .Run();
  tx.Commit();
}

// Leaves updated_at alone: indexing is not a change of the item, so the copy's rank against others
// stays the same and a pending UpdateAnalysisIfUnchanged still finds its expected time. The time
// of the attempt goes to indexed_at, also when an error is recorded.
void MemoryItemRepository::UpdateIndexStatus(std::string_view id, std::string_view status,
                                             const std::optional<std::string>& error) {
  const std::string scope = ScopeOrEmpty();
  // Captures record their index states at the same time: they share commits.
  LocalDatabase::WriteShared([&](sql::Database& db) {
    auto update = db.Prepare(fmt::format(
        "UPDATE memory_items SET index_status = :status, index_error = :error, indexed_at = :now "
        "WHERE id = :id AND {}",
        kOwnerCondition));
    update.Bind(":status", status)
        .Bind(":error", error)
        .Bind(":now", LocalDatabase::UtcNowText())
        .Bind(":id", id)
        .Bind(":owner", scope)
        .Run();
  });
}

// Marks all items of the scope as pending again. The last error and index time stay in the row,
// and so does the update time.
void MemoryItemRepository::ResetIndexStatus() {
  sql::Database db = LocalDatabase::OpenConnection();
  auto update = db.Prepare(fmt::format("UPDATE memory_items SET index_status = :status WHERE {}", kOwnerCondition));
  update.Bind(":status", MemoryItem::IndexStatusDefault).Bind(":owner", ScopeOrEmpty()).Run();
}

bool MemoryItemRepository::Delete(std::string_view id) {
  sql::Database db = LocalDatabase::OpenConnection();
  return Delete(db, id);
}

// Runs on the caller's connection, so the deletion can be part of a larger transaction. False
// means the scope has no such item, which includes an id held by another account.
bool MemoryItemRepository::Delete(sql::Database& db, std::string_view id) {
  auto remove = db.Prepare(fmt::format("DELETE FROM memory_items WHERE id = :id AND {}", kOwnerCondition));
  return remove.Bind(":id", id).Bind(":owner", ScopeOrEmpty()).Run() > 0;
}

// Removes the rows of the current scope and leaves those of other accounts. A single statement
// does it, so either all of them go or, on a failure, none. The result is the number of rows
// removed.
int MemoryItemRepository::DeleteAll() {
  sql::Database db = LocalDatabase::OpenConnection();
  auto remove = db.Prepare(fmt::format("DELETE FROM memory_items WHERE {}", kOwnerCondition));
  return static_cast<int>(remove.Bind(":owner", ScopeOrEmpty()).Run());
}

}  // namespace quelo
