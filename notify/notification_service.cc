/*
 * Posts, schedules and removes desktop notifications through the NotificationCenter and acts on
 * the user's answers to them. Answers arrive through the handler that Configure installs;
 * HandleResponse completes or snoozes reminders in the ReminderScheduler, after which the
 * notifications are adjusted and the refresh callback runs. Item ids travel in UserInfo, and
 * identifier prefixes tell reminders from digests. Posting holds closing_mu_ shared until its last
 * Add is done, so Close can wait for it, while scheduling_ admits one reminder replacement at a
 * time.
 */
#include "notify/notification_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <set>

#include "notify/notification_texts.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {

namespace texts = notification_texts;

namespace {

// Reminders, digests and the test notification all name this category, and HandleResponse compares
// answers against the same action ids.
NotificationCategory ReviewCategory() {
  NotificationCategory category;
  category.Id = std::string(texts::CategoryId);
  // The first action brings the program to the front, the second does not.
  category.Actions.push_back({std::string(texts::CompleteActionId), std::string(texts::CompleteActionTitle), true});
  category.Actions.push_back({std::string(texts::PostponeActionId), std::string(texts::PostponeActionTitle), false});
  return category;
}

std::string_view AuthorizationName(NotificationAuthorization status) {
  switch (status) {
    case NotificationAuthorization::kAuthorized:
      return "authorized";
    case NotificationAuthorization::kDenied:
      return "denied";
    case NotificationAuthorization::kNotDetermined:
      break;
  }
  // A value outside the enumerators reads the same as kNotDetermined.
  return "not determined";
}

// A pending request due at the notice's time (within a second).
bool SameTime(const NotificationRequest& pending, UtcTime due_at) {
  if (!pending.FireAt) return false;
  // Subtracting the earlier time from the later keeps the gap from going negative. For a notice
  // due at 12:00:00, a request firing at 11:59:59.6 or 12:00:00.4 matches, while one at 12:00:01
  // does not.
  const auto gap = *pending.FireAt > due_at ? *pending.FireAt - due_at : due_at - *pending.FireAt;
  return gap < std::chrono::seconds(1);
}

}  // namespace

NotificationService::NotificationService(std::shared_ptr<NotificationCenter> center, Options options)
    : center_(std::move(center)), options_(std::move(options)) {
  link_->service = this;
}

NotificationService::~NotificationService() {
  {
    // The timer's callback holds a plain this, so the check is stopped before anything else is
    // taken down.
    std::lock_guard lock(check_mu_);
    if (delivery_check_) delivery_check_->Stop();
  }
  center_->SetResponseHandler(nullptr);
  std::lock_guard lock(link_->mu);
  link_->service = nullptr;
}

void NotificationService::Configure() {
  // The handler owns a share of the Link and not of the service, so it may outlive the service.
  // The lock is held through HandleResponse, which is what makes the destructor wait.
  center_->SetResponseHandler([link = link_](const NotificationResponse& response) {
    std::lock_guard lock(link->mu);
    if (link->service) link->service->HandleResponse(response);
  });
  center_->SetPresentationHandler(&NotificationService::WillPresentNotification);
  RegisterCategories();
}

uint32_t NotificationService::WillPresentNotification(const NotificationContent&) { return ForegroundPresentation; }

void NotificationService::RegisterCategories() { center_->SetCategories({ReviewCategory()}); }

void NotificationService::RequestAuthorization() {
  // The exchange sets the flag and tests its old value in one step, so of two racing callers only
  // one asks. It is set before the answer is known, so a failed request is not repeated either.
  if (authorization_asked_.exchange(true)) return;
  std::string error;
  const bool granted = center_->RequestAuthorization(&error);
  if (!error.empty()) AppServices::Log("Notification permission request failed: {}", error);
  AppServices::Log("Notification permission {}", granted ? "granted" : "not granted");
  // The status is read back from the center because the boolean cannot tell a refusal from a
  // question still undecided.
  const NotificationSettings settings = center_->GetSettings();
  AppServices::Log("Notification settings: {}, alert {}, sound {}, badge {}", AuthorizationName(settings.Authorization),
                   settings.Alert, settings.Sound, settings.Badge);
  if (AuthorizationChanged.HasSubscribers()) AuthorizationChanged.Raise(settings.Authorization);
}

