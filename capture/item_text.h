#pragma once
// The capture service's text work that needs no service: the tag
// vocabulary, the local (fallback) analysis and the reading of an AI
// reply, placeholder detection, and the parsers and derived ids of
// imported documents and voice notes. Pure functions over their
// arguments; any number of threads may call them at once.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/memory_item.h"
#include "store/source_document.h"
#include "util/json.h"
#include "util/utc_time.h"

namespace quelo {

// The analysis of one item, as applied to it.
struct AnalysisResult {
  std::string Title;
  std::string Summary;
  std::vector<std::string> Tags;
  std::vector<std::string> Keywords;
  std::string TimeHint;
  std::string FollowUp;
  std::string ExtractedText;

  bool operator==(const AnalysisResult&) const = default;
};

// The top-level members of the JSON object the AI service answered, by
// exact name (a repeated name keeps its later value).
using AnalysisReply = std::map<std::string, json::Json, std::less<>>;

namespace item_text {

// The title of an item without any usable text.
inline constexpr std::string_view FallbackTitle = "Untitled memory";
// Most tags an item keeps.
inline constexpr int TagsMaxCount = 8;

// The tag vocabulary (positions fixed); DefaultTag is AllowedTags[1].
const std::vector<std::string>& AllowedTags();
// Positions in AllowedTags: "work", "life", "memory", "idea", "note".
inline constexpr std::size_t WorkTagIndex = 0;
inline constexpr std::size_t LifeTagIndex = 1;
inline constexpr std::size_t MemoryTagIndex = 2;
inline constexpr std::size_t IdeaTagIndex = 3;
inline constexpr std::size_t NoteTagIndex = 4;
const std::string& DefaultTag();
// The tag of a document's kind and of its state.
const std::map<int32_t, std::string>& SourceKindTags();
const std::map<int32_t, std::string>& SourceStateTags();

AnalysisResult BuildFallbackAnalysis(const std::optional<std::string>& text,
                                     const std::optional<std::string>& file_name);
AnalysisResult ParseAnalysis(const AnalysisResult& fallback, const std::optional<AnalysisReply>& reply);
// The text in at most max UTF-16 units, cut at a word with an ellipsis
// when it is longer (text::CutAtWord).
std::string Truncate(std::string_view text, int max);
// The local title of a text: its first piece up to a sentence end or line
// break, cut at a word; a text that opens with a web address gets the words
// after it, else the address's host and path. Empty for a blank text.
std::string LocalTitle(std::string_view text);
// The local title as earlier versions made it (cut at the first '.', '!'
// or '?' wherever it stood), so their local analyses are still known.
std::string EarlierLocalTitle(std::string_view text);
// A title as shown: one that an earlier version stored as the start of the
// content cut inside a word, without an ellipsis, is cut again at a word
// (with the ellipsis, in the same length); any other title as it is
// (trimmed).
std::string ShownTitle(std::string_view title, std::string_view content);
std::vector<std::string> MergeTags(const std::vector<std::string>* first, const std::vector<std::string>* second);
void AddTag(const std::optional<std::string>& tag, std::vector<std::string>& list);
bool IsAllowedTag(std::string_view tag);
std::string GetJsonString(const AnalysisReply& reply, std::string_view key);
std::vector<std::string> GetJsonStringList(const AnalysisReply& reply, std::string_view key);
// A JSON object in a reply text (scanner, not a pattern), parsed into its
// members. Closed reasoning blocks (<think>...</think> and the like) are
// skipped; then each balanced object is tried in order and the first that
// has one of the expected members (any, when none are named) is taken,
// else the first that parses. None when no object parses.
std::optional<AnalysisReply> ReadReplyObject(std::string_view reply_text,
                                             std::initializer_list<std::string_view> expected_members = {});
// The most a search passage shows, in UTF-16 units.
inline constexpr std::size_t PassageMaxLength = 280;
// The stretch of an item's own text (its content, else its summary; one
// field, never the index's joined text of title, tags and follow-up) that a
// search result shows: from the start of the sentence where the first of
// `words` occurs (ignoring case), else where a sentence of the matched
// index chunk occurs, else from the start; white space runs as one space,
// cut at a word with an ellipsis (a leading one when it starts inside a
// sentence). Empty when the item has no text of its own.
std::string Passage(const MemoryItem& item, const std::vector<std::string>& words, std::string_view chunk_text);
std::string WeekdayName(const CivilTime& time);
bool IsPlaceholderText(std::string_view text);
std::string HashHex(std::string_view text);

// Parsers of documents and notes.
std::string BuildDocumentContent(const SourceDocument& document);
// Whether the document's title is the name of its file (a file of an import
// folder): the item's title then, and no part of its content.
bool TitleIsFileName(const SourceDocument& document);
std::vector<std::string> BuildDocumentTags(const SourceDocument& document);
std::optional<std::string> DocumentFollowUp(const SourceDocument& document);
// The first non-empty line without its list markers, up to its first
// sentence end outside a bracket pair ("[Still to come.]" stays whole).
std::string TitleFromText(std::string_view text);
// Truncate for titles: a cut that would fall inside a bracket pair goes
// before the pair's opening bracket instead (unless nothing is left then).
std::string TruncateTitle(std::string_view text, int max);
std::string ExtractHeaderValue(std::string_view text);
std::string ExtractSectionValue(std::string_view text);
std::string CleanHeaderValue(std::string_view text);
bool IsUsableTitle(std::string_view text);
bool IsUsableValue(std::string_view text);
// The derived ids of a document and of a note.
// The id of an item imported from a document: derived from the owner, the
// document's source reference and the digest of its content, so two
// accounts (or a re-import after a deletion) never share an id. Items of
// earlier versions keep their ids (derived from the reference alone).
std::string DocumentId(const SourceDocument& document, std::string_view owner, std::string_view content_digest);
// The source reference of a document: its provider's name and its path.
std::string DocumentSourceRef(const SourceDocument& document);
// The key and id of a note captured at that instant: the time in UTC
// ("+00:00"), so the same in every time zone and on every start.
std::string NoteKey(UtcTime captured_at);
std::string NoteId(UtcTime captured_at);
// The id earlier versions gave such a note: from the local time, with its
// offset from UTC in minutes (the same as NoteId where that offset is 0).
std::string LocalTimeNoteId(UtcTime captured_at, int offset_minutes);

}  // namespace item_text
}  // namespace quelo
