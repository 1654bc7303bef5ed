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
// The answers without the AI service's: none set up, the account server
// offers none (its hosted service answers "not found"), or it failed now.
// Each says the one fact the account screen and the capture reasons say.
inline constexpr std::string_view AskNotConfiguredWithContext =
    "No AI service is set up, so here are the notes that look relevant.";
inline constexpr std::string_view AskNotConfiguredNoContext =
    "No AI service is set up, and no notes were found for this question.";
inline constexpr std::string_view AskNoHostedServiceWithContext =
    "Your account server offers no AI service, so here are the notes that look relevant.";
inline constexpr std::string_view AskNoHostedServiceNoContext =
    "Your account server offers no AI service, and no notes were found for this question.";
// The answer of earlier versions without a service that listed notes.
inline constexpr std::string_view AskNotConfiguredWithContextBefore =
    "The AI service is not connected, so here are the notes that look relevant.";
inline constexpr std::string_view AskFailedWithContext =
    "The AI service could not answer right now; here are the notes that look relevant.";
inline constexpr std::string_view AskFailedNoContext = "The AI service could not answer right now. Please try again.";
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
inline constexpr int RecentListLimit = 120;
// The recent items considered: the newest recent quota times this.
inline constexpr std::size_t RecentPoolFactor = 3;
inline constexpr int FallbackRecentLimit = 500;

}  // namespace quelo::recall_ask
