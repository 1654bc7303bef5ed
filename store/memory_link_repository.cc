/*
 * Keeps the links between items of one scope: adds, lists, counts and deletes them, and merges
 * links received from a server. A link stands for one relation, given by owner, both ends and
 * type, and its id is derived from those four, so two installations that add the same relation
 * arrive at the same id. Deleting only stamps the row, and AddLink clears the stamp again. Local
 * changes to a stored link move updated_at strictly forward, because ApplyRemote lets the later
 * time win. AddLink, DeleteLink and ApplyRemote each do their checks and writes in one
 * transaction.
 */
#include "store/memory_link_repository.h"

#include <fmt/format.h>

#include "store/local_database.h"
#include "store/sync_state_store.h"
#include "store/memory_item.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {
namespace {

// ReadLink looks these up by name, so a new field has to be added here, in kQualifiedLinkColumns,
// kFindByEnds and kWriteLink, and in the insert of AddLink.
constexpr std::string_view kLinkColumns =
    "id, owner_id, from_item_id, to_item_id, link_type, label_a, label_b, created_at, updated_at, deleted_at";

constexpr std::string_view kQualifiedLinkColumns =
    "l.id, l.owner_id, l.from_item_id, l.to_item_id, l.link_type, l.label_a, l.label_b, l.created_at, l.updated_at, "
    "l.deleted_at";

// In SQL "deleted_at IS NOT NULL" is 0 for a live link and 1 for a deleted one, so a live link is
// preferred and a deleted one is found only when there is no other.
constexpr std::string_view kFindByEnds =
    "SELECT id, owner_id, from_item_id, to_item_id, link_type, label_a, label_b, created_at, updated_at, deleted_at "
    "FROM memory_links WHERE owner_id = :owner AND from_item_id = :from AND to_item_id = :to AND link_type = :type "
    "ORDER BY deleted_at IS NOT NULL, id LIMIT 1";

// The label column is one of two fixed names, inserted in five places.
constexpr std::string_view kCountByColumnFormat =
    "SELECT {0} AS key, count(*) AS n FROM memory_links "
    "WHERE owner_id = :owner AND deleted_at IS NULL AND {0} IS NOT NULL AND trim({0}) <> '' "
    "GROUP BY {0} ORDER BY n DESC, {0}";

// Insert, or overwrite the row with the same id only when it is the scope's.
constexpr std::string_view kWriteLink =
    "INSERT INTO memory_links (id, owner_id, from_item_id, to_item_id, link_type, label_a, label_b, created_at, "
    "updated_at, deleted_at) VALUES (:id, :owner, :from, :to, :type, :label_a, :label_b, :created_at, :updated_at, "
    ":deleted_at) ON CONFLICT(id) DO UPDATE SET owner_id = excluded.owner_id, from_item_id = excluded.from_item_id, "
    "to_item_id = excluded.to_item_id, link_type = excluded.link_type, label_a = excluded.label_a, "
    "label_b = excluded.label_b, created_at = excluded.created_at, updated_at = excluded.updated_at, "
    "deleted_at = excluded.deleted_at WHERE memory_links.owner_id = :owner";

// May return a deleted link; the caller has to look at DeletedAt.
std::optional<MemoryLink> FindByEnds(sql::Database& db, const std::string& owner, std::string_view from,
                                     std::string_view to, std::string_view type) {
  auto query = db.Prepare(kFindByEnds);
  query.Bind(":owner", owner).Bind(":from", from).Bind(":to", to).Bind(":type", type);
  if (!query.Step()) return std::nullopt;
  return MemoryLinkRepository::ReadLink(query);
}

// Counts live links per label, most frequent first, leaving out unset and blank labels. The column
// name becomes part of the SQL text, so it has to be one of the two fixed names.
std::vector<KeyCount> CountByColumn(sql::Database& db, std::string_view column, const std::string& owner) {
  auto query = db.Prepare(fmt::format(kCountByColumnFormat, column));
  query.Bind(":owner", owner);
  std::vector<KeyCount> counts;
  while (query.Step()) counts.push_back({query.Text(0), static_cast<int32_t>(query.Int64(1))});
  return counts;
}

// The separator keeps the parts apart: without it the ends "ab", "c" and "a", "bc" would run
// together into the same text and share an id. Changing the order, the separator or the parts
// would give existing relations new ids.
std::string LinkIdFor(const std::string& owner, std::string_view from, std::string_view to, std::string_view type) {
  const std::string separator(MemoryItem::ContentSeparator);
  return crypto::DerivedId(owner + separator + std::string(from) + separator + std::string(to) + separator +
                           std::string(type));
}

}  // namespace

