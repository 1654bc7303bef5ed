#pragma once
// CaptureService: turns what the user hands over (a text, an uploaded
// image, a voice note, an imported document) into memory items, enriches
// each new item through the AI service (title, summary, tags from a fixed
// vocabulary of five, keywords, time hint, follow-up, text read off an
// image) with a local heuristic analysis as fallback, and keeps the vector
// index in step with the stored items. It also edits, deletes and merges
// items, applies items and deletions received from the sync server, and
// seeds the sample items.
//
// One instance per process (AppServices::Capture). Operations run on the
// caller's thread; the work after an import (analysis, indexing, retries)
// runs as background tasks on the shared pool. The service owns those
// tasks: its destructor cancels their waits and time limits and joins
// them, so destroy it only after the callers have stopped. Functions named
// "...Async" block the calling thread and observe the token.
//
// Each operation, and each background task, takes the account it works
// for (AccountScope) once at its start and builds its stores for it, so a
// sign-in or sign-out meanwhile never moves its work to another account.
// The shared Repository() and SyncState() serve the callers above.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai_chat_client.h"
#include "capture/item_finisher.h"
#include "capture/item_importer.h"
#include "capture/item_text.h"
#include "services/change_listener.h"
#include "store/memory_item.h"
#include "store/memory_item_repository.h"
#include "store/source_document.h"
#include "store/sync_state_store.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/json.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"
#include "util/utc_time.h"
#include "vectors/vector_index_store.h"

namespace quelo {

// A finished voice note: the transcript and its summary text (whose title
// header, when usable, becomes the item's title).
struct NoteInput {
  std::string Text;
  std::string Summary;
};

// Why ImportFile refused; the local API maps these to its statuses.
enum class ImportFailure { kNone, kNothingToImport, kTooLarge, kUnsupported, kFailed, kDiskFull };

// Time limits of the capture pipeline; tests shorten them.
struct CaptureLimits {
  std::chrono::milliseconds text_analysis{4000};
  std::chrono::milliseconds media_analysis{15000};
  std::chrono::milliseconds initial_index{2000};
  std::chrono::milliseconds reindex_first{15000};
  std::chrono::milliseconds reindex_pause{3000};
  std::chrono::milliseconds reindex_second{20000};
  std::chrono::milliseconds enrichment{30000};
  std::chrono::milliseconds enrichment_index{10000};
};

struct CaptureOptions {
  CaptureLimits limits;
  AiClientLimits ai_limits;
  // Embeds for the vector index instead of the AI client (benchmarks and
  // tests); the AI client's model name is still recorded.
  std::shared_ptr<TextEmbedder> embedder;
  // The vector index's clock and write delay.
  VectorIndexOptions vector_index;
  // New items whose background work (analysis, indexing) runs at once;
  // later ones wait in order until one finishes.
  std::size_t max_concurrent_captures = 8;
  // The source of the current time; tests inject a fake.
  const Clock* clock = &Clock::System();
  // Plans the finishing passes of unfinished items; none: the shared one.
  Scheduler* scheduler = nullptr;
};

class CaptureService : public ItemImporter {
 public:
  // ---- Fixed texts other layers see ----
  static constexpr std::string_view MediaFolderName = "media";
  static constexpr std::string_view NewItemTitle = "New memory";
  static constexpr std::string_view ImportedStatus = MemoryItem::StatusDefault;
  static constexpr std::string_view MergedStatus = "merged";
  static constexpr std::string_view NothingToImportText = "Type a note or choose a file.";
  static constexpr std::string_view FileTooLargeText = "The file is larger than 12 MiB.";
  static constexpr std::string_view ImportFailedText = "The file could not be imported.";
  static constexpr std::string_view NoteEmptyText = "The note is empty.";
  static constexpr std::string_view NoteWithoutSummaryText = "No summary was made for this voice note.";
  static constexpr std::string_view FallbackTitle = item_text::FallbackTitle;
  static constexpr std::string_view IndexStatusOk = "indexed";
  static constexpr std::string_view IndexStatusFailed = "failed";
  // Indexed, but with the local analysis (its reason in the index detail):
  // unfinished until the service analyses it.
  static constexpr std::string_view IndexStatusLocal = "local";
  static constexpr std::string_view IndexRetryFailedText = "Indexing failed twice; it is retried at the next rebuild.";
  static constexpr std::size_t MaxUploadBytes = 12582912;  // 12 MiB, accepted
  static constexpr int TitleMaxLength = 120;
  static constexpr int SummaryMaxLength = 1000;
  static constexpr int KeywordsMaxCount = 20;
  static constexpr int TagsMaxCount = item_text::TagsMaxCount;
  static constexpr int SyncDelayMs = 2500;
  static constexpr int ReminderDelayMs = 1500;
  static constexpr int ReindexAllLimit = 500;
  static constexpr int MergeMaxItems = 5;

