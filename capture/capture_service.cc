// CaptureService: construction, the upload import, the analysis and its
// application, and the background pipeline of a new item.

#include "capture/capture_service.h"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "accounts/account_service.h"
#include "ai/prompt_dates.h"
#include "capture/capture_texts.h"
#include "capture/media_files.h"
#include "services/app_services.h"
#include "store/image_format.h"
#include "store/local_database.h"
#include "util/console.h"
#include "util/crypto.h"
#include "util/disk_full.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {

namespace texts = capture_texts;
using namespace item_text;

namespace {

// The analysis made without a service: an imported file's name is its
// title (the file's text holds no name of its own).
AnalysisResult LocalAnalysisOf(const MemoryItem& item) {
  AnalysisResult local = BuildFallbackAnalysis(item.Content, item.FileName);
  if (item.Status == texts::kImportedDocumentStatus && !text::IsBlank(item.FileName)) {
    std::string stem = std::filesystem::path(*item.FileName).filename().stem().string();
    if (!text::IsBlank(stem)) local.Title = text::Trim(stem);
  }
  return local;
}

// The item with the analysis applied: the texts an analysis writes.
MemoryItem Analysed(const MemoryItem& item, const AnalysisResult& a) {
  std::string content = item.Content;
  if (!a.ExtractedText.empty() && content.find(a.ExtractedText) == std::string::npos) {
    content = content.empty() ? a.ExtractedText
                              : content + std::string(MemoryItem::ContentSeparator) + a.ExtractedText;
  }
  MemoryItem updated = item;
  updated.Title = Truncate(a.Title, CaptureService::TitleMaxLength);
  updated.Content = content;
  updated.Summary = Truncate(a.Summary, CaptureService::SummaryMaxLength);
  updated.Tags = MergeTags(&a.Tags, &item.Tags);
  updated.Keywords = a.Keywords;
  if (updated.Keywords.size() > static_cast<std::size_t>(CaptureService::KeywordsMaxCount)) {
    updated.Keywords.resize(CaptureService::KeywordsMaxCount);
  }
  updated.TimeHint = text::IsBlank(a.TimeHint) ? std::nullopt : std::optional<std::string>(a.TimeHint);
  if (!text::IsBlank(a.FollowUp)) {
    updated.FollowUp = a.FollowUp;
  } else if (!text::IsBlank(item.FollowUp)) {
    updated.FollowUp = item.FollowUp;
  } else {
    updated.FollowUp.reset();
  }
  return updated;
}

}  // namespace

// ---------------------------------------------------------------------------
// Static members

std::string CaptureService::VectorCollection() {
  auto user = AccountService::CurrentUserId();
  return user ? *user : AccountService::DefaultAccountId;
}

std::optional<std::string> CaptureService::CurrentOwnerId() { return AccountService::CurrentUserId(); }

CaptureService::AccountScope CaptureService::CurrentScope() {
  std::optional<std::string> owner = AccountService::CurrentUserId();
  std::string collection = owner ? *owner : std::string(AccountService::DefaultAccountId);
  return {std::move(owner), std::move(collection)};
}

std::string CaptureService::UploadTempFileName(std::string_view user_file_name) {
  return std::string(UploadTempPrefix) + crypto::NewGuid() + std::string(UploadTempSeparator) +
         std::string(user_file_name);
}

void CaptureService::SetChangeListener(ChangeListener listener) {
  std::lock_guard lock(listener_mu_);
  listener_ = std::move(listener);
}

ChangeListener CaptureService::Listener() const {
  std::lock_guard lock(listener_mu_);
  return listener_;
}

void CaptureService::NotifyChanged() const { Listener().ItemsChanged(); }

// ---------------------------------------------------------------------------
// Construction

