// CaptureService: documents and voice notes, edits, deletes, items from the
// sync server, the index rebuild and the sample items.

#include <fmt/core.h>

#include <unordered_set>


#include "accounts/account_service.h"
#include "ai/prompt_dates.h"
#include "capture/capture_service.h"
#include "capture/capture_texts.h"
#include "capture/media_files.h"
#include "capture/source_import_providers.h"
#include "services/app_services.h"
#include "store/import_ledger.h"
#include "store/local_database.h"
#include "util/console.h"
#include "util/copy_order.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace quelo {
namespace texts = capture_texts;
using namespace item_text;

// ---------------------------------------------------------------------------
// Documents and notes

namespace {

// A file's content as earlier versions built it: its name, a line break,
// its text (the digest recorded in the ledger then).
std::string ContentWithFileName(const SourceDocument& document) {
  if (!TitleIsFileName(document) || document.Title.empty()) return BuildDocumentContent(document);
  const std::string joined = text::Trim(document.Content.empty() ? document.Title
                                                                 : document.Title + std::string(MemoryItem::ContentSeparator) +
                                                                       document.Content);
  return joined.empty() ? std::string(texts::kEmptyDocumentText) : joined;
}

}  // namespace

DocumentImportResult CaptureService::ImportDocuments(const std::vector<SourceDocument>& documents) {
  DocumentImportResult result;
  const AccountScope scope = CurrentScope();
  MemoryItemRepository items(scope.owner);
  ImportLedger ledger(scope.owner);
  std::vector<PendingCapture> new_items;
  std::vector<std::string> changed_ids;
  for (const auto& document : documents) {
    if (document.State == SourceDocument::SkippedState) {
      ++result.skipped;
      result.handled.push_back(true);
      continue;
    }
    // One document that cannot be stored is logged and tried again next
    // pass; the rest of the batch goes on.
    try {
      const std::string content = BuildDocumentContent(document);
      const std::string digest = HashHex(content);
      const std::string ref = DocumentSourceRef(document);
      const auto entry = ledger.Find(ref);
      const auto existing_id = items.FindIdBySourceRef(ref);
      if (entry && entry->digest.empty()) {
        // Deleted before its content was recorded: this is that content.
        ledger.Record(ref, entry->item_id, digest, true);
        ++result.skipped;
      } else if (entry && entry->digest == digest) {
        ++result.skipped;  // held, or deleted by the user (a tombstone)
      } else if (entry && entry->deleted && entry->digest == HashHex(ContentWithFileName(document))) {
        // Deleted by the user when its content still began with the file's
        // name: the same file, so it stays deleted (recorded in today's form).
        ledger.Record(ref, entry->item_id, digest, true);
        ++result.skipped;
      } else if (existing_id) {
        if (!entry) {
          ledger.Record(ref, *existing_id, digest, false);  // held from before the ledger
          ++result.skipped;
        } else if (entry->deleted) {
          ++result.skipped;  // its deletion is under way
        } else {
          // The source changed: the item takes the new content.
          items.UpdateColumn(*existing_id, "content", content);
          ledger.Record(ref, *existing_id, digest, false);
          changed_ids.push_back(*existing_id);
          ++result.updated;
        }
      } else {
        // Earlier versions imported while nobody was signed in, into no
        // account: that copy of the file goes now that an account takes
        // the file in.
        if (scope.owner) RemoveOwnerlessImport(ref);
        MemoryItem item;
        item.Id = DocumentId(document, scope.owner.value_or(std::string()), digest);
        item.Title = std::string(texts::kDocumentTitle);
        item.Content = content;
        // The file's name: the local analysis takes it as the title.
        if (TitleIsFileName(document)) {
          const auto name = document.Metadata.find(std::string(SourceMetadata::MetaFileName));
          item.FileName = name != document.Metadata.end() ? name->second : document.Title;
        }
        item.Tags = BuildDocumentTags(document);
        item.FollowUp = DocumentFollowUp(document);
        item.Status = std::string(texts::kImportedDocumentStatus);
        item.CreatedAt = document.Timestamp;
        item.UpdatedAt = LocalDatabase::UtcNow();
        item.Source = document.SourceName.empty() ? SourceKindName(document.Kind) : document.SourceName;
        item.SourceRef = ref;
        item.OwnerId = scope.owner;
        if (items.InsertIfNew(item)) {
          ++result.inserted;
          new_items.push_back({item.Id, item.UpdatedAt, scope, std::nullopt});
        } else {
          ++result.skipped;
        }
        ledger.Record(ref, item.Id, digest, false);
      }
      result.handled.push_back(true);
    } catch (const std::exception& e) {
      ++result.failed;
      result.handled.push_back(false);
      AppServices::Log("Import of {} failed: {}", DocumentSourceRef(document), e.what());
    }
  }
  for (auto& pending : new_items) StartCapture(std::move(pending));
  for (const std::string& id : changed_ids) {
    Start([this, scope, id] {
      try {
        if (auto stored = MemoryItemRepository(scope.owner).GetById(id)) {
          IndexRecorded(scope, *stored, stopping_.Token());
        }
      } catch (const std::exception& e) {
        ConsoleLine("Capture re-indexing of {} failed: {}\n", id, e.what());
      }
    });
  }
  NotifyChanged();
  if (!changed_ids.empty()) Listener().RequestSync(SyncDelayMs);
  return result;
}

