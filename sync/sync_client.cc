/*
 * Runs a client's sync operations one at a time and records their outcome for the status. A
 * debounced request, the periodic worker and sync-now each take the gate, wrap it in a GateHold
 * and reach RunPassAsync, which fixes the scope, address and token and hands them to a SyncPass.
 * The pass reports back through CountRequest, SetLastError and RefusedToken. Three mutexes divide
 * the shared state: gate_mu_ for the gate flags, status_mu_ for the reported values, run_mu_ for
 * the cancellation sources. ReleaseGate takes run_mu_ while it holds gate_mu_, so nesting them the
 * other way round could deadlock.
 */
#include "sync/sync_client.h"

#include <algorithm>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "store/app_settings.h"
#include "util/errors.h"
#include "util/text.h"

namespace quelo {

namespace {

// The sync path is appended to this address and the bookkeeping is kept per address, so one server
// must have one spelling: "host/a//" becomes "host/a". A text of slashes alone becomes empty,
// which IsConfigured treats as no server.
std::string TrimTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// Releases the gate when the operation that took it ends.
// Holds the taken gate and marks the client as syncing while it lives.
class SyncClient::GateHold {
 public:
  // Does not take the gate itself: construct it only after TakeGate or TakeGateOrFollowUp returned
  // true, otherwise the destructor frees a gate that another operation holds.
  explicit GateHold(SyncClient& client) : client_(client) { client_.SetSyncing(true); }
  ~GateHold() {
    // Cleared before the gate opens; the other way round, the next holder could set the flag first
    // and have it wiped by this late false.
    client_.SetSyncing(false);
    client_.ReleaseGate();
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  SyncClient& client_;
};

bool SyncClient::TakeGate(std::chrono::milliseconds wait) {
  std::unique_lock lock(gate_mu_);
  // The predicate is tested before any waiting, so a wait of 0 is a plain try: it takes a free
  // gate or returns false at once.
  if (!gate_cv_.wait_for(lock, wait, [this] { return !gate_taken_; })) return false;
  gate_taken_ = true;
  return true;
}

// Testing the gate and marking the follow-up share one lock, so the holder cannot let go between
// the two and leave the request unserved. The mark is a flag, not a count: three requests that
// come due during one operation lead to one more operation.
bool SyncClient::TakeGateOrFollowUp() {
  std::lock_guard lock(gate_mu_);
  if (gate_taken_) {
    follow_up_ = true;
    return false;
  }
  gate_taken_ = true;
  return true;
}

void SyncClient::ReleaseGate() {
  {
    std::lock_guard lock(gate_mu_);
    gate_taken_ = false;
    // A request came due while the gate was taken: what changed since the
    // running operation collected goes with one more, now. Scheduled under
    // the lock, so the destructor either sees it pending or none starts.
    if (follow_up_ && !stopping_) {
      // Cleared before scheduling, so one mark starts one operation; a request that finds the gate
      // taken again sets it anew.
      follow_up_ = false;
      ScheduleRequested(std::chrono::milliseconds(0));
    }
  }
  // Both a sync-now with a time limit and the destructor may be waiting on this condition, so all
  // waiters are woken and each tests the flag again.
  gate_cv_.notify_all();
}

// The order of the assignments is the order of the members in the output. An absent time or error
// still gets its key, through OrNull.
json::OrderedJson SyncStatus::ToJson() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["configured"] = Configured;
  out["syncing"] = Syncing;
  out["lastSyncAt"] = json::OrNull(LastSyncAt);
  out["lastError"] = json::OrNull(LastError);
  out["lastPushed"] = LastPushed;
  out["lastPulled"] = LastPulled;
  out["baseUrl"] = BaseUrl;
  out["itemsCursor"] = ItemsCursor;
  out["entriesCursor"] = EntriesCursor;
  out["mediaCursor"] = MediaCursor;
  out["profileCursor"] = ProfileCursor;
  out["itemsSince"] = ItemsSince;
  out["entriesSince"] = EntriesSince;
  out["pendingDeletions"] = PendingDeletions;
  out["intervalMinutes"] = IntervalMinutes;
  return out;
}

// The initializers of clock_, http_, worker_timer_ and debouncer_ read options_, so it must stay
// declared before them. The clock and scheduler pointers are dereferenced here and may not be
// null; the clock is kept by reference and must outlive the client.
SyncClient::SyncClient(std::shared_ptr<CaptureService> capture, std::optional<SyncConnection> connection,
                       SyncClientOptions options)
    : capture_(std::move(capture)),
      connection_(std::move(connection)),
      options_(std::move(options)),
      clock_(*options_.clock),
      http_([this] {
        HttpClient::Options http;
        http.timeout = options_.http_timeout;
        http.max_response_bytes = options_.max_answer_bytes;
        return http;
      }()),
      worker_timer_(*options_.scheduler),
      debouncer_(*options_.scheduler) {
  if (!capture_) throw std::invalid_argument("The sync client needs the capture service.");
}

SyncClient::~SyncClient() {
  {
    std::lock_guard lock(gate_mu_);
    // Set before the debouncer is cancelled: from here on ReleaseGate schedules nothing, so no
    // follow-up can appear behind the Cancel below.
    stopping_ = true;
  }
  debouncer_.Cancel();
  {
    std::lock_guard lock(run_mu_);
    if (trigger_source_) trigger_source_->Cancel();
    if (worker_source_) worker_source_->Cancel();
    for (CancellationSource* running : running_) running->Cancel();
  }
  worker_timer_.Stop();
  // The operation that holds the gate ends soon after its cancellation.
  std::unique_lock lock(gate_mu_);
  // An operation that still holds the gate uses the members of this object, so destruction waits
  // here until it has let go.
  gate_cv_.wait(lock, [this] { return !gate_taken_; });
}

// ---- Configuration ----

std::optional<std::string> SyncClient::Token() const { return TokenFor(BaseUrl()); }

// A connection's own token is used whatever the address is. Without one, the account service is
// asked for the token belonging to this very address.
std::optional<std::string> SyncClient::TokenFor(const std::string& base_url) const {
  if (connection_ && connection_->Token) return connection_->Token;
  return AccountService::TokenFor(base_url);
}

std::string SyncClient::BaseUrl() const {
  if (connection_ && connection_->BaseUrl) return TrimTrailingSlashes(*connection_->BaseUrl);
  return AppServices::Settings()->ServerAddress();
}

bool SyncClient::IsConfigured() const {
  const auto token = Token();
  if (!token || text::IsBlank(*token)) return false;
  if (text::IsBlank(BaseUrl())) return false;
  // A connection needs only a token and an address; the sign-in checks below apply to the
  // account-derived setup.
  if (connection_) return true;
  if (!AccountService::IsSignedIn()) return false;
  const auto user = AccountService::CurrentUser();
  return user && !user->IsDefaultAccount();
}

std::optional<std::string> SyncClient::PassScope() const {
  if (connection_ && connection_->UserId) return connection_->UserId;
  return AccountService::CurrentUserId();
}

// ---- Triggers ----

void SyncClient::RequestSync(int delay_ms) {
  if (!IsConfigured()) return;
  ScheduleRequested(std::chrono::milliseconds(std::max(0, delay_ms)));
}

// The token is taken when the request is scheduled, not when it runs. A session change cancels the
// source and drops it, so a callback from the old session finds its token cancelled while later
// requests get a fresh source.
void SyncClient::ScheduleRequested(std::chrono::milliseconds delay) {
  CancellationToken token;
  {
    std::lock_guard lock(run_mu_);
    if (!trigger_source_) trigger_source_.emplace();
    token = trigger_source_->Token();
  }
  debouncer_.Trigger(delay, [this, token] { RunRequested(token); });
}

void SyncClient::RunRequested(const CancellationToken& token) {
  try {
    // Checked again because the configuration may have changed during the delay.
    if (token.IsCancelled() || !IsConfigured()) return;
    // Another operation runs: it is not disturbed, and this one follows it.
    if (!TakeGateOrFollowUp()) return;
    GateHold gate(*this);
    RunOperation(token);
  } catch (const OperationCanceled&) {
  } catch (const std::exception& failure) {
    AppServices::Log("Sync request failed: {}", failure.what());
  }
}

void SyncClient::StartWorkers() {
  StopWorkers();
  CancellationToken token;
  {
    std::lock_guard lock(run_mu_);
    worker_source_.emplace();
    token = worker_source_->Token();
  }
  // The interval is read once, here: a later SetAutoSyncIntervalMinutes takes effect at the next
  // StartWorkers. A setting of 0 or below gives a period of 1 minute.
  const auto interval = std::chrono::minutes(std::max<int32_t>(1, AutoSyncIntervalMinutes()));
  worker_timer_.StartPeriodic(interval, interval, [this, token] {
    if (token.IsCancelled() || !IsConfigured()) return;
    try {
      SyncAsync(token);
    } catch (const OperationCanceled&) {
    } catch (const std::exception& failure) {
      AppServices::Log("Periodic sync failed: {}", failure.what());
    }
  });
  AppServices::Log("Sync worker started: every {} minutes", AutoSyncIntervalMinutes());
}

void SyncClient::StopWorkers() {
  {
    std::lock_guard lock(run_mu_);
    // Cancelled before the timer is stopped, so a periodic sync already under way gets the signal
    // to end; its passes are linked to this token.
    if (worker_source_) worker_source_->Cancel();
    worker_source_.reset();
  }
  worker_timer_.Stop();
}

void SyncClient::OnSessionChanged() {
  {
    std::lock_guard lock(gate_mu_);
    // A follow-up marked under the old session is dropped, so the holder does not start it when it
    // lets go.
    follow_up_ = false;
  }
  {
    std::lock_guard lock(run_mu_);
    if (trigger_source_) trigger_source_->Cancel();
    // Dropping the source matters as much as cancelling it: ScheduleRequested reuses an existing
    // one, and the request made below would start out cancelled.
    trigger_source_.reset();
    for (CancellationSource* running : running_) running->Cancel();
  }
  debouncer_.Cancel();
  StopWorkers();
  if (!IsConfigured()) return;
  StartWorkers();
  RequestSync(SessionChangeDelayMs);
}

// ---- Operations ----

bool SyncClient::SyncAsync(const CancellationToken& token) {
  if (!IsConfigured() || token.IsCancelled()) return false;
  // A busy gate ends this attempt without marking a follow-up, unlike a debounced request; the
  // periodic worker simply tries again one interval later.
  if (!TakeGate(std::chrono::milliseconds(0))) return false;
  GateHold gate(*this);
  return RunOperation(token);
}

std::optional<SyncPassResult> SyncClient::RunSinglePass(std::chrono::milliseconds wait,
                                                        const CancellationToken& token) {
  if (!TakeGate(wait)) return std::nullopt;
  GateHold gate(*this);
  SyncPassResult result;
  try {
    result = RunPassAsync(token);
  } catch (const OperationCanceled&) {
    // A cancellation goes to the caller without being recorded as an error; other exceptions are
    // recorded and logged first, then passed on too.
    throw;
  } catch (const std::exception& failure) {
    SetLastError(text::SanitizeForDisplay(failure.what()));
    AppServices::Log("Sync failed ({}): {}", FailureTypeName(failure), failure.what());
    throw;
  }
  // Counts are recorded for an unsuccessful pass as well; without an answer, Pushed is the number
  // of records placed in the request.
  RecordCounts(result.Pushed, result.Pulled);
  if (result.Success) {
    RecordSuccess();
  } else {
    LogFailedPass();
  }
  return result;
}

// A pass's cancellation: the caller's token, and a session change through
// the client's list of running passes.
class SyncClient::RunningPass {
 public:
  RunningPass(SyncClient& client, const CancellationToken& token) : client_(client), source_(token) {
    std::lock_guard lock(client_.run_mu_);
    // The set keeps the address of source_, which is why this type cannot be copied. The
    // destructor erases the entry under the same lock before source_ dies, so a cancelling loop
    // over the set meets live sources only.
    client_.running_.insert(&source_);
  }
  ~RunningPass() {
    std::lock_guard lock(client_.run_mu_);
    client_.running_.erase(&source_);
  }
  RunningPass(const RunningPass&) = delete;
  RunningPass& operator=(const RunningPass&) = delete;
  CancellationToken Token() const { return source_.Token(); }

