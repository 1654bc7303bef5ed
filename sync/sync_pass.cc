// One sync pass: collect what changed on this device since the last pass,
// send it with the per-kind cursors, apply the server's answer, and move the
// bookkeeping forward. A pass without an answer changes nothing in the
// store.

#include "sync/sync_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "capture/media_files.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "store/memory_link_repository.h"
#include "sync/sync_wire_names.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace quelo {

namespace {

std::size_t Base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// What one request may still carry (SyncPass::RequestBudgetChars): a record
// goes while the body stays within the budget, the first one always.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool Take(std::size_t size) {
    if (taken_ && used_ + size > limit_) return false;
    used_ += size;
    taken_ = true;
    return true;
  }
  std::size_t Left() const { return used_ >= limit_ ? 0 : limit_ - used_; }

 private:
  const std::size_t limit_;
  std::size_t used_ = 0;
  bool taken_ = false;
};

// The records of one kind placed in a request, and the change number of
// the last row passed (sent, or left out for good).
template <typename Dto>
struct Taken {
  std::vector<Dto> records;
  int64_t last_seq = 0;
  bool more = false;  // rows wait behind these (count or budget)
};

// The rows written after `after` that the budget takes, in write order, at
// most SyncPass::RequestLimit. Rows are read in pages that grow while they
// are small: the next page holds as many rows as the budget left would take
// at the sizes seen, so a run of large notes is never read whole.
template <typename Dto, typename List, typename ToDto>
Taken<Dto> TakeWithin(const List& list, int64_t after, BodyBudget& budget, const ToDto& to_dto,
                      std::string_view kind) {
  constexpr int kFirstPage = 8;
  Taken<Dto> taken;
  int page_limit = kFirstPage;
  while (static_cast<int>(taken.records.size()) < SyncPass::RequestLimit) {
    const int want = std::min(page_limit, SyncPass::RequestLimit - static_cast<int>(taken.records.size()));
    auto page = list(after, want);
    std::size_t page_chars = 0;
    for (std::size_t i = 0; i < page.Rows.size(); ++i) {
      Dto dto = to_dto(std::move(page.Rows[i]));
      const std::size_t size = SyncWire::WrittenSize(dto);
      page_chars += size;
      if (size > SyncPass::MaxRecordChars) {
        AppServices::Log("Sync {} {} left out: {} characters, over {}", kind, dto.Id, size, SyncPass::MaxRecordChars);
        taken.last_seq = page.Seqs[i];
        continue;
      }
      if (!budget.Take(size)) {
        taken.more = true;
        return taken;
      }
      taken.records.push_back(std::move(dto));
      taken.last_seq = page.Seqs[i];
    }
    if (static_cast<int>(page.Rows.size()) < want) return taken;
    after = page.LastSeq;
    const std::size_t average = std::max<std::size_t>(1, page_chars / std::max<std::size_t>(1, page.Rows.size()));
    page_limit = static_cast<int>(std::clamp<std::size_t>(budget.Left() / average, 1, SyncPass::RequestLimit));
  }
  taken.more = true;
  return taken;
}

// Drops the texts of the request's records once its body is written: what
// the pass reads after the answer is the items' ids, files, times and
// deletion marks, and the lengths of the lists.
void ReleaseTexts(SyncRequest& request) {
  for (SyncItemDto& item : request.Items) {
    SyncItemDto kept;
    kept.Id = std::move(item.Id);
    kept.MediaPath = std::move(item.MediaPath);
    kept.ContentType = std::move(item.ContentType);
    kept.CreatedAt = item.CreatedAt;
    kept.UpdatedAt = item.UpdatedAt;
    kept.IsDeleted = item.IsDeleted;
    kept.DeletedAt = item.DeletedAt;
    item = std::move(kept);
  }
  for (SyncEntryDto& entry : request.Entries) std::string().swap(entry.Content);
  for (SyncMediaDto& media : request.Media) media.Data.reset();
}

}  // namespace

std::string SyncPass::Truncate(std::string_view text, int max) {
  return text::CutUtf16(text, static_cast<std::size_t>(std::max(0, max)));
}

bool SyncPass::ScopeStillCurrent() const { return capture_.Repository().Scope() == target_.scope; }

