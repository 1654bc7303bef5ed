#pragma once
// TranscriptText: stateless text operations on recognised speech. Pieces
// are cleaned (white space collapsed, line breaks and zero width spaces
// removed) and joined so that sentences start on lines of their own and
// words are separated by one space where the script uses spaces. Nothing
// said is dropped for equalling the text before it: a word said twice is
// kept twice. MergeText finds the overlap of two consecutive recognition
// sessions' texts; AcceptFinalSentence applies it only at such a seam.
// Lengths here count code points.
//
// Thread-safety: all functions are safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelo::voice {

// Empty for blank text; otherwise line breaks and zero width spaces become
// spaces, runs of white space collapse to one space, both ends trimmed.
std::string NormalizeWhitespace(std::string_view text);

// Appends the normalised piece to the transcript: nothing for an empty
// piece; a new line after a sentence end; directly after a line feed,
// before punctuation or next to a script written without spaces (CJK,
// Thai and the like); else after one space. Checks the end in place.
void AppendPiece(std::string& transcript, std::string_view piece);

std::string JoinPieces(const std::vector<std::string>& pieces);

// . ! ? and their ideographic and fullwidth forms.
bool IsSentenceEnd(char32_t c);
// Punctuation (Unicode P*): such a piece follows without a space.
bool JoinsWithoutSpace(char32_t c);

// The characters ignored at the seam of two sessions' texts.
bool IsSeparator(char32_t c);
std::string StripSeparatorsEnd(std::string_view text);
std::string StripSeparatorsStart(std::string_view text);

// The part of incoming that previous does not already end with: an overlap
// of 1 to 6 characters (separators ignored at the seam) is cut and the rest
// trimmed; with no overlap incoming is returned unchanged. An overlap counts
// only when it is whole words: it starts at a word boundary of previous and
// ends at one of incoming (ICU's word rules; an ideograph or kana is a word
// of its own), so "tango." then "golf." keeps "golf.".
inline constexpr std::size_t kMaxMergeOverlap = 6;
std::string MergeText(std::string_view previous, std::string_view incoming);

// The sentences in order, one space between two where the script uses
// spaces (none next to CJK, Thai and the like, nor next to white space).
std::string JoinSentences(const std::vector<std::string>& sentences);

// The live path's context: the last kContextTailLength code points of the
// final text accepted so far, its pieces joined as JoinSentences joins them
// (so a word boundary shows where two pieces meet).
inline constexpr std::size_t kContextTailLength = 80;

// The new part of one final sentence of the live path, with separators and
// white space trimmed from both ends, and the context tail moved on by it.
// Only the first final sentence of a session that follows a rotation is
// merged against the tail (MergeText): that is the one place where a
// service can repeat what the previous session heard. Any other sentence is
// taken whole, even when it equals the text before it (said twice).
std::string AcceptFinalSentence(std::string& tail, std::string_view sentence, bool first_after_rotation);

// The part of incoming after its longest start that the transcript
// already ends with, when that start holds at least kMinRepeatLetters
// letters and digits: what a recogniser heard again at a seam. Only
// letters and digits are compared, case folded, so punctuation and spacing
// that the two recognisers place differently do not matter; at most the
// transcript's last kRepeatWindow of them are looked at. The rest loses its
// leading punctuation and spaces; with no such start incoming comes back
// unchanged.
inline constexpr std::size_t kMinRepeatLetters = 4;
inline constexpr std::size_t kRepeatWindow = 4000;
std::string CutRepeatedStart(std::string_view transcript, std::string_view incoming);

// The last max_chars code points of text.
std::string LastCodePoints(std::string_view text, std::size_t max_chars);
// The first max_chars code points of text.
std::string FirstCodePoints(std::string_view text, std::size_t max_chars);
std::size_t CodePointCount(std::string_view text);

}  // namespace quelo::voice
