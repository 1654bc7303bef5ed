// The review routes: the due reviews of the reminder scheduler and the
// actions on them (complete, snooze, rate). Every route answers when there
// is no scheduler: lists are empty and actions do nothing.

#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

// Turns JSON bodies into calls on the reminder scheduler and its state back into JSON. Handlers
// validate the body first, then act if a scheduler exists, and build the answer last, so a due
// list or digest in it is made after the change. Completing and the general action need one
// trimmed, non-blank itemId, while snoozing takes a list of ids with itemId as the fallback. Each
// row of the due list has the same members, with null for what is absent.
std::optional<std::string> ItemIdOf(const api::JsonBody& body) {
  if (!body.ok || !body.root.is_object()) return std::nullopt;
  std::optional<std::string> id = api::JsonGetString(body, "itemId");
  if (IsBlank(id)) return std::nullopt;
  return Trim(*id);
}

json::OrderedJson DueEntryJson(const DueReminder& due) {
  json::OrderedJson row = json::OrderedJson::object();
  row["id"] = due.Item.Id;
  row["title"] = due.Item.Title;
  row["followUp"] = json::OrNull(due.Item.FollowUp);
  // A label that could break the page is not shown (as in item views).
  const bool safe = due.Item.TimeHint && !IsBlank(due.Item.TimeHint) &&
                    api::IsSafeText(due.Item.TimeHint, ItemView::kLabelLimit);
  // Both branches are wrapped as JSON because the conditional needs one common type; a bare string
  // and nullptr have none.
  row["label"] = safe ? json::OrderedJson(*due.Item.TimeHint) : json::OrderedJson(nullptr);
  row["nextAt"] = due.DueAt ? json::OrderedJson(api::FormatDisplayTime(due.DueAt->ToCivilUtc()))
                            : json::OrderedJson(nullptr);
  row["state"] = json::OrNull(due.Level);
  row["count"] = due.RemindCount;
  row["detail"] = json::OrNull(due.Status);
  return row;
}

// minutes: a JSON integer of at least 1 that fits 32 bits, else the
// default (null too); a value that is not a number is a wrong-type refusal.
int32_t SnoozeMinutes(const api::JsonBody& body) {
  const json::Json* value = api::JsonProperty(body, "minutes");
  if (value == nullptr || value->is_null()) return api::kDefaultSnoozeMinutes;
  if (!value->is_number()) throw api::BodyReadError("minutes");
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the int64 range would wrap if read as signed. For example, 2147483648 is one past
  // INT32_MAX and gives the default.
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    return n >= 1 && n <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(n) : api::kDefaultSnoozeMinutes;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<int64_t>();
    return n >= 1 && n <= INT32_MAX ? static_cast<int32_t>(n) : api::kDefaultSnoozeMinutes;
  }
  // Numbers with a fraction or exponent end here, so 15.0 gives the default, not 15.
  return api::kDefaultSnoozeMinutes;
}

}  // namespace

json::OrderedJson LocalApiServer::DueReviewsJson() {
  json::OrderedJson out = json::OrderedJson::object();
  const auto scheduler = AppServices::Scheduler();
  // This short form leaves out mode and lastRun, so a reader must allow for their absence.
  if (!scheduler) {
    out["items"] = json::OrderedJson::array();
    out["enabled"] = false;
    out["dueCount"] = 0;
    return out;
  }
  json::OrderedJson items = json::OrderedJson::array();
  // The groups are flattened into one list in the order the scheduler gives them.
  for (const DueReminderGroup& group : scheduler->GetDueItemsLimited(api::kDueListLimit)) {
    for (const DueReminder& due : group.Items) items.push_back(DueEntryJson(due));
  }
  const std::optional<UtcTime> last_run = scheduler->LastRun();
  out["enabled"] = scheduler->Enabled();
  out["mode"] = api::kReviewMode;
  out["lastRun"] = last_run ? json::OrderedJson(api::FormatDisplayTime(last_run->ToCivilUtc()))
                            : json::OrderedJson(nullptr);
  // Asked of the scheduler separately, not taken from the size of items, which comes from a
  // limited query; the two numbers can differ.
  out["dueCount"] = scheduler->CountDueNow();
  out["items"] = std::move(items);
  return out;
}

