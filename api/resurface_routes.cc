// The resurface, today and suggestion routes: one recent item brought back
// with a short reminder, the items captured today, and now and then a
// proactive remark of the AI service about a recent item.

#include <fmt/format.h>

#include "api/api_text_utils.h"
#include "api/api_texts.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/memory_item_repository.h"
#include "store/sync_state_store.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// Three handlers read the item store and answer in JSON. Resurfacing goes over one recent list
// twice, follow-ups before titles, and ends in a fixed sentence when neither pass finds anything.
// The suggestion handler runs its refusals first (setting, time gap, recent chat, AI service),
// then picks a note and asks for a remark. Only a usable remark updates the remembered time and
// item id, the state that spaces out later suggestions. suggestion_mu_ guards both and is not held
// during the AI call.
constexpr std::string_view kFollowUpPrefix = "Don't forget: ";
constexpr std::string_view kFollowUpSuffix = ".";
constexpr std::string_view kTodayWord = "Today";
constexpr std::string_view kYesterdayWord = "Yesterday";
constexpr std::string_view kDaysAgoSuffix = " days ago";
constexpr std::string_view kAgeJoiner = " you noted \xE2\x80\x9C";
constexpr std::string_view kAgeEnding = "\xE2\x80\x9D. Still on your mind?";
constexpr std::string_view kNothingToResurface = "Nothing to look back on yet.";

constexpr std::string_view kSuggestionInstruction =
    "Give the user one short, friendly remark or question (one sentence) that helps them act on this note. "
    "Answer with the sentence only.\n";
constexpr std::string_view kSuggestionPromptPrefix = "Note: ";
constexpr std::string_view kSuggestionPromptSeparator = "\n";

// The LL suffixes keep the product in 64 bits: 86,400,000,000 does not fit 32.
constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;

// An ordinary note of the user: the default kind, not a stored weekly
// summary, with some content.
bool IsSuggestible(const MemoryItem& item) {
  return item.Status == MemoryItem::StatusDefault && item.Source.value_or("") != api::kDigestSource &&
         !IsBlank(item.Content);
}

// Refusals carry the same messages member as a given remark, only empty, so the caller reads one
// shape.
ApiResponse NoSuggestion() {
  json::OrderedJson out = json::OrderedJson::object();
  out["messages"] = json::OrderedJson::array();
  return ApiResponse::Json(out);
}

}  // namespace

