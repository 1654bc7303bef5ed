// CaptureService: construction, the upload import, the analysis and its
// application, and the background pipeline of a new item.

#include "engine/capture_service.h"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "accounts/account_service.h"
#include "engine/capture_texts.h"
#include "engine/media_files.h"
#include "engine/prompt_dates.h"
#include "services/app_services.h"
#include "store/image_format.h"
#include "store/local_database.h"
#include "util/console.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {

namespace texts = capture_texts;

// ---------------------------------------------------------------------------
// Static members

const std::vector<std::string>& CaptureService::AllowedTags() {
  // The order matters: DefaultTag and the two source maps pick entries by index, so a tag inserted
  // in front of them changes what they return. The list is built once and references to its
  // entries stay valid.
  static const std::vector<std::string> tags = {std::string(texts::kTagWork), std::string(texts::kTagLife),
                                                std::string(texts::kTagMemory), std::string(texts::kTagIdea),
                                                std::string(texts::kTagNote)};
  return tags;
}

const std::string& CaptureService::DefaultTag() { return AllowedTags()[1]; }

const std::map<int32_t, std::string>& CaptureService::SourceKindTags() {
  static const std::map<int32_t, std::string> tags = {
      {0, "other"}, {1, AllowedTags()[4]}, {2, "drop"}, {3, "mail"}, {4, "document"}};
  return tags;
}

// The keys have gaps (0 and 3 are absent), so a lookup must cope with a number that has no entry.
const std::map<int32_t, std::string>& CaptureService::SourceStateTags() {
  static const std::map<int32_t, std::string> tags = {
      {1, std::string(texts::kFollowUpHeaderLabel)}, {2, "in progress"}, {4, "waiting"}, {5, "done"},
      {6, AllowedTags()[2]}, {7, "archived"}, {8, "cancelled"}};
  return tags;
}

// Read at the time of each index call, so vectors go to the collection of the account that is
// current then, or to the default account's when nobody is signed in.
std::string CaptureService::VectorCollection() {
  auto user = AccountService::CurrentUserId();
  return user ? *user : AccountService::DefaultAccountId;
}

std::optional<std::string> CaptureService::CurrentOwnerId() { return AccountService::CurrentUserId(); }

// The fresh id keeps two uploads of the same file name apart.
std::string CaptureService::UploadTempFileName(std::string_view user_file_name) {
  return std::string(UploadTempPrefix) + crypto::NewGuid() + std::string(UploadTempSeparator) +
         std::string(user_file_name);
}

// Must follow each change that can alter recall results. It does not tell listeners about a single
// item; ApplyAnalysis raises item_changed_ for that.
void CaptureService::NotifyChanged() { AppServices::ClearRecallCache(); }

std::string CaptureService::Truncate(std::string_view text, int max) {
  // Without this test a negative max would turn into a huge unsigned length and cut nothing. The
  // length counts UTF-16 units, not bytes.
  if (max <= 0) return std::string();
  return text::CutUtf16(text, static_cast<std::size_t>(max));
}

bool CaptureService::IsAllowedTag(std::string_view tag) {
  const std::string trimmed = text::Trim(tag);
  for (const auto& allowed : AllowedTags()) {
    if (allowed == trimmed) return true;
  }
  return false;
}

// Blank, unlisted and repeated tags are dropped without a message. This is the filter that keeps
// tags invented by the model out of an item.
void CaptureService::AddTag(const std::optional<std::string>& tag, std::vector<std::string>& list) {
  if (text::IsBlank(tag)) return;
  std::string t = text::Trim(*tag);
  if (!IsAllowedTag(t)) return;
  for (const auto& entry : list) {
    if (entry == t) return;
  }
  list.push_back(std::move(t));
}

// Tags of the first list come first, and either pointer may be null. The default tag is added only
// when nothing survived the filter, and the cut to TagsMaxCount takes from the end, so the second
// list loses its tags first.
std::vector<std::string> CaptureService::MergeTags(const std::vector<std::string>* first,
                                                   const std::vector<std::string>* second) {
  std::vector<std::string> result;
  if (first) {
    for (const auto& tag : *first) AddTag(tag, result);
  }
  if (second) {
    for (const auto& tag : *second) AddTag(tag, result);
  }
  if (result.empty()) result.push_back(DefaultTag());
  if (result.size() > static_cast<std::size_t>(TagsMaxCount)) result.resize(TagsMaxCount);
  return result;
}