 private:
  SyncClient& client_;
  CancellationSource source_;
};

SyncPassResult SyncClient::RunPassAsync(const CancellationToken& token) {
  // Must live until Run has returned; its registration is what lets a session change or the
  // destructor reach this pass.
  RunningPass running(*this, token);
  SyncPass::Target target;
  target.scope = PassScope();
  // One address read: the token is the one that address issued.
  target.base_url = BaseUrl();
  target.token = TokenFor(target.base_url).value_or(std::string());
  target.cancel = running.Token();
  return SyncPass(*capture_, http_, clock_, *this, std::move(target)).Run();
}

std::pair<std::vector<SyncMediaDto>, std::vector<std::string>> SyncClient::CollectMedia(
    SyncStateStore& state, const MemoryItemRepository& items) const {
  return SyncPass::CollectMedia(capture_->MediaDirectory(), state, items);
}

void SyncClient::CountRequest() {
  // Called just before sending, so requests that then fail are counted too.
  std::lock_guard lock(status_mu_);
  ++requests_;
}

void SyncClient::RefusedToken(const std::string& token) {
  // Ends the session only while this token is still the current one.
  if (!connection_) AccountService::HandleUnauthorized(token);
}

bool SyncClient::RunOperation(const CancellationToken& token) {
  try {
    int32_t pushed = 0, pulled = 0;
    bool more = false;
    // Stops when nothing more waits or after MaxPasses. Reaching that limit with work left still
    // returns true; the rest goes with a later operation.
    for (int pass = 1; pass <= MaxPasses; ++pass) {
      const SyncPassResult result = RunPassAsync(token);
      pushed += result.Pushed;
      pulled += result.Pulled;
      // Totals are stored after each pass, so the status grows as the operation runs: passes that
      // push 3 and then 2 records show 3, then 5.
      RecordCounts(pushed, pulled);
      if (!result.Success) {
        LogFailedPass();
        return false;
      }
      RecordSuccess();
      more = result.HasMore;
      if (!more || token.IsCancelled()) break;
    }
    return true;
  } catch (const OperationCanceled&) {
    return false;
  } catch (const HttpError& failure) {
    // A cancelled exchange is no failure to show, so the last error stays as it was.
    if (failure.kind() == HttpErrorKind::kCancelled) return false;
    SetLastError(text::SanitizeForDisplay(failure.what()));
    AppServices::Log("Sync failed ({}): {}", FailureTypeName(failure), failure.what());
    return false;
  } catch (const std::exception& failure) {
    SetLastError(text::SanitizeForDisplay(failure.what()));
    AppServices::Log("Sync failed ({}): {}", FailureTypeName(failure), failure.what());
    return false;
  }
}

// The fallback text serves a pass that ended without giving a reason, such as one with a blank
// token, when no earlier error stands in the status.
void SyncClient::LogFailedPass() const {
  // The pass left its reason (already cut to a bounded length) in the status.
  AppServices::Log("Sync failed: {}", LastError().value_or("the pass did not finish"));
}

// ---- Status ----

std::string SyncClient::FormatTime(UtcTime time) const {
  return options_.format_time ? options_.format_time(time) : time.ToText();
}

SyncStatus SyncClient::GetStatus() const {
  SyncStatus status;
  status.Configured = IsConfigured();
  {
    std::lock_guard lock(status_mu_);
    status.Syncing = syncing_;
    // The formatter runs under status_mu_ here, so a supplied format_time must not call the
    // client's status getters: the mutex is not recursive.
    if (last_sync_at_) status.LastSyncAt = FormatTime(*last_sync_at_);
    status.LastError = last_error_;
    status.LastPushed = last_pushed_;
    status.LastPulled = last_pulled_;
    status.IntervalMinutes = interval_minutes_;
  }
  status.BaseUrl = BaseUrl();
  SyncStateStore state;
  // Scope and server are set before the reads below, since the cursors, times and deletions are
  // kept for that pair.
  state.SetScope(PassScope());
  state.SetServer(status.BaseUrl);  // the bookkeeping of the server shown
  status.ItemsCursor = state.GetCounter(SyncStateStore::ItemsKey);
  status.EntriesCursor = state.GetCounter(SyncStateStore::EntriesKey);
  status.MediaCursor = state.GetCounter(SyncStateStore::MediaKey);
  status.ProfileCursor = state.GetCounter(SyncStateStore::ProfileKey);
  status.ItemsSince = FormatTime(state.GetTimestamp(SyncStateStore::ItemsKey));
  status.EntriesSince = FormatTime(state.GetTimestamp(SyncStateStore::EntriesKey));
  status.PendingDeletions = state.CountTombstones();
  return status;
}

std::optional<UtcTime> SyncClient::LastSyncAt() const {
  std::lock_guard lock(status_mu_);
  return last_sync_at_;
}

std::optional<std::string> SyncClient::LastError() const {
  std::lock_guard lock(status_mu_);
  return last_error_;
}

bool SyncClient::IsSyncing() const {
  std::lock_guard lock(status_mu_);
  return syncing_;
}

int32_t SyncClient::LastPushedCount() const {
  std::lock_guard lock(status_mu_);
  return last_pushed_;
}

int32_t SyncClient::LastPulledCount() const {
  std::lock_guard lock(status_mu_);
  return last_pulled_;
}

int32_t SyncClient::AutoSyncIntervalMinutes() const {
  std::lock_guard lock(status_mu_);
  return interval_minutes_;
}

void SyncClient::SetAutoSyncIntervalMinutes(int32_t minutes) {
  std::lock_guard lock(status_mu_);
  interval_minutes_ = minutes;
}

int64_t SyncClient::RequestCount() const {
  std::lock_guard lock(status_mu_);
  return requests_;
}

void SyncClient::SetLastError(std::optional<std::string> error) {
  std::lock_guard lock(status_mu_);
  last_error_ = std::move(error);
}

// Handlers are called after the lock is released, so they may read the status. Their exceptions
// end here because GateHold calls this from its destructor, where one escaping would terminate the
// process, and from its constructor, where one would leave the gate taken.
void SyncClient::SetSyncing(bool syncing) {
  {
    std::lock_guard lock(status_mu_);
    syncing_ = syncing;
  }
  try {
    status_changed_.Raise();
  } catch (const std::exception& failure) {
    AppServices::Log("Sync status handler failed: {}", failure.what());
  }
}

void SyncClient::RecordSuccess() {
  std::lock_guard lock(status_mu_);
  last_sync_at_ = clock_.Now();
  // A success clears the error of an earlier failure, so a last error in the status means that no
  // pass has succeeded since.
  last_error_.reset();
}

void SyncClient::RecordCounts(int32_t pushed, int32_t pulled) {
  std::lock_guard lock(status_mu_);
  last_pushed_ = pushed;
  last_pulled_ = pulled;
}

}  // namespace quelo
