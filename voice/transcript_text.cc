#include "voice/transcript_text.h"

#include <unicode/uchar.h>

#include <algorithm>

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
  if (CodePointCount(p) > kRepeatGuardLength && std::string_view(transcript).ends_with(p)) return;
  const std::size_t last_start = PreviousBoundary(transcript, transcript.size());
  const char32_t last = Decode(transcript, last_start, transcript.size());
  if (last == U'\n') {
    transcript += p;
  } else if (IsSentenceEnd(last)) {
    transcript += '\n';
    transcript += p;
  } else if (JoinsWithoutSpace(Decode(p, 0, NextBoundary(p, 0)))) {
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
  const std::size_t n = std::min(CodePointCount(a), CodePointCount(b));
  for (std::size_t k = std::min(n, kMaxMergeOverlap); k >= 1; --k) {
    const std::string head = FirstCodePoints(b, k);
    if (std::string_view(a).ends_with(head)) return text::Trim(std::string_view(b).substr(head.size()));
  }
  return std::string(incoming);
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