// A value of the wrong type reads like a missing one: a title sent as the number 5 gives an empty
// string, and ParseAnalysis then takes the fallback title.
std::string CaptureService::GetJsonString(const AnalysisReply& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->second.is_string()) return std::string();
  return it->second.get<std::string>();
}

// Keeps the good entries of a mixed list: ["a", 3, " "] gives ["a"]. Kept entries are not trimmed.
std::vector<std::string> CaptureService::GetJsonStringList(const AnalysisReply& reply, std::string_view key) {
  std::vector<std::string> list;
  auto it = reply.find(key);
  if (it == reply.end() || !it->second.is_array()) return list;
  for (const auto& element : it->second) {
    if (!element.is_string()) continue;
    std::string value = element.get<std::string>();
    if (text::IsBlank(value)) continue;
    list.push_back(std::move(value));
  }
  return list;
}

namespace {

// The end of the JSON object that opens at text[start] ('{'), honouring
// strings and escapes; npos when it never closes.
std::size_t MatchingBrace(std::string_view text, std::size_t start) {
  // Only curly braces change the depth. For {"a":{}} it runs 1, 2, 1, 0 and the end is index 7;
  // returning false there stops the walk, so later text is not looked at.
  int depth = 0;
  std::size_t end = std::string_view::npos;
  json::ForEachBracket(text, start, [&](std::size_t i, char c) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      end = i;
      return false;
    }
    return true;
  });
  return end;
}

