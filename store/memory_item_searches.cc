// The read-only queries of MemoryItemRepository that return more than one
// item: searches, listings, counts and tag statistics.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "store/memory_item_sql.h"
#include "store/rank_fusion.h"
#include "util/console.h"
#include "util/text.h"

namespace quelo {
namespace {

using item_sql::Clamp;
using item_sql::kColumns;
using item_sql::kOwnerCondition;

// The texts a substring search looks in; the full-text index covers the same.
constexpr std::string_view kTextCondition =
    "(title LIKE :query OR summary LIKE :query OR content LIKE :query OR tags LIKE :query "
    "OR keywords LIKE :query OR follow_up LIKE :query)";
// The same, with '%', '_' and the backslash of the query taken literally
// (ContainsLiterally escapes them).
constexpr std::string_view kLiteralTextCondition =
    "(title LIKE :query ESCAPE '\\' OR summary LIKE :query ESCAPE '\\' OR content LIKE :query ESCAPE '\\' "
    "OR tags LIKE :query ESCAPE '\\' OR keywords LIKE :query ESCAPE '\\' OR follow_up LIKE :query ESCAPE '\\')";
// The filter of Search and the intent's Text: a substring of the tags.
constexpr std::string_view kFilterCondition = "tags LIKE :filter";
// An open follow-up: the special filter, the flag and the secondary count.
constexpr std::string_view kOpenFollowUpCondition =
    "trim(ifnull(follow_up, ''), ' ' || char(9, 10, 11, 12, 13, 160, 12288)) <> ''";
// Search's special filter, SearchIdsByIntent's flag and CountItemsSecondary all rest on the one
// condition above, so a change to what counts as open reaches all three together.
constexpr std::string_view FilterSpecialCondition = kOpenFollowUpCondition;
constexpr std::string_view FlaggedCondition = kOpenFollowUpCondition;
// Items with something to show: a title, a text or media.
constexpr std::string_view BaseItemCondition =
    "(trim(title) <> '' OR trim(ifnull(content, '')) <> '' OR ifnull(media_path, '') <> '')";
// Labels live on links: an item carries a label when a live link of the
// scope that starts or ends at it has that label.
constexpr std::string_view kLabelConditionFormat =
    "EXISTS (SELECT 1 FROM memory_links l WHERE l.owner_id = :owner AND l.deleted_at IS NULL "
    "AND (l.from_item_id = memory_items.id OR l.to_item_id = memory_items.id) AND l.{0} = :{0})";
// Binds tighter than OR in SQL, so a condition that contains OR has to bring its own parentheses,
// as kTextCondition does; without them the owner condition would cover just the first alternative.
constexpr std::string_view kAndSeparator = " AND ";
// The id settles the order of items created at the same instant; without it two pages read with
// LIMIT and OFFSET could repeat or miss one of them. The leading space lets it be appended
// straight to a condition.
constexpr std::string_view kNewestFirst = " ORDER BY created_at DESC, id DESC";

// Conditions and their parameters, built together.
struct Where {
  std::vector<std::string> conditions;
  // Parameter name and value. A name has to occur in one of the conditions, and one binding serves
  // every place in the statement that uses the name, as with :owner in the scope rule and the
  // label condition.
  std::vector<std::pair<std::string, std::string>> params;