std::string NotificationService::ShortenLine(const std::optional<std::string>& text, int maximum) {
  std::string line = text ? text::SanitizeUtf8(*text) : std::string();
  // Line breaks must go before the text enters a digest, where a newline separates entries.
  // "a\r\nb" ends up with two spaces between the letters, one for each replaced character.
  line = text::ReplaceAll(line, texts::LineReplacedText, texts::LineReplacement);
  line = text::ReplaceAll(line, texts::DigestSeparator, texts::LineReplacement);
  line = text::Trim(line);
  const std::vector<char32_t> points = text::CodePoints(line);
  // Trimming came first, so outer blanks do not use up the limit. With a maximum of 42, a text of
  // 50 code points becomes 42 plus the ellipsis, 43 in all; a negative maximum turns cutting off.
  if (maximum < 0 || points.size() <= static_cast<std::size_t>(maximum)) return line;
  std::string cut;
  for (int i = 0; i < maximum; ++i) text::AppendUtf8(cut, points[static_cast<std::size_t>(i)]);
  cut += texts::ShortenSuffix;
  return cut;
}

std::string NotificationService::BuildDigestTitle(std::size_t count) {
  return fmt::format("{}{}{}", texts::DigestTitleLead, count, texts::DigestTitleTail);
}

std::string NotificationService::BuildDigestBody(const std::vector<DueReminder>& entries) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < entries.size() && i < static_cast<std::size_t>(texts::DigestMaxLines); ++i) {
    const MemoryItem& item = entries[i].Item;
    // A blank follow-up falls back to the item's title.
    const std::optional<std::string> line_text = text::IsBlank(item.FollowUp) ? std::optional<std::string>(item.Title) : item.FollowUp;
    lines.push_back(std::string(texts::DigestLinePrefix) + ShortenLine(line_text, texts::DigestLineMax));
  }
  std::string body = text::Join(lines, texts::DigestSeparator);
  // Eight entries give six lines and "+2 more"; exactly six give no extra line. The test also
  // keeps the unsigned subtraction from wrapping.
  if (entries.size() > static_cast<std::size_t>(texts::DigestMaxLines)) {
    body += fmt::format("{}{}{}", texts::DigestMoreLead, entries.size() - texts::DigestMaxLines, texts::DigestMoreTail);
  }
  return body;
}

std::optional<std::string> NotificationService::PostDigest(const DueGroups& due) {
  // Every element of the due list carries an item (the scheduler's lists
  // hold items only); blank ids are the only ones left out.
  std::vector<DueReminder> entries;
  for (const auto& group : due) {
    for (const auto& reminder : group.Items) {
      if (!reminder.Item.Id.empty()) entries.push_back(reminder);
    }
  }
  if (entries.empty()) return std::nullopt;
  std::shared_lock open(closing_mu_);
  if (closed_) return std::nullopt;
  NotificationRequest request;
  // A fresh GUID gives each digest its own identifier, so digests do not share one the way test
  // notifications do.
  request.Identifier = std::string(texts::DigestPrefix) + crypto::NewGuid();
  request.Content.Title = BuildDigestTitle(entries.size());
  request.Content.Body = BuildDigestBody(entries);
  request.Content.ThreadId = std::string(texts::DigestThread);
  request.Content.CategoryId = std::string(texts::CategoryId);
  // A digest carries only its first entry's id, so "Done" on it completes that one item;
  // CompleteItemReminder then posts a new digest if others are still due.
  request.Content.UserInfo[std::string(texts::ItemIdKey)] = entries.front().Item.Id;
  std::string error;
  if (!center_->Add(request, &error)) {
    AppServices::Log("Digest notification failed: {}", error);
    return std::nullopt;
  }
  AppServices::Log("Digest notification posted: {} due", entries.size());
  return request.Identifier;
}