SyncPass::SyncPass(CaptureService& capture, const HttpClient& http, const Clock& clock, SyncPassHost& host,
                   Target target)
    : capture_(capture), http_(http), clock_(clock), host_(host), target_(std::move(target)) {
  state_.SetScope(target_.scope);
  // What was sent and received is kept per server and account.
  state_.SetServer(target_.base_url);
}

SyncPassResult SyncPass::Run() {
  SyncStateStore& state = state_;
  target_.cancel.ThrowIfCancelled();

  // Collect: what was written here after the last record sent of each
  // kind, in the order it was written (a row written while this pass runs
  // gets a later number and goes with the next pass), within the request's
  // byte budget.
  MemoryItemRepository items;
  items.SetScope(target_.scope);
  MemoryLinkRepository links;
  links.SetScope(target_.scope);
  SyncRequest request;
  // The first pass since an upgrade reads the bookkeeping kept without a
  // server; the server's answer moves it to the server (PrepareServer).
  const SyncStateStore::ServerState server_state = state.GetServerState();
  if (server_state == SyncStateStore::ServerState::kFirstAfterUpgrade) state.SetServer(std::string());
  for (std::size_t i = 0; i < kSyncKindCount; ++i) request.Cursors[i] = state.GetCounter(SyncStateStore::Keys[i]);
  BodyBudget budget(RequestBudgetChars);
  // An item whose last write was automatic (an analysis) carries the time
  // of its last change by a person: a deletion made after it wins.
  // The item's texts move into the record.
  const auto to_item_dto = [&state](MemoryItem&& item) {
    const UtcTime edited = state.EditedAt(item.Id, item.UpdatedAt);
    const UtcTime updated = item.UpdatedAt;
    SyncItemDto dto = SyncWire::ToItemDto(std::move(item));
    if (edited < updated) dto.EditedAt = edited;
    return dto;
  };
  // Rows received from this server are not sent back to it; rows received
  // from another server of the account are. Every change row numbered up
  // to here is listed below (a later one waits for the next pass).
  const std::string server = state.Server();
  const int64_t counter_at_collect = state.ChangeCounter();
  Taken<SyncItemDto> changed_items = TakeWithin<SyncItemDto>(
      [&](int64_t after, int limit) { return items.ListWrittenAfter(after, limit, server); },
      state.GetSentSeq(SyncStateStore::ItemsKey), budget, to_item_dto, "item");
  std::vector<std::string> deleted_ids;
  bool deletions_wait = false;
  for (const auto& [id, deleted_at] : state.ListTombstones(RequestLimit)) {
    SyncItemDto dto = SyncWire::DeletionDto(id, deleted_at);
    if (!budget.Take(SyncWire::WrittenSize(dto))) {
      deletions_wait = true;
      break;
    }
    deleted_ids.push_back(id);
    changed_items.records.push_back(std::move(dto));
  }
  if (deleted_ids.size() >= static_cast<std::size_t>(RequestLimit)) deletions_wait = true;
  Taken<SyncEntryDto> changed_entries = TakeWithin<SyncEntryDto>(
      [&](int64_t after, int limit) { return state.ListEntriesWrittenAfter(after, limit); },
      state.GetSentSeq(SyncStateStore::EntriesKey), budget,
      [](const SyncEntry& entry) { return SyncEntryDto{entry.Id, entry.Kind, entry.Value, entry.UpdatedAt}; },
      "entry");
  Taken<SyncLinkDto> changed_links = TakeWithin<SyncLinkDto>(
      [&](int64_t after, int limit) { return links.ListWrittenAfter(after, limit, server); },
      state.GetSentSeq(SyncStateStore::LinksKey), budget, SyncWire::ToLinkDto, "link");

  // A file goes once: when its item goes and the file has never gone or
  // come (files are named after their item, so a new file has a new name).
  // A server that lost one asks for it again (MediaWanted).
  for (const SyncItemDto& item : changed_items.records) {
    if (item.IsDeleted || !item.MediaPath || item.MediaPath->empty()) continue;
    if (state.GetMediaSyncedAt(*item.MediaPath)) continue;
    state.QueueMedia(*item.MediaPath, item.Id);
  }
  request.Items = std::move(changed_items.records);
  request.MediaWanted = WantedMedia(capture_.MediaDirectory(), state, items);
  request.Entries = std::move(changed_entries.records);
  request.Links = std::move(changed_links.records);

  if (state.Get(ProfileStateKey).value_or(std::string()) != ProfileSyncedMarker) {
    std::optional<std::string> email;
    if (const auto user = AccountService::CurrentUser(); user && user->Email && user->Id == target_.scope) {
      email = user->Email;
    } else {
      email = state.Get(ProfileEmailKey);
    }
    if (email && !text::IsBlank(*email)) {
      SyncProfileDto profile;
      profile.Email = *email;
      profile.UpdatedAt = clock_.Now();
      request.Profile = std::move(profile);
    }
  }

  auto [media, media_names] =
      CollectMedia(capture_.MediaDirectory(), state, items, std::min(MaxMediaEncodedChars, budget.Left()));
  std::vector<std::pair<std::string, UtcTime>> media_sent;
  for (const SyncMediaDto& dto : media) media_sent.emplace_back(dto.FileName, dto.UpdatedAt.value_or(UtcTime::Min()));
  request.Media = std::move(media);
  const int32_t pushed = static_cast<int32_t>(request.Items.size() + request.Entries.size() + request.Media.size() +
                                              request.Links.size());

  // Exchange. The body is written at its exact size; the records then
  // keep only what the bookkeeping below reads, so a large note is held
  // twice at most (its record and the body) and once while the body goes.
  std::string body = SyncWire::WriteRequest(request);
  ReleaseTexts(request);
  std::optional<SyncResponse> response = Exchange(std::move(body));
  if (!response) return SyncPassResult{false, false, pushed, 0};

  // The server answered: the first pass with it prepares the bookkeeping
  // (before the answer is applied, so what it brings is not sent back).
  bool sends_everything = false;
  if (server_state != SyncStateStore::ServerState::kKnown) {
    state.SetServer(target_.base_url);
    // Rows received from elsewhere, and files, now wait to be sent.
    sends_everything = state.PrepareServer().queued > 0;
    AskForLackingMedia();
  }

  // Apply and move the bookkeeping forward.
  const int32_t applied = ApplyResponse(*response);
  const UtcTime now = clock_.Now();
  for (const auto& [name, updated_at] : media_sent) state.SetMediaSyncedAt(name, std::max(now, updated_at));
  state.RemoveQueuedMedia(media_names);
  for (const SyncItemDto& item : request.Items) {
    if (item.IsDeleted || !item.MediaPath || item.MediaPath->empty()) continue;
    if (response->MediaWanted) {
      // The server holds no copy of a file that an item sent names.
      const auto& wanted = *response->MediaWanted;
      if (std::find(wanted.begin(), wanted.end(), *item.MediaPath) != wanted.end()) {
        state.QueueMedia(*item.MediaPath, item.Id);
      }
    } else if (const auto sent = state.GetMediaSyncedAt(*item.MediaPath);
               !sent || (item.UpdatedAt && *sent < *item.UpdatedAt)) {
      // A server that never asks dropped the file if the item was deleted
      // elsewhere: it gets the file again with every change of the item.
      state.QueueMedia(*item.MediaPath, item.Id);
    }
  }
  // The server has these deletions; each goes once every server of the
  // account this device synced with has it.
  state.MarkTombstonesSent(deleted_ids);
  for (std::size_t i = 0; i < kSyncKindCount; ++i) {
    if (response->Cursors[i]) state.AdvanceCounter(SyncStateStore::Keys[i], *response->Cursors[i]);
  }
  // A kind whose rows all went moves past the rows it passed over (those
  // received from this server) too.
  const auto advance_sent = [&](std::string_view kind, int64_t last_seq, bool more) {
    const int64_t sent = more ? last_seq : std::max(last_seq, counter_at_collect);
    if (sent > 0) state.AdvanceSentSeq(kind, sent);
  };
  advance_sent(SyncStateStore::ItemsKey, changed_items.last_seq, changed_items.more);
  advance_sent(SyncStateStore::EntriesKey, changed_entries.last_seq, changed_entries.more);
  advance_sent(SyncStateStore::LinksKey, changed_links.last_seq, changed_links.more);
  // The times tell the status when records of a kind last went or came.
  if (!request.Items.empty() || !response->Items.empty()) state.AdvanceTimestamp(SyncStateStore::ItemsKey, now);
  if (!request.Entries.empty() || !response->Entries.empty()) state.AdvanceTimestamp(SyncStateStore::EntriesKey, now);
  if (!request.Links.empty() || !response->Links.empty()) state.AdvanceTimestamp(SyncStateStore::LinksKey, now);

  const bool more = response->HasMore || sends_everything || state.CountQueuedMedia() > 0 || deletions_wait ||
                    changed_items.more || changed_entries.more || changed_links.more;
  return SyncPassResult{true, more, pushed, applied};
}

