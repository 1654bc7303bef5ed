// CaptureService::MergeItemsAsync: two to five items become one; the AI
// service writes the combined values, local rules fill what it leaves out.

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "accounts/account_service.h"
#include "ai/prompt_dates.h"
#include "capture/capture_service.h"
#include "capture/capture_texts.h"
#include "capture/media_files.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "util/console.h"
#include "util/crypto.h"
#include "util/disk_full.h"
#include "util/text.h"

namespace quelo {
namespace texts = capture_texts;
using namespace item_text;

namespace {

struct MergeValues {
  std::string title, summary, content;
  std::vector<std::string> tags, keywords;
  std::optional<std::string> time_hint, follow_up;
};

std::string SourceBlock(const MemoryItem& source, std::size_t position) {
  const std::string time =
      source.TimeHint ? *source.TimeHint : prompt_dates::FormatDateTime(source.CreatedAt.ToLocal());
  std::string block;
  block += texts::kMergeBlockLead;
  block += std::to_string(position);
  block += texts::kMergeBlockAfterPosition;
  block += source.Title;
  block += MemoryItem::ContentSeparator;
  block += source.Content;
  block += texts::kMergeBlockTime;
  block += time;
  block += texts::kMergeBlockKeywords;
  block += text::Join(source.Keywords, texts::kMergeKeywordSeparator);
  block += texts::kMergeBlockFollowUp;
  block += source.FollowUp ? *source.FollowUp : std::string(texts::kNoFollowUpText);
  return block;
}

std::vector<std::string> NonBlankStrings(const json::Json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string() && !text::IsBlank(element.get<std::string>())) out.push_back(element.get<std::string>());
  }
  return out;
}

void AppendDistinct(std::vector<std::string>& list, const std::vector<std::string>& values, std::size_t max) {
  for (const auto& value : values) {
    if (list.size() >= max) return;
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  }
}

}  // namespace

std::string CaptureService::MergedId(std::string_view owner, std::string_view source_ref) {
  return crypto::DerivedId(std::string(owner) + std::string(SyncStateStore::IdSeparator) + std::string(source_ref));
}