std::optional<json::Json> ParseObject(std::string_view candidate) {
  // With exceptions off, bad JSON yields a discarded value, which lets ReadReplyObject go on to
  // its second candidate. Arrays and plain values are refused too.
  json::Json document = json::Json::parse(candidate, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

}  // namespace

std::optional<AnalysisReply> CaptureService::ReadReplyObject(std::string_view reply_text) {
  // The JSON parser rejects invalid UTF-8, so it is repaired first. This string also owns the
  // characters that the views below point into.
  const std::string text = text::SanitizeUtf8(reply_text);
  // Words or a code fence that the model puts before the object are skipped.
  const std::size_t open = text.find('{');
  if (open == std::string::npos) return std::nullopt;
  std::optional<json::Json> document;
  // The balanced object first; then, like a greedy pattern, up to the last
  // closing brace.
  const std::size_t close = MatchingBrace(text, open);
  if (close != std::string::npos) document = ParseObject(std::string_view(text).substr(open, close - open + 1));
  if (!document) {
    const std::size_t last = text.rfind('}');
    if (last == std::string::npos || last < open) return std::nullopt;
    // When both ends are the same brace, the candidate is the one that has just failed, so it is
    // not parsed again.
    if (last != close) document = ParseObject(std::string_view(text).substr(open, last - open + 1));
  }
  if (!document) return std::nullopt;
  AnalysisReply reply;
  for (auto it = document->begin(); it != document->end(); ++it) reply[it.key()] = it.value();
  return reply;
}

std::string CaptureService::WeekdayName(const CivilTime& time) {
  return std::string(prompt_dates::WeekdayName(time));
}

std::string CaptureService::HashHex(std::string_view text) { return crypto::Sha256Hex(text); }

// Without a reply the whole fallback is returned. With one, each empty field is filled on its own,
// so a reply with only a title keeps that title and takes the rest from the fallback.
// ExtractedText is not filled: it stays empty and ApplyAnalysis then appends nothing.
AnalysisResult CaptureService::ParseAnalysis(const AnalysisResult& fallback,
                                             const std::optional<AnalysisReply>& reply) {
  if (!reply) return fallback;
  AnalysisResult a;
  a.Title = GetJsonString(*reply, texts::kTitleKey);
  a.Summary = GetJsonString(*reply, texts::kSummaryKey);
  a.Tags = GetJsonStringList(*reply, texts::kTagsKey);
  a.Keywords = GetJsonStringList(*reply, texts::kKeywordsKey);
  a.TimeHint = GetJsonString(*reply, texts::kTimeHintKey);
  a.FollowUp = GetJsonString(*reply, texts::kFollowUpKey);
  a.ExtractedText = GetJsonString(*reply, texts::kExtractedTextKey);
  if (a.Title.empty()) a.Title = fallback.Title;
  if (a.Summary.empty()) a.Summary = fallback.Summary;
  if (a.Tags.empty()) a.Tags = fallback.Tags;
  if (a.Keywords.empty()) a.Keywords = fallback.Keywords;
  if (a.TimeHint.empty()) a.TimeHint = fallback.TimeHint;
  if (a.FollowUp.empty()) a.FollowUp = fallback.FollowUp;
  return a;
}

// ---------------------------------------------------------------------------
// Construction

CaptureService::CaptureService(const std::string& data_directory, SettingsSource settings, CaptureOptions options)
    : limits_(options.limits),
      embedder_(std::move(options.embedder)),
      max_concurrent_captures_(std::max<std::size_t>(1, options.max_concurrent_captures)) {
  // The capture limit has been raised to at least 1 above; with 0 StartCapture would queue every
  // item and no task would ever take one.
  repository_ = std::make_unique<MemoryItemRepository>();
  sync_state_ = std::make_unique<SyncStateStore>();
  vector_index_ = std::make_unique<VectorIndexStore>(data_directory, options.vector_index);
  ai_ = std::make_unique<AiChatClient>(std::move(settings), options.ai_limits);
  media_directory_ = files::Join(data_directory, MediaFolderName);
  // ImportFile writes into this folder without creating it.
  files::EnsureDirectory(media_directory_);
}

CaptureService::~CaptureService() {
  // Cancelling first makes running requests and pauses end early. The wait must then finish before
  // the members go, because the tasks use this object.
  stopping_.Cancel();
  tasks_.Wait();
}

// Unlike the destructor this does not cancel anything, so captures run to their normal end.
void CaptureService::WaitForBackgroundTasks() { tasks_.Wait(); }

void CaptureService::Start(std::function<void()> task) { tasks_.Post(std::move(task)); }

void CaptureService::StartCapture(const std::string& id) {
  {
    std::lock_guard lock(captures_mu_);
    // running_captures_ counts taken slots. With a limit of 2, a third id goes into
    // waiting_captures_ and a finishing task picks it up.
    if (running_captures_ >= max_concurrent_captures_) {
      waiting_captures_.push_back(id);
      return;
    }
    ++running_captures_;
  }
  // Posted after the lock is released, since RunCapture takes captures_mu_ itself. The id is
  // captured by value because the caller's string may be gone when the task runs.
  Start([this, id] { RunCapture(id); });
}

void CaptureService::RunCapture(const std::string& id) {
  // One task works through as many items as are waiting. An item's exception is caught inside the
  // loop; otherwise it would end the task with its slot still counted as taken.
  for (std::string next = id;;) {
    try {
      ProcessNewItemAsync(next, stopping_.Token());
    } catch (const std::exception& e) {
      ConsoleLine("Capture of {} failed: {}\n", next, e.what());
    }
    // The slot passes to the next waiting item, if any.
    std::lock_guard lock(captures_mu_);
    // The test and the decrement share one lock with StartCapture. Otherwise an id could be queued
    // after the queue was seen empty but before the slot was freed, and would be left without a
    // task. On shutdown the waiting ids are not started.
    if (waiting_captures_.empty() || stopping_.IsCancelled()) {
      --running_captures_;
      return;
    }
    next = std::move(waiting_captures_.front());
    waiting_captures_.pop_front();
  }
}

// An embedder given in the options wins over the AI client. The cast gives both branches the same
// type.
TextEmbedder& CaptureService::Embedder() { return embedder_ ? *embedder_ : static_cast<TextEmbedder&>(*ai_); }

// The name comes from the AI settings even when the options supply another embedder.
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
                                                     std::optional<std::string>& error, ImportFailure* failure) {
  // On success error is empty and failure is kNone; a refusal returns nullopt with both filled in.
  // A failing repository save is different: its exception passes through to the caller.
  error.reset();
  auto fail = [&](ImportFailure kind, std::string message) -> std::optional<MemoryItem> {
    error = std::move(message);
    if (failure) *failure = kind;
    return std::nullopt;
  };
  if (failure) *failure = ImportFailure::kNone;
  const std::string t = text_in ? text::Trim(*text_in) : std::string();
  // Text of spaces alone is empty after the trim, so it counts as nothing, but a file without text
  // is enough.
  if (t.empty() && !file_path) return fail(ImportFailure::kNothingToImport, std::string(NothingToImportText));

  // Made before the file is handled because the stored media name is built from it, which ties the
  // file to its row.
  const std::string id = crypto::NewGuid();
  std::optional<std::string> file_name, media_path, content_type;
  std::optional<std::string> written_media;
  if (file_path) {
    try {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*file_path, ec);
      // Thrown inside the try, so the handler below turns it into kFailed with the general text.
      if (ec) throw std::system_error(ec, "cannot read the upload");
      // Refused before anything is read or detected.
      if (size > MaxUploadBytes) return fail(ImportFailure::kTooLarge, std::string(FileTooLargeText));
      auto bytes = files::Read(*file_path);
      if (!bytes) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read the upload");
      // The file may have grown between the size query and the read, so the bytes actually held
      // are measured again.
      if (bytes->size() > MaxUploadBytes) return fail(ImportFailure::kTooLarge, std::string(FileTooLargeText));
      // The buffer is moved in and must not be used afterwards; what gets stored is info.Bytes. An
      // unsupported format throws here, before anything is written.
      ImageInfo info = ImageFormat::Detect(std::move(*bytes));
      const std::string name = id + info.Extension;
      const std::string target = files::Join(media_directory_, name);
      // The file is written before the row is saved, so a saved row does not name a file that is
      // yet to come. Mode 0600 limits it to the owner.
      files::WriteAtomic(target, info.Bytes, 0600);
      written_media = target;
      media_path = name;
      content_type = info.MimeType;
      const std::string leaf = std::filesystem::path(*file_path).filename().string();
      static const Regex upload_name(texts::kUploadNamePattern);
      std::string cleaned = upload_name.ReplaceAll(leaf, "");
      // If removing the pattern leaves nothing, the full leaf name is kept, so the item still has
      // a file name.
      file_name = text::IsBlank(cleaned) ? leaf : cleaned;
    } catch (const UnsupportedImageError& e) {
      AppServices::Log(std::string(texts::kUnsupportedUploadLog) + e.what());
      return fail(ImportFailure::kUnsupported, e.what());
    } catch (const std::exception& e) {
      AppServices::Log(fmt::format("{}{}{}{}", texts::kImportFailedLogA, FailureTypeName(e), texts::kImportFailedLogB,
                                   e.what()));
      // The details go to the log only and the caller gets a general text, unlike the unsupported
      // case, whose message is passed on.
      return fail(ImportFailure::kFailed, std::string(ImportFailedText));
    }
  }

  MemoryItem item;
  item.Id = id;
  // Stands until ApplyAnalysis replaces it, which happens even without a model reply.
  item.Title = std::string(NewItemTitle);
  item.Content = t;
  item.FileName = file_name;
  item.MediaPath = media_path;
  item.ContentType = content_type;
  item.Status = std::string(ImportedStatus);
  item.OwnerId = CurrentOwnerId();
  // One reading serves both times. UpdatedAt is also what ApplyAnalysis later compares to notice
  // an edit.
  const UtcTime now = LocalDatabase::UtcNow();
  item.CreatedAt = now;
  item.UpdatedAt = now;
  try {
    repository_->Save(item);
  } catch (...) {
    // No row refers to the media file: do not leave it behind.
    if (written_media) std::remove(written_media->c_str());
    throw;
  }
  NotifyChanged();
  // Must come after the save: the capture loads the row by id and stops when there is none. The
  // caller gets the item as it was before analysis.
  StartCapture(id);
  AppServices::RequestSync(SyncDelayMs);
  return item;
}