  // The upload route stores the upload as UploadTempPrefix + GUID +
  // UploadTempSeparator + the user's file name; ImportFile takes that back
  // off to recover the user's file name.
  static constexpr std::string_view UploadTempPrefix = "upload-";
  static constexpr std::string_view UploadTempSeparator = "_";
  static std::string UploadTempFileName(std::string_view user_file_name);

  // The vector collection of the current account, and the owner of new items.
  static std::string VectorCollection();
  static std::optional<std::string> CurrentOwnerId();

  // The account an operation works for, taken once at its start: the
  // owner of the rows it reads and writes (none: nobody is signed in) and
  // its vector collection.
  struct AccountScope {
    std::optional<std::string> owner;
    std::string collection;
  };
  static AccountScope CurrentScope();

  // A new item waiting for its analysis and indexing: its id, the update
  // time its capture wrote, and the account it was captured for. An item
  // stored with the local analysis already (no service would analyse it)
  // has the reason why and waits for its indexing alone.
  struct PendingCapture {
    std::string id;
    UtcTime captured_at;
    AccountScope scope;
    std::optional<std::string> analysed_locally;
  };

  // The sync-state names (prefix + item id, value the media name) that
  // record a deletion whose media file or vectors a crash may have kept;
  // the account's next session start finishes them.
  static constexpr std::string_view PendingRemovalPrefix = "pending_removal.";

  // Creates the repository, sync state, vector index, AI client and the
  // media folder (<data_directory>/media). Throws when they cannot be made.
  CaptureService(const std::string& data_directory, SettingsSource settings = PublishedSettings(),
                 CaptureOptions options = CaptureOptions());
  // Cancels the background tasks' waits and joins them.
  ~CaptureService() override;
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  MemoryItemRepository& Repository() { return *repository_; }
  SyncStateStore& SyncState() { return *sync_state_; }
  VectorIndexStore& VectorIndex() { return *vector_index_; }
  AiChatClient& Ai() { return *ai_; }
  const std::string& MediaDirectory() const { return media_directory_; }
  // The media file of an item, or none when it has no (plain) media name.
  std::optional<std::string> MediaFilePath(const MemoryItem& item) const;

  // Raised with the id of an item whose analysis or index changed, on the
  // thread that made the change.
  Event<const std::string&>& ItemChanged() { return item_changed_; }
  // Raised once with an upload's item id when its background processing
  // has ended, whatever came of it (analysed, kept with the local
  // analysis, edited meanwhile, failed), on the thread that ran it.
  Event<const std::string&>& CaptureEnded() { return capture_ended_; }

  // The services above that hear of stored changes (sync, reminders, the
  // recall cache); the composition root sets it once the services exist.
  // Until then, and for an empty hook, nobody is told.
  void SetChangeListener(ChangeListener listener);