bool NotificationService::ScheduleReminders(const std::vector<ReminderNotice>& notices) {
  // Shared locks do not exclude each other, so this one only holds off Close; keeping out a second
  // replacement is the job of scheduling_.
  std::shared_lock open(closing_mu_);
  if (closed_) return false;
  bool expected = false;
  if (!scheduling_.compare_exchange_strong(expected, true)) return false;
  // Cleared on every way out, so a failure never blocks later refreshes.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false); }
  } clear{scheduling_};
  // Counted once both gates are passed, so a run that fails later counts too.
  replacements_run_.fetch_add(1);
  try {
    const UtcTime now = options_.clock->Now();
    // The pending reminder requests by identifier.
    std::map<std::string, NotificationRequest> pending;
    for (auto& request : center_->PendingRequests()) {
      if (request.Identifier.starts_with(texts::ReminderPrefix)) {
        std::string identifier = request.Identifier;
        pending.emplace(std::move(identifier), std::move(request));
      }
    }
    // Through the notices in order until 60 are scheduled: a pending
    // request that matches its notice (same content, same time) stays;
    // otherwise a notice more than 1 s ahead gets a new request. A notice
    // due within the next second can get none, so its pending request
    // stays as long as its time matches, even if the texts changed.
    std::set<std::string> kept;
    std::vector<NotificationRequest> added_requests;
    for (const ReminderNotice& notice : notices) {
      // Only kept and new requests use up the limit: 58 kept and 2 new ones end the loop, while a
      // notice that is too close and has no match takes no place.
      if (kept.size() + added_requests.size() >= static_cast<std::size_t>(texts::MaxScheduledReminders)) break;
      const double seconds = std::chrono::duration<double>(notice.DueAt - now).count();
      NotificationRequest request;
      request.Identifier = std::string(texts::ReminderPrefix) + notice.ItemId;
      request.Content.Title = std::string(texts::ReminderTitle);
      request.Content.Subtitle = notice.Subtitle;
      request.Content.Body = notice.Body;
      request.Content.ThreadId = std::string(texts::ReminderThread);
      request.Content.CategoryId = std::string(texts::CategoryId);
      request.Content.UserInfo[std::string(texts::ItemIdKey)] = notice.ItemId;
      request.DelaySeconds = seconds;
      // An overdue notice has negative seconds and so counts as imminent too. At 0.5 s ahead a
      // notice can only keep a matching request; at 90 s it can also get a new one.
      const bool imminent = !(seconds > texts::MinLeadSeconds);
      // The content comparison leaves out DelaySeconds, which shrinks with every refresh and would
      // make an unchanged plan look changed.
      if (const auto found = pending.find(request.Identifier);
          found != pending.end() && !kept.contains(request.Identifier) && SameTime(found->second, notice.DueAt) &&
          (imminent || found->second.Content == request.Content)) {
        kept.insert(request.Identifier);
      } else if (!imminent) {
        added_requests.push_back(std::move(request));
      }
    }
    // Only requests with the reminder prefix are ever removed.
    std::vector<std::string> remove;
    // What is left over are requests whose item is gone from the plan, whose time or content
    // changed, or whose notice lay past the limit.
    for (const auto& [identifier, request] : pending) {
      if (!kept.contains(identifier)) remove.push_back(identifier);
    }
    // Removal has to come before the adds: a changed reminder reuses its identifier, so removing
    // afterwards would take away the new request as well.
    if (!remove.empty()) center_->RemovePending(remove);
    int added = 0;
    for (const auto& request : added_requests) {
      std::string error;
      if (center_->Add(request, &error)) {
        ++added;
      } else {
        AppServices::Log("Reminder notification {} refused: {}", request.Identifier, error);
      }
    }
    if (!remove.empty() || added > 0) {
      AppServices::Log("Reminder notifications: {} notices, {} removed, {} added", notices.size(), remove.size(),
                       added);
    }
  } catch (const std::exception& failure) {
    AppServices::Log("Reminder notifications could not be replaced: {}", failure.what());
  }
  // True says that the replacement ran, not that it succeeded; refused requests and caught
  // exceptions show only in the log.
  return true;
}

void NotificationService::RefreshPending() {
  // Raised before the center is asked, so the count moves even when nothing is pending or the
  // removal throws.
  pending_generation_.fetch_add(1);
  std::vector<std::string> remove;
  for (const auto& pending : center_->PendingRequests()) {
    if (pending.Identifier.starts_with(texts::ReminderPrefix)) remove.push_back(pending.Identifier);
  }
  if (!remove.empty()) center_->RemovePending(remove);
}

void NotificationService::QueryDelivered() {
  const auto delivered = center_->DeliveredNotifications();
  std::vector<std::string> ids;
  // Only the list of ids stops at six; the logged count covers all delivered notifications.
  for (std::size_t i = 0; i < delivered.size() && i < 6; ++i) ids.push_back(delivered[i].Identifier);
  AppServices::Log("Delivered notifications: {} ({})", delivered.size(), text::Join(ids, ", "));
}

void NotificationService::Close() {
  std::unique_lock lock(closing_mu_);
  closed_ = true;
}

