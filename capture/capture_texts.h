#pragma once
// The capture service's own fixed texts: prompts, reply keys,
// the heuristics' patterns and character sets. Kept in one place so each
// is chosen once; the texts other layers see are in capture_service.h.

#include <cstddef>
#include <string_view>

#include "store/memory_item.h"

namespace quelo::capture_texts {

// ---- Tag vocabulary (positions fixed: 1 is the default tag) ----
inline constexpr std::string_view kTagWork = "work";
inline constexpr std::string_view kTagLife = "life";
inline constexpr std::string_view kTagMemory = "memory";
inline constexpr std::string_view kTagIdea = "idea";
inline constexpr std::string_view kTagNote = "note";

// ---- Reply keys (the storage column names) ----
inline constexpr std::string_view kTitleKey = "title";
inline constexpr std::string_view kSummaryKey = "summary";
inline constexpr std::string_view kContentKey = "content";
inline constexpr std::string_view kTagsKey = "tags";
inline constexpr std::string_view kKeywordsKey = "keywords";
inline constexpr std::string_view kTimeHintKey = "time_hint";
inline constexpr std::string_view kFollowUpKey = "follow_up";
inline constexpr std::string_view kExtractedTextKey = "image_text";

// ---- Analysis prompt ----
// The lead of the prompt's date line (ai/prompt_dates.h).
inline constexpr std::string_view kDateLineLead = "Now: ";
inline constexpr std::string_view kAnalysisInstruction =
    "You organise a personal memory keeper. Read the memory below (and the attached image, if any) and answer "
    "with exactly one JSON object with these members: \"title\" (a short title), \"summary\" (one or two "
    "sentences), \"tags\" (an array of tags chosen only from the allowed tags), \"keywords\" (an array of short "
    "keywords), \"time_hint\" (when the memory happened or is due, as text; empty when unknown), \"follow_up\" "
    "(an action the user should take; empty when none) and \"image_text\" (the text visible in the attached "
    "image; empty without image).\n";
// The tag vocabulary line: the number of allowed tags, then the tags.
inline constexpr std::string_view kTagVocabularyLineFormat = "Allowed tags ({} in all): {}.\n";
inline constexpr std::string_view kTagListSeparator = ", ";
// Closes the instructions: language and answer form.
inline constexpr std::string_view kAnalysisAnswerRules =
    "Write in the language of the memory. Answer with the JSON object only, without any other text.\n";
inline constexpr std::string_view kPromptSeparator = "---\n";
inline constexpr std::size_t kPromptContentMax = 4000;
inline constexpr std::string_view kTruncationMarker = "\n[text cut]";
inline constexpr std::string_view kEmptyTextPlaceholder = "(no text)";
inline constexpr std::string_view kDefaultImageType = "image/jpeg";
inline constexpr std::string_view kDataUrlPrefix = "data:";
inline constexpr std::string_view kDataUrlBase64Marker = ";base64,";

// ---- Upload ----
// Takes the route's "upload-<guid>_" off the temporary file's name.
inline constexpr std::string_view kUploadNamePattern =
    "^upload-[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}_";

// ---- Fallback analysis ----
// The first piece up to a sentence end or line break.
inline constexpr std::u32string_view kTitleSplitChars = U"\r\n.!?\u3002\uFF01\uFF1F";
// Of those, the ones that end a sentence only before white space or the
// text's end (a dot inside "example.com" ends nothing).
inline constexpr std::u32string_view kTitleWordSentenceEnds = U".!?";
// A text opening with one of these (compared case-folded) opens with a web
// address.
inline constexpr std::string_view kTitleAddressSchemes[] = {"https://", "http://"};
inline constexpr std::size_t kFallbackTitleMax = 42;
inline constexpr std::size_t kFallbackSummaryMax = 180;
// The heuristic tag patterns, tried in order: 1 gives "work", 2 "note",
// 3 "memory", 4 "idea"; none of them gives the default tag.
inline constexpr std::string_view kTagPattern1 =
    "(?i)\\b(work|meeting|project|deadline|client|office|colleague|report)s?\\b|工作|会议|项目|客户";
inline constexpr std::string_view kTagPattern2 = "(?i)\\b(note|memo|transcript|minutes|record)s?\\b|笔记|备忘|记录";
inline constexpr std::string_view kTagPattern3 =
    "(?i)\\b(remember|birthday|anniversary|family|trip|holiday|photo)s?\\b|记得|生日|纪念|家人|旅行";
inline constexpr std::string_view kTagPattern4 = "(?i)\\b(idea|plan|maybe|inspiration|think)s?\\b|想法|灵感|计划";
inline constexpr std::string_view kFollowUpPattern =
    "(?i)(?:remind me to|don't forget to|need to|have to|must|todo:?|记得|别忘了|需要)\\s*([^\\n.!?\u3002\uFF01\uFF1F]+)";

// ---- Placeholders ----
inline constexpr std::u32string_view kPlaceholderTrimChars =
    U"-\u2013\u2014_*#>\u2022\u00B7.\u3002,\uFF0C:\uFF1A;\uFF1B\u3001";
inline constexpr std::u32string_view kPlaceholderEdgeChars = U"()\uFF08\uFF09[]";
inline constexpr std::string_view kPlaceholderNoisePattern = "[\uFF08(][^\uFF09)]*[\uFF09)]";
inline constexpr std::string_view kPlaceholderWords[] = {"无", "暂无", "无建议", "未记录", "不适用", "无内容", "N/A", "none"};
inline constexpr std::string_view kPlaceholderFragments[] = {
    "不适用", "无内容", "未提及", "没有提到", "未提供", "无法确定", "not applicable", "not mentioned", "no follow-up",
    "nothing to do"};
inline constexpr std::string_view kPlaceholderPrefixes[] = {"暂无", "没有", "无需", "无明确", "无具体",
                                                            "无相关", "不需要", "未提", "N/A",  "n/a",
                                                            "None", "none", "Nothing", "nothing", "null"};

// ---- Document and note parsers ----
inline constexpr std::u32string_view kSentenceEndChars = U"\n\u3002.\uFF01\uFF1F";
inline constexpr std::u32string_view kTitleMarkerChars = U"#*->\u2022+";
// Bracket pairs a title is never cut inside: each opening bracket is at the
// same position in kOpeningBrackets as its closing one in kClosingBrackets.
inline constexpr std::u32string_view kOpeningBrackets = U"([{\uFF08\u3010\u300C\u300E\u3014\uFF3B\uFF5B\u300A\u3008";
inline constexpr std::u32string_view kClosingBrackets = U")]}\uFF09\u3011\u300D\u300F\u3015\uFF3D\uFF5D\u300B\u3009";
inline constexpr std::u32string_view kHeaderLeadChars = U"#*->\u2022+:\uFF1A";
inline constexpr std::u32string_view kHeaderEdgeChars = U"*\"\u201C\u201D";
inline constexpr std::u32string_view kTitleForbiddenChars = U"{}[]<>\\`~^";
inline constexpr std::string_view kTitleHeaderLabel = "Title";
inline constexpr std::string_view kFollowUpHeaderLabel = "Follow-up";
// Emphasis markers removed from a header value: HeaderNoiseA bold "**",
// HeaderNoiseB bold "__".
inline constexpr std::string_view kHeaderNoiseA = "**";
inline constexpr std::string_view kHeaderNoiseB = "__";
inline constexpr std::string_view kAuthorLabel = "Author: ";
inline constexpr std::string_view kSubjectLabel = "Subject: ";
inline constexpr std::string_view kEmptyDocumentText = "(empty document)";
inline constexpr std::string_view kDocumentTitle = "Imported document";
// Why an item holds the local analysis, recorded with the item (its index
// detail) and shown under "Not analysed yet".
inline constexpr std::string_view kNoAiServiceReason = "No AI service is set up.";
inline constexpr std::string_view kNoImageModelReason = "No AI model for images is set up.";
inline constexpr std::string_view kUnusableReplyReason = "The AI service's answer could not be used.";
inline constexpr std::string_view kNoHostedServiceReason = "Your account server offers no AI service.";
inline constexpr std::string_view kImportedDocumentStatus = "imported";
inline constexpr std::string_view kNoteKeyPrefix = "note-at:";  // 8 characters
inline constexpr std::string_view kNoteIdPrefix = "voice:";
inline constexpr std::string_view kNoteSource = "voice note";
inline constexpr int kNoteTitleMax = 60;

// ---- Samples ----
inline constexpr std::string_view kSampleSource = "sample";
inline constexpr std::string_view kSampleRefPrefix = "sample:";

// ---- Merge ----
inline constexpr std::string_view kMergeInstructionHead =
    "You combine several memories of one person into one memory. Answer with exactly one JSON object with the "
    "members \"title\", \"summary\", \"content\" (all facts of the given memories, nothing invented), \"tags\" "
    "(an array chosen only from these tags: ";
inline constexpr std::string_view kMergeInstructionTail =
    "), \"keywords\" (an array), \"time_hint\" and \"follow_up\" (texts, empty when none). Answer with the JSON "
    "object only.";
inline constexpr std::string_view kMergeRequestLead = "Combine these memories:\n";
inline constexpr std::string_view kMergeBlockLead = "[";
inline constexpr std::string_view kMergeBlockAfterPosition = "] ";
inline constexpr std::string_view kMergeBlockTime = "\nTime: ";
inline constexpr std::string_view kMergeBlockKeywords = "\nKeys: ";
inline constexpr std::string_view kMergeBlockFollowUp = "\nTodo: ";
inline constexpr std::string_view kMergeKeywordSeparator = ", ";
inline constexpr std::string_view kNoFollowUpText = "无";
// Between source blocks and merged contents: the recall context line separator.
inline constexpr std::string_view kBlockSeparator = "\n";
// After the first source's title: the number of memories merged.
inline constexpr std::string_view kMergedTitleOpen = " (merged from ";
inline constexpr std::string_view kMergedTitleClose = ")";
inline constexpr std::string_view kMergedSource = MemoryItem::SourceMerged;  // labelled "merged"
inline constexpr std::string_view kMergedRefPrefix = "merged:";
inline constexpr std::string_view kMergedRefSeparator = ",";
inline constexpr std::size_t kMergedSummaryMax = 180;
inline constexpr std::size_t kMergedFallbackTags = 3;

}  // namespace quelo::capture_texts
