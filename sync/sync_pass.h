#pragma once
// SyncPass: one push-and-pull exchange with the account server's sync
// endpoint. It collects what this device wrote since the last record sent
// of each kind, sends it with the per-kind cursors, applies the answer and
// moves the bookkeeping forward; a pass without an answer changes nothing
// in the store. It takes the account, token and server address of its
// Target as values and reports to a SyncPassHost, so it knows nothing of
// the client that runs it.
//
// Thread-safety: one pass runs on one thread; the host's members must be
// callable from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/memory_item_repository.h"
#include "store/sync_state_store.h"
#include "sync/sync_wire.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/http_client.h"

namespace quelo {

class CaptureService;

// The outcome of one pass.
struct SyncPassResult {
  bool Success = false;
  bool HasMore = false;
  int32_t Pushed = 0;  // records placed in the request
  int32_t Pulled = 0;  // records applied from the answer
};

// What a pass tells the one that runs it.
class SyncPassHost {
 public:
  virtual ~SyncPassHost() = default;
  // The failure text of the exchange, for the status.
  virtual void SetLastError(std::optional<std::string> error) = 0;
  // A request is about to go out.
  virtual void CountRequest() = 0;
  // The server refused the token the pass carried (401).
  virtual void RefusedToken(const std::string& token) = 0;
};

class SyncPass {
 public:
  // ---- Limits of one pass ----
  // Records of each kind in one request.
  static constexpr int RequestLimit = 500;
  // The byte budget of one request: the JSON text of its records (items,
  // deletions, entries, links) and the Base64 of its files together. A
  // record goes while the request stays within it; the first record of a
  // request always goes, alone when it is larger.
  static constexpr std::size_t RequestBudgetChars = 50331648;  // 48 MiB
  // A record larger than this never goes: neither the server's request
  // limit nor a device's answer limit (96 MiB each) would let it through.
  // It is left out with a log line (the largest note an edit or an upload
  // can make is far below).
  static constexpr std::size_t MaxRecordChars = 99614720;  // 95 MiB
  static constexpr std::size_t MaxMediaFileBytes = 12582912;     // 12 MiB
  static constexpr std::size_t MaxMediaEncodedChars = 25165824;  // 24 MiB of Base64
  static constexpr int LastErrorBodyLimit = 200;

  // ---- Fixed texts ----
  static constexpr std::string_view UnauthorizedText = "The sync server refused the session. Sign in again.";
  // LastError of a non-success answer: prefix, status, separator, body.
  static constexpr std::string_view StatusErrorPrefix = "Error ";
  static constexpr std::string_view StatusErrorSeparator = ": ";
  static constexpr std::string_view ExchangeFailedPrefix = "Sync request failed: ";
  // Sync-state keys of the profile.
  static constexpr std::string_view ProfileStateKey = "profile.state";
  static constexpr std::string_view ProfileSyncedMarker = "received";
  static constexpr std::string_view ProfileEmailKey = "profile.email";
  static constexpr std::string_view ProfileDetailKey = "profile.detail";
  static constexpr std::string_view ProfileTimeKey = "profile.time";

  // The account, the session token and the server address (without
  // trailing '/') of one pass, taken once at its start, and its
  // cancellation.
  struct Target {
    std::optional<std::string> scope;
    std::string token;
    std::string base_url;
    CancellationToken cancel;
  };

  SyncPass(CaptureService& capture, const HttpClient& http, const Clock& clock, SyncPassHost& host, Target target);
  SyncPass(const SyncPass&) = delete;
  SyncPass& operator=(const SyncPass&) = delete;

  // Failures of the store propagate; an exchange without an answer is an
  // unsuccessful result.
  SyncPassResult Run();

  // The first max UTF-16 units, never splitting a code point.
  static std::string Truncate(std::string_view text, int max);
  // The queued media files of the directory that fit one request (oldest
  // first, at most limit characters of Base64), and the names placed.
  // Files that can never go (item deleted, file missing, empty or over
  // MaxMediaFileBytes) leave the queue.
  static std::pair<std::vector<SyncMediaDto>, std::vector<std::string>> CollectMedia(
      const std::string& directory, SyncStateStore& state, const MemoryItemRepository& items,
      std::size_t limit = MaxMediaEncodedChars);
  // The files that items of the scope name and the directory lacks, to ask
  // the server for (none when there are none); names whose file arrived or
  // whose item is gone leave the list.
  static std::optional<std::vector<std::string>> WantedMedia(const std::string& directory, SyncStateStore& state,
                                                             const MemoryItemRepository& items);

 private:
  // Sends the request's JSON text; the answer's records, or none.
  std::optional<SyncResponse> Exchange(std::string body);
  // Moves the texts of the answer's items into the store.
  int32_t ApplyResponse(SyncResponse& response);
  void ApplyProfile(const SyncProfileDto& profile);
  void ApplyMedia(const SyncMediaDto& media, int32_t& applied);
  bool ScopeStillCurrent() const;
  // Remembers, to ask for them, the files that items here name and the
  // media folder lacks.
  void AskForLackingMedia();

  CaptureService& capture_;
  const HttpClient& http_;
  const Clock& clock_;
  SyncPassHost& host_;
  const Target target_;
  SyncStateStore state_;
};

}  // namespace quelo