// ---------------------------------------------------------------------------
// Analysis

std::string CaptureService::BuildAnalysisPrompt(const MemoryItem& item) const {
  const CivilTime local = UtcTime::Now().ToLocal();
  std::string prompt;
  prompt += prompt_dates::DateLine(texts::kDateLineLead, local);
  prompt += texts::kAnalysisInstruction;
  prompt += texts::kTagLineLead;
  // The count and the list both come from AllowedTags, so the prompt offers exactly the tags that
  // AddTag will accept.
  prompt += std::to_string(AllowedTags().size());
  prompt += texts::kTagLineMiddle;
  prompt += text::Join(AllowedTags(), texts::kTagListSeparator);
  prompt += texts::kTagLineTail;
  prompt += texts::kAnalysisInstruction2;
  prompt += texts::kPromptSeparator;
  if (item.Content.empty()) {
    prompt += texts::kEmptyTextPlaceholder;
  } else if (text::Utf16Length(item.Content) > texts::kPromptContentMax) {
    // The test and the cut both count UTF-16 units. Content of exactly kPromptContentMax goes out
    // whole and without the marker.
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
    // If the file cannot be read, the request goes out with the text alone instead of failing.
    if (auto bytes = files::Read(*image_path)) {
      const std::string type = text::IsBlank(item.ContentType) ? std::string(texts::kDefaultImageType)
                                                               : *item.ContentType;
      // The image travels inside the request. Base64 needs 4 characters for every 3 bytes, so a 3
      // MB image adds about 4 MB.
      std::string url = std::string(texts::kDataUrlPrefix) + type + std::string(texts::kDataUrlBase64Marker) +
                        crypto::Base64Encode(*bytes);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    }
  }
  // The vision call serves items without an image too. The 500 caps the reply's tokens; a reply
  // cut off there can lack its closing brace, and then no object is found.
  const std::string reply_text = ai_->CompleteVisionAsync(parts, /*json_mode=*/true, 500, token);
  return ReadReplyObject(reply_text);
}