  void Add(std::string_view condition) { conditions.emplace_back(condition); }
  // Keeps the condition and its value in step, so a condition that was not added leaves no stray
  // parameter to bind.
  void Add(std::string_view condition, std::string name, std::string value) {
    conditions.emplace_back(condition);
    params.emplace_back(std::move(name), std::move(value));
  }
  std::string Text() const { return text::Join(conditions, kAndSeparator); }
  // Binds to a statement prepared from Text(). It can be called for several statements, which is
  // how a count and its page share one filter; the caller binds extra parameters such as :limit
  // itself.
  void BindTo(sql::Statement& s) const {
    for (const auto& [name, value] : params) s.Bind(name, value);
  }
};

// The start of every Where in this file: it scopes the statement to one owner and ensures that
// Text() is never empty, which would leave a bare WHERE.
Where OwnerWhere(const std::string& owner) {
  Where where;
  where.Add(kOwnerCondition, ":owner", owner);
  return where;
}

// Wildcards inside the value stay active: an underscore in it matches any single character.
// SearchIdsContaining goes through ContainsLiterally instead, where the text has to match as
// typed.
std::string Contains(std::string_view value) {
  return fmt::format("{}{}{}", MemoryItemRepository::LikeWildcard, value, MemoryItemRepository::LikeWildcard);
}

// A pattern for kLiteralTextCondition: the value with its wildcards and
// escape character escaped.
std::string ContainsLiterally(std::string_view value) {
  // For example 50%_a becomes 50\%\_a, and a single backslash becomes two. The pattern only works
  // together with the ESCAPE clauses of kLiteralTextCondition.
  std::string escaped;
  for (const char c : value) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return Contains(escaped);
}

// Reads the first column of the first row, for the count statements here; no row or a NULL reads
// as 0.
int ScalarInt(sql::Statement& s) {
  if (!s.Step() || s.IsNull(0)) return 0;
  return static_cast<int>(s.Int64(0));
}

// The name fills both the column and the parameter: label_a gives l.label_a = :label_a, so the
// caller binds the value under that same name. It becomes part of the SQL text, so it has to be a
// fixed column name and never user input.
std::string LabelCondition(std::string_view column) { return fmt::format(kLabelConditionFormat, column); }

}  // namespace

// The limit is brought into the range 1 to ListBySourceMaxLimit, so 0 or a negative value still
// returns the newest item.
std::vector<MemoryItem> MemoryItemRepository::ListBySource(std::string_view source, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE {} AND source = :source{} LIMIT :limit",
                                      kColumns, kOwnerCondition, kNewestFirst));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":source", source).Bind(":limit", Clamp(limit, 1, ListBySourceMaxLimit));
  return item_sql::ReadItems(query);
}

// Returns one page of items and the number of matches over all pages. The query and the filter
// both narrow the result; when both are blank, the whole scope is listed.
std::pair<std::vector<MemoryItem>, int> MemoryItemRepository::Search(std::string_view query_text,
                                                                     std::string_view filter, int limit,
                                                                     int offset) const {
  Where where = OwnerWhere(ScopeOrEmpty());
  if (!text::IsBlank(query_text)) where.Add(kTextCondition, ":query", Contains(text::Trim(query_text)));
  // The special filter is a keyword, so it is tested before the general case, which would look for
  // it among the tags. A blank filter or FilterAll adds no condition.
  if (filter == FilterSpecial) {
    where.Add(FilterSpecialCondition);
  } else if (!text::IsBlank(filter) && filter != FilterAll) {
    where.Add(kFilterCondition, ":filter", Contains(filter));
  }
  limit = Clamp(limit, 1, SearchMaxLimit);
  offset = std::max(offset, 0);

  sql::Database db = LocalDatabase::OpenConnection();
  // Counted with the same conditions but without LIMIT, so an offset past the last match gives an
  // empty page together with the true total.
  auto count = db.Prepare(fmt::format("SELECT count(*) FROM memory_items WHERE {}", where.Text()));
  where.BindTo(count);
  const int total = ScalarInt(count);

  auto page = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE {}{} LIMIT :limit OFFSET :offset", kColumns,
                                     where.Text(), kNewestFirst));
  where.BindTo(page);
  page.Bind(":limit", limit).Bind(":offset", offset);
  return {item_sql::ReadItems(page), total};
}

// Tells two outcomes apart: nullopt means the index could not be asked (not available, text too
// short or a failed query), while an empty list means it answered and found nothing.
// SearchIdsMatchingText depends on that difference. The text is expected to be trimmed already.
std::optional<std::vector<std::string>> MemoryItemRepository::TryFullText(const std::string& t, int limit) const {
  if (!LocalDatabase::FullTextAvailable()) return std::nullopt;
  if (text::Utf16Length(t) < static_cast<std::size_t>(FullTextMinLength)) return std::nullopt;
  // One quoted phrase: quotes are doubled, so no character of the user's
  // text acts as a query operator.
  const std::string phrase =
      fmt::format("{}{}{}", PhraseQuote, text::ReplaceAll(t, PhraseQuote, PhraseQuoteEscaped), PhraseQuote);
  try {
    sql::Database db = LocalDatabase::OpenConnection();
    // The index is joined by rowid to reach the item's owner, since the match alone knows no
    // scope. In SQLite's full-text search a lower rank is a better match, so ascending order puts
    // the best first; the id settles ties.
    auto query = db.Prepare(
        "SELECT m.id FROM memory_items_fts JOIN memory_items m ON m.rowid = memory_items_fts.rowid "
        "WHERE memory_items_fts MATCH :phrase AND ifnull(m.owner_id, '') = :owner "
        "ORDER BY memory_items_fts.rank, m.id LIMIT :limit");
    query.Bind(":phrase", phrase).Bind(":owner", ScopeOrEmpty()).Bind(":limit", Clamp(limit, 1, SearchMaxLimit));
    return item_sql::ReadIds(query);
  } catch (const std::exception& e) {
    ConsoleLine("Full-text search failed: {}\n", e.what());
    // A failed query is reported like a missing index, so SearchIdsMatchingText goes on to the
    // substring scan instead of failing.
    return std::nullopt;
  }
}