  // ---- Import of one upload (text, image file or both) ----
  // Stores the item at once and starts its analysis and indexing in the
  // background. When no service would analyse it (none set up, the
  // account server offers none, no image model for an image), the item is
  // stored with the local analysis and its reason in the same write, and
  // only its indexing follows in the background; when no embeddings can be
  // had either, that write holds the index state too and nothing follows.
  // On failure returns none with error (and failure) set.
  // `on_stored`, when given, runs with the stored item before its analysis
  // starts, so whoever follows the item hears of it before it is done.
  std::optional<MemoryItem> ImportFile(const std::optional<std::string>& text,
                                       const std::optional<std::string>& file_path,
                                       std::optional<std::string>& error, ImportFailure* failure = nullptr,
                                       const std::function<void(const MemoryItem&)>& on_stored = nullptr);
  bool Exists(const std::string& id) const;

  // ---- Analysis ----
  // Asks the AI service; none when the reply holds no usable JSON object.
  // Service failures and cancellation propagate.
  std::optional<AnalysisReply> AnalyzeItemAsync(const MemoryItem& item, const CancellationToken& token);
  enum class AnalysisOutcome {
    kIndexed,     // stored with its vectors (or with the indexing stopped by shutdown)
    kIndexRetry,  // stored; indexing failed or ran out of time and is due again
    kEdited,      // not stored: the item changed since (logged)
  };
  // Applies the reply (or, when none, the fallback analysis) to the item,
  // indexes the analysed text within index_timeout, then stores the
  // analysis and its index state in one write, only while the stored item
  // still has the update time expected: an analysis never overwrites an
  // edit. On success item holds what was stored. After kEdited the index
  // may hold the unstored text's vectors: the caller indexes what is stored.
  // local_reason (why the AI's analysis was not had) is recorded as the
  // item's index detail, and an indexed item's state is IndexStatusLocal;
  // an analysis that changes nothing stored (the same local one again)
  // records only the index state and the reason.
  AnalysisOutcome ApplyAnalysis(const AccountScope& scope, MemoryItem& item,
                                const std::optional<AnalysisReply>& reply, UtcTime expected_updated_at,
                                std::chrono::milliseconds index_timeout, const CancellationToken& token,
                                const std::optional<std::string>& local_reason = std::nullopt);
  // The item's title and summary are the ones the local analysis gives
  // for its content: the AI service has not analysed it (and no edit
  // changed them).
  static bool HasLocalAnalysis(const MemoryItem& item);
  // The index state of an item that holds the local analysis, for reason.
  static MemoryItemRepository::IndexState LocalAnalysisState(const MemoryItemRepository::IndexState& indexing,
                                                             const std::string& reason);
  // The item with the local analysis applied as ApplyAnalysis applies it
  // (title, summary, tags, keywords, time hint, follow-up), nothing stored.
  static MemoryItem WithLocalAnalysis(const MemoryItem& item);

  // ---- Background pipeline ----
  // Analyses the new item only while it is as its capture stored it, then
  // indexes what is stored. True when the item was left with the local
  // analysis for want of the hosted service (found absent now or lately).
  bool ProcessNewItemAsync(const PendingCapture& capture, const CancellationToken& token);
  // A finishing pass for when the hosted service's remembered absence
  // runs out (a new capture was left for want of it).
  void FinishAfterAbsence();
  // What indexing an item's text came to: the index state to record (none
  // when cancelled) and whether the indexing is due again (a failure or
  // the time limit; not a shutdown).
  struct IndexAttempt {
    std::optional<MemoryItemRepository::IndexState> state;
    bool retry = false;
  };
  // Why indexing failed, as the item keeps it: where no embeddings can be
  // had for want of a service (none set up, or the account server offers
  // none), the reason a capture states; else the failure's own sentence.
  std::string IndexFailureReason(const std::exception& failure) const;
  IndexAttempt UpsertVectors(const AccountScope& scope, const MemoryItem& item, std::chrono::milliseconds timeout,
                             const CancellationToken& token);
  // UpsertVectors, then records the index state. False when due again.
  // A local_reason is recorded as the index detail (see ApplyAnalysis)
  // while the item still holds the local analysis.
  bool IndexItemAsync(const AccountScope& scope, const MemoryItem& item, std::chrono::milliseconds timeout,
                      const CancellationToken& token, const std::optional<std::string>& local_reason = std::nullopt);
  // Indexes the item as stored now (after an analysis lost to an edit),
  // or removes its vectors when it is gone. False when due again.
  bool IndexStoredItemAsync(const AccountScope& scope, const std::string& id, std::chrono::milliseconds timeout,
                            const CancellationToken& token,
                            const std::optional<std::string>& local_reason = std::nullopt);
  void ReindexItemAsync(const AccountScope& scope, const std::string& id,
                        const std::optional<std::string>& local_reason = std::nullopt);
  // A later AI analysis after a failed one, applied only while the item
  // keeps the update time given.
  void EnrichItemAsync(const AccountScope& scope, const std::string& id, UtcTime expected_updated_at);
  // Deletes every item of the scope and their media files; the row count.
  int ClearAllItems();

