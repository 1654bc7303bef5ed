#include "util/text.h"

#include <gtest/gtest.h>

namespace quelo::text {
namespace {

TEST(TextTest, BlankAndTrimUseUnicodeWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank("\u3000\u00A0\u2028"));
  EXPECT_FALSE(IsBlank(" a "));
  EXPECT_FALSE(IsBlank("\xFF"));  // invalid bytes are content, not space
  EXPECT_TRUE(IsBlank(std::optional<std::string>()));
  EXPECT_EQ(Trim("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(TrimStart("  x "), "x ");
  EXPECT_EQ(TrimEnd("  x "), "  x");
  EXPECT_EQ(Trim("\u3000"), "");
}

TEST(TextTest, LengthsCountUtf16Units) {
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("日本"), 2u);
  EXPECT_EQ(Utf16Length("😀"), 2u);  // surrogate pair
  EXPECT_EQ(Utf16Length("a\xFF"), 2u);
}

TEST(TextTest, CutsNeverSplitACodePoint) {
  struct Case {
    const char* text;
    std::size_t units;
    const char* expected;
  } cases[] = {
      {"abcdef", 3, "abc"},   {"日本語", 2, "日本"}, {"a😀b", 2, "a"},  // the pair does not fit
      {"a😀b", 3, "a😀"},     {"abc", 10, "abc"},   {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf16(c.text, c.units), c.expected) << c.text << " " << c.units;
}

TEST(TextTest, CutsForShowingEndAtAWordWithAnEllipsis) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 8 units
  struct Case {
    std::string text;
    std::size_t units;
    std::string expected;
  } cases[] = {
      // ASCII: back to the word's start, white space and joining marks dropped.
      {"Book the meeting room for the Friday review with Anna", 42, "Book the meeting room for the Friday…"},
      {"Apples, pears, plums and cherries", 16, "Apples, pears…"},
      {"One two three", 13, "One two three"},  // fits: unchanged
      {"One two three four", 13, "One two…"},
      // A full stop or comma before the cut is dropped: no ".…".
      {"Water the roses. Call the plumber today", 20, "Water the roses…"},
      {"今天浇花。明天打电话给水管工", 6, "今天浇花…"},
      // CJK without spaces: at a word of the dictionary, not inside one.
      {"我们明天下午在会议室讨论项目的进度安排", 10, "我们明天下午在会议…"},
      {"日本語のテキストを切ります", 9, "日本語のテキスト…"},
      // Emoji: whole pictographs, also joined sequences and flags.
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", 9,
       "\U0001F600\U0001F600\U0001F600\U0001F600…"},
      {family + family, 12, family + "…"},
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE\U0001F1F9", 6, "\U0001F1E9\U0001F1EA…"},
      // A word longer than the limit: cut inside it at a whole character.
      {"Donaudampfschifffahrtsgesellschaft", 10, "Donaudamp…"},
      {"a Donaudampfschifffahrt", 10, "a Donauda…"},
      {"e\u0301e\u0301e\u0301e\u0301e\u0301", 6, "e\u0301e\u0301…"},  // accents stay on their letters
      {"abc", 1, "…"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string cut = CutAtWord(c.text, c.units);
    EXPECT_EQ(cut, c.expected) << c.text << " at " << c.units;
    EXPECT_LE(Utf16Length(cut), c.units) << c.text;
    EXPECT_TRUE(IsValidUtf8(cut)) << c.text;
  }
}

TEST(TextTest, CaseInsensitiveComparisonFoldsUnicode) {
  EXPECT_TRUE(EqualsIgnoreCase("ÄBC", "äbc"));
  EXPECT_TRUE(EqualsIgnoreCase("ΣΑΣ", "σας"));  // final sigma folds like sigma
  EXPECT_FALSE(EqualsIgnoreCase("a", "b"));
  EXPECT_TRUE(StartsWithIgnoreCase("IMAGE/PNG", "image/"));
  EXPECT_TRUE(ContainsIgnoreCase("Hello WORLD", "o w"));
  EXPECT_EQ(ToLower("ÉCOLE@Example.COM"), "école@example.com");
}

TEST(TextTest, InvalidUtf8IsReplacedAndControlsRemoved) {
  EXPECT_TRUE(IsValidUtf8("ok 日本"));
  EXPECT_FALSE(IsValidUtf8("a\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_EQ(SanitizeUtf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(SanitizeForDisplay("a\x01\x1B[2Jb\tc\n\xFF"), "a[2Jb\tc\n\uFFFD");
}

TEST(TextTest, SplitJoinReplace) {
  EXPECT_EQ(SplitOnWhiteSpace("  a\u3000b  c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("a\"b\"", "\"", "\"\""), "a\"\"b\"\"");
}

}  // namespace
}  // namespace quelo::text
