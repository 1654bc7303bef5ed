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