void SyncPass::AskForLackingMedia() {
  // Once per server (and after an upgrade): the files that items here name
  // and this device lacks (an earlier version lost some) are asked for
  // from now on.
  if (capture_.MediaDirectory().empty()) return;
  int lacking = 0;
  for (const auto& [name, item_id] : state_.ListItemMediaNames()) {
    const auto path = MediaFiles::PathFor(capture_.MediaDirectory(), name);
    std::error_code error;
    if (!path || std::filesystem::exists(*path, error)) continue;
    state_.WantMedia(name, item_id);
    ++lacking;
  }
  AppServices::Log("Sync: first answer of {}; {} media files lacking here", target_.base_url, lacking);
}

std::optional<std::vector<std::string>> SyncPass::WantedMedia(const std::string& directory, SyncStateStore& state,
                                                              const MemoryItemRepository& items) {
  if (directory.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto& [name, item_id] : state.ListWantedMedia(RequestLimit)) {
    const auto item = items.GetById(item_id);
    const auto path = MediaFiles::PathFor(directory, name);
    std::error_code error;
    // Arrived meanwhile, or no item of the scope names it any more.
    if (!item || item->MediaPath != name || !path || std::filesystem::exists(*path, error)) {
      state.ForgetWantedMedia(name);
      continue;
    }
    wanted.push_back(name);
  }
  if (wanted.empty()) return std::nullopt;
  return wanted;
}

