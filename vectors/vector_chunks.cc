// VectorIndexStore::SplitIntoChunks: the sentence splitter that cuts an
// item's text into the chunks the index embeds. The rules are one pass
// over the code points: a regular expression with look-behinds, tried at
// every character, took a second and more for a note of 4 MiB.

#include "vectors/vector_chunks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

struct Decoded {
  std::vector<UChar32> chars;
  std::vector<std::size_t> offsets;  // of each character, and the text's end last
};

Decoded Decode(std::string_view text) {
  Decoded decoded;
  decoded.chars.reserve(text.size());
  decoded.offsets.reserve(text.size() + 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    decoded.offsets.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    decoded.chars.push_back(c < 0 ? 0xFFFD : c);
  }
  decoded.offsets.push_back(text.size());
  return decoded;
}

// Whether, ending just before index `at`, there are at most two closers
// preceded by a sentence end.
template <typename Closer, typename End>
bool EndsBefore(const std::vector<UChar32>& chars, std::size_t at, Closer closer, End end) {
  std::size_t i = at;
  for (int closers = 0; i > 0 && closer(chars[i - 1]); ++closers, --i) {
    if (closers == 2) return false;
  }
  return i > 0 && end(chars[i - 1]);
}

}  // namespace

std::vector<std::string_view> SentenceParts(std::string_view text) {
  const Decoded decoded = Decode(text);
  const std::vector<UChar32>& chars = decoded.chars;
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t at = 1; at <= chars.size(); ++at) {
    const bool more = at < chars.size();
    const bool cut = chars[at - 1] == '\n' ||
                     (more && IsSpace(chars[at]) && EndsBefore(chars, at, IsCloser, IsSentenceEnd)) ||
                     ((!more || !IsFullWidthCloser(chars[at])) &&
                      EndsBefore(chars, at, IsFullWidthCloser, IsFullWidthEnd));
    if (!cut) continue;
    const std::size_t end = decoded.offsets[at];
    if (end > from) parts.push_back(text.substr(from, end - from));
    from = end;
  }
  if (from < text.size()) parts.push_back(text.substr(from));
  return parts;
}

bool EndsSentence(std::string_view part) {
  const std::vector<UChar32> chars = Decode(part).chars;
  std::size_t i = chars.size();
  for (; i > 0 && IsSpace(chars[i - 1]); --i) {
    if (chars[i - 1] == '\n') return true;
  }
  while (i > 0 && (IsCloser(chars[i - 1]) || IsFullWidthCloser(chars[i - 1]))) --i;
  return i > 0 && (IsSentenceEnd(chars[i - 1]) || IsFullWidthEnd(chars[i - 1]));
}

}  // namespace vectors

std::vector<std::string> VectorIndexStore::SplitIntoChunks(std::string_view input) {
  const std::string text = text::Trim(input);
  if (text.empty()) return {};

  // Sentences.
  std::vector<std::string> sentences;
  std::string buffer;
  const auto flush = [&] {
    std::string trimmed = text::Trim(buffer);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
    buffer.clear();
  };
  for (const std::string_view part : vectors::SentenceParts(text)) {
    buffer += part;
    if (vectors::EndsSentence(part) || text::IsBlank(part)) flush();
  }
  flush();
  if (sentences.empty()) sentences.push_back(text);

  // Pack whole sentences up to MaxChunkLength.
  std::vector<std::string> packed;
  std::string current;
  for (const std::string& sentence : sentences) {
    std::string candidate = current.empty() ? sentence : current + std::string(ChunkSeparator) + sentence;
    if (text::Utf16Length(candidate) <= MaxChunkLength) {
      current = std::move(candidate);
    } else {
      if (!current.empty()) packed.push_back(std::move(current));
      current = sentence;
    }
  }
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
  if (result.empty()) result.push_back(text);
  return result;
}

}  // namespace quelo
