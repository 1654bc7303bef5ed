#pragma once
// The fixed texts of the desktop notifications: identifiers that other
// code reads back (the local API drops the 7-character reminder prefix to
// recover an item id), titles, and the pieces of digest lines. Each lives
// here once.

#include <string_view>

namespace quelo::notification_texts {

inline constexpr std::string_view CategoryId = "quelo.review";
inline constexpr std::string_view CompleteActionId = "quelo.review.complete";
inline constexpr std::string_view PostponeActionId = "quelo.review.postpone";
inline constexpr std::string_view CompleteActionTitle = "Done";
inline constexpr std::string_view PostponeActionTitle = "Later";
inline constexpr std::string_view ItemIdKey = "itemId";

// Request identifiers: prefix + item id, prefix + a new GUID.
inline constexpr std::string_view ReminderPrefix = "remind-";
inline constexpr std::string_view DigestPrefix = "quelo-due-";
static_assert(ReminderPrefix.size() == 7);
static_assert(DigestPrefix.size() == 10);
inline constexpr std::string_view TestRequestId = "quelo-test";

inline constexpr std::string_view TestTitle = "Quelo";
inline constexpr std::string_view TestBody = "Notifications work.";
// The test notification shows 3 s after it is posted; its delivery is
// checked 7 s after.
inline constexpr double TestDelaySeconds = 3.0;
inline constexpr int TestCheckSeconds = 7;
inline constexpr std::string_view ReminderTitle = "Time to review";
inline constexpr std::string_view DigestThread = "quelo-digest";
inline constexpr std::string_view ReminderThread = "quelo-reminder";

// Digest title: lead + count + tail, 11 fixed characters ("Review 7 due").
inline constexpr std::string_view DigestTitleLead = "Review ";
inline constexpr std::string_view DigestTitleTail = " due";
static_assert(DigestTitleLead.size() + DigestTitleTail.size() == 11);

// Digest body: lines joined by the separator; past six entries a line of
// lead + (count - 6) + tail, 7 fixed characters ("\n+4 more").
inline constexpr std::string_view DigestLinePrefix = "\u2022 ";
inline constexpr std::string_view DigestSeparator = "\n";
inline constexpr std::string_view DigestMoreLead = "\n+";
inline constexpr std::string_view DigestMoreTail = " more";
static_assert(DigestMoreLead.size() + DigestMoreTail.size() == 7);
inline constexpr int DigestMaxLines = 6;
inline constexpr int DigestLineMax = 42;

// One-line texts: the carriage return, then the separator, become a space;
// a cut text ends with the ellipsis.
inline constexpr std::string_view LineReplacedText = "\r";
inline constexpr std::string_view LineReplacement = " ";
inline constexpr std::string_view ShortenSuffix = "\u2026";

// Reminder notices: subtitle and body limits, how many are scheduled, and
// the least lead time of one.
inline constexpr int SubtitleMax = 60;
inline constexpr int BodyMax = 120;
inline constexpr int MaxScheduledReminders = 60;
inline constexpr double MinLeadSeconds = 1.0;
inline constexpr int PostponeMinutes = 10;

}  // namespace quelo::notification_texts
