#pragma once
// SyncClient: keeps this device's items, links, entries, media files and
// profile in step with the account server's sync endpoint. One instance
// per process (start-up publishes it in AppServices).
//
// Sync operations start three ways: a debounced request (RequestSync: the
// last request within its delay wins; it never cancels a running
// operation, it runs after it), the periodic worker
// (StartWorkers), and a single pass on demand (RunSinglePass, the local
// API's sync-now). A sync operation (SyncAsync) repeats passes while the
// server or the device has more, at most 30; one pass (RunPassAsync, a
// SyncPass, sync_pass.h) is one request and one answer.
//
// One pass sees one account: it takes the owner scope, the session token
// and the server address once at its start. A session change
// (OnSessionChanged) cancels every running pass and restarts the workers.
//
// Thread-safety: every member may be called from any thread. SyncAsync
// and RunSinglePass are single-flight through one gate; the status fields
// are guarded. The destructor stops the workers and the pending request,
// cancels running passes and waits for them.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/app_services.h"
#include "store/memory_item.h"
#include "store/memory_item_repository.h"
#include "store/sync_state_store.h"
#include "sync/sync_pass.h"
#include "sync/sync_wire.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/scheduler.h"

namespace quelo {

class CaptureService;

// Points one client at another server and account; each present value
// takes precedence over the account-derived one.
struct SyncConnection {
  std::optional<std::string> BaseUrl;
  std::optional<std::string> Token;
  std::optional<std::string> UserId;

  bool operator==(const SyncConnection&) const = default;
};

// What the local API shows of the client.
struct SyncStatus {
  bool Configured = false;
  bool Syncing = false;
  std::optional<std::string> LastSyncAt;
  std::optional<std::string> LastError;
  int32_t LastPushed = 0;
  int32_t LastPulled = 0;
  std::string BaseUrl;
  int64_t ItemsCursor = 0;
  int64_t EntriesCursor = 0;
  int64_t MediaCursor = 0;
  int64_t ProfileCursor = 0;
  // When a pass last sent or received items, entries (the minimum time
  // before the first).
  std::string ItemsSince;
  std::string EntriesSince;
  int32_t PendingDeletions = 0;
  int32_t IntervalMinutes = 0;

  // The fifteen members in camelCase, in this order.
  json::OrderedJson ToJson() const;
};

struct SyncClientOptions {
  const Clock* clock = &Clock::System();
  Scheduler* scheduler = &Scheduler::Shared();
  std::chrono::milliseconds http_timeout{120000};
  // Answers longer than this are refused unread (a few times the largest
  // valid answer: 24 MiB of media plus four full record lists).
  std::size_t max_answer_bytes = 96u << 20;
  // The time format of the status; start-up passes the item view's.
  std::function<std::string(UtcTime)> format_time;
};

class SyncClient : private SyncPassHost {
 public:
  // ---- Limits of one pass and fixed texts (sync_pass.h) ----
  static constexpr int RequestLimit = SyncPass::RequestLimit;
  static constexpr std::size_t MaxMediaFileBytes = SyncPass::MaxMediaFileBytes;
  static constexpr std::size_t MaxMediaEncodedChars = SyncPass::MaxMediaEncodedChars;
  static constexpr int MaxPasses = 30;
  static constexpr int LastErrorBodyLimit = SyncPass::LastErrorBodyLimit;
  static constexpr int DefaultIntervalMinutes = 5;
  static constexpr std::string_view UnauthorizedText = SyncPass::UnauthorizedText;
  static constexpr std::string_view StatusErrorPrefix = SyncPass::StatusErrorPrefix;
  static constexpr std::string_view StatusErrorSeparator = SyncPass::StatusErrorSeparator;
  static constexpr std::string_view ExchangeFailedPrefix = SyncPass::ExchangeFailedPrefix;
  static constexpr std::string_view WrongScopeText = "The signed-in account changed during the sync.";

  SyncClient(std::shared_ptr<CaptureService> capture, std::optional<SyncConnection> connection = std::nullopt,
             SyncClientOptions options = SyncClientOptions());
  ~SyncClient();
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // ---- Configuration, read at every call ----
  // The token for BaseUrl(): the connection's, else the session's when the
  // account server in use issued it.
  std::optional<std::string> Token() const;
  // The connection's address, else the account server in use
  // (AppSettings::ServerAddress); without trailing '/'.
  std::string BaseUrl() const;
  // A token, a server address, and (without a connection) a signed-in
  // account that is not the default local one.
  bool IsConfigured() const;
  // The owner scope a pass starts with.
  std::optional<std::string> PassScope() const;