  // ---- Documents, notes, edits, deletes, sync entries ----
  // A document the account holds with the same content, or whose item the
  // user deleted with that content, is skipped; a changed content updates
  // the item made from it (same id, reminders and links stay).
  DocumentImportResult ImportDocuments(const std::vector<SourceDocument>& documents) override;
  std::string ImportOwner() const override { return CurrentOwnerId().value_or(std::string()); }
  std::optional<MemoryItem> ImportNote(const NoteInput& note, UtcTime captured_at, std::optional<std::string>& error);
  // Adds the final summary to a stored voice note (its usable title header
  // becomes the title), or with none records in the note's summary that no
  // summary was made. Skipped (none) when the note is gone or was edited
  // since `stored` was read; otherwise the note as now stored.
  std::optional<MemoryItem> CompleteNoteSummary(const MemoryItem& stored, const std::optional<std::string>& summary);
  // Writes the seven editable members as one edit (one transaction),
  // re-indexes in the background. False when the account has no such item.
  bool UpdateItem(const MemoryItem& item);
  // Tombstone (signed-in accounts), row, media file, vectors; asks for a sync.
  void DeleteItem(const MemoryItem& item);
  // A deletion received from the sync server: no tombstone, no sync request.
  // With the deletion's time, a stored copy that outranks the deletion
  // (util/copy_order.h: a person changed it later) stays (its change goes
  // with the next sync) and the answer is false.
  bool DeleteItemById(const std::string& id, std::optional<UtcTime> deleted_at = std::nullopt);
  // An item received from the sync server: stored when it outranks the
  // stored copy (MemoryItemRepository::ApplyRemote) and indexed, never
  // re-analysed. False when it does not.
  bool StoreAndIndex(MemoryItem item);
  // StoreAndIndex of a batch: one transaction, one background task that
  // indexes the stored items in order. edited_at (by position): the person
  // time an automatic write on the copy carried; origin: the server's
  // address. Whether each item was stored.
  std::vector<bool> StoreAndIndexAll(std::vector<MemoryItem> items,
                                     const std::vector<std::optional<UtcTime>>& edited_at = {},
                                     std::string_view origin = {});
  // Prunes vectors of missing items and re-embeds the 500 newest items.
  void ReindexAllAsync(const CancellationToken& token);
  // Start-up: loads the current account's vectors and indexes again every
  // item indexed or changed since shortly before the index's last write
  // (a process killed before its next write left their vectors out), so
  // its cost follows the recent changes, not the number of items.
  // Returns how many items it looked at.
  int32_t ResumeIndexingAsync(const CancellationToken& token);
  // The same for the account of `scope`. A resume that finds one running
  // for the same collection returns 0 at once. marked_indexed_only: only
  // items marked indexed are looked at (the others are the finisher's).
  int32_t ResumeIndexingAsync(const AccountScope& scope, const CancellationToken& token,
                              bool marked_indexed_only = false);
  // How often a resume planned by SessionChanged looks whether the
  // account's collection has loaded.
  static constexpr std::chrono::milliseconds ResumeLoadCheckPeriod{250};
  // Checks before it gives up (10 minutes; a load of 100,000 items of
  // 1,536 dimensions from the JSON file takes about a minute).
  static constexpr int ResumeLoadChecks = 2400;
  // How far before the index's last write ResumeIndexingAsync looks (the
  // database and the index stamp their times apart).
  static constexpr std::chrono::seconds ResumeMargin{60};
  // Finishes unfinished items while the program runs, one pass at a time,
  // each for the account signed in as it starts: the account's newest
  // unfinished items (ReindexAllLimit a batch) are finished (an item still
  // as its capture stored it is analysed and indexed, any other indexed)
  // and media files and vectors of deletions that a crash kept are
  // removed. RunNow when the AI service may answer again (a successful
  // connection test, changed AI settings, the page's request) and at
  // start-up; RetryLater when items were left unfinished (the capture
  // pipeline does this itself).
  ItemFinisher& Finisher() { return *finisher_; }
  // Another account's session started (or none): the shared stores and the
  // vector index turn to it, a finishing pass starts for it (a running
  // pass for the old account is cancelled first), and once its collection
  // is loaded, indexing resumes for it in the background as at start-up
  // (ResumeIndexingAsync for that account).
  void SessionChanged(const std::optional<std::string>& user);
  // Start-up, before any other work of the service: finishes or removes the
  // media files that interrupted writes left and removes the vector index's
  // temp files. Returns how many files it removed.
  int32_t RecoverInterruptedWrites();
  // Inserts the sample items not yet stored; how many were inserted.
  int32_t SeedSampleItems();