CaptureService::CaptureService(const std::string& data_directory, SettingsSource settings, CaptureOptions options)
    : limits_(options.limits),
      clock_(options.clock),
      embedder_(std::move(options.embedder)),
      max_concurrent_captures_(std::max<std::size_t>(1, options.max_concurrent_captures)) {
  repository_ = std::make_unique<MemoryItemRepository>();
  sync_state_ = std::make_unique<SyncStateStore>();
  VectorIndexOptions index_options = options.vector_index;
  index_options.on_dropped = [this, also = std::move(index_options.on_dropped)](const std::string& collection,
                                                                                std::optional<UtcTime> since) {
    VectorsDropped(collection, since);
    if (also) also(collection, since);
  };
  vector_index_ = std::make_unique<VectorIndexStore>(data_directory, std::move(index_options));
  ai_ = std::make_unique<AiChatClient>(std::move(settings), options.ai_limits, options.clock);
  media_directory_ = files::Join(data_directory, MediaFolderName);
  files::EnsureDirectory(media_directory_);
  // Each pass keeps the account signed in as it starts.
  finisher_ = std::make_unique<ItemFinisher>(
      [this]() -> ItemFinisher::Batch {
        return [this, scope = CurrentScope()](const CancellationToken& token) { return FinishBatch(scope, token); };
      },
      options.scheduler ? *options.scheduler : Scheduler::Shared());
}

CaptureService::~CaptureService() {
  vector_index_->Stop();  // no load reports dropped vectors from here on
  finisher_->Stop();
  stopping_.Cancel();
  {
    // Cancels the planned starts and waits for one that is starting.
    std::lock_guard lock(delayed_mu_);
    delayed_.clear();
  }
  tasks_.Wait();
}

void CaptureService::SessionChanged(const std::optional<std::string>& user) {
  repository_->SetScope(user);
  sync_state_->SetScope(user);
  const AccountScope scope = CurrentScope();
  vector_index_->StartLoading(scope.collection);
  finisher_->Restart();
  // Vectors that fell behind the database (a power cut before the index's
  // write, a restored copy) are found for every account that signs in, not
  // only for the one signed in at start-up.
  ResumeIndexingWhenLoaded(scope);
}

void CaptureService::WaitForBackgroundTasks() {
  // A running task may plan another start; a planned start posts a task.
  for (;;) {
    tasks_.Wait();
    std::unique_lock lock(planned_mu_);
    if (planned_ == 0) return;
    planned_cv_.wait(lock, [this] { return planned_ == 0; });
  }
}

void CaptureService::Start(std::function<void()> task) { tasks_.Post(std::move(task)); }

void CaptureService::StartAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(delayed_mu_);
  if (stopping_.IsCancelled()) return;
  // Timers whose start has happened are done.
  delayed_.remove_if([](const DelayedStart& delayed) { return delayed.started->load(); });
  {
    std::lock_guard planned(planned_mu_);
    ++planned_;
  }
  DelayedStart& delayed = delayed_.emplace_back();
  delayed.timer.StartOnce(delay, [this, started = delayed.started, task = std::move(task)] {
    Start(task);
    started->store(true);
    {
      std::lock_guard planned(planned_mu_);
      --planned_;
    }
    planned_cv_.notify_all();
  });
}

void CaptureService::StartCapture(PendingCapture capture) {
  {
    std::lock_guard lock(captures_mu_);
    if (running_captures_ >= max_concurrent_captures_) {
      waiting_captures_.push_back(std::move(capture));
      return;
    }
    ++running_captures_;
  }
  Start([this, capture = std::move(capture)] { RunCapture(capture); });
}

void CaptureService::RunCapture(PendingCapture capture) {
  for (PendingCapture next = std::move(capture);;) {
    try {
      // Passes of the finisher that find the service still absent plan
      // no more than their growing delays; a new capture asks again once
      // the absence is no longer remembered.
      if (ProcessNewItemAsync(next, stopping_.Token())) FinishAfterAbsence();
    } catch (const std::exception& e) {
      ConsoleLine("Capture of {} failed: {}\n", next.id, e.what());
    }
    try {
      capture_ended_.Raise(next.id);
    } catch (const std::exception& e) {
      ConsoleLine("Capture of {}: a listener failed: {}\n", next.id, e.what());
    }
    // The slot passes to the next waiting item, if any.
    std::lock_guard lock(captures_mu_);
    if (waiting_captures_.empty() || stopping_.IsCancelled()) {
      --running_captures_;
      return;
    }
    next = std::move(waiting_captures_.front());
    waiting_captures_.pop_front();
  }
}