  // ---- Triggers ----
  // Debounced: one sync operation after the delay; a newer request
  // replaces a waiting one. A running operation is never cancelled by it:
  // a request that comes due while an operation holds the gate runs one
  // more operation as soon as that one ends, so what changed meanwhile
  // goes with it. Nothing when not configured.
  void RequestSync(int delay_ms);
  // (Re)starts the periodic worker: one sync operation every
  // AutoSyncIntervalMinutes (at least 1), the first one interval from now.
  void StartWorkers();
  void StopWorkers();
  // The session changed: cancels running passes and the pending request,
  // stops the workers, and when configured starts them again and requests
  // a sync after SessionChangeDelayMs.
  void OnSessionChanged();
  static constexpr int SessionChangeDelayMs = 1200;

  // ---- Operations ----
  // Passes while more is to do (at most MaxPasses). False when not
  // configured, when another operation holds the gate, when a pass failed
  // or the operation was cancelled.
  bool SyncAsync(const CancellationToken& token);
  // One push-and-pull pass (no gate). Failures of the store propagate; an
  // exchange without an answer is an unsuccessful result.
  SyncPassResult RunPassAsync(const CancellationToken& token);
  // Sync-now: one pass under the gate, waiting at most `wait` for a
  // running operation; none when the gate stayed taken. Records its
  // outcome in the status like a sync operation.
  std::optional<SyncPassResult> RunSinglePass(std::chrono::milliseconds wait, const CancellationToken& token);

  // ---- Status ----
  SyncStatus GetStatus() const;
  std::optional<UtcTime> LastSyncAt() const;
  std::optional<std::string> LastError() const;
  bool IsSyncing() const;
  int32_t LastPushedCount() const;
  int32_t LastPulledCount() const;
  int32_t AutoSyncIntervalMinutes() const;
  void SetAutoSyncIntervalMinutes(int32_t minutes);
  // Raised (on the operation's thread) when an operation starts and ends.
  Event<>& StatusChanged() { return status_changed_; }
  // Requests sent since construction (benchmarks and tests).
  int64_t RequestCount() const;

  // ---- Pass parts ----
  static std::string Truncate(std::string_view text, int max) { return SyncPass::Truncate(text, max); }
  // The queued media files that fit one request (SyncPass::CollectMedia).
  std::pair<std::vector<SyncMediaDto>, std::vector<std::string>> CollectMedia(SyncStateStore& state,
                                                                               const MemoryItemRepository& items) const;

  CaptureService& Capture() const { return *capture_; }

 private:
  class RunningPass;

  // The token that may go to base_url (see Token).
  std::optional<std::string> TokenFor(const std::string& base_url) const;

  // What the running pass reports.
  void SetLastError(std::optional<std::string> error) override;
  // One log line for a pass that failed without an exception: its reason.
  void LogFailedPass() const;
  void CountRequest() override;
  void RefusedToken(const std::string& token) override;
  // The gate is held (and the client marked as syncing) by the caller.
  bool RunOperation(const CancellationToken& token);
  void SetSyncing(bool syncing);
  void RecordCounts(int32_t pushed, int32_t pulled);
  // A successful pass: its time, and no error.
  void RecordSuccess();
  std::string FormatTime(UtcTime time) const;

  const std::shared_ptr<CaptureService> capture_;
  const std::optional<SyncConnection> connection_;
  const SyncClientOptions options_;
  const Clock& clock_;
  const HttpClient http_;

  // The single-flight gate of sync operations and sync-now (a flag under a
  // lock: waits with a time limit go through the condition variable).
  class GateHold;
  bool TakeGate(std::chrono::milliseconds wait);
  // A debounced request that came due: takes the free gate, or marks a
  // follow-up that the holder starts when it lets go.
  bool TakeGateOrFollowUp();
  void ReleaseGate();
  // Schedules the debounced operation after the delay (replacing a
  // waiting one).
  void ScheduleRequested(std::chrono::milliseconds delay);
  void RunRequested(const CancellationToken& token);
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_taken_ = false;
  bool follow_up_ = false;  // a request came due while the gate was taken
  bool stopping_ = false;   // the destructor runs: no follow-up starts

  mutable std::mutex status_mu_;
  std::optional<UtcTime> last_sync_at_;
  std::optional<std::string> last_error_;
  bool syncing_ = false;
  int32_t last_pushed_ = 0;
  int32_t last_pulled_ = 0;
  int32_t interval_minutes_ = DefaultIntervalMinutes;
  int64_t requests_ = 0;
  Event<> status_changed_;

  // Running passes (cancelled by a session change) and the sources of the
  // debounced requests (cancelled only by a session change and the
  // destructor) and of the worker.
  mutable std::mutex run_mu_;
  std::set<CancellationSource*> running_;
  std::optional<CancellationSource> trigger_source_;
  std::optional<CancellationSource> worker_source_;

  // Last: destroyed first, waiting for their callbacks while the members
  // above still live.
  Timer worker_timer_;
  Debouncer debouncer_;
};

}  // namespace quelo