  // ---- Merge ----
  // Merges the stored items among the first five ids into one new item and
  // deletes the sources; none when fewer than two are stored. A merged item
  // already stored for the same sources is replaced. The merged
  // item is stored with its own media file (a link to the first source's)
  // before anything of the sources goes. The AI request waits as any
  // request a person waits on (AiChatClient::CompleteChatForRequestAsync);
  // its failure or time limit leaves the local rules. A cancelled token
  // (the request was cut) throws OperationCanceled before anything is
  // stored.
  std::optional<MemoryItem> MergeItemsAsync(const std::vector<std::string>& ids, const CancellationToken& token);
  // The merged item's id: derived from the owner and its source reference
  // (the sorted source ids), the same on every device.
  static std::string MergedId(std::string_view owner, std::string_view source_ref);

  // Blocks until every background task started so far has finished
  // (tests, benchmarks and shutdown).
  void WaitForBackgroundTasks();

 private:
  std::string BuildAnalysisPrompt(const MemoryItem& item) const;
  // Why the local analysis stands in for the service's for a new item
  // (logged where a person may look for it); none when the service is to
  // be asked.
  std::optional<std::string> LocalAnalysisReason(const std::string& id, bool has_media) const;
  // Whether vectors can be had now: an embedder given, or the service's
  // embeddings configured and not known to be absent.
  bool CanIndex() const;
  // A capture stored with its analysis and index state: its background
  // work is done.
  void CaptureFinished(const MemoryItem& item);
  // Indexes without a limit of its own and records the status; throws on
  // failure.
  void IndexRecorded(const AccountScope& scope, const MemoryItem& item, const CancellationToken& token);
  void RemoveMediaFile(const MemoryItem& item);
  // The row, its media file and (in the background) its vectors; the
  // removal is recorded first so that a crash cannot keep the file or the
  // vectors.
  void RemoveItem(const AccountScope& scope, const MemoryItem& item);
  // The time of a deletion of the item made now: after its last change.
  static UtcTime DeletionTime(const AccountScope& scope, const MemoryItem& item);
  // Remembers the deletion of an imported item, so its file is not
  // imported again while its content stays the same.
  void RecordImportDeletion(const AccountScope& scope, const MemoryItem& item);
  // Removes the item that an earlier version imported from the source
  // into no account (nobody was signed in), if there is one.
  void RemoveOwnerlessImport(const std::string& source_ref);
  // RemoveItem's two halves: the removal record and the row (inside the
  // caller's transaction), then the media file and the vectors.
  void RemoveItemRow(sql::Database& db, const AccountScope& scope, const MemoryItem& item);
  void RemoveItemFiles(const AccountScope& scope, const MemoryItem& item);
  // Removes the media files and vectors of the recorded deletions whose
  // items are gone, then the records.
  void FinishRemovals(const AccountScope& scope);
  // One batch of the finisher for the account: finishes the batch's items,
  // then says whether unfinished items are left and whether the batch's
  // items all finished.
  ItemFinisher::BatchResult FinishBatch(const AccountScope& scope, const CancellationToken& token);
  // A load of the collection dropped vectors (all, or those of changes
  // made since `since`): the items concerned are marked unindexed, and a
  // finishing pass indexes them again.
  void VectorsDropped(const std::string& collection, std::optional<UtcTime> since);
  // Resumes indexing for the scope in the background once its collection
  // is in memory (checked every ResumeLoadCheckPeriod through the
  // scheduler; no pool thread waits for the load).
  void ResumeIndexingWhenLoaded(const AccountScope& scope, int checks_left = ResumeLoadChecks);
  // Starts a background task on the pool, tracked by tasks_.
  void Start(std::function<void()> task);
  // Start after the delay, planned through the scheduler (no pool thread
  // waits); the destructor cancels what has not started.
  void StartAfter(std::chrono::milliseconds delay, std::function<void()> task);
  // Starts a new item's background work, or queues it while
  // max_concurrent_captures are running.
  void StartCapture(PendingCapture capture);
  void RunCapture(PendingCapture capture);
  TextEmbedder& Embedder();
  std::string EmbeddingModel();
  // The listener as set now.
  ChangeListener Listener() const;
  // Stored items changed: the listener drops what it derived from them.
  void NotifyChanged() const;