bool CaptureService::ApplyAnalysis(MemoryItem& item, const std::optional<AnalysisReply>& reply) {
  // Computed even when a reply exists, because ParseAnalysis fills the reply's empty fields from
  // it.
  const AnalysisResult fallback = BuildFallbackAnalysis(item.Content, item.FileName);
  const AnalysisResult a = ParseAnalysis(fallback, reply);
  std::string content = item.Content;
  // Text that the content already holds is not added again, so a second analysis by
  // EnrichItemAsync does not double it. The separator is used only when there is content to
  // separate from.
  if (!a.ExtractedText.empty() && content.find(a.ExtractedText) == std::string::npos) {
    content = content.empty() ? a.ExtractedText
                              : content + std::string(MemoryItem::ContentSeparator) + a.ExtractedText;
  }
  // The changes go into a copy, so the caller's item stays as it was when the write is refused.
  MemoryItem updated = item;
  updated.Title = Truncate(a.Title, TitleMaxLength);
  updated.Content = content;
  updated.Summary = Truncate(a.Summary, SummaryMaxLength);
  // The analysis's tags come first, so when the list is too long the item's earlier tags are cut.
  updated.Tags = MergeTags(&a.Tags, &item.Tags);
  updated.Keywords = a.Keywords;
  if (updated.Keywords.size() > static_cast<std::size_t>(KeywordsMaxCount)) updated.Keywords.resize(KeywordsMaxCount);
  updated.TimeHint = text::IsBlank(a.TimeHint) ? std::nullopt : std::optional<std::string>(a.TimeHint);
  // A new follow-up wins, and a blank one does not erase what the item already had. Only when both
  // are blank is the field cleared.
  if (!text::IsBlank(a.FollowUp)) {
    updated.FollowUp = a.FollowUp;
  } else if (!text::IsBlank(item.FollowUp)) {
    updated.FollowUp = item.FollowUp;
  } else {
    updated.FollowUp.reset();
  }
  // Written only while the row still has the update time the analysis
  // started from: an edit made meanwhile wins.
  if (!repository_->UpdateAnalysisIfUnchanged(updated, item.UpdatedAt)) {
    AppServices::Log(fmt::format("{}{}{}", texts::kPipelineLead, item.Id, texts::kAnalysisDroppedTail));
    return false;
  }
  // Assigned only after the row was written, so the caller goes on to index what was stored.
  // Listeners are told after that for the same reason.
  item = std::move(updated);
  item_changed_.Raise(item.Id);
  AppServices::RequestSync(SyncDelayMs);
  if (!text::IsBlank(item.FollowUp)) AppServices::RequestReminderPass(ReminderDelayMs);
  return true;
}