// Full text only, best match first, without the substring scan. An index that cannot be asked
// gives an empty list here, the same as no match.
std::vector<std::string> MemoryItemRepository::SearchIdsFullText(const std::optional<std::string>& text,
                                                                 int limit) const {
  return TryFullText(text::Trim(text.value_or(std::string())), limit).value_or(std::vector<std::string>());
}

std::vector<std::string> MemoryItemRepository::SearchIdsContaining(const std::optional<std::string>& text,
                                                                   int limit) const {
  const std::string t = text::Trim(text.value_or(std::string()));
  // An empty text would become a pattern of wildcards alone and match nearly every item.
  if (t.empty()) return {};
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format("SELECT id FROM memory_items WHERE {} AND {}{} LIMIT :limit", kOwnerCondition,
                                      kLiteralTextCondition, kNewestFirst));
  query.Bind(":owner", ScopeOrEmpty())
      .Bind(":query", ContainsLiterally(t))
      .Bind(":limit", Clamp(limit, 1, SearchMaxLimit));
  return item_sql::ReadIds(query);
}

// Tries the index first and scans the rows only when the index could not answer for this text. The
// order differs with the path: by rank from the index, newest first from the scan.
std::vector<std::string> MemoryItemRepository::SearchIdsMatchingText(const std::optional<std::string>& text,
                                                                    int limit) const {
  const std::string t = text::Trim(text.value_or(std::string()));
  if (t.empty()) return {};
  const auto full_text = TryFullText(t, limit);
  if (full_text && !full_text->empty()) return *full_text;
  // The trigram index holds every substring of three characters or more of
  // the same columns, folding case at least as widely as LIKE: where it
  // answered, a scan of every row finds nothing more.
  if (full_text && text::CodePoints(t).size() >= static_cast<std::size_t>(FullTextMinLength)) return {};
  return SearchIdsContaining(t, limit);
}

// Each part of the intent that is set adds one condition, and an item has to meet them all. Items
// with no title, content or media are left out.
std::vector<std::string> MemoryItemRepository::SearchIdsByIntent(const std::optional<QueryIntent>& intent,
                                                                 int limit) const {
  // An intent that asks for nothing finds nothing; without this check it would return the newest
  // items of the scope as if they matched.
  if (!intent || intent->IsEmpty()) return {};
  Where where = OwnerWhere(ScopeOrEmpty());
  where.Add(BaseItemCondition);
  // The range includes its start and excludes its end: from 1 May 00:00 to 2 May 00:00 covers
  // exactly 1 May, and adjoining ranges share no item.
  if (intent->Start) where.Add("created_at >= :start", ":start", LocalDatabase::FormatUtc(*intent->Start));
  if (intent->End) where.Add("created_at < :end", ":end", LocalDatabase::FormatUtc(*intent->End));
  if (!text::IsBlank(intent->Kind)) where.Add("content_kind = :kind", ":kind", *intent->Kind);
  if (!text::IsBlank(intent->SourceType)) where.Add("source_type = :source_type", ":source_type", *intent->SourceType);
  if (!text::IsBlank(intent->Text)) where.Add(kFilterCondition, ":filter", Contains(*intent->Text));
  if (intent->Flagged) where.Add(FlaggedCondition);
  if (!text::IsBlank(intent->LabelA)) where.Add(LabelCondition("label_a"), ":label_a", *intent->LabelA);
  if (!text::IsBlank(intent->LabelB)) where.Add(LabelCondition("label_b"), ":label_b", *intent->LabelB);

  sql::Database db = LocalDatabase::OpenConnection();
  auto query =
      db.Prepare(fmt::format("SELECT id FROM memory_items WHERE {}{} LIMIT :limit", where.Text(), kNewestFirst));
  where.BindTo(query);
  query.Bind(":limit", Clamp(limit, 1, SearchMaxLimit));
  return item_sql::ReadIds(query);
}

