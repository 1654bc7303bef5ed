// VectorIndexStore::SplitIntoChunks: the sentence splitter that cuts an
// item's text into the chunks the index embeds.

#include <string>
#include <vector>

#include "engine/vector_index_store.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {
namespace {

// Cut points between sentences, as zero-width matches, so the parts put
// together give back the text: after . ! ? or … (with up to two closing
// quotes or brackets) where white space follows; after a full-width sentence
// end (with its closers) whatever follows; after every line break.
constexpr const char* kSentenceSplitPattern =
    "(?<=[.!?\\u2026][\"'\\u201D\\u2019)\\]]{0,2})(?=\\s)"
    "|(?<=[\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\\u300D\\u300F\\u201D\\u2019\\uFF09]{0,2})"
    "(?![\\u300D\\u300F\\u201D\\u2019\\uFF09])"
    "|(?<=\\n)";
// A part that ends a sentence: a sentence end (with closers) or a line
// break, then only white space.
constexpr const char* kSentenceEndPattern =
    "(?:[.!?\\u2026\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\"'\\u201D\\u2019)\\]\\u300D\\u300F\\uFF09]*|\\n)\\s*$";

const Regex& SplitPattern() {
  static const Regex pattern(kSentenceSplitPattern);
  return pattern;
}

const Regex& EndPattern() {
  static const Regex pattern(kSentenceEndPattern);
  return pattern;
}

}  // namespace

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
  // The split pattern's matches are zero-width cut points, so the parts put
  // together give back the text.
  for (const std::string& part : SplitPattern().Split(text)) {
    if (part.empty()) continue;
    buffer += part;
    if (EndPattern().Search(part) || text::IsBlank(part)) flush();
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