  CaptureLimits limits_;
  const Clock* clock_;
  std::shared_ptr<TextEmbedder> embedder_;
  std::unique_ptr<MemoryItemRepository> repository_;
  std::unique_ptr<SyncStateStore> sync_state_;
  std::unique_ptr<VectorIndexStore> vector_index_;
  std::unique_ptr<AiChatClient> ai_;
  std::string media_directory_;
  Event<const std::string&> item_changed_;
  Event<const std::string&> capture_ended_;
  mutable std::mutex listener_mu_;
  ChangeListener listener_;  // guarded by listener_mu_
  std::size_t max_concurrent_captures_;
  std::mutex captures_mu_;
  std::size_t running_captures_ = 0;        // guarded by captures_mu_
  std::deque<PendingCapture> waiting_captures_;  // guarded by captures_mu_
  // The collections whose indexing is being resumed.
  std::mutex resuming_mu_;
  std::set<std::string> resuming_;  // guarded by resuming_mu_
  // Cancelled by the destructor: ends the background tasks' waits.
  CancellationSource stopping_;
  // StartAfter's timers, each with whether its task has started.
  struct DelayedStart {
    Timer timer;
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex delayed_mu_;
  std::list<DelayedStart> delayed_;  // guarded by delayed_mu_
  // Planned starts that have not happened yet (WaitForBackgroundTasks).
  std::mutex planned_mu_;
  std::condition_variable planned_cv_;
  int planned_ = 0;  // guarded by planned_mu_
  // Stopped first by the destructor.
  std::unique_ptr<ItemFinisher> finisher_;
  // Last: destroyed first, joining the tasks while the members above live.
  TaskGroup tasks_;
};

}  // namespace quelo
