#pragma once
// Unicode text helpers. All text in Quelo is UTF-8 in std::string; lengths
// count UTF-16 code units (what the web page and the stored limits count),
// cuts never split a code point, and "white space" is Unicode White_Space
// (U+00A0 and U+3000 included). Invalid UTF-8 bytes are never white space
// and count as one unit each.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo::text {

// True when the text is empty or holds only Unicode white space.
bool IsBlank(std::string_view text);
inline bool IsBlank(const char* text) { return IsBlank(std::string_view(text)); }
inline bool IsBlank(const std::string& text) { return IsBlank(std::string_view(text)); }
inline bool IsBlank(const std::optional<std::string>& text) {
  return !text || IsBlank(std::string_view(*text));
}

// Removes leading and trailing Unicode white space.
std::string Trim(std::string_view text);
// Trim without a copy: the part of `text` it keeps.
std::string_view TrimmedView(std::string_view text);
std::string TrimStart(std::string_view text);
std::string TrimEnd(std::string_view text);

// Number of UTF-16 code units the text would take.
std::size_t Utf16Length(std::string_view text);

// The longest prefix of at most max_units UTF-16 units that ends on a code
// point boundary.
std::string CutUtf16(std::string_view text, std::size_t max_units);

// The mark that ends a text cut short for showing (U+2026, one unit).
inline constexpr std::string_view Ellipsis = "\u2026";

// The text as shown in at most max_units UTF-16 units: unchanged when it
// fits; otherwise its start ending in Ellipsis (counted in max_units). The
// cut is at the last word boundary (ICU word rules, so also between CJK
// words and emoji) that keeps at least 60% of the room, with white space
// and joining punctuation before it dropped; with no such boundary (one
// long word) it is at the last whole character (grapheme cluster), never
// inside a code point. Every cut text the page shows or the program
// stores for showing goes through here.
std::string CutAtWord(std::string_view text, std::size_t max_units);
// Another program's message for showing: one line (control characters
// removed, line breaks and tabs made spaces), trimmed, and cut at a word
// (CutAtWord) to max_units. Reads only the start of a long text.
std::string OneLineMessage(std::string_view text, std::size_t max_units);

// Unicode simple case folding, code point by code point.
std::string FoldCase(std::string_view text);
// Culture-independent lower and upper case (simple mappings).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);
bool ContainsIgnoreCase(std::string_view text, std::string_view needle);

bool IsValidUtf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string SanitizeUtf8(std::string_view text);
// SanitizeUtf8, then removes control characters (Cc) except tab, CR and LF.
std::string SanitizeForDisplay(std::string_view text);

// Decodes the text into code points (invalid bytes become U+FFFD).
std::vector<char32_t> CodePoints(std::string_view text);
// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);

// Splits on Unicode white space, dropping empty pieces.
std::vector<std::string> SplitOnWhiteSpace(std::string_view text);

// Plain byte helpers.
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quelo::text
