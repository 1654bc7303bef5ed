// Review reminder planning: the prompt texts, the reply readers, and the
// two AI-assisted steps of the planning pass.

#include "reminders/review_planning.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "ai/prompt_dates.h"
#include "reminders/reminder_scheduler.h"
#include "util/text.h"

namespace quelo {
namespace review_planning {

namespace {

// Reads a whole number from text and returns nullopt for anything else. The sign is taken off by
// hand because from_chars accepts no leading '+', and the digits are read as int64 so that the
// range check, not the parser, decides what fits: "-2147483648" passes, "2147483648" does not.
std::optional<int32_t> ParseInt32(std::string_view text) {
  const std::string trimmed = text::Trim(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars would itself accept a '-', so without this second sign test "+-5" would be read as
  // -5.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be used up: "45" gives 45, while "45 min" stops at the space and gives
  // nullopt.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

// Takes a number from a reply whose types can't be relied on. An integer or a numeric string
// within int32 is used; a missing name, null, a fraction such as 7.5, or a value out of range
// gives the fallback, so callers need no error path of their own.
int32_t ReadInt(const json::Json& element, std::string_view name, int32_t fallback) {
  if (!element.is_object()) return fallback;
  const auto found = element.find(name);
  if (found == element.end()) return fallback;
  // Tested before is_number_integer, which also holds for unsigned values; there a number above
  // the int64 maximum would be converted to int64 and could pass as a negative one.
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    return value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int32_t>(value)
                                                                               : fallback;
  }
  if (found->is_number_integer()) {
    const auto value = found->get<int64_t>();
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(value)
               : fallback;
  }
  if (found->is_string()) return ParseInt32(found->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

std::optional<UtcTime> ParseDateTimeOrNull(const std::optional<std::string>& value) {
  if (text::IsBlank(value)) return std::nullopt;
  return UtcTime::Parse(text::Trim(*value));
}

// Flattens the text to one line and shortens it, so that a title with line breaks can't look like
// several items in a prompt that puts one item on each line. A missing value becomes an empty
// string.
std::string Clip(const std::optional<std::string>& value, std::size_t max) {
  if (!value) return {};
  // The pair goes first; otherwise "\r\n" would be replaced twice and leave two break marks.
  std::string flat = text::ReplaceAll(*value, "\r\n", ClipLineBreak);
  flat = text::ReplaceAll(flat, "\n", ClipLineBreak);
  flat = text::ReplaceAll(flat, "\r", ClipLineBreak);
  flat = text::Trim(flat);
  // At most max units of text and the ellipsis, as before; cut at a word.
  return text::CutAtWord(flat, max + text::Utf16Length(ClipEllipsis));
}

std::string Header(const CivilTime& local) {
  return prompt_dates::DateLine(HeaderStart, local);
}

namespace {
std::string HintOrPlaceholder(const MemoryItem& item) {
  return text::IsBlank(item.TimeHint) ? std::string(ReminderTexts::TimeHintPlaceholder) : *item.TimeHint;
}
}  // namespace

// The text that stands for an item in due prompts and log lines. A follow-up of only spaces counts
// as none, so the title is used.
std::string FollowUpOrTitle(const MemoryItem& item) {
  return !text::IsBlank(item.FollowUp) ? *item.FollowUp : item.Title;
}

// The id goes in unclipped because FindElement later matches the reply's id against it character
// for character.
std::string NewItemLine(const MemoryItem& item) {
  return std::string(LineStart) + item.Id + std::string(LineTitle) + Clip(item.Title, 40) +
         std::string(LineFollowUp) + Clip(item.FollowUp, 80) + std::string(LineWhen) + HintOrPlaceholder(item);
}

std::string DueItemLine(const MemoryItem& item, int32_t remind_count) {
  return std::string(LineStart) + item.Id + std::string(LineTitle) + Clip(FollowUpOrTitle(item), 80) +
         std::string(LineFollowUp) + HintOrPlaceholder(item) + std::string(LineCountStart) +
         std::to_string(remind_count) + std::string(LineCountEnd);
}

namespace {
// Cuts from the first opening to the last closing character, which drops prose around the JSON and
// keeps nested brackets: "Plan: [1,[2]] ok" gives "[1,[2]]". Nothing checks that the brackets
// balance; that is left to the parser. The result is a view into reply, so reply must outlive it.
std::optional<std::string_view> FindBetween(std::string_view reply, char open, char close) {
  const auto first = reply.find(open);
  const auto last = reply.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return reply.substr(first, last - first + 1);
}
}  // namespace

std::optional<std::string_view> FindJsonArray(std::string_view reply) { return FindBetween(reply, '[', ']'); }
std::optional<std::string_view> FindJsonObject(std::string_view reply) { return FindBetween(reply, '{', '}'); }

}  // namespace review_planning

namespace rp = review_planning;

std::optional<json::Json> ReminderScheduler::RequestPlanJsonAsync(const std::string& prompt, bool expect_array) {
  if (!ai_ || !ai_->IsConfigured()) return std::nullopt;
  // After a Stop no request starts, and a running one ends at once: the
  // pass ends with it (OperationCanceled) instead of taking the fallback
  // decisions of an AI service that failed.
  const CancellationToken work = WorkToken();
  work.ThrowIfCancelled();
  try {
    // Held in a local because found below is a view into this string.
    const std::string reply =
        ai_->CompleteChatAsync({ChatMessage{"system", prompt}}, true, work.WithTimeout(options_.ai_timeout));
    const auto found = expect_array ? rp::FindJsonArray(reply) : rp::FindJsonObject(reply);
    if (!found) return std::nullopt;
    return json::Parse(*found);
  } catch (const OperationCanceled&) {
    // Both a stop and a timeout arrive as OperationCanceled. Only a stop cancels work itself, and
    // it must reach the caller so that no decisions are made; a timeout becomes nullopt, which
    // leads the planning steps to their fixed rules.
    if (work.IsCancelled()) throw;
    AppServices::Log("Reminder planning request failed: {}", AiChatClient::TimeoutText);
    return std::nullopt;
  } catch (const std::exception& e) {
    AppServices::Log("Reminder planning request failed: {}", e.what());
    return std::nullopt;
  }
}

// Returns pointers into reply, so the caller must keep reply alive and unchanged while it uses
// them. No reply, or one that is not an array, gives an empty list, and every lookup in it then
// fails as if the service had left the item out.
std::vector<const json::Json*> ReminderScheduler::ReplyElements(const std::optional<json::Json>& reply) {
  std::vector<const json::Json*> elements;
  if (!reply || !reply->is_array()) return elements;
  for (const auto& element : *reply) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || id->is_null()) continue;
    if (!id->is_string()) {
      // One bad element must not stop the planning of the others.
      // Only the id's kind: the element is outside text of any shape.
      AppServices::Log("Reminder planning reply element skipped: its id is {}, not a string", id->type_name());
      continue;
    }
    elements.push_back(&element);
  }
  return elements;
}

// A linear search in which the first match wins when the reply repeats an id. The elements must
// come from ReplyElements: at and get_ref throw on an object without a string id.
const json::Json* ReminderScheduler::FindElement(const std::vector<const json::Json*>& elements,
                                                 std::string_view id) {
  for (const json::Json* element : elements) {
    if (element->at("id").get_ref<const std::string&>() == id) return element;
  }
  return nullptr;
}

// Asks once for the whole batch, then builds one plan per item in it; items past PlanBatchSize are
// absent from the result. It writes nothing to the store. When the scheduler is stopped, the
// exception from the request leaves this method and no plans are returned.
std::map<std::string, ReminderPlan> ReminderScheduler::PlanNewItemsAsync(const std::vector<MemoryItem>& items,
                                                                         UtcTime now) {
  std::map<std::string, ReminderPlan> plans;
  const std::size_t count = std::min<std::size_t>(items.size(), PlanBatchSize);
  if (count == 0) return plans;
  // Read once, since another thread may change the interval during the request; the whole batch
  // then uses the same value.
  const int32_t base_interval = IntervalMinutes();

  std::string prompt = rp::Header(now.ToLocal()) + std::string(rp::PlanInstruction);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) prompt += rp::LineBreak;
    prompt += rp::NewItemLine(items[i]);
  }
  const std::optional<json::Json> reply = RequestPlanJsonAsync(prompt, true);
  const auto elements = ReplyElements(reply);

