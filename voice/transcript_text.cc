#include "voice/transcript_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "util/regex.h"
#include "util/text.h"

namespace quelo::voice {
namespace {

const Regex& CollapsePattern() {
  static const Regex pattern("\\s+");
  return pattern;
}

// Byte length of the UTF-8 sequence starting with lead byte b (1 for
// invalid bytes, which then count as one character each).
std::size_t SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// Offsets of the code point starts, cut at invalid or short sequences.
std::size_t NextBoundary(std::string_view text, std::size_t at) {
  const std::size_t n = SequenceLength(static_cast<unsigned char>(text[at]));
  if (at + n > text.size()) return at + 1;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return at + 1;
  }
  return at + n;
}

std::size_t PreviousBoundary(std::string_view text, std::size_t end) {
  // Walk back over at most three continuation bytes to a lead byte whose
  // sequence ends exactly at `end`.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    const unsigned char b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) != 0x80) {
      return NextBoundary(text, start) == end ? start : end - 1;
    }
  }
  return end - 1;
}

char32_t Decode(std::string_view text, std::size_t at, std::size_t end) {
  const auto points = text::CodePoints(text.substr(at, end - at));
  return points.empty() ? U'\uFFFD' : points.front();
}

// Scripts written without spaces between words: each ideograph or kana is
// taken as a word of its own, and sentences follow each other directly.
bool WrittenWithoutSpaces(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_IDEOGRAPHIC)) return true;
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF60)) return true;  // CJK and fullwidth punctuation
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(cp, &status)) {
    case USCRIPT_HAN: case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA: case USCRIPT_THAI:
    case USCRIPT_LAO: case USCRIPT_KHMER: case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

// The word boundaries of one text, asked by code point position. Each
// instance has its own iterator (a clone of one made per thread: making one
// reads ICU's rules), so two texts' boundaries never mix.
class WordBoundaries {
 public:
  explicit WordBoundaries(std::string_view text)
      : text_(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t next = NextBoundary(text, at);
      points_.push_back(Decode(text, at, next));
      at = next;
    }
    if (const icu::BreakIterator* prototype = Prototype()) {
      words_.reset(prototype->clone());
      if (words_) words_->setText(text_);
    }
  }
  // True at either end, next to a character of a script written without
  // spaces, and where ICU's word rules put a boundary.
  bool IsBoundary(std::size_t point) {
    if (point == 0 || point >= points_.size()) return true;
    if (WrittenWithoutSpaces(points_[point - 1]) || WrittenWithoutSpaces(points_[point])) return true;
    if (!words_) return true;
    return words_->isBoundary(text_.moveIndex32(0, static_cast<int32_t>(point))) != 0;
  }

 private:
  static const icu::BreakIterator* Prototype() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    thread_local bool tried = false;
    if (!tried) {
      tried = true;
      UErrorCode status = U_ZERO_ERROR;
      iterator.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) iterator.reset();
    }
    return iterator.get();
  }

  icu::UnicodeString text_;
  std::vector<char32_t> points_;
  std::unique_ptr<icu::BreakIterator> words_;
};

// Whether two texts meeting at last and first are written with a space
// between them: not next to white space, nor next to a script written
// without spaces.
bool SpaceBetween(char32_t last, char32_t first) {
  const bool spaced = u_isUWhiteSpace(static_cast<UChar32>(last)) || u_isUWhiteSpace(static_cast<UChar32>(first));
  return !spaced && !WrittenWithoutSpaces(last) && !WrittenWithoutSpaces(first);
}

char32_t LastPoint(std::string_view text) { return Decode(text, PreviousBoundary(text, text.size()), text.size()); }
char32_t FirstPoint(std::string_view text) { return Decode(text, 0, NextBoundary(text, 0)); }

}  // namespace

std::string NormalizeWhitespace(std::string_view text) {
  if (text::IsBlank(text)) return {};
  std::string s = text::ReplaceAll(text, "\u200B", " ");
  s = text::ReplaceAll(s, "\r", " ");
  s = text::ReplaceAll(s, "\n", " ");
  s = CollapsePattern().ReplaceAll(s, " ");
  return text::Trim(s);
}

void AppendPiece(std::string& transcript, std::string_view piece) {
  const std::string p = NormalizeWhitespace(piece);
  if (p.empty()) return;
  if (transcript.empty()) {
    transcript += p;
    return;
  }
  const char32_t last = LastPoint(transcript);
  if (last == U'\n') {
    transcript += p;
  } else if (IsSentenceEnd(last)) {
    transcript += '\n';
    transcript += p;
  } else if (JoinsWithoutSpace(FirstPoint(p)) || !SpaceBetween(last, FirstPoint(p))) {
    transcript += p;
  } else {
    transcript += ' ';
    transcript += p;
  }
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) AppendPiece(out, piece);
  return out;
}