// ---------------------------------------------------------------------------
// Background pipeline

void CaptureService::ProcessNewItemAsync(const std::string& id, const CancellationToken& token) {
  auto loaded = repository_->GetById(id);
  // The item may have been deleted while it waited for a slot.
  if (!loaded) return;
  MemoryItem item = std::move(*loaded);
  std::optional<AnalysisReply> reply;
  // Set only when an analysis was tried and gave nothing. With no AI or no vision configured it
  // stays false, since a second attempt would end the same way.
  bool retry_enrich = false;
  if (!ai_->IsConfigured()) {
    AppServices::Log(fmt::format("{}{}{}", texts::kPipelineLead, id, texts::kNotConfiguredTail));
  } else if (const bool has_media = MediaFilePath(item).has_value(); has_media && !ai_->IsVisionConfigured()) {
    AppServices::Log(fmt::format("{}{}{}", texts::kPipelineLead, id, texts::kNoVisionTail));
  } else {
    const auto limit = has_media ? limits_.media_analysis : limits_.text_analysis;
    // Derived from the shutdown token, so both shutdown and the time limit end the request; the
    // handler below tells them apart by asking token.
    const CancellationToken linked = token.WithTimeout(limit);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
    };
    try {
      reply = AnalyzeItemAsync(item, linked);
      if (!reply) {
        retry_enrich = true;
        AppServices::Log(fmt::format("{}{}{}{}{}", texts::kPipelineLead, id, texts::kNoReplyMiddle, elapsed_ms(),
                                     texts::kMillisTail));
      } else {
        AppServices::Log(fmt::format("{}{}{}{}{}", texts::kPipelineLead, id, texts::kAnalysedMiddle, elapsed_ms(),
                                     texts::kMillisTail));
      }
    } catch (const OperationCanceled& e) {
      retry_enrich = true;
      if (!token.IsCancelled()) {
        AppServices::Log(fmt::format("{}{}{}{}{}", texts::kPipelineLead, id, texts::kTimedOutMiddle, limit.count(),
                                     texts::kMillisTail));
      } else {
        ConsoleLine("Capture analysis of {} failed: {}\n", id, e.what());
        AppServices::Log(fmt::format("{}{}{}{}{}{}{}{}{}", texts::kPipelineLead, id, texts::kFailedMiddle,
                                     elapsed_ms(), texts::kFailedAfterMillis, FailureTypeName(e), texts::kSeparator,
                                     e.what(), texts::kFailedTail));
      }
    } catch (const std::exception& e) {
      retry_enrich = true;
      ConsoleLine("Capture analysis of {} failed: {}\n", id, e.what());
      AppServices::Log(fmt::format("{}{}{}{}{}{}{}{}{}", texts::kPipelineLead, id, texts::kFailedMiddle, elapsed_ms(),
                                   texts::kFailedAfterMillis, FailureTypeName(e), texts::kSeparator, e.what(),
                                   texts::kFailedTail));
    }
  }
  // Runs without a reply as well, which gives the item its fallback title and summary.
  if (ApplyAnalysis(item, reply)) {
    NotifyChanged();
  } else {
    // Edited meanwhile: index what is stored now.
    auto current = repository_->GetById(id);
    // The write can also have been refused because the item was deleted; then there is nothing to
    // index.
    if (!current) return;
    item = std::move(*current);
  }
  // Indexing follows the analysis so that the search text includes its results.
  const bool indexed = IndexItemAsync(item, limits_.initial_index, token);
  // The follow-up work is posted as tasks of its own, so this capture slot is passed on without
  // waiting for their pauses and retries.
  if (!indexed) Start([this, id] { ReindexItemAsync(id); });
  if (retry_enrich) Start([this, id] { EnrichItemAsync(id); });
}

