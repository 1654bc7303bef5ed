// The API's background task: a loop owned by the server that, 3 minutes
// after it starts and then every 6 hours, runs the automatic review: the AI
// service is shown the user's old, untouched notes and says which are no
// longer worth keeping (at most three are deleted) and how many days of
// the chat log to keep.

#include <fmt/format.h>

#include "api/api_texts.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "services/app_services.h"
#include "store/app_settings.h"
#include "store/memory_item_repository.h"
#include "store/sync_state_store.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// RetentionDays and DroppedIds look up exactly the names "days", "items", "id" and "keep" asked
// for here, so the wording and those readers must change together. The 7 to 90 is written out here
// but enforced by the clamp in RetentionDays.
constexpr std::string_view kReviewInstruction =
    "You help the user keep their notes tidy. Below are old notes that were never changed since they were "
    "written. Decide for each whether it is still worth keeping, and choose how many days of chat history "
    "to keep (7 to 90). Answer with one JSON object: {\"days\": number, \"items\": [{\"id\": \"note id\", "
    "\"keep\": true or false}]}.\nNotes:\n";
constexpr std::string_view kCandidateSeparator = "\n";
constexpr std::string_view kReviewClosing = "\nWhen in doubt, keep the note.";
constexpr std::string_view kNoObjectError = "The answer held no JSON object.";
constexpr int kTitleCut = 30;
constexpr int kTextCut = 60;

// An old note of the user that nothing has touched: the default kind,
// created more than 30 days before the review, no follow-up, not a stored
// weekly summary.
bool IsStaleNote(const MemoryItem& item, UtcTime start) {
  // The age test is strict, so a note exactly at the limit is not yet stale. UpdatedAt plays no
  // part here; it is compared later, just before a delete.
  return item.Status == MemoryItem::StatusDefault &&
         item.CreatedAt < start - std::chrono::hours(24 * api::kAutoReviewStaleDays) && IsBlank(item.FollowUp) &&
         item.Source.value_or("") != api::kDigestSource;
}

// The id goes in uncut because the review matches the id in the answer against it exactly, while
// title and text are shortened to keep the prompt small. A blank summary gives way to the content.
std::string CandidateLine(const MemoryItem& item) {
  const CivilTime created = item.CreatedAt.ToLocal();
  const std::string& text = IsBlank(item.Summary) ? item.Content : item.Summary;
  return fmt::format("{} | {} | {:04}-{:02}-{:02} {:02}:{:02} | {}", item.Id,
                     LocalApiServer::ShortenText(item.Title, kTitleCut), created.year, created.month, created.day,
                     created.hour, created.minute, LocalApiServer::ShortenText(text, kTextCut));
}

// A failed review uses this shape too, with an "error" member added by the catch block of
// RunAutoReviewAsync.
json::OrderedJson Skipped(std::string_view reason) {
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = false;
  out["reason"] = reason;
  return out;
}

// days: a JSON number that fits 32 bits, clamped to 7..90; else 30.
int32_t RetentionDays(const AnalysisReply& reply) {
  const auto it = reply.find("days");
  if (it == reply.end() || !it->second.is_number()) return api::kAutoReviewDefaultDays;
  const json::Json& value = it->second;
  int64_t days = 0;
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and one
  // above the int64_t range would turn negative when read as signed.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return api::kAutoReviewDefaultDays;
    days = static_cast<int64_t>(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    days = value.get<int64_t>();
    if (days < INT32_MIN || days > INT32_MAX) return api::kAutoReviewDefaultDays;
  } else {
    const double d = value.get<double>();
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined; the negated form also turns NaN away. 45.0 passes as 45, while 45.5 gives the
    // default.
    if (!(d >= INT32_MIN && d <= INT32_MAX) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return api::kAutoReviewDefaultDays;
    }
    days = static_cast<int64_t>(d);
  }
  // Only numbers that fit 32 bits get this far, so 3 becomes 7 and 400 becomes 90, but 5000000000
  // has already returned the default.
  return static_cast<int32_t>(std::clamp<int64_t>(days, api::kAutoReviewMinDays, api::kAutoReviewMaxDays));
}