TextEmbedder& CaptureService::Embedder() { return embedder_ ? *embedder_ : static_cast<TextEmbedder&>(*ai_); }

std::string CaptureService::EmbeddingModel() { return ai_->GetEmbeddingModel(); }

std::optional<std::string> CaptureService::MediaFilePath(const MemoryItem& item) const {
  return MediaFiles::PathFor(media_directory_, item.MediaPath);
}

void CaptureService::RemoveMediaFile(const MemoryItem& item) {
  // A missing file or a name that is not plain is no error.
  MediaFiles::Remove(media_directory_, item.MediaPath);
}

bool CaptureService::Exists(const std::string& id) const { return repository_->GetById(id).has_value(); }

// ---------------------------------------------------------------------------
// Upload import

std::optional<MemoryItem> CaptureService::ImportFile(const std::optional<std::string>& text_in,
                                                     const std::optional<std::string>& file_path,
                                                     std::optional<std::string>& error, ImportFailure* failure,
                                                     const std::function<void(const MemoryItem&)>& on_stored) {
  error.reset();
  auto fail = [&](ImportFailure kind, std::string message) -> std::optional<MemoryItem> {
    error = std::move(message);
    if (failure) *failure = kind;
    return std::nullopt;
  };
  if (failure) *failure = ImportFailure::kNone;
  const std::string t = text_in ? text::Trim(*text_in) : std::string();
  if (t.empty() && !file_path) return fail(ImportFailure::kNothingToImport, std::string(NothingToImportText));

  const std::string id = crypto::NewGuid();
  std::optional<std::string> file_name, media_path, content_type;
  // The account of this import, taken once.
  const AccountScope scope = CurrentScope();
  std::optional<std::string> pending_media;  // until the row is stored
  if (file_path) {
    try {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*file_path, ec);
      if (ec) throw std::system_error(ec, "cannot read the upload");
      // Refused before anything is read or detected.
      if (size > MaxUploadBytes) return fail(ImportFailure::kTooLarge, std::string(FileTooLargeText));
      auto bytes = files::Read(*file_path);
      if (!bytes) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read the upload");
      if (bytes->size() > MaxUploadBytes) return fail(ImportFailure::kTooLarge, std::string(FileTooLargeText));
      ImageInfo info = ImageFormat::Detect(std::move(*bytes));
      const std::string name = id + info.Extension;
      // Named only once the row that names it is stored.
      pending_media = MediaFiles::WritePending(media_directory_, name, info.Bytes);
      media_path = name;
      content_type = info.MimeType;
      const std::string leaf = std::filesystem::path(*file_path).filename().string();
      static const Regex upload_name(texts::kUploadNamePattern);
      std::string cleaned = upload_name.ReplaceAll(leaf, "");
      file_name = text::IsBlank(cleaned) ? leaf : cleaned;
    } catch (const UnsupportedImageError& e) {
      AppServices::Log("Upload refused: {}", e.what());
      return fail(ImportFailure::kUnsupported, e.what());
    } catch (const std::exception& e) {
      AppServices::Log("Upload failed: {}: {}", FailureTypeName(e), e.what());
      return fail(IsDiskFull(e) ? ImportFailure::kDiskFull : ImportFailure::kFailed, std::string(ImportFailedText));
    }
  }

  MemoryItem item;
  item.Id = id;
  item.Title = std::string(NewItemTitle);
  item.Content = t;
  item.FileName = file_name;
  item.MediaPath = media_path;
  item.ContentType = content_type;
  item.Status = std::string(ImportedStatus);
  item.OwnerId = scope.owner;
  const UtcTime now = LocalDatabase::UtcNow();
  item.CreatedAt = now;
  item.UpdatedAt = now;
  // No service would analyse the item: the local analysis, its reason and
  // (when no vectors can be had, so indexing would fail and not be
  // retried) the index state go into the row's one write.
  const std::optional<std::string> local_reason = LocalAnalysisReason(id, media_path.has_value());
  bool finished = false;
  if (local_reason) {
    item = WithLocalAnalysis(item);
    item.IndexError = *local_reason;
    if (!CanIndex()) {
      item.IndexStatus = std::string(IndexStatusFailed);
      item.IndexedAt = now;
      finished = true;
    }
  }
  try {
    MemoryItemRepository(scope.owner).Save(item);
    if (pending_media) MediaFiles::Publish(media_directory_, *pending_media, *media_path);
  } catch (...) {
    // No row refers to the media file: do not leave it behind.
    if (pending_media) std::remove(pending_media->c_str());
    throw;
  }
  NotifyChanged();
  if (on_stored) on_stored(item);
  if (finished) {
    CaptureFinished(item);
  } else {
    StartCapture({id, item.UpdatedAt, scope, local_reason});
  }
  // Left for want of the hosted service: finished once its absence runs out.
  if (local_reason == texts::kNoHostedServiceReason) FinishAfterAbsence();
  Listener().RequestSync(SyncDelayMs);
  return item;
}

