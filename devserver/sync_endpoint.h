#pragma once
// The development sync server: the sync endpoint of quelo-devserver, and
// (with its fault switches) the fake sync server of the tests.
//
// SyncServerStore keeps, per account and kind (items, entries, media,
// profile, links), a sequence counter and one record per id in an SQLite
// file. A pushed record replaces the stored one only when it ranks higher
// and then takes the next sequence number: items and their deletions (a
// deletion is a record like any other) by the one order of copies that
// the devices use too (util/copy_order.h), other kinds by the later
// updatedAt; equal ranks keep the server's copy. An answer carries
// first the files the device asks for (mediaWanted of the request) that
// its media cursor has passed, then, per
// kind, the records after the device's cursor (at most PageSize) without
// those the same request pushed, within one byte budget for the whole
// answer (media also at most 24 MiB of Base64; the first record always
// goes, alone when it is larger), the new cursors, hasMore, and
// mediaWanted: the files that items of the request name and the server
// does not hold (a file dropped with a deletion that a later edit undid).
// Records are kept as the texts they came in and answered as such; a
// request is read only as far as the server needs (cursors, ids, times,
// editedAt, deletedAt, file names, deletion marks, mediaWanted, and the
// digest of an item's texts, read in place), so a note of many MiB is
// held about twice. An item's file name, deletion mark and editedAt also
// have columns, which the rules above read; a stored item's text is read
// for its digest only when two copies tie on their times.
//
// Thread-safety: Handle is serialised by one lock over one connection.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/sqlite.h"

namespace quelo::devserver {

class SyncServerStore {
 public:
  static constexpr std::string_view DatabaseFileName = "sync.db";
  static constexpr std::size_t MaxMediaCharsPerAnswer = 25165824;
  // The JSON text of the records of one answer, files included.
  static constexpr std::size_t AnswerBudgetChars = 50331648;
  static constexpr std::size_t MaxRequestBytes = 96u << 20;

  // Opens (creating) the database file at path.
  explicit SyncServerStore(const std::string& path, int page_size = 500);
  SyncServerStore(const SyncServerStore&) = delete;
  SyncServerStore& operator=(const SyncServerStore&) = delete;

  // One exchange of the account's device: (HTTP status, body).
  // The body is read in place when its buffer has room for the JSON
  // reader's padding behind it (a growing string almost always has).
  std::pair<int, std::string> Handle(const std::string& account_id, const std::string& body);

  void SetPageSize(int page_size);
  // Records stored for the account and kind (0 items ... 4 links).
  int CountRecords(const std::string& account_id, int kind);
  // Media records received in requests and sent in answers since start.
  struct MediaTraffic {
    int64_t received = 0;
    int64_t sent = 0;
  };
  MediaTraffic GetMediaTraffic();

 private:
  std::mutex mu_;
  sql::Database db_;
  int page_size_;
  MediaTraffic media_traffic_;
};

// Fault switches and observations of the tests' fake; the dev server runs
// without them.
struct SyncEndpointControls {
  std::atomic<bool> unauthorized{false};
  std::atomic<int> fail_status{0};  // with fail_body
  std::atomic<int> delay_ms{0};
  std::atomic<bool> hold{false};  // requests wait (after being counted) until cleared
  std::atomic<bool> invalid_json{false};
  std::atomic<bool> null_body{false};
  std::atomic<bool> more_forever{false};
  std::atomic<bool> never_asks_for_media{false};  // answers as a server without mediaWanted
  std::atomic<int> requests{0};

  void SetFailBody(std::string body) {
    std::lock_guard lock(mu);
    fail_body = std::move(body);
  }
  std::string FailBody() {
    std::lock_guard lock(mu);
    return fail_body;
  }
  void SetLastRequest(std::string body) {
    std::lock_guard lock(mu);
    last_request = std::move(body);
  }
  std::string LastRequest() {
    std::lock_guard lock(mu);
    return last_request;
  }

 private:
  std::mutex mu;
  std::string fail_body;
  std::string last_request;
};

// The account id of a session token, or none.
using SyncAuthorizer = std::function<std::optional<std::string>(const std::string& token)>;

// Registers POST of the sync path on the server.
void InstallSyncEndpoint(httplib::Server& server, SyncServerStore& store, SyncAuthorizer authorize,
                         SyncEndpointControls* controls = nullptr);

}  // namespace quelo::devserver