void NotificationService::PostPresetNotification() {
  std::shared_lock open(closing_mu_);
  if (closed_) return;
  AppServices::Log("Posting the test notification.");
  NotificationRequest request;
  request.Identifier = std::string(texts::TestRequestId);
  request.Content.Title = std::string(texts::TestTitle);
  request.Content.Body = std::string(texts::TestBody);
  request.Content.ThreadId = std::string(texts::TestRequestId);
  request.Content.CategoryId = std::string(texts::CategoryId);
  request.DelaySeconds = texts::TestDelaySeconds;
  std::string error;
  if (center_->Add(request, &error)) {
    AppServices::Log("Test notification scheduled.");
  } else {
    AppServices::Log("Test notification failed: {}", error);
  }
  // Guards the creation of the timer, so two posts at once share one delivery check.
  std::lock_guard lock(check_mu_);
  if (!delivery_check_) {
    // The type needs its namespace here because the member function Scheduler() hides the plain
    // name inside the class.
    quelo::Scheduler* timers = options_.timers;
    if (!timers) {
      // own_timers_ is declared before delivery_check_, so the timer is destroyed before the
      // scheduler it was made on.
      own_timers_ = std::make_unique<quelo::Scheduler>(*options_.clock);
      timers = own_timers_.get();
    }
    delivery_check_ = std::make_unique<Timer>(*timers);
  }
  // Starts even if the center refused the request. After a successful one, the notification is due
  // at 3 s and the check at 7 s, which leaves 4 s for delivery.
  delivery_check_->StartOnce(std::chrono::seconds(texts::TestCheckSeconds), [this] { CheckDeliveredLater(); });
}

void NotificationService::CheckDeliveredLater() {
  // Runs from the timer, so a failing query ends in a log line and does not leave the callback as
  // an exception.
  try {
    const auto delivered = center_->DeliveredNotifications();
    const auto tests = std::count_if(delivered.begin(), delivered.end(), [](const DeliveredNotification& shown) {
      return shown.Identifier == texts::TestRequestId;
    });
    AppServices::Log("Test notification check: {} delivered, {} of them the test notification", delivered.size(),
                     tests);
  } catch (const std::exception& failure) {
    AppServices::Log("Test notification check failed: {}", failure.what());
  }
}

void NotificationService::HandleResponse(const NotificationResponse& response) {
  try {
    const auto found = response.Content.UserInfo.find(std::string(texts::ItemIdKey));
    // The test notification carries no item id, so "Done" on it is logged and completes nothing.
    const std::string item_id = found == response.Content.UserInfo.end() ? std::string() : found->second;
    AppServices::Log("Notification answered: action {}, item {}", response.ActionId, item_id);
    if (response.ActionId == texts::CompleteActionId && !item_id.empty()) {
      CompleteItemReminder(item_id);
    } else if (response.ActionId == texts::PostponeActionId) {
      // Postponing ignores the item id and snoozes everything due, for 10 minutes. An action other
      // than these two is only logged.
      PostponeDueReminders(texts::PostponeMinutes);
    }
  } catch (const std::exception& failure) {
    AppServices::Log("Notification answer failed: {}", failure.what());
  }
}

std::shared_ptr<ReminderScheduler> NotificationService::Scheduler() const {
  // Fetched anew for each operation, so a scheduler published later is picked up; the result may
  // be null, which the callers check.
  return options_.scheduler ? options_.scheduler() : AppServices::Scheduler();
}

void NotificationService::SetRefresh(std::function<void()> refresh) {
  std::lock_guard lock(refresh_mu_);
  refresh_ = std::move(refresh);
}

void NotificationService::Refresh() {
  std::function<void()> refresh;
  {
    std::lock_guard lock(refresh_mu_);
    // Copied under the lock and called outside it, so the callback can itself call SetRefresh
    // without a deadlock.
    refresh = refresh_;
  }
  if (refresh) refresh();
}

void NotificationService::CompleteItemReminder(const std::string& item_id) {
  const auto scheduler = Scheduler();
  if (!scheduler) return;
  try {
    scheduler->CompleteReminder(item_id);
  } catch (const std::exception&) {
    return;  // logged; the notification stays for another try
  }
  // Asked only after the completion, so the new digest reflects it.
  const DueGroups due = scheduler->GetDueItems(false);
  if (!due.empty()) {
    PostDigest(due);
  } else {
    // Must come before Refresh, which would otherwise have its newly scheduled reminders removed
    // again.
    RefreshPending();
  }
  Refresh();
}

void NotificationService::PostponeDueReminders(int minutes) {
  const auto scheduler = Scheduler();
  if (!scheduler) return;
  // Only the reminders due now: the list of every active item would also
  // give each unplanned item a row that comes due when the snooze ends.
  std::vector<std::string> ids;
  for (const auto& reminder : scheduler->GetDueStates(false)) ids.push_back(reminder.Item.Id);
  if (ids.empty()) return;
  try {
    scheduler->Snooze(ids, minutes);
  } catch (const std::exception&) {
    return;  // logged; nothing was snoozed
  }
  // The snooze changed the due times, so the old requests go first and Refresh then schedules from
  // the new plan.
  RefreshPending();
  Refresh();
  AppServices::Log("Snoozed {}m: {}", minutes, ids.size());
}

}  // namespace quelo
