// The sentence rules of the chunk splitter against the regular expressions
// they stand for, over a table of texts and many random ones.

#include "vectors/vector_chunks.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/regex.h"

namespace quelo {
namespace {

// The rules as regular expressions: zero-width cut points, and the end of
// a sentence.
const Regex& CutPattern() {
  // The first rule needs white space after the end mark and allows at most two closers between
  // them. The second, for full-width marks, needs no white space but refuses to cut before a
  // further closer. The third cuts after every line break.
  static const Regex pattern(
      "(?<=[.!?\\u2026][\"'\\u201D\\u2019)\\]]{0,2})(?=\\s)"
      "|(?<=[\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\\u300D\\u300F\\u201D\\u2019\\uFF09]{0,2})"
      "(?![\\u300D\\u300F\\u201D\\u2019\\uFF09])"
      "|(?<=\\n)");
  return pattern;
}
const Regex& EndPattern() {
  static const Regex pattern(
      "(?:[.!?\\u2026\\u3002\\uFF01\\uFF1F\\uFF0E\\uFF61][\"'\\u201D\\u2019)\\]\\u300D\\u300F\\uFF09]*|\\n)\\s*$");
  return pattern;
}

// The patterns are the reference: the parts must equal the pieces between cut points, and each
// part must then agree on whether it ends a sentence.
void ExpectSameAsPatterns(const std::string& text) {
  std::vector<std::string> expected;
  for (std::string& part : CutPattern().Split(text)) {
    // Empty pieces are dropped because SentenceParts must not return them.
    if (!part.empty()) expected.push_back(std::move(part));
  }
  std::vector<std::string> parts;
  for (const std::string_view part : vectors::SentenceParts(text)) parts.emplace_back(part);
  // A difference ends the function here, so EndsSentence is compared only on parts both sides
  // agree on.
  ASSERT_EQ(parts, expected) << text;
  for (const std::string& part : parts) {
    EXPECT_EQ(vectors::EndsSentence(part), EndPattern().Search(part)) << part;
  }
}

TEST(VectorChunksTest, SentenceRulesMatchTheirPatterns) {
  const std::string table[] = {
      "",
      "One. Two! Three? Four… five",
      "He said \"stop.\" Then left.) And ]",
      "Three closers.\"')  after",
      "End.\nNext line\n\nBlank line above\n",
      "会议结束。明天再谈！真的吗？是的．好｡",
      "「你好。」她说。『再见！』」",
      "Tabs.\tand\u3000ideographic space.\u2028line separator",
      "No end at all",
      "A sentence.\u0085",
      "A sentence.\u000b",
      "Line\n\u0085",
      "x.\u00a0y",
  };
  for (const std::string& text : table) ExpectSameAsPatterns(text);

  // Mostly end marks, closers and white space, so short random texts often hit the rules; each
  // entry is a whole character.
  const char* alphabet[] = {"a", "b", " ", ".", "!", "?", "\u2026", "\"", "'", "\u201D", "\u2019", ")", "]",
                            "\u3002", "\uFF01", "\u300D", "\u300F", "\uFF09", "\n", "\t", "\u3000", "\u0085",
                            "\u000b", "\r", "\u00e9", "\U0001F600"};
  // The fixed seed repeats the same texts on each run with the same standard library.
  std::mt19937 random(17);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
    ExpectSameAsPatterns(text);
  }
}

}  // namespace
}  // namespace quelo