void CaptureService::CaptureFinished(const MemoryItem& item) {
  item_changed_.Raise(item.Id);
  if (!text::IsBlank(item.FollowUp)) Listener().RequestReminderPass(ReminderDelayMs);
  try {
    capture_ended_.Raise(item.Id);
  } catch (const std::exception& e) {
    ConsoleLine("Capture of {}: a listener failed: {}\n", item.Id, e.what());
  }
}

std::optional<std::string> CaptureService::LocalAnalysisReason(const std::string& id, bool has_media) const {
  // Found absent lately: not asked again for every capture.
  if (ai_->HostedServiceAbsent()) return std::string(texts::kNoHostedServiceReason);
  if (!ai_->IsConfigured()) {
    AppServices::Log("Capture {}: AI service not configured, local analysis used.", id);
    return std::string(texts::kNoAiServiceReason);
  }
  if (has_media && !ai_->IsVisionConfigured()) {
    AppServices::Log("Capture {}: no image model configured, local analysis used.", id);
    return std::string(texts::kNoImageModelReason);
  }
  return std::nullopt;
}

bool CaptureService::CanIndex() const { return embedder_ != nullptr || ai_->CanEmbed(); }

// ---------------------------------------------------------------------------
// Analysis

std::string CaptureService::BuildAnalysisPrompt(const MemoryItem& item) const {
  const CivilTime local = clock_->Now().ToLocal();
  std::string prompt;
  prompt += prompt_dates::DateLine(texts::kDateLineLead, local);
  prompt += texts::kAnalysisInstruction;
  prompt += fmt::format(texts::kTagVocabularyLineFormat, AllowedTags().size(),
                        text::Join(AllowedTags(), texts::kTagListSeparator));
  prompt += texts::kAnalysisAnswerRules;
  prompt += texts::kPromptSeparator;
  if (item.Content.empty()) {
    prompt += texts::kEmptyTextPlaceholder;
  } else if (text::Utf16Length(item.Content) > texts::kPromptContentMax) {
    prompt += text::CutUtf16(item.Content, texts::kPromptContentMax);
    prompt += texts::kTruncationMarker;
  } else {
    prompt += item.Content;
  }
  return prompt;
}