std::optional<MemoryItem> CaptureService::ImportNote(const NoteInput& note, UtcTime captured_at,
                                                     std::optional<std::string>& error) {
  error.reset();
  const std::string body = text::Trim(note.Text);
  if (body.empty()) {
    error = std::string(NoteEmptyText);
    return std::nullopt;
  }
  std::string title = ExtractHeaderValue(note.Summary);
  if (!IsUsableTitle(title)) title = TitleFromText(body);

  MemoryItem item;
  item.Id = NoteId(captured_at);
  item.Title = TruncateTitle(text::IsBlank(title) ? body : title, texts::kNoteTitleMax);
  item.Content = body;
  item.Summary = "";
  item.Tags = {AllowedTags()[NoteTagIndex]};
  item.Status = std::string(MemoryItem::StatusDefault);
  item.CreatedAt = captured_at;
  item.UpdatedAt = LocalDatabase::UtcNow();
  item.Source = std::string(texts::kNoteSource);
  item.SourceRef = NoteKey(captured_at);
  const AccountScope scope = CurrentScope();
  MemoryItemRepository items(scope.owner);
  item.OwnerId = scope.owner;
  if (!items.InsertIfNew(item)) return items.GetById(item.Id);

  NotifyChanged();
  Start([this, scope, item] {
    try {
      IndexRecorded(scope, item, stopping_.Token());
    } catch (const std::exception& e) {
      ConsoleLine("Capture indexing of note {} failed: {}\n", item.Id, e.what());
    }
    item_changed_.Raise(item.Id);
  });
  AppServices::Log("Voice note saved: {} - {}", item.Id, item.Title);
  return item;
}

std::optional<MemoryItem> CaptureService::CompleteNoteSummary(const MemoryItem& stored,
                                                              const std::optional<std::string>& summary) {
  const AccountScope scope = CurrentScope();
  std::optional<MemoryItem> item = MemoryItemRepository(scope.owner).GetById(stored.Id);
  // An edit by the user since the note was stored wins over the summary.
  if (!item || item->UpdatedAt != stored.UpdatedAt) return std::nullopt;
  if (summary && !text::IsBlank(*summary)) {
    item->Summary = *summary;
    const std::string title = ExtractHeaderValue(*summary);
    if (IsUsableTitle(title)) item->Title = TruncateTitle(title, texts::kNoteTitleMax);
  } else if (!summary) {
    item->Summary = std::string(NoteWithoutSummaryText);
  } else {
    return item;  // nothing to add
  }
  if (!UpdateItem(*item)) return std::nullopt;
  return MemoryItemRepository(scope.owner).GetById(item->Id);
}