// Lists a page of items by one label or by both, with the total over all pages. An item qualifies
// through a live link at either of its ends.
std::pair<std::vector<MemoryItem>, int> MemoryItemRepository::ListByLabels(std::string_view label_a,
                                                                           std::string_view label_b, int limit,
                                                                           int offset) const {
  if (text::IsBlank(label_a) && text::IsBlank(label_b)) return {{}, 0};
  Where where = OwnerWhere(ScopeOrEmpty());
  where.Add(BaseItemCondition);
  if (!text::IsBlank(label_a)) where.Add(LabelCondition("label_a"), ":label_a", std::string(label_a));
  // The two labels are separate EXISTS tests, so different links of the item may supply them: one
  // link with label_a and another with label_b are enough.
  if (!text::IsBlank(label_b)) where.Add(LabelCondition("label_b"), ":label_b", std::string(label_b));
  limit = Clamp(limit, 1, SearchMaxLimit);
  offset = std::max(offset, 0);

  sql::Database db = LocalDatabase::OpenConnection();
  auto page = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE {}{} LIMIT :limit OFFSET :offset", kColumns,
                                     where.Text(), kNewestFirst));
  where.BindTo(page);
  page.Bind(":limit", limit).Bind(":offset", offset);
  auto items = item_sql::ReadItems(page);

  auto count = db.Prepare(fmt::format("SELECT count(*) FROM memory_items WHERE {}", where.Text()));
  where.BindTo(count);
  return {std::move(items), ScalarInt(count)};
}

// The limit is passed on as given; to SQLite a negative LIMIT means no upper bound.
std::vector<MemoryItem> MemoryItemRepository::ListRecent(int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      fmt::format("SELECT {} FROM memory_items WHERE {}{} LIMIT :limit", kColumns, kOwnerCondition, kNewestFirst));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":limit", limit);
  return item_sql::ReadItems(query);
}

std::vector<MemoryItem> MemoryItemRepository::ListUnfinished(int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  // The condition on index_status is the one of the partial index
  // memory_items_owner_unfinished, so only unfinished rows are read.
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND ifnull(index_status, '') <> 'indexed' "
      "ORDER BY created_at DESC, id DESC LIMIT :limit",
      kColumns, kOwnerCondition));
  // Raised to 0 because SQLite takes a negative LIMIT as no limit; here it returns nothing
  // instead. The condition counts an item without a status as unfinished, along with any status
  // other than 'indexed'.
  query.Bind(":owner", ScopeOrEmpty()).Bind(":limit", std::max(0, limit));
  return item_sql::ReadItems(query);
}

bool MemoryItemRepository::IsMediaNameStored(std::string_view media_name) {
  // The item id is the part before the first dot: a1.thumb.jpg is looked up under a1, and a name
  // without a dot is taken whole. Finding the row by id and then comparing media_path avoids a
  // search by path. There is no owner condition, so the answer covers all scopes; HasMediaName is
  // the one limited to the current scope.
  const std::string_view id = media_name.substr(0, media_name.find('.'));
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare("SELECT 1 FROM memory_items WHERE id = :id AND media_path = :name");
  query.Bind(":id", id).Bind(":name", media_name);
  return query.Step();
}

std::vector<std::string> MemoryItemRepository::ListIdsTouchedSince(UtcTime since) const {
  sql::Database db = LocalDatabase::OpenConnection();
  // UNION drops duplicates, so an item both indexed and updated since then appears once. As two
  // separate selects, each time column can use an index of its own. The result has no promised
  // order.
  auto query = db.Prepare(fmt::format(
      "SELECT id FROM memory_items WHERE {0} AND indexed_at >= :since "
      "UNION SELECT id FROM memory_items WHERE {0} AND updated_at >= :since",
      kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since));
  std::vector<std::string> ids;
  while (query.Step()) ids.push_back(query.Text(0));
  return ids;
}

std::vector<std::string> MemoryItemRepository::ListIdsWithIndexStatus(
    const std::vector<std::string_view>& statuses) const {
  std::vector<std::string> ids;
  if (statuses.empty()) return ids;
  std::string names;
  // Builds one placeholder per status, so two statuses give ":s0, :s1". The loop further down has
  // to bind the same names; the status texts themselves never enter the SQL.
  for (std::size_t i = 0; i < statuses.size(); ++i) names += fmt::format("{}:s{}", i > 0 ? ", " : "", i);
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      fmt::format("SELECT id FROM memory_items WHERE {} AND index_status IN ({})", kOwnerCondition, names));
  query.Bind(":owner", ScopeOrEmpty());
  for (std::size_t i = 0; i < statuses.size(); ++i) query.Bind(fmt::format(":s{}", i), statuses[i]);
  while (query.Step()) ids.push_back(query.Text(0));
  return ids;
}