std::optional<AnalysisReply> CaptureService::AnalyzeItemAsync(const MemoryItem& item,
                                                              const CancellationToken& token) {
  const auto image_path = MediaFilePath(item);
  json::OrderedJson parts = json::OrderedJson::array();
  parts.push_back({{"type", "text"}, {"text", BuildAnalysisPrompt(item)}});
  if (image_path) {
    if (auto bytes = files::Read(*image_path)) {
      const std::string type = text::IsBlank(item.ContentType) ? std::string(texts::kDefaultImageType)
                                                               : *item.ContentType;
      std::string url = std::string(texts::kDataUrlPrefix) + type + std::string(texts::kDataUrlBase64Marker) +
                        crypto::Base64Encode(*bytes);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    }
  }
  const std::string reply_text = ai_->CompleteVisionAsync(parts, /*json_mode=*/true, 500, token);
  return ReadReplyObject(reply_text, {texts::kTitleKey, texts::kSummaryKey, texts::kTagsKey, texts::kKeywordsKey});
}

MemoryItemRepository::IndexState CaptureService::LocalAnalysisState(const MemoryItemRepository::IndexState& indexing,
                                                                   const std::string& reason) {
  return {indexing.status == IndexStatusOk ? IndexStatusLocal : indexing.status, reason};
}

MemoryItem CaptureService::WithLocalAnalysis(const MemoryItem& item) { return Analysed(item, LocalAnalysisOf(item)); }

bool CaptureService::HasLocalAnalysis(const MemoryItem& item) {
  const AnalysisResult local = LocalAnalysisOf(item);
  const bool local_title = item.Title == Truncate(local.Title, TitleMaxLength) ||
                           (!text::IsBlank(item.Content) && item.Title == EarlierLocalTitle(item.Content));
  return local_title && item.Summary == Truncate(local.Summary, SummaryMaxLength);
}

CaptureService::AnalysisOutcome CaptureService::ApplyAnalysis(const AccountScope& scope, MemoryItem& item,
                                                              const std::optional<AnalysisReply>& reply,
                                                              UtcTime expected_updated_at,
                                                              std::chrono::milliseconds index_timeout,
                                                              const CancellationToken& token,
                                                              const std::optional<std::string>& local_reason) {
  MemoryItem updated = Analysed(item, ParseAnalysis(LocalAnalysisOf(item), reply));
  // The vectors first, so that one write stores the analysis with its
  // index state; written only while the row still has the expected update
  // time: an edit made since wins.
  IndexAttempt indexing = UpsertVectors(scope, updated, index_timeout, token);
  if (local_reason && indexing.state) indexing.state = LocalAnalysisState(*indexing.state, *local_reason);
  // The service's analysis, its indexing out of time and due again: an
  // earlier attempt's reason no longer holds.
  if (!local_reason && !indexing.state && indexing.retry && !text::IsBlank(item.IndexError)) {
    indexing.state = MemoryItemRepository::IndexState{MemoryItem::IndexStatusDefault, std::nullopt};
  }
  // The local analysis of an item that holds it already (a later try that
  // failed again, or an item its capture stored analysed): nothing to
  // store but why; no new update time, no sync.
  const bool same = updated.Title == item.Title && updated.Content == item.Content &&
                    updated.Summary == item.Summary && updated.Tags == item.Tags &&
                    updated.Keywords == item.Keywords && updated.TimeHint == item.TimeHint &&
                    updated.FollowUp == item.FollowUp;
  if (local_reason && same && item.UpdatedAt == expected_updated_at) {
    if (indexing.state) {
      MemoryItemRepository(scope.owner).UpdateIndexStatus(item.Id, indexing.state->status, indexing.state->error);
    }
    return indexing.retry ? AnalysisOutcome::kIndexRetry : AnalysisOutcome::kIndexed;
  }
  // An analysis is an automatic write: the item's last change by a person
  // stays the one before it, so a deletion made after that change still
  // wins over the item (here, on the server and on other devices).
  // Recorded in the analysis's own write, so a kill never leaves it
  // counted as a person's change.
  const UtcTime edited_at = SyncStateStore(scope.owner).EditedAt(item.Id, expected_updated_at);
  const std::optional<UtcTime> stored_at = MemoryItemRepository(scope.owner).UpdateAnalysisIfUnchanged(
      updated, expected_updated_at, indexing.state, edited_at);
  if (!stored_at) {
    AppServices::Log("Capture {}: analysis dropped, the item was edited meanwhile.", item.Id);
    return AnalysisOutcome::kEdited;
  }
  updated.UpdatedAt = *stored_at;
  item = std::move(updated);
  item_changed_.Raise(item.Id);
  const ChangeListener listener = Listener();
  listener.RequestSync(SyncDelayMs);
  if (!text::IsBlank(item.FollowUp)) listener.RequestReminderPass(ReminderDelayMs);
  return indexing.retry ? AnalysisOutcome::kIndexRetry : AnalysisOutcome::kIndexed;
}