// Returns false when the caller should try again. An error is recorded on the item as failed, but
// an expired time limit leaves the stored status untouched, so the caller has to record a final
// failure.
bool CaptureService::IndexItemAsync(const MemoryItem& item, std::chrono::milliseconds timeout,
                                    const CancellationToken& token) {
  const CancellationToken linked = token.WithTimeout(timeout);
  try {
    vector_index_->UpsertAsync(Embedder(), VectorCollection(), item.Id, item.SearchText(), linked, EmbeddingModel(), 1);
    // Written only after the upsert succeeded; the nullopt clears an earlier error text.
    repository_->UpdateIndexStatus(item.Id, IndexStatusOk, std::nullopt);
    return true;
  } catch (const OperationCanceled&) {
    // The caller's own cancel (shutdown) writes nothing and asks for no
    // retry; the time limit is the caller's to retry.
    return token.IsCancelled();
  } catch (const std::exception& e) {
    repository_->UpdateIndexStatus(item.Id, IndexStatusFailed, std::string(e.what()));
    ConsoleLine("Capture indexing of {} failed: {}\n", item.Id, e.what());
    return false;
  }
}

// Makes up to two attempts with a pause between them. Shutdown counts as done in IndexItemAsync,
// so it ends this method without marking the item as failed.
void CaptureService::ReindexItemAsync(const std::string& id) {
  auto item = repository_->GetById(id);
  if (!item) return;
  const CancellationToken token = stopping_.Token();
  if (IndexItemAsync(*item, limits_.reindex_first, token)) return;
  AppServices::Log(std::string(texts::kReindexRetryLog) + id);
  if (token.WaitFor(limits_.reindex_pause)) return;  // shutting down
  if (!IndexItemAsync(*item, limits_.reindex_second, token)) {
    // Needed because a second attempt that ran out of time wrote no status. After an error it
    // replaces the specific text with the general one.
    repository_->UpdateIndexStatus(id, IndexStatusFailed, std::string(IndexRetryFailedText));
  }
}

// The one later attempt at an analysis that failed during capture; it posts no further retry.
void CaptureService::EnrichItemAsync(const std::string& id) {
  auto loaded = repository_->GetById(id);
  if (!loaded) return;
  // Loaded afresh, so the comparison in ApplyAnalysis starts from the row as the capture left it,
  // not from its state at import.
  MemoryItem item = std::move(*loaded);
  const CancellationToken token = stopping_.Token().WithTimeout(limits_.enrichment);
  try {
    auto reply = AnalyzeItemAsync(item, token);
    // Stops before ApplyAnalysis, which would otherwise write the fallback over the stored
    // analysis.
    if (!reply) return;
    if (!ApplyAnalysis(item, reply)) return;
    // Uses the plain shutdown token with a limit of its own, so time spent on the analysis is not
    // taken from the indexing.
    IndexItemAsync(item, limits_.enrichment_index, stopping_.Token());
    AppServices::Log(fmt::format("{}{}{}{}", texts::kEnrichedLog, id, texts::kSeparator, item.Title));
  } catch (const OperationCanceled&) {
    // The time limit (or shutdown): the item keeps its analysis.
  } catch (const std::exception& e) {
    AppServices::Log(fmt::format("{}{}{}{}", texts::kEnrichFailedLog, id, texts::kSeparator, e.what()));
  }
}

int CaptureService::ClearAllItems() {
  // Listed before the delete because the rows are the only source of the media names used below.
  // Files go after the rows, so an interruption leaves spare files rather than rows without their
  // file.
  const auto items = repository_->ListAll();
  const int count = repository_->DeleteAll();
  for (const auto& item : items) RemoveMediaFile(item);
  NotifyChanged();
  return count;
}

// Unlike IndexItemAsync this sets no time limit of its own and passes failures on, after recording
// them on the item.
void CaptureService::IndexRecorded(const MemoryItem& item) {
  try {
    vector_index_->UpsertAsync(Embedder(), VectorCollection(), item.Id, item.SearchText(), stopping_.Token(),
                               EmbeddingModel(), 1);
  } catch (const OperationCanceled&) {
    throw;  // shutting down: nothing to record
  } catch (const std::exception& e) {
    repository_->UpdateIndexStatus(item.Id, IndexStatusFailed, std::string(e.what()));
    throw;
  }
  // Placed outside the try, so a failure to write this status is not recorded as a failed
  // indexing.
  repository_->UpdateIndexStatus(item.Id, IndexStatusOk, std::nullopt);
}

}  // namespace quelo