// ---------------------------------------------------------------------------
// Edits and deletes

bool CaptureService::UpdateItem(const MemoryItem& item) {
  const AccountScope scope = CurrentScope();
  if (!MemoryItemRepository(scope.owner).UpdateEditable(item)) return false;
  const std::string id = item.Id;
  Start([this, scope, id] {
    try {
      if (auto stored = MemoryItemRepository(scope.owner).GetById(id)) IndexRecorded(scope, *stored, stopping_.Token());
    } catch (const std::exception& e) {
      ConsoleLine("Capture re-indexing of {} failed: {}\n", id, e.what());
    }
  });
  Listener().RequestSync(SyncDelayMs);
  return true;
}

void CaptureService::RemoveOwnerlessImport(const std::string& source_ref) {
  const AccountScope nobody{std::nullopt, std::string(AccountService::DefaultAccountId)};
  MemoryItemRepository unowned(nobody.owner);
  const auto id = unowned.FindIdBySourceRef(source_ref);
  if (!id) return;
  const auto item = unowned.GetById(*id);
  if (!item || item->Status != texts::kImportedDocumentStatus) return;
  RemoveItem(nobody, *item);
  AppServices::Log("Import: removed {}, imported into no account by an earlier version", item->Id);
}

void CaptureService::RecordImportDeletion(const AccountScope& scope, const MemoryItem& item) {
  // An imported item's source is not imported again with the same content.
  const bool imported = item.Status == texts::kImportedDocumentStatus && item.SourceRef;
  ImportLedger(scope.owner).RecordDeletion(item.Id, imported ? *item.SourceRef : std::string());
}

void CaptureService::RemoveItem(const AccountScope& scope, const MemoryItem& item) {
  RecordImportDeletion(scope, item);
  // Recorded before the row goes, with the media name: a crash before the
  // file is removed or the vector file is written again leaves the record,
  // and the account's next session start finishes the removal.
  {
    sql::Database db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    RemoveItemRow(db, scope, item);
    tx.Commit();
  }
  NotifyChanged();
  RemoveItemFiles(scope, item);
}

void CaptureService::RemoveItemRow(sql::Database& db, const AccountScope& scope, const MemoryItem& item) {
  SyncStateStore(scope.owner).Set(db, std::string(PendingRemovalPrefix) + item.Id,
                                  item.MediaPath && MediaFiles::IsPlainName(*item.MediaPath) ? *item.MediaPath
                                                                                             : std::string());
  SyncStateStore(scope.owner).ForgetAutomaticWrite(db, item.Id);
  MemoryItemRepository(scope.owner).Delete(db, item.Id);
}

void CaptureService::RemoveItemFiles(const AccountScope& scope, const MemoryItem& item) {
  RemoveMediaFile(item);
  const std::string id = item.Id;
  Start([this, scope, id] {
    try {
      vector_index_->DeleteAsync(scope.collection, id, CancellationToken::None());
    } catch (const std::exception& e) {
      AppServices::Log("Removing vectors failed for {}: {}", id, e.what());
    }
  });
}

UtcTime CaptureService::DeletionTime(const AccountScope& scope, const MemoryItem& item) {
  // Later than the item's last change, even on a clock behind the device
  // that made it, so the deletion wins everywhere.
  const auto stored = MemoryItemRepository(scope.owner).GetById(item.Id);
  const UtcTime changed = std::max(item.UpdatedAt, stored ? stored->UpdatedAt : UtcTime::Min());
  return std::max(LocalDatabase::UtcNow(), changed + std::chrono::microseconds(1));
}