// ---------------------------------------------------------------------------
// Background pipeline

void CaptureService::FinishAfterAbsence() {
  // Just past it: a pass at the very end would still find it remembered.
  if (const auto left = ai_->HostedAbsenceLeft()) finisher_->RetryAfter(*left + std::chrono::seconds(1));
}

bool CaptureService::ProcessNewItemAsync(const PendingCapture& capture, const CancellationToken& token) {
  const std::string& id = capture.id;
  MemoryItemRepository items(capture.scope.owner);
  auto loaded = items.GetById(id);
  if (!loaded) return false;
  MemoryItem item = std::move(*loaded);
  // An edit made since the capture is the user's: no analysis replaces it.
  const bool as_captured = item.UpdatedAt == capture.captured_at;
  if (as_captured && capture.analysed_locally) {
    // Its capture stored the local analysis: the indexing is left.
    const bool indexed = IndexItemAsync(capture.scope, item, limits_.initial_index, token, capture.analysed_locally);
    item_changed_.Raise(id);
    if (!indexed) {
      Start([this, scope = capture.scope, id, reason = capture.analysed_locally] { ReindexItemAsync(scope, id, reason); });
    }
    // A pass after the service's absence was planned by the capture.
    return false;
  }
  std::optional<AnalysisReply> reply;
  // Why the local analysis stands in, kept with the item.
  std::optional<std::string> local_reason;
  bool retry_enrich = false;
  const bool has_media = MediaFilePath(item).has_value();
  if (!as_captured) {
    AppServices::Log("Capture {}: edited before its analysis; the edit is kept.", id);
  } else if (auto reason = LocalAnalysisReason(id, has_media)) {
    local_reason = std::move(reason);
  } else {
    const auto limit = has_media ? limits_.media_analysis : limits_.text_analysis;
    const CancellationToken linked = token.WithTimeout(limit);
    const auto started = clock_->MonotonicNow();
    auto elapsed_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->MonotonicNow() - started)
          .count();
    };
    try {
      reply = AnalyzeItemAsync(item, linked);
      if (!reply) {
        retry_enrich = true;
        local_reason = std::string(texts::kUnusableReplyReason);
        AppServices::Log("Capture {}: no usable AI reply, local analysis used after {} ms.", id, elapsed_ms());
      } else {
        AppServices::Log("Capture {}: analysed in {} ms.", id, elapsed_ms());
      }
    } catch (const OperationCanceled& e) {
      retry_enrich = true;
      if (!token.IsCancelled()) {
        local_reason = std::string(AiChatClient::TimeoutText);
        AppServices::Log("Capture {}: AI analysis timed out after {} ms.", id, limit.count());
      } else {
        AppServices::Log("Capture {}: AI analysis failed after {} ms ({}: {}).", id, elapsed_ms(),
                         FailureTypeName(e), e.what());
      }
    } catch (const std::exception& e) {
      retry_enrich = true;
      // Only the service's own sentences reach the page, as they are
      // (each says what the service did); the account server answering
      // "not found" offers no AI service.
      const auto* refused = dynamic_cast<const AiServiceError*>(&e);
      if (refused == nullptr) {
        local_reason = std::string(texts::kUnusableReplyReason);
      } else if (refused->status() == 404 && ai_->Settings()->UseHostedService) {
        local_reason = std::string(texts::kNoHostedServiceReason);
      } else {
        local_reason = std::string(e.what());
      }
      ConsoleLine("Capture analysis of {} failed: {}\n", id, e.what());
      AppServices::Log("Capture {}: AI analysis failed after {} ms ({}: {}).", id, elapsed_ms(), FailureTypeName(e),
                       AiChatClient::LogText(e));
    }
  }
  const AnalysisOutcome outcome =
      as_captured
          ? ApplyAnalysis(capture.scope, item, reply, capture.captured_at, limits_.initial_index, token, local_reason)
          : AnalysisOutcome::kEdited;
  bool indexed = outcome == AnalysisOutcome::kIndexed;
  if (outcome == AnalysisOutcome::kEdited) {
    // Edited meanwhile: index what is stored now.
    retry_enrich = false;
    local_reason.reset();
    indexed = IndexStoredItemAsync(capture.scope, id, limits_.initial_index, token);
  } else {
    NotifyChanged();
  }
  const AccountScope scope = capture.scope;
  if (!indexed) Start([this, scope, id, local_reason] { ReindexItemAsync(scope, id, local_reason); });
  if (retry_enrich) {
    Start([this, scope, id, updated_at = item.UpdatedAt] { EnrichItemAsync(scope, id, updated_at); });
  }
  return local_reason == texts::kNoHostedServiceReason;
}