// Both lists come back oldest first. An item created exactly at the given time is in neither,
// because both comparisons are strict.
std::pair<std::vector<MemoryItem>, std::vector<MemoryItem>> MemoryItemRepository::GetNeighbours(UtcTime time,
                                                                                                int before,
                                                                                                int after) const {
  const std::string t = LocalDatabase::FormatUtc(time);
  const std::string owner = ScopeOrEmpty();
  sql::Database db = LocalDatabase::OpenConnection();
  auto earlier_query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND created_at < :t ORDER BY created_at DESC, id DESC LIMIT :limit",
      kColumns, kOwnerCondition));
  // A count of 0 or less gives an empty list.
  earlier_query.Bind(":owner", owner).Bind(":t", t).Bind(":limit", Clamp(before, 0, NeighbourMaxCount));
  auto earlier = item_sql::ReadItems(earlier_query);
  // The query has to run newest first for LIMIT to keep the items nearest to the time. With items
  // at 1, 2 and 3, time 4 and before = 2, it reads 3, 2, and the reversal returns 2, 3.
  std::reverse(earlier.begin(), earlier.end());

  auto later_query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND created_at > :t ORDER BY created_at, id LIMIT :limit", kColumns,
      kOwnerCondition));
  later_query.Bind(":owner", owner).Bind(":t", t).Bind(":limit", Clamp(after, 0, NeighbourMaxCount));
  return {std::move(earlier), item_sql::ReadItems(later_query)};
}

std::vector<MemoryItem> MemoryItemRepository::ListAll() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto count = db.Prepare(fmt::format("SELECT count(*) FROM memory_items WHERE {}", kOwnerCondition));
  count.Bind(":owner", ScopeOrEmpty());
  // Only a size hint for ReadItems: the count and the listing are separate statements, so items
  // may be added or removed in between.
  const int expected = ScalarInt(count);
  auto query = db.Prepare(fmt::format("SELECT {} FROM memory_items WHERE {}{}", kColumns, kOwnerCondition, kNewestFirst));
  query.Bind(":owner", ScopeOrEmpty());
  return item_sql::ReadItems(query, static_cast<std::size_t>(expected));
}

// Oldest first and including the start itself, so when the limit cuts the list it is the latest
// items that are left out.
std::vector<MemoryItem> MemoryItemRepository::ListCreatedSince(UtcTime since, int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND created_at >= :since ORDER BY created_at, id LIMIT :limit", kColumns,
      kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since)).Bind(":limit", limit);
  return item_sql::ReadItems(query);
}

std::vector<MemoryItem> MemoryItemRepository::ListToday(UtcTime now) const {
  // The day begins at local midnight, not at midnight UTC. At 01:30 on 5 March in a zone two hours
  // ahead of UTC, the UTC date is still 4 March, and the list starts at 22:00 UTC on 4 March.
  const CivilTime local = now.ToLocal();
  return ListCreatedSince(UtcTime::FromLocal(local.year, local.month, local.day), TodayLimit);
}

std::vector<MemoryItem> MemoryItemRepository::ListChangedSince(UtcTime since, int limit) const {
  // Stored times share one fixed-width form, so the text comparison is the
  // time comparison; asking for strictly later rows keeps a full page full.
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND updated_at > :since ORDER BY updated_at, id LIMIT :limit", kColumns,
      kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since)).Bind(":limit", limit);
  auto items = item_sql::ReadItems(query);
  // Applies the same strict rule to the parsed time, so no returned item has an UpdatedAt at or
  // before since.
  std::erase_if(items, [since](const MemoryItem& item) { return !(item.UpdatedAt > since); });
  return items;
}

// Continues after a known row: the caller passes the UpdatedAt and id of the last item it
// received. With a and b changed at 5 and c at 6, a page of two ends at (5, b) and the next starts
// with c. A time alone could not resume in the middle of items that share it.
std::vector<MemoryItem> MemoryItemRepository::ListChangedSince(UtcTime since, std::string_view after_id,
                                                               int limit) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT {} FROM memory_items WHERE {} AND (updated_at > :since OR (updated_at = :since AND id > :after)) "
      "ORDER BY updated_at, id LIMIT :limit",
      kColumns, kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty())
      .Bind(":since", LocalDatabase::FormatUtc(since))
      .Bind(":after", after_id)
      .Bind(":limit", limit);
  return item_sql::ReadItems(query);
}