ApiResponse LocalApiServer::GetDueReviews(const ApiRequest&, const std::string&, const CancellationToken&) {
  return ApiResponse::Json(DueReviewsJson());
}

ApiResponse LocalApiServer::HandleReviewAction(const ApiRequest& request, const std::string&,
                                               const CancellationToken&) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  // Every member is read before any is judged, so a wrong type is named
  // whatever else is missing.
  const std::optional<std::string> item_id = ItemIdOf(body);
  const std::string action = api::JsonGetString(body, "action").value_or(std::string());
  const std::optional<std::string> rating = api::JsonGetString(body, "rating");
  if (!item_id) return ApiResponse::Error(400, api::kItemIdRequiredMessage);
  // Checked before the scheduler is looked up, so an unknown action is refused even without one.
  // It also means the last branch below can only be a rating; a new action needs its own branch
  // there as well as a place in this test.
  if (action != api::kActionComplete && action != api::kActionSnooze && action != api::kActionRate) {
    return ApiResponse::Error(400, std::string(api::kUnknownActionPrefix) + action);
  }
  if (const auto scheduler = AppServices::Scheduler()) {
    if (action == api::kActionComplete) {
      scheduler->CompleteReminder(*item_id);
    } else if (action == api::kActionSnooze) {
      // The length is fixed here: a minutes member in this body is not read, unlike in
      // SnoozeReviews.
      scheduler->Snooze({*item_id}, api::kActionSnoozeMinutes);
    } else {
      // A missing rating counts as medium.
      scheduler->RecordReview(*item_id, rating.value_or(std::string(ReminderTexts::RatingMedium)));
    }
  }
  AppServices::Log("Review {}: {}", action, *item_id);
  // Room for both members: an ordered object that grows copies its
  // members (a const name cannot move), here the whole digest.
  json::OrderedJson out = json::OrderedJson::object();
  out.get_ref<json::OrderedJson::object_t&>().reserve(2);
  out["digest"] = WeeklyDigestJson();
  out["ok"] = true;
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::CompleteReview(const ApiRequest& request, const std::string&, const CancellationToken&) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  const std::optional<std::string> item_id = ItemIdOf(body);
  if (!item_id) return ApiResponse::Error(400, api::kItemIdRequiredMessage);
  if (const auto scheduler = AppServices::Scheduler()) scheduler->CompleteReminder(*item_id);
  json::OrderedJson out = json::OrderedJson::object();
  // Must follow the completion, so that the list is read from the scheduler's state after it.
  out["reviews"] = DueReviewsJson();
  out["ok"] = true;
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::SnoozeReviews(const ApiRequest& request, const std::string&, const CancellationToken&) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  const bool is_object = body.ok && body.root.is_object();
  std::vector<std::string> ids;
  if (const json::Json* list = is_object ? api::JsonProperty(body, "ids") : nullptr; list && list->is_array()) {
    for (const json::Json& element : *list) {
      // Unusable elements are dropped without a refusal: ["a", 3, "", "b"] leaves a and b.
      // Duplicates stay and are counted, and ids are not trimmed here.
      if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
        ids.push_back(element.get<std::string>());
      }
    }
  }
  const std::optional<std::string> item_id = is_object ? api::JsonGetString(body, "itemId") : std::nullopt;
  // Read before the check for missing ids, so minutes of a wrong type are reported even when no id
  // was sent.
  const int32_t minutes = is_object ? SnoozeMinutes(body) : api::kDefaultSnoozeMinutes;
  // The single itemId counts only when the list gave nothing; beside a usable list it is ignored.
  if (ids.empty() && item_id && !item_id->empty()) ids.push_back(*item_id);
  if (ids.empty()) return ApiResponse::Error(400, api::kNoIdsMessage);
  if (const auto scheduler = AppServices::Scheduler()) scheduler->Snooze(ids, minutes);
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = true;
  // The number of ids accepted from the body, not of reminders changed; it is the same without a
  // scheduler.
  out["count"] = static_cast<int32_t>(ids.size());
  // The value in effect, so a caller that sent 0 sees the default that replaced it.
  out["minutes"] = minutes;
  return ApiResponse::Json(out);
}

}  // namespace quelo