CaptureService::IndexAttempt CaptureService::UpsertVectors(const AccountScope& scope, const MemoryItem& item,
                                                           std::chrono::milliseconds timeout,
                                                           const CancellationToken& token) {
  const CancellationToken linked = token.WithTimeout(timeout);
  try {
    vector_index_->UpsertAsync(Embedder(), scope.collection, item.Id, item.SearchText(), linked, EmbeddingModel(), 1);
    return {MemoryItemRepository::IndexState{IndexStatusOk, std::nullopt}, false};
  } catch (const OperationCanceled&) {
    // The caller's own cancel (shutdown) records nothing and asks for no
    // retry; the time limit is the caller's to retry.
    return {std::nullopt, !token.IsCancelled()};
  } catch (const std::exception& e) {
    ConsoleLine("Capture indexing of {} failed: {}\n", item.Id, e.what());
    // No embeddings to be had (none configured, or the account server
    // offers none): trying again soon would fail the same way.
    const bool retry = CanIndex();
    return {MemoryItemRepository::IndexState{IndexStatusFailed, IndexFailureReason(e)}, retry};
  }
}

std::string CaptureService::IndexFailureReason(const std::exception& failure) const {
  if (embedder_ == nullptr) {
    if (!ai_->IsConfigured()) return std::string(texts::kNoAiServiceReason);
    if (ai_->HostedServiceAbsent() || ai_->HostedEmbeddingsAbsent()) return std::string(texts::kNoHostedServiceReason);
  }
  return failure.what();
}

bool CaptureService::IndexItemAsync(const AccountScope& scope, const MemoryItem& item,
                                    std::chrono::milliseconds timeout, const CancellationToken& token,
                                    const std::optional<std::string>& local_reason) {
  IndexAttempt attempt = UpsertVectors(scope, item, timeout, token);
  // Only while the item still holds the local analysis: a later analysis
  // by the service (the finisher's) has made the reason stale.
  if (local_reason && attempt.state && HasLocalAnalysis(item)) {
    attempt.state = LocalAnalysisState(*attempt.state, *local_reason);
  }
  if (attempt.state) {
    MemoryItemRepository(scope.owner).UpdateIndexStatus(item.Id, attempt.state->status, attempt.state->error);
  }
  return !attempt.retry;
}

bool CaptureService::IndexStoredItemAsync(const AccountScope& scope, const std::string& id,
                                          std::chrono::milliseconds timeout, const CancellationToken& token,
                                          const std::optional<std::string>& local_reason) {
  const auto item = MemoryItemRepository(scope.owner).GetById(id);
  if (item) return IndexItemAsync(scope, *item, timeout, token, local_reason);
  // Deleted meanwhile: vectors that an analysis stored before its write
  // found the row gone must not outlive it.
  try {
    vector_index_->DeleteAsync(scope.collection, id, CancellationToken::None());
  } catch (const std::exception& e) {
    AppServices::Log("Removing vectors failed for {}: {}", id, e.what());
  }
  return true;
}