std::optional<MemoryItem> CaptureService::MergeItemsAsync(const std::vector<std::string>& ids,
                                                          const CancellationToken& token) {
  std::vector<std::string> first_ids(ids.begin(), ids.begin() + std::min<std::size_t>(ids.size(), MergeMaxItems));
  const AccountScope scope = CurrentScope();
  MemoryItemRepository items(scope.owner);
  const std::vector<MemoryItem> sources = items.GetByIds(first_ids);
  if (sources.size() < 2) return std::nullopt;

  const std::string system_prompt = std::string(texts::kMergeInstructionHead) +
                                    text::Join(AllowedTags(), texts::kTagListSeparator) +
                                    std::string(texts::kMergeInstructionTail);
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < sources.size(); ++i) blocks.push_back(SourceBlock(sources[i], i + 1));
  const std::string sources_text = text::Join(blocks, texts::kBlockSeparator);

  MergeValues v;
  if (ai_->IsConfigured()) {
    try {
      const std::string reply =
          ai_->CompleteChatForRequestAsync(
              {{"system", system_prompt}, {"user", std::string(texts::kMergeRequestLead) + sources_text}},
              /*json_mode=*/true, token);
      if (auto object = ReadReplyObject(reply, {texts::kTitleKey, texts::kContentKey, texts::kSummaryKey})) {
        auto string_member = [&](std::string_view key) -> std::optional<std::string> {
          auto it = object->find(key);
          if (it == object->end() || !it->second.is_string()) return std::nullopt;
          return it->second.get<std::string>();
        };
        auto array_member = [&](std::string_view key) -> std::optional<std::vector<std::string>> {
          auto it = object->find(key);
          if (it == object->end() || !it->second.is_array()) return std::nullopt;
          return NonBlankStrings(it->second);
        };
        if (auto value = string_member(texts::kTitleKey)) v.title = *value;
        if (auto value = string_member(texts::kSummaryKey)) v.summary = *value;
        if (auto value = string_member(texts::kContentKey)) v.content = *value;
        if (auto value = array_member(texts::kTagsKey)) v.tags = *value;
        if (auto value = array_member(texts::kKeywordsKey)) v.keywords = *value;
        if (auto value = string_member(texts::kTimeHintKey)) v.time_hint = *value;
        if (auto value = string_member(texts::kFollowUpKey)) v.follow_up = *value;
      }
    } catch (const OperationCanceled&) {
      // The request was cut (its page left, or the program quits):
      // nothing is stored and the sources stay.
      if (token.IsCancelled()) throw;
      ConsoleLine("Capture merge: the AI request failed: {}\n", AiChatClient::TimeoutText);
    } catch (const std::exception& e) {
      ConsoleLine("Capture merge: the AI request failed: {}\n", AiChatClient::LogText(e));
    }
  }
  token.ThrowIfCancelled();

  // Local rules for whatever the service did not deliver.
  if (text::IsBlank(v.title)) {
    // The count stays whole: the title before it is cut to make room.
    const std::string count = std::string(texts::kMergedTitleOpen) + std::to_string(sources.size()) +
                              std::string(texts::kMergedTitleClose);
    v.title = text::CutAtWord(ShownTitle(sources[0].Title, sources[0].Content),
                              static_cast<std::size_t>(TitleMaxLength) - text::Utf16Length(count)) +
              count;
  }
  if (text::IsBlank(v.content)) {
    std::vector<std::string> contents;
    for (const auto& source : sources) contents.push_back(source.Content);
    v.content = text::Join(contents, texts::kBlockSeparator);
  }
  if (text::IsBlank(v.summary)) v.summary = text::CutAtWord(v.content, texts::kMergedSummaryMax);
  if (v.tags.empty()) {
    for (const auto& source : sources) AppendDistinct(v.tags, source.Tags, texts::kMergedFallbackTags);
  }
  if (v.keywords.empty()) {
    for (const auto& source : sources) AppendDistinct(v.keywords, source.Keywords, KeywordsMaxCount);
  }
  if (text::IsBlank(v.follow_up)) {
    v.follow_up.reset();
    for (const auto& source : sources) {
      if (!text::IsBlank(source.FollowUp)) {
        v.follow_up = source.FollowUp;
        break;
      }
    }
  }
  if (text::IsBlank(v.time_hint)) {
    v.time_hint.reset();
    for (const auto& source : sources) {
      if (!text::IsBlank(source.TimeHint)) {
        v.time_hint = source.TimeHint;
        break;
      }
    }
  }

  MemoryItem merged;
  merged.Title = Truncate(v.title, TitleMaxLength);
  merged.Summary = Truncate(v.summary, SummaryMaxLength);
  merged.Content = v.content;
  merged.Tags = MergeTags(&v.tags, nullptr);
  merged.Keywords = v.keywords;
  if (merged.Keywords.size() > static_cast<std::size_t>(KeywordsMaxCount)) merged.Keywords.resize(KeywordsMaxCount);
  merged.TimeHint = text::IsBlank(v.time_hint) ? std::nullopt : v.time_hint;
  merged.FollowUp = text::IsBlank(v.follow_up) ? std::nullopt : v.follow_up;
  merged.Status = std::string(MergedStatus);
  merged.CreatedAt = std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
                       return a.CreatedAt < b.CreatedAt;
                     })->CreatedAt;
  merged.UpdatedAt = LocalDatabase::UtcNow();
  merged.Source = std::string(texts::kMergedSource);
  std::vector<std::string> source_ids;
  for (const auto& source : sources) source_ids.push_back(source.Id);
  std::sort(source_ids.begin(), source_ids.end());
  merged.SourceRef = std::string(texts::kMergedRefPrefix) + text::Join(source_ids, texts::kMergedRefSeparator);
  // The id derives from the account and the sources: the same merge made
  // on two devices (offline, say) gives one item, which sync keeps once
  // (the later one wins), with one media file name.
  merged.Id = MergedId(scope.owner.value_or(std::string()), *merged.SourceRef);
  merged.OwnerId = scope.owner;

  // The merged item gets its own name for the first source's media file (a
  // link), pending until the merged item is stored; the sources keep
  // theirs until they are deleted, so at no point does an item name a
  // missing file or a file lack an item.
  std::optional<std::string> pending_media;
  for (const MemoryItem& source : sources) {
    const auto path = MediaFilePath(source);
    if (!path || !std::filesystem::exists(*path)) continue;
    const std::string name = merged.Id + std::filesystem::path(*source.MediaPath).extension().string();
    try {
      pending_media = MediaFiles::LinkPending(media_directory_, *path, name);
    } catch (const std::exception& e) {
      // Without room for the merged item's copy the merge does not happen:
      // going on would delete the sources' files with them.
      if (IsDiskFull(e)) throw;
      AppServices::Log("Merge: the media file {} could not be taken over: {}", *source.MediaPath, e.what());
      continue;
    }
    merged.MediaPath = name;
    merged.ContentType = source.ContentType;
    merged.FileName = source.FileName;
    break;
  }
  // The merged item and the removal of its sources (tombstones, removal
  // records, rows) commit together: a crash keeps either the sources or
  // the merged item, never both. The media files follow: the merged item's
  // link is published, then the sources' files go.
  const bool signed_in = scope.owner && !scope.owner->empty() && *scope.owner != AccountService::DefaultAccountId;
  try {
    // Read before the transaction: each reads the source's stored row.
    std::vector<UtcTime> deleted_at;
    for (const MemoryItem& source : sources) {
      RecordImportDeletion(scope, source);
      if (signed_in) deleted_at.push_back(DeletionTime(scope, source));
    }
    sql::Database db = LocalDatabase::OpenConnection();
    sql::Transaction tx(db);
    items.Save(db, merged);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (signed_in) SyncStateStore(scope.owner).AddTombstone(db, sources[i].Id, deleted_at[i]);
      RemoveItemRow(db, scope, sources[i]);
    }
    tx.Commit();
    if (pending_media) MediaFiles::Publish(media_directory_, *pending_media, *merged.MediaPath);
  } catch (...) {
    if (pending_media) std::remove(pending_media->c_str());
    throw;
  }
  NotifyChanged();
  for (const MemoryItem& source : sources) RemoveItemFiles(scope, source);
  Listener().RequestSync(SyncDelayMs);

  try {
    vector_index_->UpsertAsync(Embedder(), scope.collection, merged.Id, merged.SearchText(), stopping_.Token(),
                               EmbeddingModel(), 1);
    items.UpdateIndexStatus(merged.Id, IndexStatusOk, std::nullopt);
    merged.IndexStatus = std::string(IndexStatusOk);
  } catch (const std::exception& e) {
    items.UpdateIndexStatus(merged.Id, IndexStatusFailed, IndexFailureReason(e));
    merged.IndexStatus = std::string(IndexStatusFailed);
    ConsoleLine("Capture merge: indexing failed: {}\n", e.what());
  }
  NotifyChanged();
  return merged;
}

}  // namespace quelo