void CaptureService::DeleteItem(const MemoryItem& item) {
  const AccountScope scope = CurrentScope();
  if (scope.owner && !scope.owner->empty() && *scope.owner != AccountService::DefaultAccountId) {
    // Written before the row goes, so the next sync deletes it remotely.
    SyncStateStore(scope.owner).AddTombstone(item.Id, DeletionTime(scope, item));
  }
  RemoveItem(scope, item);
  Listener().RequestSync(SyncDelayMs);
}

bool CaptureService::DeleteItemById(const std::string& id, std::optional<UtcTime> deleted_at) {
  const AccountScope scope = CurrentScope();
  const MemoryItemRepository items(scope.owner);
  auto item = items.GetById(id);
  if (!item) return true;
  // The copy stays only when it outranks the deletion: a person changed it
  // later (an automatic write stamped after the deletion does not count).
  const SyncStateStore state(scope.owner);
  const auto changed_later = [&] {
    if (!deleted_at) return false;
    const auto stored = items.GetById(id);
    return stored && state.RankOf(*stored) > CopyRank::Deletion(*deleted_at);
  };
  if (changed_later()) return false;
  RecordImportDeletion(scope, *item);
  {
    sql::Database db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    // Asked again under the write lock: an edit committed since the first
    // look stays too.
    if (changed_later()) return false;
    RemoveItemRow(db, scope, *item);
    tx.Commit();
  }
  NotifyChanged();
  RemoveItemFiles(scope, *item);
  return true;
}

void CaptureService::FinishRemovals(const AccountScope& scope) {
  SyncStateStore state(scope.owner);
  MemoryItemRepository items(scope.owner);
  const std::vector<std::string> names = state.ListNames(PendingRemovalPrefix, ReindexAllLimit);
  if (names.empty()) return;
  int32_t finished = 0;
  for (const std::string& name : names) {
    const std::string id = name.substr(PendingRemovalPrefix.size());
    // A crash between the record and the row's deletion kept the item.
    if (items.GetById(id)) continue;
    MediaFiles::Remove(media_directory_, state.Get(name));
    vector_index_->DeleteAsync(scope.collection, id, CancellationToken::None());
    ++finished;
  }
  // The records go only once the vector file has the removals.
  vector_index_->Checkpoint(scope.collection);
  for (const std::string& name : names) state.Remove(name);
  AppServices::Log("Deletions: {} recorded, {} finished", names.size(), finished);
}

bool CaptureService::StoreAndIndex(MemoryItem item) {
  // A media name from the server that is not a plain file name is no media.
  if (item.MediaPath && !MediaFiles::IsPlainName(*item.MediaPath)) item.MediaPath.reset();
  const AccountScope scope = CurrentScope();
  if (!MemoryItemRepository(scope.owner).ApplyRemote(item)) return false;
  // Received items are indexed, never re-analysed: a new analysis would
  // stamp a new update time and send the item back to the server.
  Start([this, scope, item] {
    try {
      IndexRecorded(scope, item, stopping_.Token());
    } catch (const std::exception& e) {
      AppServices::Log("Indexing failed for {}: {}", item.Id, e.what());
    }
  });
  return true;
}

std::vector<bool> CaptureService::StoreAndIndexAll(std::vector<MemoryItem> items,
                                                   const std::vector<std::optional<UtcTime>>& edited_at,
                                                   std::string_view origin) {
  for (MemoryItem& item : items) {
    if (item.MediaPath && !MediaFiles::IsPlainName(*item.MediaPath)) item.MediaPath.reset();
  }
  const AccountScope scope = CurrentScope();
  const std::vector<bool> stored = MemoryItemRepository(scope.owner).ApplyRemoteAll(items, edited_at, origin);
  std::vector<MemoryItem> to_index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (stored[i]) to_index.push_back(std::move(items[i]));
  }
  if (to_index.empty()) return stored;
  // One background task indexes the batch in order.
  Start([this, scope, to_index = std::move(to_index)] {
    for (const MemoryItem& item : to_index) {
      try {
        IndexRecorded(scope, item, stopping_.Token());
      } catch (const OperationCanceled&) {
        return;
      } catch (const std::exception& e) {
        AppServices::Log("Indexing failed for {}: {}", item.Id, e.what());
      }
    }
  });
  return stored;
}

