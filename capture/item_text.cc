/*
 * Turns raw notes, AI replies and imported documents into the parts of a memory item: title, tags,
 * summary, follow-up, content and id, and picks the passage shown for a search hit. An AI reply
 * goes through ReadReplyObject, which digs the JSON object out of the text, and then
 * ParseAnalysis, which fills the gaps from a fallback such as the one BuildFallbackAnalysis
 * derives locally. The functions share no changing state, just tables and patterns built on first
 * use, so they need no order of calls. Positions are counted in bytes, code points or UTF-16 units
 * depending on the function, and the units must not be mixed.
 */
#include "capture/item_text.h"

#include <fmt/core.h>

#include <unicode/uchar.h>

#include <algorithm>

#include "ai/prompt_dates.h"
#include "capture/capture_texts.h"
#include "store/memory_item.h"
#include "store/sync_state_store.h"
#include "util/crypto.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo::item_text {
namespace texts = capture_texts;

namespace {

bool InSet(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// The end is clamped to the size and an empty range gives an empty string, so callers may pass
// positions at the very end of the text.
std::string FromCodePoints(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end && i < cps.size(); ++i) text::AppendUtf8(out, cps[i]);
  return out;
}

// Strips leading and trailing code points of the set.
std::string TrimChars(std::string_view input, std::u32string_view set) {
  // Bytes that are not valid UTF-8 come back as they are, untrimmed, instead of going through
  // decoding and encoding again.
  if (!text::IsValidUtf8(input)) return std::string(input);
  const auto cps = text::CodePoints(input);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && InSet(cps[begin], set)) ++begin;
  while (end > begin && InSet(cps[end - 1], set)) --end;
  return FromCodePoints(cps, begin, end);
}

// Works on the front alone, so a mark of the set that closes the value stays.
std::string TrimStartChars(std::string_view input, std::u32string_view set) {
  if (!text::IsValidUtf8(input)) return std::string(input);
  const auto cps = text::CodePoints(input);
  std::size_t begin = 0;
  while (begin < cps.size() && InSet(cps[begin], set)) ++begin;
  return FromCodePoints(cps, begin, cps.size());
}

// The text before the first character of the set when that character is
// at position 1 or later; otherwise the whole text.
std::string BeforeFirstOf(std::string_view input, std::u32string_view set) {
  const auto cps = text::CodePoints(input);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // The first hit decides. With '.' in the set, "a.b" gives "a", while ".a.b" comes back whole:
    // a hit at position 0 would leave nothing, and the search does not go on to the second dot.
    if (InSet(cps[i], set)) return i >= 1 ? FromCodePoints(cps, 0, i) : std::string(input);
  }
  return std::string(input);
}

// For each code point, whether it lies inside a bracket pair (after an
// opening bracket whose closing bracket follows; the brackets themselves
// count as outside). An opening bracket that is never closed opens nothing.
std::vector<bool> InsideBrackets(const std::vector<char32_t>& cps) {
  std::vector<bool> inside(cps.size(), false);
  std::vector<char32_t> open;  // closers expected, innermost last
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // The expected closer is tested before the openers, so a character that is both would close
    // its pair instead of opening another one inside it.
    if (!open.empty() && cps[i] == open.back()) {
      open.pop_back();
      continue;
    }
    // Read before a new opener is pushed, so the outermost opener counts as outside and a nested
    // one as inside. In "(a(b)c)" the flags are false, true, true, true, false, true, false.
    inside[i] = !open.empty();
    const std::size_t kind = texts::kOpeningBrackets.find(cps[i]);
    if (kind == std::u32string_view::npos) continue;
    // The two bracket strings are parallel: the index of an opener picks its closer. They must
    // keep the same length and order.
    const char32_t closer = texts::kClosingBrackets[kind];
    // Without this look ahead, an opener that is never closed, as in "a (b. c", would mark the
    // whole rest as inside and hide its sentence end from BeforeFirstOutsideBrackets.
    if (std::find(cps.begin() + static_cast<std::ptrdiff_t>(i) + 1, cps.end(), closer) != cps.end()) {
      open.push_back(closer);
    }
  }
  return inside;
}

// BeforeFirstOf, passing over the characters inside bracket pairs.
std::string BeforeFirstOutsideBrackets(std::string_view input, std::u32string_view set) {
  const auto cps = text::CodePoints(input);
  const std::vector<bool> inside = InsideBrackets(cps);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!inside[i] && InSet(cps[i], set)) return i >= 1 ? FromCodePoints(cps, 0, i) : std::string(input);
  }
  return std::string(input);
}

bool ContainsAny(std::string_view input, std::u32string_view set) {
  for (const char32_t c : text::CodePoints(input)) {
    if (InSet(c, set)) return true;
  }
  return false;
}

// Counts bytes, which is right for an ASCII character: in UTF-8 no longer sequence contains an
// ASCII byte.
std::size_t CountChar(std::string_view input, char c) { return static_cast<std::size_t>(std::count(input.begin(), input.end(), c)); }

// Gives at least one line, even for empty input, and "a\n" gives "a" and an empty line. A '\r'
// before the line break stays on the line and is left to the callers' trimming.
std::vector<std::string> SplitLines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(input.substr(start));
      break;
    }
    lines.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The position just after the first ':' or '：', or npos.