std::pair<std::vector<SyncMediaDto>, std::vector<std::string>> SyncPass::CollectMedia(
    const std::string& directory, SyncStateStore& state, const MemoryItemRepository& items, std::size_t limit) {
  std::vector<SyncMediaDto> media;
  std::vector<std::string> names;
  if (directory.empty()) return {media, names};
  // Files that can never go leave the outbox at once, so it always empties.
  std::vector<std::string> dropped;
  std::size_t used = 0;
  for (const SyncStateStore::QueuedMedia& queued : state.ListQueuedMedia(RequestLimit)) {
    const std::string& name = queued.MediaPath;
    try {
      const auto item = items.GetById(queued.ItemId);
      if (!item || item->MediaPath != name) {  // deleted, or it names another file now
        dropped.push_back(name);
        continue;
      }
      const auto path = MediaFiles::PathFor(directory, name);
      struct stat info {};
      if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
          static_cast<std::size_t>(info.st_size) > MaxMediaFileBytes) {
        AppServices::Log("Sync media {} left out: no file within {} bytes", name, MaxMediaFileBytes);
        dropped.push_back(name);
        continue;
      }
      const std::size_t encoded = Base64Length(static_cast<std::size_t>(info.st_size));
      if (used + encoded > limit) break;  // the next pass takes it
      const auto bytes = files::Read(*path);
      if (!bytes) throw std::runtime_error("the file could not be read");
      media.push_back(SyncMediaDto{name, item->ContentType, crypto::Base64Encode(*bytes), item->UpdatedAt});
      names.push_back(name);
      used += encoded;
    } catch (const std::exception& failure) {
      AppServices::Log("Sync media {} left out: {}", name, failure.what());
      dropped.push_back(name);
    }
  }
  state.RemoveQueuedMedia(dropped);
  return {media, names};
}