// ---------------------------------------------------------------------------
// Index rebuild

void CaptureService::ReindexAllAsync(const CancellationToken& token) {
  const AccountScope scope = CurrentScope();
  MemoryItemRepository items(scope.owner);
  items.ResetIndexStatus();
  const int32_t removed = vector_index_->PruneAsync(
      scope.collection, [&items](const std::string& id) { return items.GetById(id).has_value(); }, token);
  if (removed > 0) AppServices::Log("Pruned {} vectors.", removed);
  const auto recent = items.ListRecent(ReindexAllLimit);
  int ok = 0, failed = 0;
  const std::string model = EmbeddingModel();
  for (const auto& item : recent) {
    token.ThrowIfCancelled();
    try {
      vector_index_->UpsertAsync(Embedder(), scope.collection, item.Id, item.SearchText(), token, model, 1);
      items.UpdateIndexStatus(item.Id, IndexStatusOk, std::nullopt);
      ++ok;
    } catch (const std::exception& e) {
      ++failed;
      items.UpdateIndexStatus(item.Id, IndexStatusFailed, IndexFailureReason(e));
      AppServices::Log("Re-index failed for {}: {}", item.Id, e.what());
    }
  }
  AppServices::Log("Re-index done: {} ok, {} failed, {} items.", ok, failed, recent.size());
}

int32_t CaptureService::ResumeIndexingAsync(const CancellationToken& token) {
  return ResumeIndexingAsync(CurrentScope(), token);
}

int32_t CaptureService::ResumeIndexingAsync(const AccountScope& scope, const CancellationToken& token,
                                            bool marked_indexed_only) {
  {
    std::lock_guard lock(resuming_mu_);
    if (!resuming_.insert(scope.collection).second) return 0;
  }
  struct Done {
    CaptureService& service;
    const std::string& collection;
    ~Done() {
      std::lock_guard lock(service.resuming_mu_);
      service.resuming_.erase(collection);
    }
  } done{*this, scope.collection};
  MemoryItemRepository items(scope.owner);
  vector_index_->WaitLoaded(scope.collection, token);
  // Without a recorded write (data of an older version) the newest items
  // are looked at, as many as a rebuild re-embeds.
  const auto written = vector_index_->WrittenThrough(scope.collection);
  std::vector<std::string> ids;
  if (written) {
    ids = items.ListIdsTouchedSince(*written - ResumeMargin);
  } else {
    for (const MemoryItem& item : items.ListRecent(ReindexAllLimit)) ids.push_back(item.Id);
    // No mark vouches for the files loaded (put back from an older copy,
    // rebuilt from a snapshot, a journal lost): every item marked indexed
    // whose vectors they lack, however old.
    std::unordered_set<std::string> listed(ids.begin(), ids.end());
    const std::vector<std::string> marked = items.ListIdsWithIndexStatus({IndexStatusOk, IndexStatusLocal});
    for (std::string& id : vector_index_->Lacking(scope.collection, marked)) {
      if (listed.insert(id).second) ids.push_back(std::move(id));
    }
  }
  int32_t failed = 0;
  for (const std::string& id : ids) {
    token.ThrowIfCancelled();
    const auto item = items.GetById(id);
    if (!item) continue;
    if (marked_indexed_only && item->IndexStatus != IndexStatusOk && item->IndexStatus != IndexStatusLocal) continue;
    // Vectors already stored for the same text cost no embedding request.
    try {
      IndexRecorded(scope, *item, token);
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      ++failed;
      ConsoleLine("Capture re-indexing of {} failed: {}\n", id, e.what());
    }
  }
  if (!ids.empty()) AppServices::Log("Index resumed: {} recent items checked, {} failed", ids.size(), failed);
  // The next start-up looks only at what changes from here on.
  vector_index_->Checkpoint(scope.collection, /*items_checked=*/true);
  return static_cast<int32_t>(ids.size());
}

