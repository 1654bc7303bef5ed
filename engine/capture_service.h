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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ai_chat_client.h"
#include "engine/item_importer.h"
#include "engine/vector_index_store.h"
#include "store/memory_item.h"
#include "store/memory_item_repository.h"
#include "store/source_document.h"
#include "store/sync_state_store.h"
#include "util/cancellation.h"
#include "util/event.h"
#include "util/json.h"
#include "util/thread_pool.h"
#include "util/utc_time.h"

namespace quelo {

// The analysis of one item, as applied to it.
struct AnalysisResult {
  std::string Title;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> Keywords;
  std::string TimeHint;
  std::string FollowUp;
  std::string ExtractedText;

  bool operator==(const AnalysisResult&) const = default;
};

// The top-level members of the JSON object the AI service answered, by
// exact name (a repeated name keeps its later value).
using AnalysisReply = std::map<std::string, json::Json, std::less<>>;

// A finished voice note: the transcript and its summary text (whose title
// header, when usable, becomes the item's title).
struct NoteInput {
  std::string Text;
  std::string Summary;
};

// Why ImportFile refused; the local API maps these to its statuses.
enum class ImportFailure { kNone, kNothingToImport, kTooLarge, kUnsupported, kFailed };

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
  static constexpr std::string_view FallbackTitle = "Untitled memory";
  static constexpr std::string_view IndexStatusOk = "indexed";
  static constexpr std::string_view IndexStatusFailed = "failed";
  static constexpr std::string_view IndexRetryFailedText = "Indexing failed twice; it is retried at the next rebuild.";
  static constexpr std::size_t MaxUploadBytes = 12582912;  // 12 MiB, accepted
  static constexpr int TitleMaxLength = 120;
  static constexpr int SummaryMaxLength = 1000;
  static constexpr int KeywordsMaxCount = 20;
  static constexpr int TagsMaxCount = 8;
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

  // The tag vocabulary (positions fixed); DefaultTag is AllowedTags[1].
  static const std::vector<std::string>& AllowedTags();
  static const std::string& DefaultTag();
  static const std::map<int32_t, std::string>& SourceKindTags();
  static const std::map<int32_t, std::string>& SourceStateTags();

  // The vector collection of the current account, and the owner of new items.
  static std::string VectorCollection();
  static std::optional<std::string> CurrentOwnerId();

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

  // ---- Import of one upload (text, image file or both) ----
  // Stores the item at once and starts its analysis and indexing in the
  // background. On failure returns none with error (and failure) set.
  std::optional<MemoryItem> ImportFile(const std::optional<std::string>& text,
                                       const std::optional<std::string>& file_path,
                                       std::optional<std::string>& error, ImportFailure* failure = nullptr);
  bool Exists(const std::string& id) const;

  // ---- Analysis ----
  // Asks the AI service; none when the reply holds no usable JSON object.
  // Service failures and cancellation propagate.
  std::optional<AnalysisReply> AnalyzeItemAsync(const MemoryItem& item, const CancellationToken& token);
  // Applies the reply (or, when none, the fallback analysis) to the item
  // and stores it, unless the stored item changed since item was read: a
  // late analysis never overwrites an edit (then false, and logged).
  bool ApplyAnalysis(MemoryItem& item, const std::optional<AnalysisReply>& reply);

  // ---- Background pipeline ----
  void ProcessNewItemAsync(const std::string& id, const CancellationToken& token);
  bool IndexItemAsync(const MemoryItem& item, std::chrono::milliseconds timeout, const CancellationToken& token);
  void ReindexItemAsync(const std::string& id);
  void EnrichItemAsync(const std::string& id);
  // Deletes every item of the scope and their media files; the row count.
  int ClearAllItems();

