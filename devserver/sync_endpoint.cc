#include "devserver/sync_endpoint.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "sync/sync_wire_names.h"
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
      "SELECT min(seq) FROM records WHERE account = :account AND kind = 0 "
      "AND json_extract(body, '$.mediaPath') = :name AND ifnull(json_extract(body, '$.isDeleted'), 0) = 0");
  query.Bind(":account", account).Bind(":name", file_name);
  if (!query.Step() || query.IsNull(0)) return std::nullopt;
  return query.Int64(0);
}

UtcTime RecordTime(const Json& record) {
  if (const auto text = json::StringMember(record, w::kUpdatedAt)) {
    if (const auto time = UtcTime::Parse(*text)) return *time;
  }
  return UtcTime::Now();
}

// The time of an item's last change by a person: its editedAt when an
// automatic write stamped it later, else its update time (as stored text).
std::string EditedText(const std::optional<std::string>& edited, const std::string& updated) {
  if (edited) {
    if (const auto time = UtcTime::Parse(*edited); time && time->ToText() < updated) return time->ToText();
  }
  return updated;
}

// Whether a pushed record replaces the stored copy: the later update time
// wins and a tie keeps the server's copy, except between an item and its
// deletion, where only a change by a person counts: a deletion wins over
// an item whose last change by a person came before it, even when an
// automatic write (an analysis) stamped the item later.
bool Wins(int kind, const Json& pushed, const std::string& stored_updated, bool stored_deleted,
          const std::optional<std::string>& stored_edited) {
  const std::string updated = RecordTime(pushed).ToText();
  if (kind == 0 && IsDeletion(pushed) && !stored_deleted) {
    return EditedText(stored_edited, stored_updated) < updated;
  }
  if (kind == 0 && !IsDeletion(pushed) && stored_deleted) {
    return stored_updated < EditedText(json::StringMember(pushed, w::kEditedAt), updated);
  }
  return stored_updated < updated;
}

}  // namespace

