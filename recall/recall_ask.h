#pragma once
// The fixed texts of RecallEngine::AskAsync (recall/recall_ask.cc): one
// conversation turn answered by the AI service from a small context of the
// user's memory items: up to 4 focused items (similar chunks, then text
// matches) and the most recent items, numbered oldest first.

#include <cstddef>
#include <string_view>

namespace quelo::recall_ask {

inline constexpr std::string_view AskBlankMessage = "Ask a question about your memories.";
inline constexpr std::string_view ContextHeader = "The user's notes, oldest first:\n";
inline constexpr std::string_view AskInstruction =
    "You are Quelo, a personal memory assistant. Answer the user from their own notes when they help, "
    "briefly and in the language of the question. Do not invent notes.";
inline constexpr std::string_view AskExtraInstruction =
    " When the notes suggest a next step or an open follow-up, mention it in one short sentence.";
// The answer without the AI service's: why there is none (none set up,
// the account server offers none as its hosted service answers "not
// found", or it failed now), then what the listed notes are. Each reason
// is the one wording the account screen and the capture reasons use, said
// once.
inline constexpr std::string_view AskNotConfiguredLead = "No AI service is set up";
inline constexpr std::string_view AskNoHostedServiceLead = "Your account server offers no AI service";
inline constexpr std::string_view AskFailedLead = "The AI service could not answer right now";
// Notes found by the question's words (the phrase or its keywords).
inline constexpr std::string_view AskSharedWordsTail = ", so here are the notes that share words with your question.";
// Notes found only by meaning (similar chunks).
inline constexpr std::string_view AskSimilarTail = ", so here are the notes closest in meaning to your question.";
// No note matched: the context is the newest notes alone.
inline constexpr std::string_view AskNewestTail =
    ", and no note shares words with this question, so here are your newest notes.";
inline constexpr std::string_view AskNoNotesTail = ", and no notes were found for this question.";
// The answers of earlier versions that listed notes (a chat history keeps
// them).
inline constexpr std::string_view AskEarlierAnswersWithNotes[] = {
    "The AI service is not connected, so here are the notes that look relevant.",
    "No AI service is set up, so here are the notes that look relevant.",
    "Your account server offers no AI service, so here are the notes that look relevant.",
    "The AI service could not answer right now; here are the notes that look relevant.",
};

// Whether a fixed answer (of this version or an earlier one) lists notes.
inline bool ListsNotes(std::string_view answer) {
  for (std::string_view earlier : AskEarlierAnswersWithNotes) {
    if (answer == earlier) return true;
  }
  for (std::string_view tail : {AskSharedWordsTail, AskSimilarTail, AskNewestTail}) {
    if (answer.ends_with(tail)) {
      const std::string_view lead = answer.substr(0, answer.size() - tail.size());
      if (lead == AskNotConfiguredLead || lead == AskNoHostedServiceLead || lead == AskFailedLead) return true;
    }
  }
  return false;
}

// Whether the answer says that there is no AI service at all.
inline bool SaysNoService(std::string_view answer) {
  return answer.starts_with(AskNotConfiguredLead) || answer.starts_with(AskNoHostedServiceLead);
}
// One numbered note of the ask prompt: "#<n> <title>: <content>" (4
// characters of fixed text together).
inline constexpr std::string_view AskContextLineFormat = "#{} {}: {}";
// A question matching this (case-sensitive) asks for the wide context:
// overviews and summaries of many notes.
inline constexpr std::string_view WideContextPattern =
    "总结|總結|回顾|回顧|概括|汇总|彙總|所有|全部|[Ss]ummar(?:y|ize|ise)|[Oo]verview|[Ee]verything|[Aa]ll (?:my|of my)";

inline constexpr int FocusedItems = 4;
inline constexpr int NarrowMaxItems = 8, NarrowRecentQuota = 4;
inline constexpr int WideMaxItems = 14, WideRecentQuota = 10;
inline constexpr int FocusedSearchLimit = 24;
// The question's keywords looked up one by one when no note holds the
// whole question: at most this many, each of at least KeywordLookupMin
// UTF-16 units (shorter words, such as "is" or "my", are in most notes;
// they only add to the score) or a pair of CJK ideographs.
inline constexpr std::size_t KeywordLookups = 8;
inline constexpr std::size_t KeywordLookupMin = 3;
inline constexpr int RecentListLimit = 120;
// The recent items considered: the newest recent quota times this.
inline constexpr std::size_t RecentPoolFactor = 3;
inline constexpr int FallbackRecentLimit = 500;

}  // namespace quelo::recall_ask