// The ids the answer marks with keep: false (JSON false only), in order.
std::vector<std::string> DroppedIds(const AnalysisReply& reply) {
  std::vector<std::string> ids;
  const auto it = reply.find("items");
  if (it == reply.end() || !it->second.is_array()) return ids;
  for (const json::Json& element : it->second) {
    if (!element.is_object()) continue;
    const auto keep = element.find("keep");
    const auto id = element.find("id");
    // A malformed entry is passed over without failing the whole answer, and its note stays:
    // {"id": "a", "keep": "false"} drops nothing.
    if (keep == element.end() || !keep->is_boolean() || keep->get<bool>()) continue;
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

// The work is moved into the closure together with a token from stopping_, so it does not depend
// on the caller's copy and sees the cancel made by StopBackgroundTask.
void LocalApiServer::StartOwned(std::function<void(const CancellationToken&)> work) {
  background_.Post([work = std::move(work), token = stopping_.Token()] { work(token); });
}

void LocalApiServer::StartBackgroundTask() {
  {
    // The lock covers only the test and set of the flag, which lets one of several concurrent
    // callers start the loop. StopBackgroundTask leaves the flag set, so calling this again
    // afterwards starts nothing.
    std::lock_guard lock(background_mu_);
    if (background_started_) return;
    background_started_ = true;
  }
  StartOwned([this](const CancellationToken& token) { RunBackgroundLoopAsync(token); });
}

void LocalApiServer::StopBackgroundTask() {
  // Cancelling has to come before waiting: the loop ends only through its token, and Wait would
  // otherwise sit through its hours-long pauses.
  stopping_.Cancel();
  background_.Wait();
}

UtcTime LocalApiServer::LastAutoReviewAt() const {
  std::lock_guard lock(background_mu_);
  return last_auto_review_at_;
}

void LocalApiServer::RunBackgroundLoopAsync(const CancellationToken& token) {
  // A true result from WaitFor means the token was cancelled, which ends the loop at once instead
  // of running one more review.
  if (Time().WaitFor(std::chrono::minutes(api::kAutoReviewStartMinutes), token)) return;
  while (!token.IsCancelled()) {
    // The setting is read anew each round, so a change takes effect without a restart, though only
    // at the next round. An exception is logged and the loop carries on to the next wait.
    if (AppServices::Settings()->PeriodicAnalysisEnabled) {
      try {
        RunAutoReviewAsync(token);
      } catch (const std::exception& failure) {
        AppServices::Log("Automatic review failed: {}", failure.what());
      }
    }
    if (Time().WaitFor(std::chrono::hours(api::kAutoReviewPeriodHours), token)) return;
  }
}

json::OrderedJson LocalApiServer::RunAutoReviewAsync(const CancellationToken& token) {
  if (!AppServices::Settings()->PeriodicAnalysisEnabled) return Skipped(api::kReasonDisabled);
  // The start time serves three ends: the too-soon test, the age limit for notes and the stored
  // time of the last review. As the loop waits a full period after a review ends, a run from 12:00
  // to 12:02 is followed by one at 18:02, which is not too soon.
  const UtcTime start = Time().Now();
  if (start - LastAutoReviewAt() < std::chrono::hours(api::kAutoReviewPeriodHours)) {
    return Skipped(api::kReasonTooSoon);
  }
  // The account of this review, taken once: its chat log and its notes.
  const std::unique_ptr<SyncStateStore> chat_log = ChatLog();
  MemoryItemRepository& items = ItemStore();
  std::vector<MemoryItem> candidates;
  for (MemoryItem& item : items.ListRecent(api::kAutoReviewRecent)) {
    if (!IsStaleNote(item, start)) continue;
    candidates.push_back(std::move(item));
    if (static_cast<int>(candidates.size()) >= api::kAutoReviewCandidates) break;
  }
  int total = 0;
  try {
    // A chat log that cannot be counted is taken as empty, so the review still goes ahead when
    // there are candidates.
    total = chat_log->CountEntries();
  } catch (const std::exception&) {
    total = 0;
  }
  // Either reason is enough to go on. With no candidates but a long chat log, the note list in the
  // prompt is empty and just the number of days matters.
  if (candidates.empty() && total < api::kAutoReviewChatThreshold) return Skipped(api::kReasonNothingToReview);
  if (!services_.capture || !services_.capture->Ai().IsConfigured()) return Skipped(api::kReasonNoAi);

  try {
    std::vector<std::string> lines;
    for (const MemoryItem& item : candidates) lines.push_back(CandidateLine(item));
    const std::string prompt =
        std::string(kReviewInstruction) + Join(lines, kCandidateSeparator) + std::string(kReviewClosing);
    const std::string reply = services_.capture->Ai().CompleteChatAsync(
        {{std::string(api::kUserRole), prompt}}, true,
        token.WithTimeout(std::chrono::seconds(api::kAutoReviewTimeoutSeconds)));
    // Both parts of the answer are read before anything is deleted or pruned, so an answer without
    // a JSON object leaves notes and chat log as they were.
    const std::optional<AnalysisReply> object = item_text::ReadReplyObject(reply);
    if (!object) throw std::runtime_error(std::string(kNoObjectError));
    const int32_t days = RetentionDays(*object);
    const std::vector<std::string> ids = DroppedIds(*object);

    int32_t deleted = 0;
    // The limit counts listed ids, not successful deletes: for x, a, b, c with x unknown and a
    // limit of three, a and b are tried and c is never reached.
    for (std::size_t i = 0; i < ids.size() && i < static_cast<std::size_t>(api::kAutoReviewMaxDeletes); ++i) {
      // An id is acted on only if it belongs to a note that was offered, so an invented id in the
      // answer cannot delete some other note.
      const auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                          [&](const MemoryItem& item) { return item.Id == ids[i]; });
      if (candidate == candidates.end()) continue;
      // Each delete has its own try block, so one failure stops neither the remaining deletes nor
      // the pruning.
      try {
        // Only a note that nobody changed since it was read goes.
        const std::optional<MemoryItem> current = items.GetById(candidate->Id);
        if (!current || current->UpdatedAt != candidate->UpdatedAt) {
          AppServices::Log("Automatic review kept {} ({}): it changed since it was read", candidate->Id,
                           candidate->Title);
          continue;
        }
        services_.capture->DeleteItem(*current);
        ++deleted;
        AppServices::Log("Automatic review deleted {} ({})", current->Id, current->Title);
      } catch (const std::exception& failure) {
        AppServices::Log("Automatic review could not delete {}: {}", candidate->Id, failure.what());
      }
    }

    int32_t pruned = 0;
    try {
      // A failed prune leaves the count at 0 and the review still counts as done.
      pruned = chat_log->PruneEntries(days, api::kAutoReviewPruneKeep);
    } catch (const std::exception& failure) {
      AppServices::Log("Automatic review could not prune the chat log: {}", failure.what());
    }
    {
      // This is reached only by a completed review. Skipped and failed ones leave the time alone,
      // so they do not make the next attempt too soon. The lock pairs with the one in
      // LastAutoReviewAt.
      std::lock_guard lock(background_mu_);
      last_auto_review_at_ = start;
    }
    AppServices::Log("Automatic review: chat kept {} days, {} entries pruned, {} notes deleted of {} candidates",
                     days, pruned, deleted, candidates.size());
    json::OrderedJson out = json::OrderedJson::object();
    out["ok"] = true;
    out["days"] = days;
    out["pruned"] = pruned;
    out["deleted"] = deleted;
    out["candidates"] = static_cast<int32_t>(candidates.size());
    return out;
  } catch (const std::exception& failure) {
    AppServices::Log("Automatic review failed: {}", failure.what());
    json::OrderedJson out = Skipped(api::kReasonFailed);
    out["error"] = failure.what();
    return out;
  }
}

}  // namespace quelo