std::string MemoryLinkRepository::LinkId(std::string_view from, std::string_view to, std::string_view type) const {
  return LinkIdFor(ScopeOrEmpty(), from, to, type);
}

// Needs a statement whose result has all ten link columns under their plain names. A missing or
// unreadable updated_at falls back to created_at, and without either to the current time.
MemoryLink MemoryLinkRepository::ReadLink(const sql::Statement& row) {
  MemoryLink link;
  link.Id = row.Text("id");
  link.OwnerId = row.OptionalText("owner_id");
  link.FromItemId = row.Text("from_item_id");
  link.ToItemId = row.Text("to_item_id");
  link.LinkType = row.Text("link_type");
  link.LabelA = row.OptionalText("label_a");
  link.LabelB = row.OptionalText("label_b");
  const auto created = LocalDatabase::ParseUtcOrNull(row.OptionalText("created_at"));
  const auto updated = LocalDatabase::ParseUtcOrNull(row.OptionalText("updated_at"));
  link.CreatedAt = created ? *created : LocalDatabase::UtcNow();
  link.UpdatedAt = updated ? *updated : created ? *created : LocalDatabase::UtcNow();
  link.DeletedAt = LocalDatabase::ParseUtcOrNull(row.OptionalText("deleted_at"));
  return link;
}

// Returns the stored link, whether it is new, revived or was already there. The labels are used
// only for a new row; an existing link keeps its own. Blank or equal ends, an unknown type or an
// end that is not an item of this scope give nullopt.
std::optional<MemoryLink> MemoryLinkRepository::AddLink(std::string_view from, std::string_view to,
                                                        std::string_view type,
                                                        const std::optional<std::string>& label_a,
                                                        const std::optional<std::string>& label_b) {
  if (text::IsBlank(from) || text::IsBlank(to) || from == to) return std::nullopt;
  if (!MemoryLinkTypes::IsValid(type)) return std::nullopt;
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  {
    auto count = db.Prepare("SELECT count(*) FROM memory_items WHERE ifnull(owner_id, '') = :owner AND id IN (:from, :to)");
    count.Bind(":owner", owner).Bind(":from", from).Bind(":to", to);
    // Both ends have to be items of the scope. Equal ends were refused above, so two different ids
    // are asked for and a full match counts exactly 2.
    if (!count.Step() || count.Int64(0) < 2) return std::nullopt;
  }
  UtcTime now = LocalDatabase::UtcNow();
  if (auto existing = FindByEnds(db, owner, from, to, type)) {
    // Already live: nothing is written, so there is nothing to commit and updated_at stays as it
    // is.
    if (!existing->DeletedAt) return existing;
    // Later than the deletion, even on a clock behind the one that made it.
    now = std::max(now, existing->UpdatedAt + std::chrono::microseconds(1));
    const std::string now_text = LocalDatabase::FormatUtc(now);
    auto revive = db.Prepare(
        "UPDATE memory_links SET deleted_at = NULL, updated_at = :now WHERE id = :id AND owner_id = :owner");
    revive.Bind(":now", now_text).Bind(":id", existing->Id).Bind(":owner", owner).Run();
    tx.Commit();
    // Brings the copy read before the update in line with the row, which saves reading it again.
    existing->DeletedAt.reset();
    existing->UpdatedAt = now;
    return existing;
  }
  const std::string now_text = LocalDatabase::FormatUtc(now);
  auto insert = db.Prepare(
      "INSERT INTO memory_links (id, owner_id, from_item_id, to_item_id, link_type, label_a, label_b, created_at, "
      "updated_at, deleted_at) VALUES (:id, :owner, :from, :to, :type, :label_a, :label_b, :now, :now, NULL) "
      "ON CONFLICT(id) DO NOTHING");
  insert.Bind(":id", LinkIdFor(owner, from, to, type))
      .Bind(":owner", owner)
      .Bind(":from", from)
      .Bind(":to", to)
      .Bind(":type", type)
      .Bind(":label_a", label_a)
      .Bind(":label_b", label_b)
      .Bind(":now", now_text)
      .Run();
  // Read back rather than assumed: if the id was already taken, the insert did nothing, and this
  // returns whatever link the scope holds for these ends, or nullopt.
  auto stored = FindByEnds(db, owner, from, to, type);
  tx.Commit();
  return stored;
}