std::optional<SyncResponse> SyncPass::Exchange(std::string body) {
  if (text::IsBlank(target_.token)) return std::nullopt;
  HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = target_.base_url + std::string(sync_wire::kSyncPath);
  http_request.headers = {{"Authorization", std::string(sync_wire::kAuthScheme) + target_.token},
                          {"Content-Type", std::string(sync_wire::kJsonMediaType)}};
  http_request.body = std::move(body);
  host_.CountRequest();
  HttpResponse answer;
  try {
    answer = http_.Send(http_request, target_.cancel);
  } catch (const HttpError& failure) {
    if (failure.kind() == HttpErrorKind::kCancelled) throw OperationCanceled(CancelReason::kCancelled);
    host_.SetLastError(std::string(ExchangeFailedPrefix) + text::SanitizeForDisplay(failure.what()));
    return std::nullopt;
  }
  http_request.body.clear();
  http_request.body.shrink_to_fit();

  if (answer.status == 401) {
    host_.SetLastError(std::string(UnauthorizedText));
    // Ends the session only while this pass's token is still the current one.
    host_.RefusedToken(target_.token);
    return std::nullopt;
  }
  if (!answer.IsSuccess()) {
    host_.SetLastError(fmt::format("{}{}{}{}", StatusErrorPrefix, answer.status, StatusErrorSeparator,
                             Truncate(text::SanitizeForDisplay(answer.body), LastErrorBodyLimit)));
    return std::nullopt;
  }
  try {
    // The answer is read into records and its text let go before they are
    // applied.
    std::string text = std::move(answer.body);
    return SyncWire::ReadResponse(std::move(text));
  } catch (const std::exception& failure) {
    host_.SetLastError(std::string(ExchangeFailedPrefix) + text::SanitizeForDisplay(failure.what()));
    return std::nullopt;
  }
}