void CaptureService::ResumeIndexingWhenLoaded(const AccountScope& scope, int checks_left) {
  if (stopping_.IsCancelled()) return;
  if (!vector_index_->IsLoaded(scope.collection)) {
    if (checks_left <= 0) {
      AppServices::Log("Resuming the index for the session left out: its vectors did not load.");
      return;
    }
    // A load that ended without the collection (cancelled) starts again.
    try {
      vector_index_->StartLoading(scope.collection);
    } catch (const std::exception&) {
      return;  // the index stops
    }
    StartAfter(ResumeLoadCheckPeriod, [this, scope, checks_left] { ResumeIndexingWhenLoaded(scope, checks_left - 1); });
    return;
  }
  Start([this, scope] {
    try {
      // The finisher's pass for the account takes the items not marked
      // indexed.
      ResumeIndexingAsync(scope, stopping_.Token(), /*marked_indexed_only=*/true);
    } catch (const OperationCanceled&) {
      // shutting down
    } catch (const std::exception& failure) {
      AppServices::Log("Resuming the index for the session failed: {}", failure.what());
    }
  });
}

void CaptureService::VectorsDropped(const std::string& collection, std::optional<UtcTime> since) {
  // The collection is named after its owner; the default account's also
  // holds the items kept while nobody is signed in.
  std::vector<std::optional<std::string>> owners{collection};
  if (collection == AccountService::DefaultAccountId) owners.push_back(std::nullopt);
  for (const std::optional<std::string>& owner : owners) {
    MemoryItemRepository items(owner);
    if (!since) {
      items.ResetIndexStatus();
      continue;
    }
    for (const std::string& id : items.ListIdsTouchedSince(*since - ResumeMargin)) {
      items.UpdateIndexStatus(id, MemoryItem::IndexStatusDefault, std::nullopt);
    }
  }
  finisher_->RunNow();
}

ItemFinisher::BatchResult CaptureService::FinishBatch(const AccountScope& scope, const CancellationToken& token) {
  MemoryItemRepository items(scope.owner);
  FinishRemovals(scope);
  const std::vector<MemoryItem> unfinished = items.ListUnfinished(ReindexAllLimit);
  int32_t analysed = 0, indexed = 0;
  for (const MemoryItem& item : unfinished) {
    token.ThrowIfCancelled();
    // Still as its capture stored it: the capture's whole work is due.
    const bool unanalysed =
        (item.Title == NewItemTitle && item.CreatedAt == item.UpdatedAt) ||
        (item.Title == texts::kDocumentTitle && item.Status == texts::kImportedDocumentStatus);
    // Only the local analysis so far: the AI service's is due once there
    // is one (indexing alone would leave the local title and summary).
    const bool local = !unanalysed && ai_->IsConfigured() && HasLocalAnalysis(item);
    // Indexed already and no service to analyse it: nothing to do yet.
    if (item.IndexStatus == IndexStatusLocal && !ai_->IsConfigured()) continue;
    try {
      if (unanalysed || local) {
        ProcessNewItemAsync({item.Id, item.UpdatedAt, scope, std::nullopt}, token);
        ++analysed;
      } else {
        IndexRecorded(scope, item, token);
        ++indexed;
      }
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      AppServices::Log("Finishing {} failed: {}", item.Id, e.what());
    }
  }
  if (!unfinished.empty()) {
    AppServices::Log("Unfinished items: {} found, {} analysed, {} indexed", unfinished.size(), analysed, indexed);
  }
  ItemFinisher::BatchResult result;
  result.all_finished = true;
  std::unordered_set<std::string> taken;
  for (const MemoryItem& item : unfinished) taken.insert(item.Id);
  for (const MemoryItem& item : items.ListUnfinished(ReindexAllLimit)) {
    result.left = true;
    if (taken.count(item.Id)) result.all_finished = false;
  }
  return result;
}