// Finds live links in both directions, whether the item is the start or the end, oldest first.
std::vector<MemoryLink> MemoryLinkRepository::ListForItem(std::string_view item_id) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_links WHERE owner_id = :owner AND deleted_at IS NULL "
      "AND (from_item_id = :item OR to_item_id = :item) ORDER BY created_at, id",
      kLinkColumns));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":item", item_id);
  std::vector<MemoryLink> links;
  while (query.Step()) links.push_back(ReadLink(query));
  return links;
}

// Returns false when the id is unknown in this scope or already deleted. With a stored change at
// 12:00:00 and a local clock at 11:59:00, the deletion is stamped one microsecond after 12:00:00;
// stamped 11:59:00 it would lose to the older change in ApplyRemote.
bool MemoryLinkRepository::DeleteLink(std::string_view id) {
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  sql::Transaction tx(db);
  auto query = db.Prepare(
      "SELECT updated_at FROM memory_links WHERE id = :id AND owner_id = :owner AND deleted_at IS NULL");
  query.Bind(":id", id).Bind(":owner", owner);
  if (!query.Step()) return false;
  // An unreadable time counts as the earliest possible one, so the local clock decides.
  const UtcTime stored = LocalDatabase::ParseUtcOrNull(query.OptionalText(0)).value_or(UtcTime::Min());
  // Later than the stored change, even on a clock behind the one that made it.
  const UtcTime now = std::max(LocalDatabase::UtcNow(), stored + std::chrono::microseconds(1));
  auto update = db.Prepare(
      "UPDATE memory_links SET deleted_at = :now, updated_at = :now "
      "WHERE id = :id AND owner_id = :owner AND deleted_at IS NULL");
  const bool deleted = update.Bind(":now", LocalDatabase::FormatUtc(now)).Bind(":id", id).Bind(":owner", owner).Run() > 0;
  tx.Commit();
  return deleted;
}

// Unlike ListForItem this includes deleted links, so that a deletion reaches the server as well.
// Kind 4 marks links in sync_changes and has to match the number ApplyRemote passes to
// MarkReceived.
ChangePage<MemoryLink> MemoryLinkRepository::ListWrittenAfter(int64_t after_seq, int limit,
                                                              std::string_view server) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {}, c.seq AS change_seq FROM sync_changes c JOIN memory_links l ON l.id = c.row_id "
      "WHERE c.owner_id = :owner AND c.kind = 4 AND c.seq > :after AND l.owner_id = :owner "
      "AND (c.origin IS NULL OR c.origin <> :server) ORDER BY c.seq LIMIT :limit",
      kQualifiedLinkColumns));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":after", after_seq).Bind(":server", server).Bind(":limit", limit);
  ChangePage<MemoryLink> page;
  while (query.Step()) {
    page.Rows.push_back(ReadLink(query));
    page.LastSeq = query.Int64("change_seq");
    page.Seqs.push_back(page.LastSeq);
  }
  return page;
}

std::pair<std::vector<KeyCount>, std::vector<KeyCount>> MemoryLinkRepository::LabelCounts() const {
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  auto a = CountByColumn(db, "label_a", owner);
  return {std::move(a), CountByColumn(db, "label_b", owner)};
}

// Deleted links are included, and so are those changed exactly at since: a caller that passes the
// last time it saw gets those rows again.
std::vector<MemoryLink> MemoryLinkRepository::ListChangedSince(UtcTime since, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_links WHERE owner_id = :owner AND updated_at >= :since ORDER BY updated_at, id "
      "LIMIT :limit",
      kLinkColumns));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since)).Bind(":limit", limit);
  std::vector<MemoryLink> links;
  while (query.Step()) links.push_back(ReadLink(query));
  return links;
}

