#include "devserver/sync_endpoint.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "sync/sync_wire_names.h"
#include "util/copy_order.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utc_time.h"

namespace quelo::devserver {

namespace w = sync_wire;
using json::Json;

namespace {

constexpr int kKindCount = 5;
constexpr int kMediaKind = 2;
constexpr int kProfileKind = 3;
// The record lists of the five kinds (the profile is a single record).
constexpr const char* kLists[kKindCount] = {w::kItems, w::kEntries, w::kMedia, w::kProfile, w::kLinks};
constexpr std::string_view kProfileId = "profile";

Json Failure(std::string_view message) { return Json{{"success", false}, {"message", message}}; }

// The record's key within its kind.
std::string RecordId(int kind, const Json& record) {
  if (kind == kProfileKind) return std::string(kProfileId);
  const char* member = kind == kMediaKind ? w::kFileName : w::kId;
  return json::StringMember(record, member).value_or("");
}

bool IsDeletion(const Json& record) {
  const auto it = record.find(w::kIsDeleted);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The lowest sequence number of a live item record of the account that
// names the media file, or none.
std::optional<int64_t> LiveItemNaming(sql::Database& db, const std::string& account, const std::string& file_name) {
  auto query = db.Prepare(
      "SELECT min(seq) FROM records WHERE account = :account AND kind = 0 AND media_path = :name AND live = 1");
  query.Bind(":account", account).Bind(":name", file_name);
  if (!query.Step() || query.IsNull(0)) return std::nullopt;
  return query.Int64(0);
}

// The members of a pushed record that the server reads.
constexpr const char* kReadMembers[] = {w::kId,        w::kFileName, w::kUpdatedAt, w::kIsDeleted,
                                         w::kMediaPath, w::kEditedAt, w::kDeletedAt};
// The outline's member (never one of the wire) with the digest of an
// item's texts, which ranks two copies with equal times (util/copy_order.h).
constexpr const char* kDigestMember = " digest";

std::string_view TextMember(simdjson::dom::object record, const char* name) {
  std::string_view text;
  if (record[name].get(text) != simdjson::SUCCESS) return {};
  return text;
}

// The digest of an item record's texts, fed as a device feeds it from the
// item it stores.
uint64_t ItemDigest(simdjson::dom::object record) {
  CopyDigest digest;
  digest.Text(TextMember(record, w::kTitle)).Text(TextMember(record, w::kContent)).Text(TextMember(record, w::kSummary));
  for (const char* list : {w::kTags, w::kKeywords}) {
    simdjson::dom::array entries;
    if (record[list].get(entries) == simdjson::SUCCESS) {
      for (const auto entry : entries) {
        std::string_view text;
        if (entry.get(text) == simdjson::SUCCESS) digest.ListEntry(text);
      }
    }
    digest.EndList();
  }
  digest.Text(TextMember(record, w::kFollowUp)).Text(TextMember(record, w::kMediaPath));
  return digest.Value();
}

// A value of the outline: scalars as they are, containers as empty ones
// (no member the server reads holds one in a valid record).
Json OutlineValue(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::STRING:
      return Json(std::string(std::string_view(value)));
    case simdjson::dom::element_type::BOOL:
      return Json(bool(value));
    case simdjson::dom::element_type::INT64:
      return Json(int64_t(value));
    case simdjson::dom::element_type::UINT64:
      return Json(uint64_t(value));
    case simdjson::dom::element_type::DOUBLE:
      return Json(double(value));
    case simdjson::dom::element_type::NULL_VALUE:
      return Json(nullptr);
    case simdjson::dom::element_type::ARRAY:
      return Json::array();
    case simdjson::dom::element_type::OBJECT:
      return Json::object();
  }
  return Json(nullptr);
}

Json RecordOutline(simdjson::dom::object record, bool item) {
  Json out = Json::object();
  for (const auto field : record) {
    for (const char* member : kReadMembers) {
      if (field.key == member) out[member] = OutlineValue(field.value);  // the last of a name wins
    }
  }
  if (item) out[kDigestMember] = ItemDigest(record);
  return out;
}

// What the server reads of a request, as a small tree: the cursors, and
// each list (and the profile) with the read members of its records; the
// other members (a note's text, a file's Base64) are validated but never
// copied. The body is read in place when its buffer has the reader's
// padding behind it. Not an object when the body is not a JSON object.
Json ReadOutline(const std::string& body) {
  if (!json::NestingWithinLimit(body)) return Json(nullptr);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::optional<simdjson::padded_string> copy;
  const auto parsed = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING
                          ? parser.parse(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
                          : parser.parse(copy.emplace(body));
  if (parsed.get(document) != simdjson::SUCCESS || !document.is_object()) return Json(nullptr);
  Json out = Json::object();
  for (const auto field : simdjson::dom::object(document)) {
    const std::string key(field.key);
    for (const char* cursor : w::kCursors) {
      if (key == cursor) out[key] = OutlineValue(field.value);
    }
    // The names of the files the device asks for (short texts).
    if (key == w::kMediaWanted) {
      if (field.value.is_array()) {
        Json names = Json::array();
        for (const auto element : simdjson::dom::array(field.value)) names.push_back(OutlineValue(element));
        out[key] = std::move(names);
      } else {
        out[key] = nullptr;
      }
    }
    for (int kind = 0; kind < kKindCount; ++kind) {
      if (key != kLists[kind]) continue;
      if (field.value.is_object()) {
        out[key] = kind == kProfileKind ? RecordOutline(field.value, false) : Json::object();
      } else if (field.value.is_array() && kind != kProfileKind) {
        Json list = Json::array();
        for (const auto element : simdjson::dom::array(field.value)) {
          list.push_back(element.is_object() ? RecordOutline(element, kind == 0) : Json(nullptr));
        }
        out[key] = std::move(list);
      } else {
        out[key] = nullptr;
      }
    }
  }
  return out;
}

// The kind whose list (or profile) the member before the container at
// `open` names, or -1.
int KindOfMember(std::string_view body, std::size_t open) {
  std::size_t i = open;
  const auto skip_space = [&] {
    while (i > 0 && (body[i - 1] == ' ' || body[i - 1] == '\t' || body[i - 1] == '\n' || body[i - 1] == '\r')) --i;
  };
  skip_space();
  if (i == 0 || body[i - 1] != ':') return -1;
  --i;
  skip_space();
  if (i == 0 || body[i - 1] != '"') return -1;
  const std::size_t end = --i;
  while (i > 0 && body[i - 1] != '"') --i;
  if (i == 0) return -1;
  const std::string_view name = body.substr(i, end - i);
  for (int kind = 0; kind < kKindCount; ++kind) {
    if (name == kLists[kind]) return kind;
  }
  return -1;
}

// The texts of the records in the body's lists and of its profile, as they
// came (a valid JSON object each once the body has been read), in order;
// the last list of a name wins, as in the tree. A record whose text is not
// found here (a list name written with escapes) is written from the tree.
std::array<std::vector<std::string_view>, kKindCount> RecordTexts(std::string_view body) {
  std::array<std::vector<std::string_view>, kKindCount> texts;
  int depth = 0;
  int kind = -1;  // of the container at depth 2
  std::size_t start = std::string_view::npos;
  json::ForEachBracket(body, 0, [&](std::size_t i, char c) {
    if (c == '{' || c == '[') {
      ++depth;
      if (depth == 2) {
        kind = KindOfMember(body, i);
        if (kind == kProfileKind ? c != '{' : c != '[') kind = -1;
        if (kind >= 0) texts[kind].clear();
        if (kind == kProfileKind) start = i;
      } else if (depth == 3 && kind >= 0 && kind != kProfileKind && c == '{') {
        start = i;
      }
      return true;
    }
    if (start != std::string_view::npos && ((depth == 3 && kind != kProfileKind) || (depth == 2 && kind == kProfileKind))) {
      texts[kind].push_back(body.substr(start, i + 1 - start));
      start = std::string_view::npos;
    }
    if (depth == 2) kind = -1;
    --depth;
    return true;
  });
  return texts;
}

UtcTime RecordTime(const Json& record) {
  if (const auto text = json::StringMember(record, w::kUpdatedAt)) {
    if (const auto time = UtcTime::Parse(*text)) return *time;
  }
  return UtcTime::Now();
}

// The editedAt of a live item record as the edited_at column keeps it
// (the time's text), or none.
std::optional<std::string> EditedAtColumn(const Json& record) {
  if (IsDeletion(record)) return std::nullopt;
  if (const auto text = json::StringMember(record, w::kEditedAt)) {
    if (const auto time = UtcTime::Parse(*text)) return time->ToText();
  }
  return std::nullopt;
}

// The time a record is ranked by, as the updated_at column keeps it: a
// deletion's deletion time (its update time when it has none), else the
// update time.
UtcTime RankTime(const Json& record) {
  if (IsDeletion(record)) {
    if (const auto text = json::StringMember(record, w::kDeletedAt)) {
      if (const auto time = UtcTime::Parse(*text)) return *time;
    }
  }
  return RecordTime(record);
}

std::optional<UtcTime> ParseOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return UtcTime::Parse(*text);
}

// Whether a pushed record replaces the stored copy (the row `stored` is
// on: updated_at, media_path, live, edited_at). Items and deletions by
// the one order of copies (util/copy_order.h; equal ranks keep the
// server's copy); other kinds by the later update time, a tie keeping the
// server's copy.
bool PushedWins(sql::Database& db, int kind, const Json& pushed, const std::string& account, const std::string& id,
                const sql::Statement& stored) {
  const UtcTime stored_time = UtcTime::Parse(stored.Text(0)).value_or(UtcTime::Min());
  if (kind != 0) return stored_time < RecordTime(pushed);
  CopyRank mine = stored.Int64(2) == 0 ? CopyRank::Deletion(stored_time)
                                        : CopyRank::Copy(stored_time, ParseOptional(stored.OptionalText(3)));
  CopyRank theirs = IsDeletion(pushed) ? CopyRank::Deletion(RankTime(pushed))
                                       : CopyRank::Copy(RankTime(pushed), ParseOptional(json::StringMember(pushed, w::kEditedAt)));
  if (NeedsDigests(theirs, mine)) {
    // Equal times: the texts decide (the stored text is read only then).
    const auto digest = pushed.find(kDigestMember);
    if (digest != pushed.end() && digest->is_number_unsigned()) theirs.Digest = digest->get<uint64_t>();
    auto text_of = db.Prepare("SELECT body FROM records WHERE account = :account AND kind = 0 AND id = :id");
    text_of.Bind(":account", account).Bind(":id", id);
    if (text_of.Step()) {
      simdjson::dom::parser parser;
      simdjson::dom::object record;
      const std::string body = text_of.Text(0);
      if (parser.parse(body).get(record) == simdjson::SUCCESS) mine.Digest = ItemDigest(record);
    }
  }
  return theirs > mine;
}

// The answer's text, built at its exact size from the records' stored
// texts (each a JSON object): the cursors, the lists (the profile is the
// last one stored), hasMore and mediaWanted. Each record's text is let go
// once it is copied in.
std::string WriteAnswer(const int64_t (&cursors)[kKindCount], std::vector<std::string> (&lists)[kKindCount], bool more,
                        const json::OrderedJson& wanted) {
  std::vector<std::string> heads;
  std::size_t size = 2;
  for (int kind = 0; kind < kKindCount; ++kind) {
    heads.push_back(fmt::format("\"{}\":{},", w::kCursors[kind], cursors[kind]));
    size += heads.back().size();
  }
  for (int kind = 0; kind < kKindCount; ++kind) {
    size += std::char_traits<char>::length(kLists[kind]) + 4;  // "name":[...] or "name":null and a comma
    if (kind == kProfileKind) {
      size += lists[kind].empty() ? 4 : lists[kind].back().size();
    } else {
      size += 2 + (lists[kind].empty() ? 0 : lists[kind].size() - 1);  // brackets and commas
      for (const std::string& record : lists[kind]) size += record.size();
    }
  }
  const std::string tail = fmt::format("\"{}\":{},\"{}\":{}", w::kHasMore, more ? "true" : "false", w::kMediaWanted,
                                       json::Compact(wanted));
  size += tail.size();
  std::string out;
  out.reserve(size);
  out += '{';
  for (const std::string& head : heads) out += head;
  for (int kind = 0; kind < kKindCount; ++kind) {
    out += '"';
    out += kLists[kind];
    out += "\":";
    if (kind == kProfileKind) {
      out += lists[kind].empty() ? std::string_view("null") : std::string_view(lists[kind].back());
    } else {
      out += '[';
      for (std::size_t i = 0; i < lists[kind].size(); ++i) {
        if (i > 0) out += ',';
        out += lists[kind][i];
        std::string().swap(lists[kind][i]);
      }
      out += ']';
    }
    out += ',';
  }
  out += tail;
  out += '}';
  return out;
}

}  // namespace

SyncServerStore::SyncServerStore(const std::string& path, int page_size) try
    : db_(sql::Database::Open(path)), page_size_(page_size) {
  // Other local users may not read the records (SQLite gives its journal
  // files the main file's mode).
  ::chmod(path.c_str(), 0600);
  db_.Exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS records (account TEXT NOT NULL, kind INTEGER NOT NULL, id TEXT NOT NULL, "
      "seq INTEGER NOT NULL, updated_at TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (account, kind, id));"
      "CREATE INDEX IF NOT EXISTS records_by_seq ON records (account, kind, seq);"
      "CREATE TABLE IF NOT EXISTS counters (account TEXT NOT NULL, kind INTEGER NOT NULL, value INTEGER NOT NULL, "
      "PRIMARY KEY (account, kind));");
  // An item's file name, deletion mark and time of its last change by a
  // person (editedAt) have columns of their own, so no query and no index
  // reads a record's text (of up to 95 MiB) to find them. A file of an
  // older version (an index over the text, or no edited_at) gets them
  // once, in one transaction.
  const auto has_column = [this](const char* name) {
    auto columns = db_.Prepare("SELECT 1 FROM pragma_table_info('records') WHERE name = :name");
    columns.Bind(":name", name);
    return columns.Step();
  };
  const bool has_media_path = has_column("media_path");
  const bool has_edited_at = has_column("edited_at");
  if (!has_media_path || !has_edited_at) {
    sql::Transaction tx(db_);
    if (!has_media_path) {
      db_.Exec(
          "ALTER TABLE records ADD COLUMN media_path TEXT;"
          "ALTER TABLE records ADD COLUMN live INTEGER NOT NULL DEFAULT 1;"
          "UPDATE records SET media_path = json_extract(body, '$.mediaPath'), "
          "live = (ifnull(json_extract(body, '$.isDeleted'), 0) = 0) WHERE kind = 0;"
          "DROP INDEX IF EXISTS records_by_media_path;");
    }
    if (!has_edited_at) {
      // Read back through UtcTime::Parse, which takes only a valid time.
      db_.Exec(
          "ALTER TABLE records ADD COLUMN edited_at TEXT;"
          "UPDATE records SET edited_at = json_extract(body, '$.editedAt') "
          "WHERE kind = 0 AND live = 1 AND json_type(body, '$.editedAt') = 'text';");
    }
    tx.Commit();
  }
  db_.Exec("CREATE INDEX IF NOT EXISTS records_by_media_name ON records (account, kind, media_path);");
} catch (const sql::Error& failure) {
  throw sql::NamingFile(failure, path);  // SQLite's "file is not a database" names no file
}

void SyncServerStore::SetPageSize(int page_size) {
  std::lock_guard lock(mu_);
  page_size_ = page_size;
}

SyncServerStore::MediaTraffic SyncServerStore::GetMediaTraffic() {
  std::lock_guard lock(mu_);
  return media_traffic_;
}

int SyncServerStore::CountRecords(const std::string& account_id, int kind) {
  std::lock_guard lock(mu_);
  auto query = db_.Prepare("SELECT count(*) FROM records WHERE account = :account AND kind = :kind");
  query.Bind(":account", account_id).Bind(":kind", kind);
  return query.Step() ? static_cast<int>(query.Int64(0)) : 0;
}

std::pair<int, std::string> SyncServerStore::Handle(const std::string& account_id, const std::string& body) {
  // Too deep a nesting is refused before any recursive step. The tree
  // keeps only what the server reads; records are stored as the texts they
  // came in, so a large note is held in the body, once more while it is
  // validated, and once more while SQLite writes it.
  const Json request = ReadOutline(body);
  if (!request.is_object()) return {400, json::Compact(Failure("The sync request is not a JSON object."))};
  const auto texts = RecordTexts(body);
  // The records of each kind that the tree holds (objects only).
  std::array<std::vector<const Json*>, kKindCount> records;
  for (int kind = 0; kind < kKindCount; ++kind) {
    const auto it = request.find(kLists[kind]);
    if (it == request.end() || it->is_null()) continue;
    if (kind == kProfileKind) {
      if (it->is_object()) records[kind].push_back(&*it);
    } else if (it->is_array()) {
      for (const Json& record : *it) {
        if (record.is_object()) records[kind].push_back(&record);
      }
    }
    // Each record is stored as the text it came in; a body whose records
    // cannot be told apart that way (a list name written with escapes) is
    // refused rather than stored from the tree, which left texts out.
    if (texts[kind].size() != records[kind].size()) {
      return {400, json::Compact(Failure("The sync request is not in the expected form."))};
    }
  }

  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  std::set<int64_t> pushed[kKindCount];
  // The live items of the request that name a file: (id, file name).
  std::vector<std::pair<std::string, std::string>> naming;

  // Store what the device pushed when it outranks the stored copy.
  for (int kind = 0; kind < kKindCount; ++kind) {
    for (std::size_t r = 0; r < records[kind].size(); ++r) {
      const Json* record = records[kind][r];
      const std::string id = RecordId(kind, *record);
      if (text::IsBlank(id)) continue;
      if (kind == kMediaKind) ++media_traffic_.received;
      if (kind == 0 && !IsDeletion(*record)) {
        if (auto media = json::StringMember(*record, w::kMediaPath); media && !text::IsBlank(*media)) {
          naming.emplace_back(id, std::move(*media));
        }
      }
      const std::string updated = (kind == 0 ? RankTime(*record) : RecordTime(*record)).ToText();
      // A file is kept only while a live item names it.
      if (kind == kMediaKind && !LiveItemNaming(db_, account_id, id)) continue;
      auto stored = db_.Prepare(
          "SELECT updated_at, media_path, live, edited_at FROM records "
          "WHERE account = :account AND kind = :kind AND id = :id");
      stored.Bind(":account", account_id).Bind(":kind", kind).Bind(":id", id);
      std::string old_media;
      if (stored.Step()) {
        if (!PushedWins(db_, kind, *record, account_id, id, stored)) continue;
        old_media = stored.Text(1);
      }
      auto bump = db_.Prepare(
          "INSERT INTO counters (account, kind, value) VALUES (:account, :kind, 1) "
          "ON CONFLICT (account, kind) DO UPDATE SET value = value + 1 RETURNING value");
      bump.Bind(":account", account_id).Bind(":kind", kind);
      bump.Step();
      const int64_t seq = bump.Int64(0);
      bump.Reset();
      auto write = db_.Prepare(
          "INSERT INTO records (account, kind, id, seq, updated_at, body, media_path, live, edited_at) VALUES "
          "(:account, :kind, :id, :seq, :updated, :body, :media_path, :live, :edited_at) "
          "ON CONFLICT (account, kind, id) DO UPDATE SET seq = excluded.seq, updated_at = excluded.updated_at, "
          "body = excluded.body, media_path = excluded.media_path, live = excluded.live, "
          "edited_at = excluded.edited_at");
      write.Bind(":account", account_id)
          .Bind(":kind", kind)
          .Bind(":id", id)
          .Bind(":seq", seq)
          .Bind(":updated", updated)
          .BindUncopied(":body", texts[kind][r])
          .Bind(":media_path", kind == 0 ? json::StringMember(*record, w::kMediaPath) : std::nullopt)
          .Bind(":live", kind == 0 && IsDeletion(*record) ? 0 : 1)
          .Bind(":edited_at", kind == 0 ? EditedAtColumn(*record) : std::nullopt);
      write.Run();
      pushed[kind].insert(seq);
      // A deleted item's file goes with it: no device receives it again.
      if (kind == 0 && IsDeletion(*record) && !old_media.empty() && !LiveItemNaming(db_, account_id, old_media)) {
        db_.Prepare("DELETE FROM records WHERE account = :account AND kind = :kind AND id = :id")
            .Bind(":account", account_id)
            .Bind(":kind", kMediaKind)
            .Bind(":id", old_media)
            .Run();
      }
    }
  }

  // Ask for the files that items of the request name, that this server's
  // copy of the item names too, and that it does not hold.
  json::OrderedJson wanted = json::OrderedJson::array();
  {
    std::set<std::string> asked;
    auto item_names = db_.Prepare(
        "SELECT 1 FROM records WHERE account = :account AND kind = 0 AND id = :id AND media_path = :name AND live = 1");
    auto held = db_.Prepare("SELECT 1 FROM records WHERE account = :account AND kind = :kind AND id = :name");
    for (const auto& [id, name] : naming) {
      if (asked.count(name) != 0) continue;
      item_names.Reset();
      item_names.Bind(":account", account_id).Bind(":id", id).Bind(":name", name);
      if (!item_names.Step()) continue;
      held.Reset();
      held.Bind(":account", account_id).Bind(":kind", kMediaKind).Bind(":name", name);
      if (held.Step()) continue;
      asked.insert(name);
      wanted.push_back(name);
    }
  }

  // Answer what the device has not seen, without what it just sent, within
  // the answer's byte budget.
  bool more = false;
  std::size_t answer_chars = 0;
  bool answer_taken = false;
  // The stored texts of the records that go, per kind, and the cursors.
  std::vector<std::string> lists[kKindCount];
  int64_t cursors[kKindCount] = {};
  // The files the device asks for (its items name them and it lacks them)
  // that its media cursor has passed: they would never reach it again. A
  // file after the cursor comes in order below. A file's text is read
  // only when a live item names it and the device's cursor has passed it.
  std::size_t given_media_chars = 0;
  if (const auto it = request.find(w::kMediaWanted); it != request.end() && it->is_array()) {
    int64_t media_cursor = 0;
    if (const auto c = request.find(w::kMediaCursor); c != request.end() && c->is_number_integer()) {
      media_cursor = c->get<int64_t>();
    }
    std::set<std::string> given;
    auto passed = db_.Prepare(
        "SELECT 1 FROM records WHERE account = :account AND kind = :kind AND id = :name AND seq <= :cursor");
    auto text_of = db_.Prepare("SELECT body FROM records WHERE account = :account AND kind = :kind AND id = :name");
    for (const Json& element : *it) {
      if (!element.is_string()) continue;
      const std::string& name = element.get_ref<const std::string&>();
      if (given.count(name) != 0 || !LiveItemNaming(db_, account_id, name)) continue;
      passed.Reset();
      passed.Bind(":account", account_id).Bind(":kind", kMediaKind).Bind(":name", name).Bind(":cursor", media_cursor);
      if (!passed.Step()) continue;
      text_of.Reset();
      text_of.Bind(":account", account_id).Bind(":kind", kMediaKind).Bind(":name", name);
      if (!text_of.Step()) continue;
      std::string record = text_of.Text(0);
      text_of.Reset();
      if ((answer_taken && answer_chars + record.size() > AnswerBudgetChars) ||
          (given_media_chars > 0 && given_media_chars + record.size() > MaxMediaCharsPerAnswer)) {
        more = true;
        break;
      }
      given.insert(name);
      given_media_chars += record.size();
      answer_chars += record.size();
      answer_taken = true;
      ++media_traffic_.sent;
      lists[kMediaKind].push_back(std::move(record));
    }
  }
  int64_t items_last = 0;  // the items cursor of this answer
  for (int kind = 0; kind < kKindCount; ++kind) {
    int64_t cursor = 0;
    if (const auto it = request.find(w::kCursors[kind]); it != request.end() && it->is_number_integer()) {
      cursor = it->get<int64_t>();
    }
    // A record's text is read only when it may go (a step over a row
    // that reads its text would load every pushed note again).
    auto query = db_.Prepare(
        "SELECT seq, id FROM records WHERE account = :account AND kind = :kind AND seq > :cursor ORDER BY seq");
    query.Bind(":account", account_id).Bind(":kind", kind).Bind(":cursor", cursor);
    auto text_of = db_.Prepare("SELECT body FROM records WHERE account = :account AND kind = :kind AND id = :id");
    int collected = 0;
    std::size_t media_chars = kind == kMediaKind ? given_media_chars : 0;
    int64_t last = cursor;
    while (query.Step()) {
      const int64_t seq = query.Int64(0);
      if (pushed[kind].count(seq) != 0) {
        last = seq;
        continue;
      }
      const std::string id = query.Text(1);
      if (kind == kMediaKind) {
        // A file travels only with or after a live item that names it.
        const auto item_seq = LiveItemNaming(db_, account_id, id);
        if (!item_seq) {
          last = seq;
          continue;
        }
        if (*item_seq > items_last) {
          more = true;
          break;
        }
      }
      if (collected >= page_size_) {
        more = true;
        break;
      }
      text_of.Reset();
      text_of.Bind(":account", account_id).Bind(":kind", kind).Bind(":id", id);
      if (!text_of.Step()) continue;
      std::string record = text_of.Text(0);
      text_of.Reset();
      if ((kind == kMediaKind && media_chars > 0 && media_chars + record.size() > MaxMediaCharsPerAnswer) ||
          (answer_taken && answer_chars + record.size() > AnswerBudgetChars)) {
        more = true;
        break;
      }
      if (kind == kMediaKind) {
        media_chars += record.size();
        ++media_traffic_.sent;
      }
      answer_chars += record.size();
      lists[kind].push_back(std::move(record));
      answer_taken = true;
      ++collected;
      last = seq;
    }
    cursors[kind] = last;
    if (kind == 0) items_last = last;
  }
  tx.Commit();
  return {200, WriteAnswer(cursors, lists, more, wanted)};
}

void InstallSyncEndpoint(httplib::Server& server, SyncServerStore& store, SyncAuthorizer authorize,
                         SyncEndpointControls* controls) {
  server.set_payload_max_length(SyncServerStore::MaxRequestBytes);
  // Header and body go out in two writes: without this the body waits for
  // the client's delayed acknowledgement (40 ms an exchange).
  server.set_tcp_nodelay(true);
  server.Post(std::string(w::kSyncPath), [&store, authorize = std::move(authorize), controls](
                                             const httplib::Request& req, httplib::Response& res) {
    // Answers go out uncompressed: they are mostly Base64 of compressed
    // images, which a compressor spends long on and barely shrinks (the
    // HTTP library compresses only the bare JSON media type).
    const auto reply = [&res](int status, const std::string& body) {
      res.status = status;
      res.set_content(body, std::string(w::kJsonMediaType));
    };
    if (controls != nullptr) {
      ++controls->requests;
      controls->SetLastRequest(req.body);
      if (const int delay = controls->delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      while (controls->hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string header = req.get_header_value("Authorization");
    std::optional<std::string> account;
    if (text::StartsWith(header, w::kAuthScheme)) account = authorize(header.substr(w::kAuthScheme.size()));
    if (!account || (controls != nullptr && controls->unauthorized)) {
      return reply(401, json::Compact(Failure("Session expired.")));
    }
    if (controls != nullptr) {
      if (const int status = controls->fail_status.load(); status != 0) return reply(status, controls->FailBody());
      if (controls->invalid_json) return reply(200, "{\"itemsCursor\": ");
      if (controls->null_body) return reply(200, "null");
    }
    auto [status, body] = store.Handle(*account, req.body);
    if (controls != nullptr && (controls->more_forever || controls->never_asks_for_media) && status == 200) {
      json::OrderedJson answer = json::OrderedJson::parse(body);
      if (controls->more_forever) answer[w::kHasMore] = true;
      if (controls->never_asks_for_media) answer.erase(w::kMediaWanted);
      body = json::Compact(answer);
    }
    reply(status, body);
  });
}

}  // namespace quelo::devserver