// Reads the items changed after a position in sync_changes, in the order of their sequence
// numbers. Changes whose origin is the given server are left out, so it is not sent its own items
// again. The NULL test is needed because NULL <> :server is not true in SQL and would drop changes
// without an origin.
ChangePage<MemoryItem> MemoryItemRepository::ListWrittenAfter(int64_t after_seq, int limit,
                                                              std::string_view server) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT m.*, c.seq AS change_seq FROM sync_changes c JOIN memory_items m ON m.id = c.row_id "
      "WHERE c.owner_id = :owner AND c.kind = 0 AND c.seq > :after AND ifnull(m.owner_id, '') = :owner "
      "AND (c.origin IS NULL OR c.origin <> :server) ORDER BY c.seq LIMIT :limit"));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":after", after_seq).Bind(":server", server).Bind(":limit", limit);
  ChangePage<MemoryItem> page;
  std::optional<item_sql::ItemColumns> columns;
  while (query.Step()) {
    // The positions are looked up once, at the first row, and by name, so the column order of m.*
    // and the added change_seq do not matter.
    if (!columns) columns.emplace(query);
    page.Rows.push_back(item_sql::ReadItemAt(query, *columns));
    // Ends as the number of the last row returned, from which the next call can continue. Changes
    // left out by the filter do not move it, and an empty page leaves it at its initial value, so
    // check Rows before using it as a position.
    page.LastSeq = query.Int64("change_seq");
    page.Seqs.push_back(page.LastSeq);
  }
  return page;
}

bool MemoryItemRepository::HasMediaName(std::string_view media_name) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      fmt::format("SELECT 1 FROM memory_items WHERE media_path = :name AND {} LIMIT 1", kOwnerCondition));
  query.Bind(":name", media_name).Bind(":owner", ScopeOrEmpty());
  return query.Step();
}

int MemoryItemRepository::CountItems() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format("SELECT count(*) FROM memory_items WHERE {}", kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarInt(query);
}

// Counts the items with an open follow-up, by the same condition as Search's special filter.
int MemoryItemRepository::CountItemsSecondary() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(
      fmt::format("SELECT count(*) FROM memory_items WHERE {} AND {}", kOwnerCondition, kOpenFollowUpCondition));
  query.Bind(":owner", ScopeOrEmpty());
  return ScalarInt(query);
}

// Most used tag first. The spelling met first stands for all that IdComparer treats as equal, and
// blank tags are skipped.
std::vector<std::string> MemoryItemRepository::ListTagsByFrequency() const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format("SELECT id, tags FROM memory_items WHERE {} AND tags IS NOT NULL", kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty());
  std::vector<std::pair<std::string, int>> counts;  // in the order first met
  std::map<std::string, std::size_t, IdComparer> index;
  while (query.Step()) {
    for (const auto& tag : item_sql::ReadListColumn(query, "tags", query.Text(0))) {
      if (text::IsBlank(tag)) continue;
      std::string key = text::Trim(tag);
      // The index maps a tag to its position in counts. A new tag gets the current size, which is
      // the slot the next line fills, so the two statements have to stay in this order. The key is
      // copied into the index before it is moved into counts.
      auto [it, inserted] = index.try_emplace(key, counts.size());
      if (inserted) counts.emplace_back(std::move(key), 0);
      ++counts[it->second].second;
    }
  }
  // Stable, so tags used equally often stay in the order first met: a once, b twice and c once
  // gives b, a, c.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> keys;
  keys.reserve(counts.size());
  for (auto& [key, count] : counts) keys.push_back(std::move(key));
  return keys;
}

// Items with no content_kind and those with an empty one fall into a single group with an empty
// key. The largest group comes first, and equal ones are ordered by kind.
std::vector<std::pair<std::string, int>> MemoryItemRepository::CountGroupsSince(UtcTime since) const {
  sql::Database db = LocalDatabase::OpenConnection();
  auto query = db.Prepare(fmt::format(
      "SELECT ifnull(content_kind, '') AS kind, count(*) AS n FROM memory_items WHERE {} AND created_at >= :since "
      "GROUP BY 1 ORDER BY n DESC, kind",
      kOwnerCondition));
  query.Bind(":owner", ScopeOrEmpty()).Bind(":since", LocalDatabase::FormatUtc(since));
  std::vector<std::pair<std::string, int>> groups;
  while (query.Step()) groups.emplace_back(query.Text(0), static_cast<int>(query.Int64(1)));
  return groups;
}

}  // namespace quelo