// Resumes after the last row received, by time and then by id, so links that share one updated_at
// can be split over pages without loss or repeats.
std::vector<MemoryLink> MemoryLinkRepository::ListChangedSince(UtcTime since, std::string_view after_id,
                                                               int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_links WHERE owner_id = :owner AND (updated_at > :since OR (updated_at = :since AND "
      "id > :after)) ORDER BY updated_at, id LIMIT :limit",
      kLinkColumns));
  query.Bind(":owner", ScopeOrEmpty())
      .Bind(":since", LocalDatabase::FormatUtc(since))
      .Bind(":after", after_id)
      .Bind(":limit", limit);
  std::vector<MemoryLink> links;
  while (query.Step()) links.push_back(ReadLink(query));
  return links;
}

// Deleted links count too, since a deletion is a change. On an empty scope max() still gives one
// row, holding NULL, which reads as UtcTime::Min(). Taking an open connection lets a caller ask
// within its own transaction.
UtcTime MemoryLinkRepository::LatestChange(sql::Database& db, const std::string& owner) {
  auto query = db.Prepare("SELECT max(updated_at) FROM memory_links WHERE owner_id = :owner");
  query.Bind(":owner", owner);
  if (!query.Step() || query.IsNull(0)) return UtcTime::Min();
  return LocalDatabase::ParseUtcOrNull(query.Text(0)).value_or(UtcTime::Min());
}

UtcTime MemoryLinkRepository::LatestChange() const {
  sql::Database db = LocalDatabase::OpenConnection();
  return LatestChange(db, ScopeOrEmpty());
}

// Takes the received link under the local scope, settles on one id for the relation, and writes it
// only if it is newer than the stored row. True means written; false covers an outdated link, an
// id held by another owner and a database error alike. OwnerId of the argument is replaced in
// every case.
bool MemoryLinkRepository::ApplyRemote(MemoryLink& link, std::string_view origin) {
  const std::string owner = ScopeOrEmpty();
  link.OwnerId = owner;
  try {
    sql::Database db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    {
      // The same relation may be stored here under another id. That row takes the received id
      // first, so the comparison and the write below meet a single row instead of adding a second
      // one for the same ends and type. Deleted rows are matched too.
      auto query = db.Prepare(
          "SELECT id FROM memory_links WHERE owner_id = :owner AND from_item_id = :from AND to_item_id = :to "
          "AND link_type = :type LIMIT 1");
      query.Bind(":owner", owner).Bind(":from", link.FromItemId).Bind(":to", link.ToItemId).Bind(":type", link.LinkType);
      std::string existing_id = query.Step() ? query.Text(0) : std::string();
      if (!existing_id.empty() && existing_id != link.Id) {
        auto rename = db.Prepare("UPDATE memory_links SET id = :new_id WHERE id = :old_id AND owner_id = :owner");
        rename.Bind(":new_id", link.Id).Bind(":old_id", existing_id).Bind(":owner", owner).Run();
      }
    }
    {
      auto query = db.Prepare("SELECT updated_at FROM memory_links WHERE id = :id AND owner_id = :owner");
      query.Bind(":id", link.Id).Bind(":owner", owner);
      if (query.Step()) {
        const auto stored = LocalDatabase::ParseUtcOrNull(query.OptionalText(0));
        // On equal times the stored row stays, so receiving the same link twice writes it once. A
        // stored time that cannot be read does not hold the received link back.
        if (stored && *stored >= link.UpdatedAt) {
          tx.Commit();  // the stored row wins; a renamed id stays renamed
          return false;
        }
      }
    }
    auto write = db.Prepare(kWriteLink);
    write.Bind(":id", link.Id)
        .Bind(":owner", owner)
        .Bind(":from", link.FromItemId)
        .Bind(":to", link.ToItemId)
        .Bind(":type", link.LinkType)
        .Bind(":label_a", link.LabelA)
        .Bind(":label_b", link.LabelB)
        .Bind(":created_at", LocalDatabase::FormatUtc(link.CreatedAt))
        .Bind(":updated_at", LocalDatabase::FormatUtc(link.UpdatedAt));
    if (link.DeletedAt) {
      write.Bind(":deleted_at", LocalDatabase::FormatUtc(*link.DeletedAt));
    } else {
      // Overwrites an earlier deletion: a newer link without DeletedAt brings a locally deleted
      // one back.
      write.BindNull(":deleted_at");
    }
    if (write.Run() == 0) return false;  // the id is another account's link
    // Received: not sent back to the server it came from.
    SyncStateStore::MarkReceived(db, 4, link.Id, origin);
    // The link and its received mark become visible together; if marking fails, the link is not
    // committed either.
    tx.Commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quelo
