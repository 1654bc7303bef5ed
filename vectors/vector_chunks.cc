// VectorIndexStore::SplitIntoChunks: the sentence splitter that cuts an
// item's text into the chunks the index embeds. The rules are one pass
// over the code points: a regular expression with look-behinds, tried at
// every character, took a second and more for a note of 4 MiB.

#include "vectors/vector_chunks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/text.h"
#include "vectors/vector_index_store.h"

namespace quelo {
namespace vectors {
namespace {

// White space as the sentence rules mean it: the Unicode White_Space
// property (what \s matches in ICU's patterns).
bool IsSpace(UChar32 c) { return u_isUWhiteSpace(c); }

bool IsSentenceEnd(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }
bool IsCloser(UChar32 c) { return c == '"' || c == '\'' || c == 0x201D || c == 0x2019 || c == ')' || c == ']'; }
bool IsFullWidthEnd(UChar32 c) { return c == 0x3002 || c == 0xFF01 || c == 0xFF1F || c == 0xFF0E || c == 0xFF61; }
bool IsFullWidthCloser(UChar32 c) {
  return c == 0x300D || c == 0x300F || c == 0x201D || c == 0x2019 || c == 0xFF09;
}

// The characters just before a position, the nearest first: as far back
// as the rules look (two closers and a sentence end).
struct Behind {
  UChar32 chars[3] = {0, 0, 0};
  std::size_t count = 0;

  void Push(UChar32 c) {
    chars[2] = chars[1];
    chars[1] = chars[0];
    chars[0] = c;
    count = std::min<std::size_t>(count + 1, 3);
  }
};

// Whether the characters behind are at most two closers preceded by a
// sentence end.
template <typename Closer, typename End>
bool EndsBefore(const Behind& behind, Closer closer, End end) {
  std::size_t i = 0;
  for (int closers = 0; i < behind.count && closer(behind.chars[i]); ++closers, ++i) {
    if (closers == 2) return false;
  }
  return i < behind.count && end(behind.chars[i]);
}

// The next character at byte `i` (advanced past it); U+FFFD for a byte
// that does not begin one.
UChar32 Next(std::string_view text, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

// One pass over the code points, looking back at most three of them: no
// copy of the text in any other form.
std::vector<std::string_view> SentenceParts(std::string_view text) {
  std::vector<std::string_view> parts;
  ForEachSentencePart(text, [&](std::string_view part) { parts.push_back(part); });
  return parts;
}

void ForEachSentencePart(std::string_view text, const std::function<void(std::string_view)>& on_part) {
  std::size_t from = 0;
  Behind behind;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  if (length == 0) return;
  behind.Push(Next(text, i));
  for (;;) {
    const bool more = i < length;
    const std::size_t end = static_cast<std::size_t>(i);  // the offset of the character after `behind`
    int32_t after = i;
    const UChar32 next = more ? Next(text, after) : 0;
    const bool cut = behind.chars[0] == '\n' ||
                     (more && IsSpace(next) && EndsBefore(behind, IsCloser, IsSentenceEnd)) ||
                     ((!more || !IsFullWidthCloser(next)) && EndsBefore(behind, IsFullWidthCloser, IsFullWidthEnd));
    if (cut) {
      if (end > from) on_part(text.substr(from, end - from));
      from = end;
    }
    if (!more) break;
    behind.Push(next);
    i = after;
  }
  if (from < text.size()) on_part(text.substr(from));
}

bool EndsSentence(std::string_view part) {
  std::vector<UChar32> chars;
  for (int32_t i = 0; i < static_cast<int32_t>(part.size());) chars.push_back(Next(part, i));
  std::size_t i = chars.size();
  for (; i > 0 && IsSpace(chars[i - 1]); --i) {
    if (chars[i - 1] == '\n') return true;
  }
  while (i > 0 && (IsCloser(chars[i - 1]) || IsFullWidthCloser(chars[i - 1]))) --i;
  return i > 0 && (IsSentenceEnd(chars[i - 1]) || IsFullWidthEnd(chars[i - 1]));
}

}  // namespace vectors

std::vector<std::string> VectorIndexStore::SplitIntoChunks(std::string_view input) {
  const std::string_view text = text::TrimmedView(input);
  if (text.empty()) return {};

  // Sentences, each packed as it is found: whole sentences up to
  // MaxChunkLength.
  std::vector<std::string> packed;
  std::string current;
  bool any_sentence = false;
  const auto pack = [&](std::string sentence) {
    any_sentence = true;
    std::string candidate = current.empty() ? sentence : current + std::string(ChunkSeparator) + sentence;
    if (text::Utf16Length(candidate) <= MaxChunkLength) {
      current = std::move(candidate);
    } else {
      if (!current.empty()) packed.push_back(std::move(current));
      current = std::move(sentence);
    }
  };
  std::string buffer;
  const auto flush = [&] {
    std::string trimmed = text::Trim(buffer);
    if (!trimmed.empty()) pack(std::move(trimmed));
    buffer.clear();
  };
  vectors::ForEachSentencePart(text, [&](std::string_view part) {
    buffer += part;
    if (vectors::EndsSentence(part) || text::IsBlank(part)) flush();
  });
  flush();
  if (!any_sentence) pack(std::string(text));
  if (!current.empty()) packed.push_back(std::move(current));

  // Join short pieces to the chunk before.
  std::vector<std::string> result;
  for (std::string& chunk : packed) {
    if (text::Utf16Length(chunk) <= ShortPieceLength && !result.empty()) {
      result.back() += ChunkSeparator;
      result.back() += chunk;
    } else {
      result.push_back(std::move(chunk));
    }
  }
  if (result.empty()) result.push_back(std::string(text));
  return result;
}

}  // namespace quelo