  // ---- Documents, notes, edits, deletes, sync entries ----
  std::pair<int32_t, int32_t> ImportDocuments(const std::vector<SourceDocument>& documents) override;
  std::optional<MemoryItem> ImportNote(const NoteInput& note, UtcTime captured_at, std::optional<std::string>& error);
  // Writes the seven editable members, re-indexes in the background.
  void UpdateItem(const MemoryItem& item);
  // Tombstone (signed-in accounts), row, media file, vectors; asks for a sync.
  void DeleteItem(const MemoryItem& item);
  // A deletion received from the sync server: no tombstone, no sync request.
  void DeleteItemById(const std::string& id);
  // An item received from the sync server: stored last-writer-wins and
  // indexed, never re-analysed. False when the stored copy is as new.
  bool StoreAndIndex(MemoryItem item);
  // StoreAndIndex of a batch: one transaction, one background task that
  // indexes the stored items in order. Whether each item was stored.
  std::vector<bool> StoreAndIndexAll(std::vector<MemoryItem> items);
  // Prunes vectors of missing items and re-embeds the 500 newest items.
  void ReindexAllAsync(const CancellationToken& token);
  // Inserts the sample items not yet stored; how many were inserted.
  int32_t SeedSampleItems();

  // ---- Merge ----
  // Merges the stored items among the first five ids into one new item and
  // deletes the sources; none when fewer than two are stored. The token
  // cancels only the AI request.
  std::optional<MemoryItem> MergeItemsAsync(const std::vector<std::string>& ids, const CancellationToken& token);

  // Blocks until every background task started so far has finished
  // (tests, benchmarks and shutdown).
  void WaitForBackgroundTasks();

  // ---- Static helpers ----
  static void NotifyChanged();
  static AnalysisResult BuildFallbackAnalysis(const std::optional<std::string>& text,
                                              const std::optional<std::string>& file_name);
  static AnalysisResult ParseAnalysis(const AnalysisResult& fallback, const std::optional<AnalysisReply>& reply);
  // The first max UTF-16 units (never splitting a code point); no marker.
  static std::string Truncate(std::string_view text, int max);
  static std::vector<std::string> MergeTags(const std::vector<std::string>* first,
                                            const std::vector<std::string>* second);
  static void AddTag(const std::optional<std::string>& tag, std::vector<std::string>& list);
  static bool IsAllowedTag(std::string_view tag);
  static std::string GetJsonString(const AnalysisReply& reply, std::string_view key);
  static std::vector<std::string> GetJsonStringList(const AnalysisReply& reply, std::string_view key);
  // The first JSON object in a reply text (scanner, not a pattern), parsed
  // into its members; none when there is none or it does not parse.
  static std::optional<AnalysisReply> ReadReplyObject(std::string_view reply_text);
  static std::string WeekdayName(const CivilTime& time);
  static bool IsPlaceholderText(std::string_view text);
  static std::string HashHex(std::string_view text);

  // Parsers of documents and notes.
  static std::string BuildDocumentContent(const SourceDocument& document);
  static std::vector<std::string> BuildDocumentTags(const SourceDocument& document);
  static std::optional<std::string> DocumentFollowUp(const SourceDocument& document);
  static std::string TitleFromText(std::string_view text);
  static std::string ExtractHeaderValue(std::string_view text);
  static std::string ExtractSectionValue(std::string_view text);
  static std::string CleanHeaderValue(std::string_view text);
  static bool IsUsableTitle(std::string_view text);
  static bool IsUsableValue(std::string_view text);
  // The derived ids of a document and of a note.
  static std::string DocumentId(const SourceDocument& document);
  static std::string NoteKey(UtcTime captured_at);
  static std::string NoteId(UtcTime captured_at);

 private:
  std::string BuildAnalysisPrompt(const MemoryItem& item) const;
  // Indexes without a limit of its own; true on success. Records the status.
  void IndexRecorded(const MemoryItem& item);
  void RemoveMediaFile(const MemoryItem& item);
  // Starts a background task on the pool, tracked by tasks_.
  void Start(std::function<void()> task);
  TextEmbedder& Embedder();
  std::string EmbeddingModel();

  CaptureLimits limits_;
  std::shared_ptr<TextEmbedder> embedder_;
  std::unique_ptr<MemoryItemRepository> repository_;
  std::unique_ptr<SyncStateStore> sync_state_;
  std::unique_ptr<VectorIndexStore> vector_index_;
  std::unique_ptr<AiChatClient> ai_;
  std::string media_directory_;
  Event<const std::string&> item_changed_;
  // Cancelled by the destructor: ends the background tasks' waits.
  CancellationSource stopping_;
  // Last: destroyed first, joining the tasks while the members above live.
  TaskGroup tasks_;
};

}  // namespace quelo