bool IsSentenceEnd(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool JoinsWithoutSpace(char32_t c) { return u_ispunct(static_cast<UChar32>(c)) != 0; }

bool IsSeparator(char32_t c) {
  switch (c) {
    case U' ': case U'\u3000': case U',': case U'.': case U'!': case U'?':
    case U';': case U'\uFF0C': case U'\u3002': case U'\uFF01': case U'\uFF1F': case U'\u3001':
      return true;
    default:
      return false;
  }
}

std::string StripSeparatorsEnd(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = PreviousBoundary(text, end);
    if (!IsSeparator(Decode(text, start, end))) break;
    end = start;
  }
  return std::string(text.substr(0, end));
}

std::string StripSeparatorsStart(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = NextBoundary(text, at);
    if (!IsSeparator(Decode(text, at, next))) break;
    at = next;
  }
  return std::string(text.substr(at));
}

std::string MergeText(std::string_view previous, std::string_view incoming) {
  if (previous.empty()) return std::string(incoming);
  if (incoming.empty()) return {};
  const std::string a = StripSeparatorsEnd(previous);
  const std::string b = StripSeparatorsStart(incoming);
  if (a.empty() || b.empty()) return std::string(incoming);
  const std::size_t a_points = CodePointCount(a);
  const std::size_t n = std::min(a_points, CodePointCount(b));
  std::optional<WordBoundaries> a_words;
  std::optional<WordBoundaries> b_words;
  for (std::size_t k = std::min(n, kMaxMergeOverlap); k >= 1; --k) {
    const std::string head = FirstCodePoints(b, k);
    if (!std::string_view(a).ends_with(head)) continue;
    // Only whole words overlap: "tango." then "golf." share "go" but no word.
    if (!a_words) a_words.emplace(a);
    if (!b_words) b_words.emplace(b);
    if (!a_words->IsBoundary(a_points - k) || !b_words->IsBoundary(k)) continue;
    return text::Trim(std::string_view(b).substr(head.size()));
  }
  return std::string(incoming);
}

std::string JoinSentences(const std::vector<std::string>& sentences) {
  std::string out;
  for (const std::string& sentence : sentences) {
    if (sentence.empty()) continue;
    if (!out.empty() && SpaceBetween(LastPoint(out), FirstPoint(sentence))) out += ' ';
    out += sentence;
  }
  return out;
}

std::string AcceptFinalSentence(std::string& tail, std::string_view sentence, bool first_after_rotation) {
  std::string delta = text::Trim(first_after_rotation ? MergeText(tail, sentence) : std::string(sentence));
  // Separators go from both ends: a seam cut can leave the comma that
  // followed the overlap at the start.
  delta = text::Trim(StripSeparatorsStart(text::Trim(StripSeparatorsEnd(delta))));
  if (delta.empty()) return delta;
  tail = LastCodePoints(JoinSentences({tail, delta}), kContextTailLength);
  return delta;
}

std::string CutRepeatedStart(std::string_view transcript, std::string_view incoming) {
  const auto significant = [](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; };
  const auto fold = [](char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); };
  // The transcript's last letters and digits, oldest first.
  std::vector<char32_t> tail;
  for (std::size_t end = transcript.size(); end > 0 && tail.size() < kRepeatWindow;) {
    const std::size_t start = PreviousBoundary(transcript, end);
    const char32_t c = Decode(transcript, start, end);
    if (significant(c)) tail.push_back(fold(c));
    end = start;
  }
  std::reverse(tail.begin(), tail.end());
  // Incoming's letters and digits with the byte offset after each.
  std::vector<char32_t> head;
  std::vector<std::size_t> head_end;
  for (std::size_t at = 0; at < incoming.size() && head.size() < tail.size();) {
    const std::size_t next = NextBoundary(incoming, at);
    const char32_t c = Decode(incoming, at, next);
    if (significant(c)) {
      head.push_back(fold(c));
      head_end.push_back(next);
    }
    at = next;
  }
  for (std::size_t k = head.size(); k >= kMinRepeatLetters && k > 0; --k) {
    if (!std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(k),
                    tail.end() - static_cast<std::ptrdiff_t>(k))) {
      continue;
    }
    std::size_t at = head_end[k - 1];
    while (at < incoming.size()) {
      const std::size_t next = NextBoundary(incoming, at);
      const char32_t c = Decode(incoming, at, next);
      if (!JoinsWithoutSpace(c) && !u_isUWhiteSpace(static_cast<UChar32>(c))) break;
      at = next;
    }
    return std::string(incoming.substr(at));
  }
  return std::string(incoming);
}

std::string LastCodePoints(std::string_view text, std::size_t max_chars) {
  std::size_t start = text.size();
  for (std::size_t taken = 0; taken < max_chars && start > 0; ++taken) start = PreviousBoundary(text, start);
  return std::string(text.substr(start));
}

std::string FirstCodePoints(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < max_chars && end < text.size(); ++taken) end = NextBoundary(text, end);
  return std::string(text.substr(0, end));
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at = NextBoundary(text, at)) ++count;
  return count;
}

}  // namespace quelo::voice