SyncServerStore::SyncServerStore(const std::string& path, int page_size)
    : db_(sql::Database::Open(path)), page_size_(page_size) {
  // Other local users may not read the records (SQLite gives its journal
  // files the main file's mode).
  ::chmod(path.c_str(), 0600);
  db_.Exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS records (account TEXT NOT NULL, kind INTEGER NOT NULL, id TEXT NOT NULL, "
      "seq INTEGER NOT NULL, updated_at TEXT NOT NULL, body TEXT NOT NULL, PRIMARY KEY (account, kind, id));"
      "CREATE INDEX IF NOT EXISTS records_by_seq ON records (account, kind, seq);"
      "CREATE INDEX IF NOT EXISTS records_by_media_path ON records (account, kind, json_extract(body, '$.mediaPath'));"
      "CREATE TABLE IF NOT EXISTS counters (account TEXT NOT NULL, kind INTEGER NOT NULL, value INTEGER NOT NULL, "
      "PRIMARY KEY (account, kind));");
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

std::pair<int, std::string> SyncServerStore::Handle(const std::string& account_id, std::string_view body) {
  // Too deep a nesting is refused before any recursive step.
  const Json request = json::ParseOrDiscarded(body);
  if (!request.is_object()) return {400, json::Compact(Failure("The sync request is not a JSON object."))};

  std::lock_guard lock(mu_);
  sql::Transaction tx(db_);
  std::set<int64_t> pushed[kKindCount];
  // The live items of the request that name a file: (id, file name).
  std::vector<std::pair<std::string, std::string>> naming;

  // Store what the device pushed: the later update time wins, a tie keeps
  // the server's copy.
  for (int kind = 0; kind < kKindCount; ++kind) {
    std::vector<const Json*> records;
    const auto it = request.find(kLists[kind]);
    if (it == request.end() || it->is_null()) continue;
    if (kind == kProfileKind) {
      if (it->is_object()) records.push_back(&*it);
    } else if (it->is_array()) {
      for (const Json& record : *it) {
        if (record.is_object()) records.push_back(&record);
      }
    }
    for (const Json* record : records) {
      const std::string id = RecordId(kind, *record);
      if (text::IsBlank(id)) continue;
      if (kind == kMediaKind) ++media_traffic_.received;
      if (kind == 0 && !IsDeletion(*record)) {
        if (auto media = json::StringMember(*record, w::kMediaPath); media && !text::IsBlank(*media)) {
          naming.emplace_back(id, std::move(*media));
        }
      }
      const std::string updated = RecordTime(*record).ToText();
      // A file is kept only while a live item names it.
      if (kind == kMediaKind && !LiveItemNaming(db_, account_id, id)) continue;
      auto stored = db_.Prepare(
          "SELECT updated_at, json_extract(body, '$.mediaPath'), ifnull(json_extract(body, '$.isDeleted'), 0), "
          "json_extract(body, '$.editedAt') FROM records WHERE account = :account AND kind = :kind AND id = :id");
      stored.Bind(":account", account_id).Bind(":kind", kind).Bind(":id", id);
      std::string old_media;
      if (stored.Step()) {
        if (!Wins(kind, *record, stored.Text(0), stored.Int64(2) != 0, stored.OptionalText(3))) continue;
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
          "INSERT INTO records (account, kind, id, seq, updated_at, body) VALUES (:account, :kind, :id, :seq, "
          ":updated, :body) ON CONFLICT (account, kind, id) DO UPDATE SET seq = excluded.seq, "
          "updated_at = excluded.updated_at, body = excluded.body");
      write.Bind(":account", account_id)
          .Bind(":kind", kind)
          .Bind(":id", id)
          .Bind(":seq", seq)
          .Bind(":updated", updated)
          .Bind(":body", json::Compact(*record));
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
        "SELECT 1 FROM records WHERE account = :account AND kind = 0 AND id = :id "
        "AND json_extract(body, '$.mediaPath') = :name AND ifnull(json_extract(body, '$.isDeleted'), 0) = 0");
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
  json::OrderedJson answer = json::OrderedJson::object();
  bool more = false;
  std::size_t answer_chars = 0;
  bool answer_taken = false;
  json::OrderedJson lists[kKindCount];
  for (int kind = 0; kind < kKindCount; ++kind) lists[kind] = json::OrderedJson::array();
  // The files the device asks for (its items name them and it lacks them)
  // that its media cursor has passed: they would never reach it again. A
  // file after the cursor comes in order below.
  std::set<std::string> given;
  std::size_t given_media_chars = 0;
  if (const auto it = request.find(w::kMediaWanted); it != request.end() && it->is_array()) {
    int64_t media_cursor = 0;
    if (const auto c = request.find(w::kMediaCursor); c != request.end() && c->is_number_integer()) {
      media_cursor = c->get<int64_t>();
    }
    std::size_t& media_chars = given_media_chars;
    auto held = db_.Prepare(
        "SELECT seq, body FROM records WHERE account = :account AND kind = :kind AND id = :name AND seq <= :cursor");
    for (const Json& name : *it) {
      if (!name.is_string() || given.count(name.get<std::string>()) != 0) continue;
      if (!LiveItemNaming(db_, account_id, name.get<std::string>())) continue;
      held.Reset();
      held.Bind(":account", account_id).Bind(":kind", kMediaKind).Bind(":name", name.get<std::string>())
          .Bind(":cursor", media_cursor);
      if (!held.Step()) continue;
      const std::string record = held.Text(1);
      if ((answer_taken && answer_chars + record.size() > AnswerBudgetChars) ||
          (media_chars > 0 && media_chars + record.size() > MaxMediaCharsPerAnswer)) {
        more = true;
        break;
      }
      lists[kMediaKind].push_back(json::OrderedJson::parse(record));
      given.insert(name.get<std::string>());
      media_chars += record.size();
      answer_chars += record.size();
      answer_taken = true;
      ++media_traffic_.sent;
    }
  }
  int64_t items_last = 0;  // the items cursor of this answer
  for (int kind = 0; kind < kKindCount; ++kind) {
    int64_t cursor = 0;
    if (const auto it = request.find(w::kCursors[kind]); it != request.end() && it->is_number_integer()) {
      cursor = it->get<int64_t>();
    }
    auto query = db_.Prepare(
        "SELECT seq, body, id FROM records WHERE account = :account AND kind = :kind AND seq > :cursor ORDER BY seq");
    query.Bind(":account", account_id).Bind(":kind", kind).Bind(":cursor", cursor);
    int collected = 0;
    std::size_t media_chars = kind == kMediaKind ? given_media_chars : 0;
    int64_t last = cursor;
    while (query.Step()) {
      const int64_t seq = query.Int64(0);
      if (pushed[kind].count(seq) != 0) {
        last = seq;
        continue;
      }
      const std::string record = query.Text(1);
      if (kind == kMediaKind) {
        // A file travels only with or after a live item that names it.
        const auto item_seq = LiveItemNaming(db_, account_id, query.Text(2));
        if (!item_seq) {
          last = seq;
          continue;
        }
        if (*item_seq > items_last) {
          more = true;
          break;
        }
      }
      if (collected >= page_size_ ||
          (kind == kMediaKind && media_chars > 0 && media_chars + record.size() > MaxMediaCharsPerAnswer) ||
          (answer_taken && answer_chars + record.size() > AnswerBudgetChars)) {
        more = true;
        break;
      }
      lists[kind].push_back(json::OrderedJson::parse(record));
      if (kind == kMediaKind) {
        media_chars += record.size();
        ++media_traffic_.sent;
      }
      answer_chars += record.size();
      answer_taken = true;
      ++collected;
      last = seq;
    }
    answer[w::kCursors[kind]] = last;
    if (kind == 0) items_last = last;
  }
  for (int kind = 0; kind < kKindCount; ++kind) {
    if (kind == kProfileKind) {
      answer[w::kProfile] = lists[kind].empty() ? json::OrderedJson(nullptr) : lists[kind].back();
    } else {
      answer[kLists[kind]] = std::move(lists[kind]);
    }
  }
  answer[w::kHasMore] = more;
  answer[w::kMediaWanted] = std::move(wanted);
  tx.Commit();
  return {200, json::Compact(answer)};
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