std::size_t AfterColon(std::string_view line) {
  static constexpr std::string_view kFullWidthColon = "\uFF1A";
  const std::size_t ascii = line.find(':');
  const std::size_t wide = line.find(kFullWidthColon);
  if (ascii == std::string_view::npos && wide == std::string_view::npos) return std::string_view::npos;
  // The result is a byte offset, and the two colons differ in length: one byte for ':', three for
  // the full-width one. In "a：b" the wide colon is at 1, so the value starts at 4.
  if (wide == std::string_view::npos || (ascii != std::string_view::npos && ascii < wide)) return ascii + 1;
  return wide + kFullWidthColon.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tag vocabulary and AI replies

const std::vector<std::string>& AllowedTags() {
  // The order matters: the WorkTagIndex, NoteTagIndex and similar constants index this list, so a
  // tag may not move without its constant.
  static const std::vector<std::string> tags = {std::string(texts::kTagWork), std::string(texts::kTagLife),
                                                std::string(texts::kTagMemory), std::string(texts::kTagIdea),
                                                std::string(texts::kTagNote)};
  return tags;
}

const std::string& DefaultTag() { return AllowedTags()[LifeTagIndex]; }

// Keyed by the number of the document's Kind, which BuildDocumentTags casts and looks up. A kind
// without an entry adds no tag.
const std::map<int32_t, std::string>& SourceKindTags() {
  static const std::map<int32_t, std::string> tags = {
      {0, "other"}, {1, AllowedTags()[NoteTagIndex]}, {2, "drop"}, {3, "mail"}, {4, "document"}};
  return tags;
}

// Keyed by the document's State. Numbers without an entry, such as 0 and 3, add no tag.
const std::map<int32_t, std::string>& SourceStateTags() {
  static const std::map<int32_t, std::string> tags = {
      {1, std::string(texts::kFollowUpHeaderLabel)}, {2, "in progress"}, {4, "waiting"}, {5, "done"},
      {6, AllowedTags()[MemoryTagIndex]}, {7, "archived"}, {8, "cancelled"}};
  return tags;
}

std::string Truncate(std::string_view text, int max) {
  // Must come before the cast, which would turn a negative max into a huge limit.
  if (max <= 0) return std::string();
  return text::CutAtWord(text, static_cast<std::size_t>(max));
}

namespace {

bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Where the local title's piece of cps (from `begin`) ends: at a line break,
// an ideographic sentence end, or a '.', '!' or '?' that ends a sentence
// (before white space or the end: "example.com" or "v1.2" goes on).
std::size_t PieceEnd(const std::vector<char32_t>& cps, std::size_t begin) {
  for (std::size_t i = begin; i < cps.size(); ++i) {
    // In "v1.2 is out. Next" the dot at 2 is followed by '2' and passed over, and the dot at 11 is
    // followed by a space and ends the piece. The returned position is that of the end mark
    // itself, so the mark is left out of the title.
    if (!InSet(cps[i], texts::kTitleSplitChars)) continue;
    if (!InSet(cps[i], texts::kTitleWordSentenceEnds)) return i;
    // The test for the last position comes first, since it keeps the next read inside the vector.
    if (i + 1 == cps.size() || IsWhiteSpace(cps[i + 1])) return i;
  }
  return cps.size();
}

bool IsAddressStart(std::string_view piece) {
  for (const std::string_view scheme : texts::kTitleAddressSchemes) {
    // The piece must be longer than the scheme, so a bare scheme with nothing after it is no
    // address. Just the piece is case-folded, so the schemes in the table have to be in folded
    // form already.
    if (piece.size() > scheme.size() && text::StartsWith(text::FoldCase(piece.substr(0, scheme.size())), scheme)) {
      return true;
    }
  }
  return false;
}

// An address as a person reads it: host and path, without the scheme,
// "www.", the query, the fragment and a closing slash.
std::string ReadableAddress(std::string_view address) {
  std::string out(address.substr(address.find("//") + 2));
  if (const std::size_t cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  if (text::StartsWith(text::FoldCase(std::string_view(out).substr(0, 4)), "www.")) out.erase(0, 4);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Takes the first sentence or line of the text, cut to kFallbackTitleMax. The result can be empty
// for text that is not: "! hi" ends its first piece at position 0. BuildFallbackAnalysis puts
// FallbackTitle in place of such a title.
std::string LocalTitle(std::string_view text_in) {
  const std::string t = text::Trim(text_in);
  if (t.empty()) return std::string();
  const auto cps = text::CodePoints(t);
  std::size_t end = PieceEnd(cps, 0);
  std::string title = text::TrimEnd(FromCodePoints(cps, 0, end));
  if (IsAddressStart(title)) {
    // A note that opens with a web address: the words after the address
    // (on its line, else the next piece), else the address made readable.
    std::size_t address_end = 0;
    while (address_end < cps.size() && !IsWhiteSpace(cps[address_end])) ++address_end;
    // Read from the code points up to the first white space, not from the title, because a split
    // character inside the address may have ended the title early.
    const std::string address = FromCodePoints(cps, 0, address_end);
    std::size_t rest = address_end;
    while (rest < cps.size() && IsWhiteSpace(cps[rest])) ++rest;
    std::string after = text::Trim(FromCodePoints(cps, rest, PieceEnd(cps, rest)));
    // When a second address follows the first, it is no better as a title, so the first one is
    // made readable instead.
    title = !text::IsBlank(after) && !IsAddressStart(after) ? std::move(after) : ReadableAddress(address);
  }
  return text::CutAtWord(title, texts::kFallbackTitleMax);
}

// Unlike LocalTitle, this stops at the first split character even inside a word and gives
// addresses no special treatment: "v1.2 is out" gives "v1" here.
std::string EarlierLocalTitle(std::string_view text_in) {
  const std::string t = text::Trim(text_in);
  const auto cps = text::CodePoints(t);
  std::size_t end = 0;
  while (end < cps.size() && !InSet(cps[end], texts::kTitleSplitChars)) ++end;
  return text::CutAtWord(text::TrimEnd(FromCodePoints(cps, 0, end)), texts::kFallbackTitleMax);
}

// Repairs a title that is a cut-off beginning of the content and shows other titles as they are.
// What follows the title in the content tells the cases apart: a sentence end, a dot inside a
// word, white space, or the rest of a split word.
std::string ShownTitle(std::string_view title, std::string_view content) {
  std::string shown = text::Trim(title);
  const std::string whole = text::Trim(content);
  // A title that already ends in an ellipsis, is as long as the content or is not its beginning
  // was not silently cut from it, so it stands.
  if (shown.empty() || text::EndsWith(shown, text::Ellipsis) || whole.size() <= shown.size() ||
      !text::StartsWith(whole, shown)) {
    return shown;
  }
  // Four bytes are the longest UTF-8 sequence, so the first code point after the title is
  // complete.
  const std::vector<char32_t> next = text::CodePoints(std::string_view(whole).substr(shown.size(), 4));
  // A title that ends where the text's first sentence ends is whole; one
  // that earlier versions cut at a dot inside a word ("https://example")
  // is the local title of today.
  if (next.empty()) return shown;
  if (InSet(next[0], texts::kTitleSplitChars)) {
    // For the content "v1.2 is out", the title "v1" is followed by '.' and '2', so the title is
    // built anew. For "Done. Next", the title "Done" is followed by '.' and a space and stays.
    const bool inside_word = InSet(next[0], texts::kTitleWordSentenceEnds) && next.size() > 1 &&
                             !IsWhiteSpace(next[1]);
    return inside_word ? LocalTitle(whole) : shown;
  }
  // Cut at a word end: only the ellipsis is missing.
  std::string first;
  text::AppendUtf8(first, next[0]);
  if (text::IsBlank(first)) return shown + std::string(text::Ellipsis);
  // The title stops in the middle of a word. Cutting the content again within the title's own
  // length moves the end back to a word boundary.
  return text::CutAtWord(whole, text::Utf16Length(shown));
}

// The tag is trimmed, but the comparison is exact: a different case is a different tag.
bool IsAllowedTag(std::string_view tag) {
  const std::string trimmed = text::Trim(tag);
  for (const auto& allowed : AllowedTags()) {
    if (allowed == trimmed) return true;
  }
  return false;
}

// Blank tags, tags outside the vocabulary and duplicates are dropped silently, so the list stays
// free of them whatever an AI reply contains.
void AddTag(const std::optional<std::string>& tag, std::vector<std::string>& list) {
  if (text::IsBlank(tag)) return;
  std::string t = text::Trim(*tag);
  if (!IsAllowedTag(t)) return;
  for (const auto& entry : list) {
    if (entry == t) return;
  }
  list.push_back(std::move(t));
}

// The first list has priority: its tags are added first and so survive when the result is cut to
// TagsMaxCount. A null pointer counts as an empty list, and when no tag is accepted the default
// one is used.
std::vector<std::string> MergeTags(const std::vector<std::string>* first,
                                                   const std::vector<std::string>* second) {
  std::vector<std::string> result;
  if (first) {
    for (const auto& tag : *first) AddTag(tag, result);
  }
  if (second) {
    for (const auto& tag : *second) AddTag(tag, result);
  }
  if (result.empty()) result.push_back(DefaultTag());
  if (result.size() > static_cast<std::size_t>(TagsMaxCount)) result.resize(TagsMaxCount);
  return result;
}

// A missing key and a value of another type, such as a number or null, both give an empty string,
// which ParseAnalysis treats as not given.
std::string GetJsonString(const AnalysisReply& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->second.is_string()) return std::string();
  return it->second.get<std::string>();
}

// Unsuitable elements are skipped one by one, so a single number or blank string does not cost the
// rest of the list. The strings are neither trimmed nor checked against the tag vocabulary; AddTag
// does that.
std::vector<std::string> GetJsonStringList(const AnalysisReply& reply, std::string_view key) {
  std::vector<std::string> list;
  auto it = reply.find(key);
  if (it == reply.end() || !it->second.is_array()) return list;
  for (const auto& element : it->second) {
    if (!element.is_string()) continue;
    std::string value = element.get<std::string>();
    if (text::IsBlank(value)) continue;
    list.push_back(std::move(value));
  }
  return list;
}

namespace {

// The end of the JSON object that opens at text[start] ('{'), honouring
// strings and escapes; npos when it never closes.
std::size_t MatchingBrace(std::string_view text, std::size_t start) {
  int depth = 0;
  std::size_t end = std::string_view::npos;
  json::ForEachBracket(text, start, [&](std::size_t i, char c) {
    // Square brackets are passed over without counting. For {"a":{"b":1}} the depth goes 1, 2, 1,
    // 0, and the brace that brings it to 0 is the end.
    if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      end = i;
      return false;
    }
    return true;
  });
  return end;
}

// Arrays and bare values are refused as well as broken JSON, since the callers read named members.
std::optional<json::Json> ParseObject(std::string_view candidate) {
  json::Json document = json::ParseOrDiscarded(candidate);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

// Reasoning blocks that some models write before their answer; they may
// hold braces of their own.
constexpr std::pair<std::string_view, std::string_view> kReasoningBlocks[] = {
    {"<think>", "</think>"}, {"<thinking>", "</thinking>"}, {"<reasoning>", "</reasoning>"}};

// The text without its closed reasoning blocks. An unclosed block stays:
// the object scan still looks inside it.
// Each kind is one pass that copies the kept parts, so the cost stays
// linear in the text's length however many blocks there are.
std::string WithoutReasoning(std::string text) {
  for (const auto& [open, close] : kReasoningBlocks) {
    std::string kept;
    std::size_t from = 0;
    for (std::size_t start = text.find(open); start != std::string::npos; start = text.find(open, from)) {
      // The block ends at the first closing mark after its opening one; the search for the next
      // block goes on behind it, at `from`.
      const std::size_t end = text.find(close, start + open.size());
      if (end == std::string::npos) break;
      if (kept.empty()) kept.reserve(text.size());
      kept.append(text, from, start - from);
      from = end + close.size();
    }
    // A closed block moves `from` past its closing mark, so 0 means that nothing was removed and
    // the text can stay as it is.
    if (from == 0) continue;
    kept.append(text, from, std::string::npos);
    text = std::move(kept);
  }
  return text;
}

bool HasAnyMember(const json::Json& object, std::initializer_list<std::string_view> names) {
  // With no expected names the first object that parses is accepted.
  if (names.size() == 0) return true;
  for (std::string_view name : names) {
    if (object.contains(name)) return true;
  }
  return false;
}

// How many opening braces the scan tries, so a long reply full of stray
// braces costs a bounded time.
constexpr int kMaxObjectStarts = 64;

}  // namespace

std::optional<AnalysisReply> ReadReplyObject(std::string_view reply_text,
                                             std::initializer_list<std::string_view> expected_members) {
  // The positions below refer to this cleaned copy, not to reply_text.
  const std::string text = WithoutReasoning(text::SanitizeUtf8(reply_text));
  const std::size_t first_open = text.find('{');
  if (first_open == std::string::npos) return std::nullopt;
  // Each balanced object in turn; the first with an expected member wins,
  // else the first that parses.
  std::optional<json::Json> document;
  std::optional<json::Json> first_parsed;
  int starts = 0;
  // Failed and parsed candidates both count towards the limit.
  for (std::size_t open = first_open; open != std::string::npos && starts < kMaxObjectStarts; ++starts) {
    const std::size_t close = MatchingBrace(text, open);
    std::optional<json::Json> candidate;
    if (close != std::string::npos) candidate = ParseObject(std::string_view(text).substr(open, close - open + 1));
    if (!candidate) {
      // A span that does not parse may still hold a good object, so the scan goes on at the next
      // brace inside it: "{see {"a":1}}" fails as a whole, and the brace at 5 then gives {"a":1}.
      open = text.find('{', open + 1);
      continue;
    }
    if (HasAnyMember(*candidate, expected_members)) {
      document = std::move(candidate);
      break;
    }
    if (!first_parsed) first_parsed = std::move(candidate);
    // A parsed object is skipped as a whole, so an object nested in it is not taken for the reply.
    open = text.find('{', close + 1);
  }
  if (!document) document = std::move(first_parsed);
  if (!document) {
    // Like a greedy pattern: from the first opening to the last closing brace.
    const std::size_t last = text.rfind('}');
    // In "} {" the last closing brace lies before the first opening one, and the length computed
    // below would wrap.
    if (last == std::string::npos || last < first_open) return std::nullopt;
    document = ParseObject(std::string_view(text).substr(first_open, last - first_open + 1));
  }
  if (!document) return std::nullopt;
  // An object without members gives an empty reply, not nullopt, so callers can tell it from text
  // that holds no object.
  AnalysisReply reply;
  for (auto it = document->begin(); it != document->end(); ++it) reply[it.key()] = it.value();
  return reply;
}

// ---------------------------------------------------------------------------
// Search passages

namespace {

// Ends of a sentence (and of a line) where a passage may start after.
constexpr std::u32string_view kSentenceEnds = U"\n\r.!?;\u3002\uFF01\uFF1F\uFF1B";
// A match further than this into its sentence starts the passage a little
// before the match instead, inside the sentence.
constexpr std::size_t kLeadMax = PassageMaxLength / 3;
// Must not be larger than kLeadMax: Passage subtracts it from the anchor when the lead exceeds
// kLeadMax, and that is what keeps the subtraction from going below the sentence's start.
constexpr std::size_t kLeadInsideSentence = PassageMaxLength / 5;
// Pieces of the matched chunk shorter than this are not looked up.
constexpr std::size_t kChunkPieceMin = 12;

bool IsSpaceCp(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// The first position of `needle` in `hay` (both lower-cased code points),
// or npos.
std::size_t FindCodePoints(const std::vector<char32_t>& hay, const std::vector<char32_t>& needle) {
  // An empty needle counts as not found; std::search would report it at position 0.
  if (needle.empty() || needle.size() > hay.size()) return std::string::npos;
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

std::vector<char32_t> LowerCodePoints(std::string_view text) { return text::CodePoints(text::ToLower(text)); }

// Where the first of the words occurs in the field, or npos.
std::size_t FirstWord(const std::vector<char32_t>& lower, const std::vector<std::string>& words) {
  // The earliest position in the field wins, not the first word of the list: for the words "b" and
  // "a", the field "a b" gives 0. npos is the largest value, so it serves as the start for min and
  // remains when no word occurs. Words also match inside longer ones.
  std::size_t best = std::string::npos;
  for (const std::string& word : words) {
    if (text::IsBlank(word)) continue;
    best = std::min(best, FindCodePoints(lower, LowerCodePoints(text::Trim(word))));
  }
  return best;
}

// Where a sentence of the chunk occurs in the field, or npos.
std::size_t ChunkSentence(const std::vector<char32_t>& lower, std::string_view chunk_text) {
  const std::vector<char32_t> chunk = LowerCodePoints(chunk_text);
  std::size_t begin = 0;
  // The index runs one past the last code point, so a final sentence without an end mark is looked
  // up too.
  for (std::size_t i = 0; i <= chunk.size(); ++i) {
    if (i < chunk.size() && !InSet(chunk[i], kSentenceEnds)) continue;
    std::size_t b = begin, e = i;
    while (b < e && IsSpaceCp(chunk[b])) ++b;
    while (e > b && IsSpaceCp(chunk[e - 1])) --e;
    // The chunk may glue the title (or a tag) before a sentence: without a
    // match, its leading words are dropped one by one.
    while (e - b >= kChunkPieceMin) {
      // If the field holds "the train leaves at noon" and the chunk has "trip the train leaves at
      // noon", the first search fails, "trip" is dropped and the second one hits. Each miss
      // shortens the piece by a word, so the loop ends once fewer than kChunkPieceMin code points
      // are left.
      const std::size_t at =
          FindCodePoints(lower, std::vector<char32_t>(chunk.begin() + static_cast<std::ptrdiff_t>(b),
                                                      chunk.begin() + static_cast<std::ptrdiff_t>(e)));
      if (at != std::string::npos) return at;
      while (b < e && !IsSpaceCp(chunk[b])) ++b;
      while (b < e && IsSpaceCp(chunk[b])) ++b;
    }
    begin = i + 1;
  }
  return std::string::npos;
}

}  // namespace

// Finds an anchor in the content or summary, goes back to the start of its sentence, and returns
// the text from there with white space flattened and the length limited to PassageMaxLength. Both
// fields empty give an empty passage.
std::string Passage(const MemoryItem& item, const std::vector<std::string>& words, std::string_view chunk_text) {
  std::vector<std::vector<char32_t>> fields;
  for (const std::string* field : {&item.Content, &item.Summary}) {
    const std::string trimmed = text::Trim(text::SanitizeForDisplay(*field));
    if (!trimmed.empty()) fields.push_back(text::CodePoints(trimmed));
  }
  if (fields.empty()) return std::string();

  // The field and the position that matched: the question's words first,
  // then the chunk the similarity search found.
  std::size_t chosen = 0, anchor = std::string::npos;
  // The finder is the outer loop, so a question word in the summary beats a chunk sentence in the
  // content. Within one finder the content is searched first.
  for (const auto& finder : {0, 1}) {
    for (std::size_t f = 0; f < fields.size() && anchor == std::string::npos; ++f) {
      std::string joined;
      for (const char32_t c : fields[f]) text::AppendUtf8(joined, c);
      // The anchor is found in the lowered text but used as an index into the field itself, so
      // both must line up code point by code point. A field where the counts differ is not
      // searched.
      const std::vector<char32_t> lower = LowerCodePoints(joined);
      // Simple case mapping keeps one code point per code point.
      if (lower.size() != fields[f].size()) continue;
      anchor = finder == 0 ? FirstWord(lower, words)
                           : (text::IsBlank(chunk_text) ? std::string::npos : ChunkSentence(lower, chunk_text));
      if (anchor != std::string::npos) chosen = f;
    }
    if (anchor != std::string::npos) break;
  }
  const std::vector<char32_t>& field = fields[chosen];
  // Without a match the passage starts at the beginning of the first field, which is the content
  // unless that is empty.
  if (anchor == std::string::npos) anchor = 0;

  // Back to the start of the anchor's sentence, unless that is far.
  std::size_t start = anchor;
  while (start > 0 && !InSet(field[start - 1], kSentenceEnds)) --start;
  while (start < anchor && IsSpaceCp(field[start])) ++start;
  bool inside_sentence = false;
  if (anchor - start > kLeadMax) {
    // If PassageMaxLength were 300, an anchor at 250 in a sentence that starts at 10 would have a
    // lead of 240, more than 100, so the start moves to 190 and on to the next word. Both loops
    // below stop at the anchor, so the match is not skipped; in text without spaces the passage
    // starts right at it.
    start = anchor - kLeadInsideSentence;
    while (start < anchor && !IsSpaceCp(field[start])) ++start;
    while (start < anchor && IsSpaceCp(field[start])) ++start;
    inside_sentence = true;
  }

  // White space runs as one space.
  std::string flat;
  bool space = false;
  for (std::size_t i = start; i < field.size(); ++i) {
    if (IsSpaceCp(field[i])) {
      space = true;
      continue;
    }
    // The space is written when a visible character follows and something stands before it, so the
    // passage neither begins nor ends with one.
    if (space && !flat.empty()) flat.push_back(' ');
    space = false;
    text::AppendUtf8(flat, field[i]);
    // Enough for the cut to see past the longest passage.
    if (flat.size() > PassageMaxLength * 8) break;
  }
  if (!inside_sentence) return text::CutAtWord(flat, PassageMaxLength);
  // The ellipsis in front is taken off the limit, so the passage stays within PassageMaxLength
  // with it.
  return std::string(text::Ellipsis) + text::CutAtWord(flat, PassageMaxLength - text::Utf16Length(text::Ellipsis));
}

std::string WeekdayName(const CivilTime& time) {
  return std::string(prompt_dates::WeekdayName(time));
}

std::string HashHex(std::string_view text) { return crypto::Sha256Hex(text); }

// Without a reply the fallback is returned whole. Otherwise the two are merged field by field, so
// a reply that gives a title and no tags keeps its title and gets the fallback's tags. The reply's
// tags are taken as written here, outside the vocabulary or not.
AnalysisResult ParseAnalysis(const AnalysisResult& fallback,
                                             const std::optional<AnalysisReply>& reply) {
  if (!reply) return fallback;
  AnalysisResult a;
  a.Title = GetJsonString(*reply, texts::kTitleKey);
  a.Summary = GetJsonString(*reply, texts::kSummaryKey);
  a.Tags = GetJsonStringList(*reply, texts::kTagsKey);
  a.Keywords = GetJsonStringList(*reply, texts::kKeywordsKey);
  a.TimeHint = GetJsonString(*reply, texts::kTimeHintKey);
  a.FollowUp = GetJsonString(*reply, texts::kFollowUpKey);
  a.ExtractedText = GetJsonString(*reply, texts::kExtractedTextKey);
  // ExtractedText is left out of the filling in below: when the reply has none, it stays empty
  // even if the fallback has one.
  if (a.Title.empty()) a.Title = fallback.Title;
  if (a.Summary.empty()) a.Summary = fallback.Summary;
  if (a.Tags.empty()) a.Tags = fallback.Tags;
  if (a.Keywords.empty()) a.Keywords = fallback.Keywords;
  if (a.TimeHint.empty()) a.TimeHint = fallback.TimeHint;
  if (a.FollowUp.empty()) a.FollowUp = fallback.FollowUp;
  return a;
}

// ---------------------------------------------------------------------------
// Fallback analysis

AnalysisResult BuildFallbackAnalysis(const std::optional<std::string>& text_in,
                                                     const std::optional<std::string>& file_name) {
  // Compiled once, on the first call; C++ makes the initialisation of local statics safe between
  // threads.
  static const Regex tag1(texts::kTagPattern1), tag2(texts::kTagPattern2), tag3(texts::kTagPattern3),
      tag4(texts::kTagPattern4), follow_up(texts::kFollowUpPattern);
  const std::string t = text_in ? text::Trim(*text_in) : std::string();
  AnalysisResult result;
  std::string title;
  // The title comes from the text, else from the file name, else from FallbackTitle. A missing
  // text is treated like a blank one.
  if (!t.empty()) {
    title = LocalTitle(t);
  } else if (file_name) {
    std::string leaf = *file_name;
    const std::size_t slash = leaf.find_last_of("/\\");
    if (slash != std::string::npos) leaf = leaf.substr(slash + 1);
    const std::size_t dot = leaf.rfind('.');
    // Only the last extension goes, so "report.final.txt" gives "report.final". A dot at position
    // 0 is kept, or ".notes" would lose its whole name.
    if (dot != std::string::npos && dot > 0) leaf = leaf.substr(0, dot);
    title = leaf;
  } else {
    title = std::string(FallbackTitle);
  }
  // Catches text whose first piece is empty, such as "! hi", and a path that ends in a slash and
  // so has no leaf.
  if (text::IsBlank(title)) title = std::string(FallbackTitle);
  result.Title = title;

  const auto& tags = AllowedTags();
  // The order is the priority: text that matches several patterns gets the tag of the first one
  // alone.
  if (tag1.Search(t)) {
    result.Tags = {tags[WorkTagIndex]};
  } else if (tag2.Search(t)) {
    result.Tags = {tags[NoteTagIndex]};
  } else if (tag3.Search(t)) {
    result.Tags = {tags[MemoryTagIndex]};
  } else if (tag4.Search(t)) {
    result.Tags = {tags[IdeaTagIndex]};
  } else {
    result.Tags = {tags[LifeTagIndex]};
  }
  if (auto match = follow_up.FirstMatch(t); match && match->size() > 1) {
    // The group may have taken no part in the match, in which case the follow-up is empty.
    result.FollowUp = text::Trim((*match)[1].value_or(""));
  }
  result.Summary = text::CutAtWord(t, texts::kFallbackSummaryMax);
  return result;
}

// ---------------------------------------------------------------------------
// Placeholders

bool IsPlaceholderText(std::string_view input) {
  // Tests the input in two forms: `a` with its edge characters trimmed, and `b` with the noise
  // removed as well. A listed word has to be the whole form, a fragment may be anywhere in it and
  // a prefix at its start; one hit in either form is enough.
  static const Regex noise(texts::kPlaceholderNoisePattern);
  const std::string a = text::Trim(TrimChars(text::Trim(input), texts::kPlaceholderTrimChars));
  if (a.empty()) return true;
  const std::string b =
      text::Trim(TrimChars(text::Trim(noise.ReplaceAll(a, "")), texts::kPlaceholderEdgeChars));
  for (const std::string* c : {&a, &b}) {
    // `a` is known to hold something by now, so this concerns `b`: input made of nothing but noise
    // is a placeholder too.
    if (c->empty()) return true;
    for (const auto word : texts::kPlaceholderWords) {
      if (*c == word) return true;
    }
    for (const auto fragment : texts::kPlaceholderFragments) {
      if (c->find(fragment) != std::string::npos) return true;
    }
    for (const auto prefix : texts::kPlaceholderPrefixes) {
      if (text::StartsWith(*c, prefix)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Documents

std::string DocumentSourceRef(const SourceDocument& document) {
  return document.SourceName + std::string(SyncStateStore::IdSeparator) + document.SourcePath;
}

// Owner, source, path and digest all go into the id, so two accounts get different ids for the
// same document, and so does one document under two digests. The order and the separator are part
// of the result: changing either gives ids that no longer match those made before.
std::string DocumentId(const SourceDocument& document, std::string_view owner, std::string_view content_digest) {
  const std::string separator(SyncStateStore::IdSeparator);
  return crypto::DerivedId(std::string(owner) + separator + DocumentSourceRef(document) + separator +
                           std::string(content_digest));
}

// Puts the title first, then the author and subject lines, then the body, leaving out empty parts
// so that no stray separators appear.
std::string BuildDocumentContent(const SourceDocument& document) {
  std::vector<std::string> lines;
  if (document.Author && !document.Author->empty()) lines.push_back(std::string(texts::kAuthorLabel) + *document.Author);
  if (document.Subject && !document.Subject->empty()) {
    lines.push_back(std::string(texts::kSubjectLabel) + *document.Subject);
  }
  std::vector<std::string> parts;
  // A file's title is its name: the item's title, never part of its text.
  if (!document.Title.empty() && !TitleIsFileName(document)) parts.push_back(document.Title);
  if (!lines.empty()) parts.push_back(text::Join(lines, MemoryItem::ContentSeparator));
  if (!document.Content.empty()) parts.push_back(document.Content);
  std::string joined = text::Trim(text::Join(parts, MemoryItem::ContentSeparator));
  if (!joined.empty()) return joined;
  // Nothing visible was left after trimming. A file gets the fixed text here, since its title is
  // its name and does not belong in the content.
  return document.Title.empty() || TitleIsFileName(document) ? std::string(texts::kEmptyDocumentText)
                                                               : document.Title;
}

bool TitleIsFileName(const SourceDocument& document) { return document.Kind == SourceKind::Folder; }

// Collects the document's own tags, then the one for its kind, then the one for its state. Since
// the list stops at TagsMaxCount, a document with that many distinct tags of its own gets neither
// of the others. Unlike MergeTags, this does not hold the tags to the vocabulary and adds no
// default.
std::vector<std::string> BuildDocumentTags(const SourceDocument& document) {
  std::vector<std::string> candidates = document.Tags;
  if (auto it = SourceKindTags().find(static_cast<int32_t>(document.Kind));
      it != SourceKindTags().end() && !it->second.empty()) {
    candidates.push_back(it->second);
  }
  if (auto it = SourceStateTags().find(document.State); it != SourceStateTags().end() && !it->second.empty()) {
    candidates.push_back(it->second);
  }
  std::vector<std::string> result;
  for (auto& tag : candidates) {
    if (text::IsBlank(tag)) continue;
    if (std::find(result.begin(), result.end(), tag) != result.end()) continue;
    result.push_back(tag);
    if (result.size() == static_cast<std::size_t>(TagsMaxCount)) break;
  }
  return result;
}

std::optional<std::string> DocumentFollowUp(const SourceDocument& document) {
  if (document.State != SourceDocument::TaskState) return std::nullopt;
  // The title says what the task is, unless it is blank or a file name; then the content has to
  // serve.
  const bool by_title = !text::IsBlank(document.Title) && !TitleIsFileName(document);
  std::string value = text::Trim(by_title ? document.Title : document.Content);
  if (value.empty()) return std::nullopt;
  // Keeps the first sentence. A value that opens with an end mark comes back whole from
  // BeforeFirstOf, so it is not lost.
  value = text::Trim(BeforeFirstOf(value, texts::kSentenceEndChars));
  if (value.empty()) return std::nullopt;
  return Truncate(value, 200);
}

// ---------------------------------------------------------------------------
// Notes

namespace {

// The note key of an instant written as the civil time at that offset.
std::string NoteKeyAt(UtcTime captured_at, int offset_seconds) {
  // Full precision: two notes in the same second are two notes.
  const CivilTime civil = (captured_at + std::chrono::seconds(offset_seconds)).ToCivilUtc();
  // The sign is written separately, so the division works on the absolute value: -19800 seconds
  // give "-05:30", where dividing the negative number would put a minus into the hours and the
  // minutes.
  const int abs_offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  // NoteId and LocalTimeNoteId hash this string, so a change to its form, down to the six digits
  // of the fraction or the "+00:00" of a zero offset, changes the ids.
  return std::string(texts::kNoteKeyPrefix) +
         fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", civil.year, civil.month, civil.day,
                     civil.hour, civil.minute, civil.second, civil.microsecond, offset_seconds < 0 ? '-' : '+',
                     abs_offset / 3600, (abs_offset % 3600) / 60);
}

}  // namespace

std::string NoteKey(UtcTime captured_at) { return NoteKeyAt(captured_at, 0); }

std::string NoteId(UtcTime captured_at) {
  return crypto::DerivedId(std::string(texts::kNoteIdPrefix) + NoteKey(captured_at));
}

// The same instant gives a different id for each offset, because the written time differs; offset
// 0 gives the same id as NoteId. The offset is in minutes here and in seconds in NoteKeyAt.
std::string LocalTimeNoteId(UtcTime captured_at, int offset_minutes) {
  return crypto::DerivedId(std::string(texts::kNoteIdPrefix) + NoteKeyAt(captured_at, offset_minutes * 60));
}

// Takes the first line that still holds something once its leading marker characters are stripped,
// so a line of markers alone is passed over. The line is then cut at its first sentence end
// outside brackets, which keeps a bracketed remark with a dot in it whole.
std::string TitleFromText(std::string_view input) {
  std::string candidate;
  for (const auto& line : SplitLines(input)) {
    std::string value = text::Trim(TrimStartChars(text::Trim(line), texts::kTitleMarkerChars));
    if (!value.empty()) {
      candidate = std::move(value);
      break;
    }
  }
  if (candidate.empty()) return std::string();
  return text::Trim(BeforeFirstOutsideBrackets(candidate, texts::kSentenceEndChars));
}

// Truncates like Truncate, but when the cut falls inside a bracket pair it moves back to before
// the pair: "Plan (first draft version)" cut to "Plan (first…" becomes "Plan…".
std::string TruncateTitle(std::string_view text, int max) {
  std::string cut = Truncate(text, max);
  if (cut.size() >= text.size() || !text::EndsWith(cut, text::Ellipsis)) return cut;
  const auto whole = text::CodePoints(text);
  // The number of code points before the ellipsis. The kept part is the beginning of the text, so
  // this count is also a position in `whole`.
  const std::size_t kept = text::CodePoints(std::string_view(cut).substr(0, cut.size() - text::Ellipsis.size())).size();
  // The outermost pair opened in the kept part and closed only after it.
  std::vector<std::pair<char32_t, std::size_t>> open;  // closer, opener's position
  for (std::size_t i = 0; i < kept && i < whole.size(); ++i) {
    if (!open.empty() && whole[i] == open.back().first) {
      open.pop_back();
      continue;
    }
    const std::size_t kind = texts::kOpeningBrackets.find(whole[i]);
    if (kind == std::u32string_view::npos) continue;
    const char32_t closer = texts::kClosingBrackets[kind];
    // Sought in the whole text, not just the kept part, because the pairs of interest close after
    // the cut. An opener without a closer is ignored, as in InsideBrackets.
    if (std::find(whole.begin() + static_cast<std::ptrdiff_t>(i) + 1, whole.end(), closer) != whole.end()) {
      open.emplace_back(closer, i);
    }
  }
  if (open.empty()) return cut;
  // The front entry is the outermost open pair; cutting before an inner one would leave the outer
  // bracket open.
  std::string before = text::TrimEnd(FromCodePoints(whole, 0, open.front().second));
  // A title that begins with the bracket would have nothing left, so it keeps the plain cut.
  if (before.empty()) return cut;
  return before + std::string(text::Ellipsis);
}

// The steps build on one another: removing the noise can bring edge characters to the ends, so the
// edges are trimmed after it, and white space is trimmed again whenever a removal may have exposed
// it.
std::string CleanHeaderValue(std::string_view input) {
  std::string value = text::Trim(TrimStartChars(text::Trim(input), texts::kHeaderLeadChars));
  value = text::ReplaceAll(value, texts::kHeaderNoiseA, "");
  value = text::ReplaceAll(value, texts::kHeaderNoiseB, "");
  value = text::Trim(TrimChars(text::Trim(value), texts::kHeaderEdgeChars));
  return value;
}

bool IsUsableTitle(std::string_view value) {
  if (text::IsBlank(value)) return false;
  const std::size_t length = text::Utf16Length(value);
  // Counted in UTF-16 units, so one character outside the basic plane, such as most emoji, already
  // has length 2.
  if (length < 2 || length > 48) return false;
  // Two or more bars suggest a table row, not a title.
  if (CountChar(value, '|') >= 2) return false;
  if (ContainsAny(value, texts::kTitleForbiddenChars)) return false;
  return !IsPlaceholderText(value);
}

// Looser than IsUsableTitle: up to 200 units long, and the characters forbidden in titles are
// allowed.
bool IsUsableValue(std::string_view value) {
  if (text::IsBlank(value)) return false;
  const std::size_t length = text::Utf16Length(value);
  if (length < 2 || length > 200) return false;
  if (CountChar(value, '|') >= 2) return false;
  return !IsPlaceholderText(value);
}

// Looks for a line with the title label and takes the value after its colon, or failing that the
// line below. Returns an empty string when neither is usable.
std::string ExtractHeaderValue(std::string_view input) {
  if (text::IsBlank(input)) return std::string();
  const auto lines = SplitLines(input);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(texts::kTitleHeaderLabel) == std::string::npos) continue;
    const std::string line = text::Trim(lines[i]);
    if (const std::size_t after = AfterColon(line); after != std::string::npos) {
      std::string value = CleanHeaderValue(std::string_view(line).substr(after));
      if (IsUsableTitle(value)) return value;
    }
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string value = CleanHeaderValue(lines[j]);
      if (value.empty()) continue;
      // The first line below the label that is not empty after cleaning decides. If it is unusable
      // the search ends, so that text further down is not mistaken for the title.
      return IsUsableTitle(value) ? value : std::string();
    }
  }
  return std::string();
}

// Finds the follow-up behind its label or in the section under it. Unlike ExtractHeaderValue, it
// passes over unusable lines and goes on until the next heading.
std::string ExtractSectionValue(std::string_view input) {
  if (text::IsBlank(input)) return std::string();
  bool in_section = false;
  for (const auto& raw : SplitLines(input)) {
    const std::string line = text::Trim(raw);
    // Tested before the heading check below, so a label line that itself starts with '#' opens the
    // section instead of ending it.
    if (line.find(texts::kFollowUpHeaderLabel) != std::string::npos) {
      if (const std::size_t after = AfterColon(line); after != std::string::npos) {
        std::string value = CleanHeaderValue(std::string_view(line).substr(after));
        if (IsUsableValue(value)) return value;
      }
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // The next heading closes the section; what comes after it belongs to something else.
    if (text::StartsWith(line, "#")) return std::string();
    std::string value = CleanHeaderValue(line);
    if (IsUsableValue(value)) return value;
  }
  return std::string();
}

}  // namespace quelo::item_text