void CaptureService::ReindexItemAsync(const AccountScope& scope, const std::string& id,
                                      const std::optional<std::string>& local_reason) {
  if (IndexStoredItemAsync(scope, id, limits_.reindex_first, stopping_.Token(), local_reason)) return;
  AppServices::Log("Indexing retried for {}", id);
  // The last attempt after a pause, planned rather than waited for.
  StartAfter(limits_.reindex_pause, [this, scope, id, local_reason] {
    if (!IndexStoredItemAsync(scope, id, limits_.reindex_second, stopping_.Token(), local_reason) &&
        !stopping_.IsCancelled()) {
      // A failure recorded its reason; the time limit records none.
      MemoryItemRepository items(scope.owner);
      const auto stored = items.GetById(id);
      if (stored && (stored->IndexStatus != IndexStatusFailed || text::IsBlank(stored->IndexError))) {
        items.UpdateIndexStatus(id, IndexStatusFailed,
                                local_reason && HasLocalAnalysis(*stored) ? *local_reason
                                                                          : std::string(AiChatClient::TimeoutText));
      }
      finisher_->RetryLater();
    }
  });
}

void CaptureService::EnrichItemAsync(const AccountScope& scope, const std::string& id, UtcTime expected_updated_at) {
  auto loaded = MemoryItemRepository(scope.owner).GetById(id);
  if (!loaded || loaded->UpdatedAt != expected_updated_at) return;  // gone or edited since
  MemoryItem item = std::move(*loaded);
  const CancellationToken token = stopping_.Token().WithTimeout(limits_.enrichment);
  try {
    auto reply = AnalyzeItemAsync(item, token);
    if (!reply) return;
    if (ApplyAnalysis(scope, item, reply, expected_updated_at, limits_.enrichment_index, stopping_.Token()) ==
        AnalysisOutcome::kEdited) {
      // The edit's own indexing may have run before the dropped text's.
      IndexStoredItemAsync(scope, id, limits_.enrichment_index, stopping_.Token());
      return;
    }
    AppServices::Log("AI enrichment applied to {}: {}", id, item.Title);
  } catch (const OperationCanceled&) {
    // The time limit (or shutdown): the item keeps its analysis.
  } catch (const std::exception& e) {
    AppServices::Log("AI enrichment failed for {}: {}", id, AiChatClient::LogText(e));
  }
}

int CaptureService::ClearAllItems() {
  MemoryItemRepository repository(CurrentScope().owner);
  const auto items = repository.ListAll();
  const int count = repository.DeleteAll();
  for (const auto& item : items) RemoveMediaFile(item);
  NotifyChanged();
  return count;
}

void CaptureService::IndexRecorded(const AccountScope& scope, const MemoryItem& item,
                                   const CancellationToken& token) {
  MemoryItemRepository items(scope.owner);
  // An item that still holds the local analysis keeps the reason why.
  const std::optional<std::string> local_reason =
      !text::IsBlank(item.IndexError) && HasLocalAnalysis(item) ? item.IndexError : std::nullopt;
  try {
    vector_index_->UpsertAsync(Embedder(), scope.collection, item.Id, item.SearchText(), token, EmbeddingModel(), 1);
  } catch (const OperationCanceled&) {
    throw;  // shutting down or cancelled: nothing to record
  } catch (const std::exception& e) {
    items.UpdateIndexStatus(item.Id, IndexStatusFailed, local_reason.value_or(IndexFailureReason(e)));
    throw;
  }
  items.UpdateIndexStatus(item.Id, local_reason ? IndexStatusLocal : IndexStatusOk, local_reason);
}

}  // namespace quelo