ApiResponse LocalApiServer::BuildResurfaceMessage(const ApiRequest&, const std::string&, const CancellationToken&) {
  // Both passes use this one list, so a follow-up on a later item still wins over the title of the
  // first.
  const std::vector<MemoryItem> recent = ItemStore().ListRecent(api::kResurfaceRecent);
  json::OrderedJson out = json::OrderedJson::object();
  for (const MemoryItem& item : recent) {
    if (!item.FollowUp || !api::HasFewSeparators(*item.FollowUp)) continue;
    const std::string follow_up = api::ShortText(*item.FollowUp);
    // A cut text ends in its ellipsis; no full stop after it.
    out["message"] = std::string(kFollowUpPrefix) + follow_up +
                     (text::EndsWith(follow_up, api::kEllipsis) ? std::string() : std::string(kFollowUpSuffix));
    out["id"] = item.Id;
    return ApiResponse::Json(out);
  }
  const UtcTime now = Time().Now();
  for (const MemoryItem& item : recent) {
    if (!api::HasFewSeparators(item.Title)) continue;
    // Whole 24-hour spans since creation, not calendar days: 23 hours gives 0 (Today), 47 hours
    // gives 1 (Yesterday), 73 hours gives "3 days ago". A creation time ahead of the clock also
    // falls under Today.
    const int64_t days = (now - item.CreatedAt).count() / kMicrosPerDay;
    std::string age = days < 1    ? std::string(kTodayWord)
                      : days == 1 ? std::string(kYesterdayWord)
                                  : std::to_string(days) + std::string(kDaysAgoSuffix);
    out["message"] = age + std::string(kAgeJoiner) + api::ShortText(item.Title) + std::string(kAgeEnding);
    out["id"] = item.Id;
    return ApiResponse::Json(out);
  }
  out["message"] = kNothingToResurface;
  // The id is present but null, so both members exist on every path.
  out["id"] = nullptr;
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::GetTodayItems(const ApiRequest&, const std::string&, const CancellationToken&) {
  // One clock reading serves both the query and the shown date, so they cannot disagree around
  // midnight.
  const UtcTime now = Time().Now();
  const std::vector<MemoryItem> items = ItemStore().ListToday(now);
  json::OrderedJson out = json::OrderedJson::object();
  out["date"] = api::FormatDisplayTime(now.ToCivilUtc());
  out["items"] = api::ItemViewsJson(items);
  out["count"] = static_cast<int32_t>(items.size());
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::GetSuggestionAsync(const ApiRequest&, const std::string&, const CancellationToken& token) {
  if (!AppServices::Settings()->PromptExtraEnabled) return NoSuggestion();
  const UtcTime now = Time().Now();
  std::optional<std::string> remembered;
  {
    // The lock covers just the gap check and the copy of the id; the copy is what the candidate
    // loop uses later.
    std::lock_guard lock(suggestion_mu_);
    if (now - last_suggestion_at_ < std::chrono::minutes(api::kSuggestionGapMinutes)) return NoSuggestion();
    remembered = remembered_item_id_;
  }
  // The user has been chatting lately: no remark of ours.
  try {
    const std::vector<SyncEntry> last = ChatLog()->ListEntries(1);
    if (!last.empty() && last.front().UpdatedAt > now - std::chrono::hours(24 * api::kSuggestionChatQuietDays)) {
      return NoSuggestion();
    }
  } catch (const std::exception&) {
    // An unreadable chat log holds nothing back.
  }
  // The null test must come first, since capture is dereferenced right after it.
  if (!services_.capture || !services_.capture->Ai().IsConfigured()) return NoSuggestion();

  std::vector<MemoryItem> candidates;
  for (MemoryItem& item : ItemStore().ListRecent(api::kSuggestionRecent)) {
    // The item of the last remark is passed over, so two remarks in a row do not concern the same
    // item.
    if (remembered && item.Id == *remembered) continue;
    candidates.push_back(std::move(item));
    // The cap counts items kept, so a skipped one does not use up a place.
    if (static_cast<int>(candidates.size()) >= api::kSuggestionCandidates) break;
  }
  if (candidates.empty()) return NoSuggestion();
  const auto suggestible = std::find_if(candidates.begin(), candidates.end(), IsSuggestible);
  // Without a suggestible item the first candidate is taken anyway; the empty check above makes
  // front() valid. This is a reference into candidates, which must stay unchanged until the id is
  // stored below.
  const MemoryItem& chosen = suggestible != candidates.end() ? *suggestible : candidates.front();

  const std::string prompt = std::string(kSuggestionPromptPrefix) + chosen.Title +
                             std::string(kSuggestionPromptSeparator) +
                             ShortenText(chosen.Content, api::kSuggestionContentCut);
  std::string text;
  try {
    text = Trim(services_.capture->Ai().CompleteChatForRequestAsync(
        {{std::string(api::kUserRole), std::string(kSuggestionInstruction) + prompt}}, false, token));
  } catch (const OperationCanceled&) {
    // A cancellation of this request goes on to the caller; the same exception without a cancelled
    // token is treated as a timeout.
    if (token.IsCancelled()) throw;
    // The AI service is not answering: no remark this time.
    AppServices::Log("Suggestion: {}", AiChatClient::TimeoutText);
    return NoSuggestion();
  }
  // Leaving here, as after a timeout, keeps the stored time and id, so the next request may try
  // again without waiting out the gap.
  if (Utf16Length(text) < static_cast<std::size_t>(api::kSuggestionMinLength)) return NoSuggestion();
  {
    std::lock_guard lock(suggestion_mu_);
    // The gap runs from the start of this request, not from the moment the AI service answered.
    last_suggestion_at_ = now;
    remembered_item_id_ = chosen.Id;
  }
  AppServices::Log("Suggestion given: {}", ShortenText(text, api::kSuggestionLogCut));
  json::OrderedJson out = json::OrderedJson::object();
  out["messages"] = json::OrderedJson::array({text});
  return ApiResponse::Json(out);
}

}  // namespace quelo