int32_t CaptureService::RecoverInterruptedWrites() {
  const auto [finished, removed] = MediaFiles::RecoverInterrupted(
      media_directory_, [](const std::string& name) { return MemoryItemRepository::IsMediaNameStored(name); });
  if (finished + removed > 0) {
    AppServices::Log("Media files of interrupted writes: {} finished, {} removed", finished, removed);
  }
  // The vector files' temp files: each write renames its own at once, so
  // any found before the first write are left by an interrupted one.
  const auto removed_index_files =
      static_cast<int32_t>(files::RemoveTempFiles(vector_index_->IndexDirectory()).size());
  if (removed_index_files > 0) {
    AppServices::Log("Vector index: {} temporary files of interrupted writes removed", removed_index_files);
  }
  return removed + removed_index_files;
}

// ---------------------------------------------------------------------------
// Sample items

namespace {

struct Sample {
  std::string_view key;
  std::string_view title;
  std::string_view text;
  std::optional<std::string_view> follow_up;
  int tag_position;
  std::vector<std::string_view> keywords;
  int age_days;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"welcome", "Welcome to Quelo",
       "Quelo keeps your notes, photos and voice memos and finds them again when you ask. Try a search such as "
       "\"what did I note this week?\"",
       "Try a recall search", 2, {"Quelo"}, 0},
      {"dentist", "Dentist appointment",
       "Dentist appointment with Dr. Meyer next Tuesday at 9:00. Bring the insurance card.",
       "Bring the insurance card to the dentist", 4, {"dentist", "insurance card"}, 2},
      {"insurance", "New insurance card",
       "The new insurance card arrived by mail; the old one is valid until the end of the month.", std::nullopt, 2,
       {"insurance card"}, 2},
      {"lake", "Summer evening at the lake",
       "Swam in the lake with Tom and Lisa after work; we watched the sunset from the pier.", std::nullopt, 2,
       {"lake"}, 90},
      {"book", "Book recommendation",
       "Anna recommended the novel \"The Overstory\" over lunch; she says the first chapter is the best.",
       "Buy \"The Overstory\"", 2, {"book"}, 1},
  };
  return samples;
}

}  // namespace

int32_t CaptureService::SeedSampleItems() {
  const UtcTime now = LocalDatabase::UtcNow();
  const AccountScope scope = CurrentScope();
  MemoryItemRepository items(scope.owner);
  int32_t count = 0;
  for (const auto& sample : Samples()) {
    MemoryItem item;
    item.Id = crypto::NewGuid();
    item.Title = std::string(sample.title);
    item.Content = std::string(sample.text);
    item.Summary = std::string(sample.text);
    item.Tags = {AllowedTags()[sample.tag_position]};
    for (const auto keyword : sample.keywords) item.Keywords.emplace_back(keyword);
    item.CreatedAt = now - std::chrono::hours(24 * sample.age_days);
    item.TimeHint = prompt_dates::FormatDateTime(item.CreatedAt.ToLocal());
    if (sample.follow_up) item.FollowUp = std::string(*sample.follow_up);
    item.Status = std::string(MemoryItem::StatusDefault);
    item.UpdatedAt = now;
    item.Source = std::string(texts::kSampleSource);
    item.SourceRef = std::string(texts::kSampleRefPrefix) + std::string(sample.key);
    item.OwnerId = scope.owner;
    if (!items.InsertIfNew(item)) continue;
    ++count;
    Start([this, scope, item] {
      try {
        IndexRecorded(scope, item, stopping_.Token());
      } catch (const std::exception& e) {
        ConsoleLine("Capture indexing of a sample failed: {}\n", e.what());
      }
    });
  }
  NotifyChanged();
  return count;
}

}  // namespace quelo
