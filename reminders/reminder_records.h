#pragma once
// The records of the review reminders: one stored reminder row
// (ReminderState), the first plan of a new item (ReminderPlan), an item as
// the due lists report it (DueReminder), a group of due reminders sharing
// a tag (DueReminderGroup) and one line of the completion history
// (CompletedReminder). Also the fixed texts that reminders store and that
// the web API reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "util/utc_time.h"

namespace quelo {

struct ReminderTexts {
  // Status markers; the prefixes are followed by a detail.
  static constexpr std::string_view StatusPlannedPrefix = "planned: ";
  static constexpr std::string_view StatusSnoozedPrefix = "snoozed: ";
  static constexpr std::string_view StatusDonePrefix = "done: ";
  static constexpr std::string_view StatusRescheduled = "rescheduled";
  static constexpr std::string_view StatusExpired = "expired";
  static constexpr std::string_view StatusCompleted = "completed";
  // Exactly seven characters: the web API reads the rating from index 7.
  static constexpr std::string_view StatusReviewedPrefix = "review:";
  static_assert(StatusReviewedPrefix.size() == 7);

  // Review ratings: a short and a medium next interval; any other text
  // gives the long one.
  static constexpr std::string_view RatingShort = "hard";
  static constexpr std::string_view RatingMedium = "good";

  // The group of items without a non-blank tag.
  static constexpr std::string_view FallbackTag = "other";
  // Sort key of an item without a time hint inside its group: U+10FFFF,
  // after every other text, so items without a hint come last.
  static constexpr std::string_view TimeHintSortDefault = "\xF4\x8F\xBF\xBF";

  // Plan levels and the due decision that postpones.
  static constexpr std::string_view LevelMarked = "important";
  static constexpr std::string_view LevelDefault = "normal";
  static constexpr std::string_view FallbackReason = "default plan";
  static constexpr std::string_view ActionSnooze = "snooze";
  static constexpr std::string_view TimeHintPlaceholder = "none";

  // History title of a completed row that kept no text.
  static constexpr std::string_view UntitledCompleted = "(untitled)";
};

// One stored reminder row.
struct ReminderState {
  std::string ItemId;
  std::optional<UtcTime> DueAt;
  std::optional<UtcTime> SnoozedUntil;
  std::optional<UtcTime> CompletedAt;
  std::optional<std::string> Level;
  int32_t IntervalMinutes = 0;
  int32_t RemindCount = 0;
  std::optional<std::string> Status;

  // Not completed, not snoozed past now, and due at or before now.
  bool IsDueAt(UtcTime now) const {
    return !CompletedAt && (!SnoozedUntil || *SnoozedUntil <= now) && DueAt && *DueAt <= now;
  }
  // Not completed and not snoozed past now.
  bool IsActiveAt(UtcTime now) const { return !CompletedAt && (!SnoozedUntil || *SnoozedUntil <= now); }

  bool operator==(const ReminderState&) const = default;
};

// The first plan of an item that had no reminder.
struct ReminderPlan {
  std::string Level;
  int32_t IntervalMinutes = 0;
  UtcTime DueAt;
  std::optional<std::string> Reason;

  bool operator==(const ReminderPlan&) const = default;
};

// One item as the due lists report it; the reminder fields are empty (and
// the count 0) when the item has no row.
struct DueReminder {
  MemoryItem Item;
  std::optional<UtcTime> DueAt;
  std::optional<std::string> Level;
  int32_t RemindCount = 0;
  std::optional<std::string> Status;

  // Whether the reminder is due at the instant. The lists never hold
  // completed reminders or reminders snoozed past the moment they were
  // built, so the due time decides.
  bool IsDueAt(UtcTime now) const { return DueAt && *DueAt <= now; }

  bool operator==(const DueReminder&) const = default;
};

struct DueReminderGroup {
  std::string Tag;
  std::vector<DueReminder> Items;

  bool operator==(const DueReminderGroup&) const = default;
};

// One completed reminder of the history.
struct CompletedReminder {
  std::string ItemId;
  std::string Title;
  UtcTime CompletedAt;
  std::optional<std::string> Status;

  bool operator==(const CompletedReminder&) const = default;
};

}  // namespace quelo