void SyncPass::ApplyMedia(const SyncMediaDto& media, int32_t& applied) {
  try {
    if (!media.Data || text::IsBlank(*media.Data)) return;
    if (!MediaFiles::IsPlainName(media.FileName)) {
      AppServices::Log("Sync media {} refused: not a plain file name", text::SanitizeForDisplay(media.FileName));
      return;
    }
    if (media.Data->size() > Base64Length(MaxMediaFileBytes)) {
      AppServices::Log("Sync media {} refused: larger than {} bytes", media.FileName, MaxMediaFileBytes);
      return;
    }
    const std::vector<uint8_t> bytes = crypto::Base64Decode(*media.Data);
    if (bytes.size() > MaxMediaFileBytes) {
      AppServices::Log("Sync media {} refused: larger than {} bytes", media.FileName, MaxMediaFileBytes);
      return;
    }
    const auto path = MediaFiles::PathFor(capture_.MediaDirectory(), media.FileName);
    if (!path) return;
    files::WriteAtomic(*path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
    state_.SetMediaSyncedAt(media.FileName, media.UpdatedAt.value_or(clock_.Now()));
    state_.ForgetWantedMedia(media.FileName);
    ++applied;
  } catch (const std::exception& failure) {
    AppServices::Log("Sync media {} not stored: {}", text::SanitizeForDisplay(media.FileName), failure.what());
  }
}

int32_t SyncPass::ApplyResponse(SyncResponse& response) {
  int32_t applied = 0;
  SyncStateStore& state = state_;
  MemoryItemRepository items;
  items.SetScope(target_.scope);
  const auto check = [&] {
    target_.cancel.ThrowIfCancelled();
    if (!ScopeStillCurrent()) throw OperationCanceled(CancelReason::kCancelled);
  };
  check();
  for (const SyncEntryDto& entry : response.Entries) {
    if (text::IsBlank(entry.Id)) continue;
    if (state.ApplyReceivedEntry(entry.Id, entry.Kind, entry.Content, entry.UpdatedAt.value_or(clock_.Now()))) {
      ++applied;
    }
  }
  if (response.Profile) ApplyProfile(*response.Profile);
  // Received items are stored in batches (one transaction each); a
  // deletion ends the batch before it, so the order of the list holds.
  std::vector<MemoryItem> batch;
  // Per item of the batch, what the bookkeeping reads once it is stored
  // (the record's texts moved into the item).
  struct Received {
    std::string id;
    std::optional<UtcTime> edited_at;
  };
  std::vector<Received> batch_received;
  // The stored items that name a file: (media name, item id).
  std::vector<std::pair<std::string, std::string>> stored_media;
  const auto store_batch = [&] {
    if (batch.empty()) return;
    check();
    std::vector<std::optional<std::string>> media_names;
    for (const MemoryItem& item : batch) media_names.push_back(item.MediaPath);
    std::vector<std::optional<UtcTime>> edited_at;
    for (const Received& received : batch_received) edited_at.push_back(received.edited_at);
    // Each copy is stored with its kind (an automatic write stays one) and
    // its origin, in the batch's one transaction.
    const std::vector<bool> stored = capture_.StoreAndIndexAll(std::move(batch), edited_at, state.Server());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i]) continue;
      ++applied;
      const Received& received = batch_received[i];
      if (media_names[i] && !media_names[i]->empty()) stored_media.emplace_back(*media_names[i], received.id);
    }
    batch.clear();
    batch_received.clear();
  };
  for (SyncItemDto& dto : response.Items) {
    if (text::IsBlank(dto.Id)) continue;
    if (dto.IsDeleted) {
      store_batch();
      check();
      // A copy here that outranks the deletion (a person changed it later)
      // stays, and goes with the next pass. The server dropped the item's
      // file with the deletion, so the file goes again with it.
      const UtcTime deleted_at = dto.DeletedAt.value_or(dto.UpdatedAt.value_or(clock_.Now()));
      // Kept first for the account's other servers (a kill before the
      // row goes leaves it for the answer that brings the deletion again).
      state.AddReceivedTombstone(dto.Id, deleted_at);
      if (capture_.DeleteItemById(dto.Id, deleted_at)) {
        ++applied;
      } else if (const auto kept = items.GetById(dto.Id); kept && kept->MediaPath) {
        state.ForgetMediaSynced(*kept->MediaPath);
      }
      continue;
    }
    // The record's texts move into the item (the pass reads only the
    // list's length after this).
    Received received{dto.Id, dto.EditedAt};
    MemoryItem item = SyncWire::FromItemDto(std::move(dto), clock_.Now());
    if (item.MediaPath && !MediaFiles::IsPlainName(*item.MediaPath)) {
      AppServices::Log("Sync item {}: media name refused", item.Id);
      item.MediaPath.reset();
    }
    // A copy that does not outrank the stored one or a deletion recorded
    // here is left out by the store (in the batch's transaction).
    batch.push_back(std::move(item));
    batch_received.push_back(std::move(received));
  }
  store_batch();
  // Files after the items: only a file that an item here names is written
  // (never one of an item deleted here or in this answer).
  if (!capture_.MediaDirectory().empty()) {
    for (const SyncMediaDto& media : response.Media) {
      if (!items.HasMediaName(media.FileName)) continue;
      ApplyMedia(media, applied);
    }
    // A received item whose file this device lacks (it removed the file
    // with a deletion that lost to a later edit, or the file comes with a
    // later answer): the next passes ask for it until it is here.
    for (const auto& [name, item_id] : stored_media) {
      const auto path = MediaFiles::PathFor(capture_.MediaDirectory(), name);
      std::error_code error;
      if (path && !std::filesystem::exists(*path, error)) state.WantMedia(name, item_id);
    }
  }
  MemoryLinkRepository links;
  links.SetScope(target_.scope);
  for (const SyncLinkDto& dto : response.Links) {
    auto link = SyncWire::FromLinkDto(dto, clock_.Now());
    if (!link) continue;
    if (links.ApplyRemote(*link, state.Server())) ++applied;
  }
  return applied;
}

void SyncPass::ApplyProfile(const SyncProfileDto& profile) {
  SyncStateStore& state = state_;
  if (profile.Email && !text::IsBlank(*profile.Email)) state.Set(ProfileEmailKey, *profile.Email);
  if (profile.Detail && !text::IsBlank(*profile.Detail)) state.Set(ProfileDetailKey, *profile.Detail);
  if (profile.UpdatedAt) state.Set(ProfileTimeKey, LocalDatabase::FormatUtc(*profile.UpdatedAt));
  state.Set(ProfileStateKey, ProfileSyncedMarker);
  auto user = AccountService::CurrentUser();
  if (!user || user->Id != target_.scope || !profile.Email || text::IsBlank(*profile.Email)) return;
  if (user->Email == profile.Email) return;
  user->Email = profile.Email;
  AccountService::UpdateCurrentUser(*user);
  AccountService::SaveCurrentUser();
}

}  // namespace quelo