  for (std::size_t i = 0; i < count; ++i) {
    const MemoryItem& item = items[i];
    const json::Json* element = FindElement(elements, item.Id);
    // The item was left out of the reply or there was no usable reply: its plan is due at once,
    // with the configured interval.
    if (!element) {
      plans.insert_or_assign(item.Id, ReminderPlan{std::string(ReminderTexts::LevelDefault), base_interval, now,
                                                   std::string(ReminderTexts::FallbackReason)});
      continue;
    }
    // Any level other than LevelMarked, including a missing or unknown one, becomes the default.
    const std::string level = json::StringMember(*element, "level") == ReminderTexts::LevelMarked
                                  ? std::string(ReminderTexts::LevelMarked)
                                  : std::string(ReminderTexts::LevelDefault);
    const int32_t interval = ClampInterval(rp::ReadInt(*element, "interval_minutes", base_interval));
    // A missing delay counts as 30 minutes, -5 becomes 0 and 3000 becomes 1440, so the first
    // reminder comes within a day.
    int32_t delay = std::clamp(rp::ReadInt(*element, "delay_minutes", DefaultDelayMinutes), 0, MaxDelayMinutes);
    const std::optional<UtcTime> at = rp::ParseDateTimeOrNull(json::StringMember(*element, "remind_at"));
    if (at) {
      // An explicit time can only bring the first reminder forward.
      const double t = std::chrono::duration<double, std::ratio<60>>(*at - now).count() - 0.5;
      if (t <= 0) {
        delay = 0;
      } else if (delay > t) {
        // The half minute taken off above makes lround drop the part minute, so the reminder does
        // not come after the requested time. With a delay of 30 and a time 10.9 minutes away, t is
        // 10.4 and the delay becomes 10; at exactly 10 minutes, t is 9.5 and rounds up to 10. A
        // time at most 30 seconds away, or past, gives 0 in the branch above.
        delay = static_cast<int32_t>(std::lround(t));
      }
    }
    const std::optional<std::string> reason = json::StringMember(*element, "reason");
    plans.insert_or_assign(item.Id, ReminderPlan{level, interval, now + std::chrono::minutes(delay), reason});

    const std::string what = rp::Clip(rp::FollowUpOrTitle(item), 24);
    // The time logged is the one in the reply; the planned reminder can be earlier when
    // delay_minutes was shorter.
    if (at) {
      AppServices::Log("Planned {}: level {}, every {} min, {}, at {}", what, level, interval, reason.value_or(""),
                       prompt_dates::FormatDateTime(at->ToLocal()));
    } else {
      AppServices::Log("Planned {}: level {}, every {} min, {}", what, level, interval, reason.value_or(""));
    }
  }
  return plans;
}

// Makes one decision for each due item: snooze, complete or reschedule. The reply decides where it
// names the item, otherwise the remind count does. Must run inside a pass, because it writes
// held_, which the gate protects.
void ReminderScheduler::PlanDueItemsAsync(const std::vector<MemoryItem>& due_items) {
  if (due_items.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(due_items.size());
  for (const auto& item : due_items) ids.push_back(item.Id);
  const auto states = store_.LoadStates(ids);
  const UtcTime now = options_.clock->Now();
  const int32_t base_interval = IntervalMinutes();
  const auto count_of = [&](const std::string& id) {
    const auto found = states.find(id);
    // An item without a row counts as reminded once, so the fixed rule below reschedules it
    // instead of letting it expire.
    return found == states.end() ? 1 : found->second.RemindCount;
  };

  std::string prompt = rp::Header(now.ToLocal()) + std::string(rp::DueInstruction);
  for (std::size_t i = 0; i < due_items.size(); ++i) {
    if (i > 0) prompt += rp::LineBreak;
    prompt += rp::DueItemLine(due_items[i], count_of(due_items[i].Id));
  }
  // If the scheduler is stopped, this throws before any decision is built, so the due rows stay as
  // they were.
  const std::optional<json::Json> reply = RequestPlanJsonAsync(prompt, true);
  const auto elements = ReplyElements(reply);

  // Every outcome in one transaction.
  std::vector<ReviewReminderStore::Decision> decisions;
  decisions.reserve(due_items.size());
  // Carries the follow-up text, or the title, in the decision itself, because the item's follow_up
  // column is cleared at the end of this method.
  const auto completion = [&](const MemoryItem& item, std::string status) {
    return ReviewReminderStore::Decision{item.Id, true, now, 0, std::move(status),
                                         !text::IsBlank(item.FollowUp) ? item.FollowUp : item.Title};
  };
  for (const auto& item : due_items) {
    const json::Json* entry = FindElement(elements, item.Id);
    const int32_t count = count_of(item.Id);
    if (entry && json::StringMember(*entry, "action") == ReminderTexts::ActionSnooze) {
      const int32_t minutes = ClampInterval(rp::ReadInt(*entry, "minutes", base_interval));
      decisions.push_back({item.Id, false, now + std::chrono::minutes(minutes), minutes,
                           std::string(ReminderTexts::StatusSnoozedPrefix) +
                               json::StringMember(*entry, "reason").value_or(""),
                           std::nullopt});
      AppServices::Log("Postponed {} by {} min", rp::Clip(rp::FollowUpOrTitle(item), 30), minutes);
    } else if (entry) {
      decisions.push_back(completion(item, std::string(ReminderTexts::StatusDonePrefix) +
                                               json::StringMember(*entry, "reason").value_or("")));
      AppServices::Log("Closed reminder: {}", rp::Clip(rp::FollowUpOrTitle(item), 30));
    } else if (count >= 2) {
      decisions.push_back(completion(item, std::string(ReminderTexts::StatusExpired)));
    } else {
      decisions.push_back({item.Id, false, now + std::chrono::minutes(base_interval), base_interval,
                           std::string(ReminderTexts::StatusRescheduled), std::nullopt});
    }
  }
  const std::vector<bool> saved = store_.ApplyDecisions(decisions);
  std::vector<std::string> completed;
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    // saved runs parallel to decisions, so the same index belongs to the same item.
    if (saved[i]) {
      if (decisions[i].Complete) completed.push_back(decisions[i].ItemId);
      continue;
    }
    // Still due in storage: wait one interval before announcing it again.
    held_.insert_or_assign(decisions[i].ItemId, now + std::chrono::minutes(base_interval));
    AppServices::Log("Reminder decision not saved, held until the next interval: {}", decisions[i].ItemId);
  }
  // Follow-ups are cleared only after the decisions are stored, and only for completions that were
  // saved; an item whose completion failed keeps its text for the next announcement.
  for (const auto& id : completed) repository_->UpdateColumn(id, "follow_up", std::nullopt);
}

}  // namespace quelo
