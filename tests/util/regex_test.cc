/*
 * Pins down Regex on UTF-8 text: flags, Unicode classes, groups, splitting and replacing. Matches
 * come back as strings, with group 0 as the whole match.
 */
#include "util/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quelo {
namespace {

using Groups = std::vector<std::optional<std::string>>;
using Strings = std::vector<std::string>;

TEST(RegexTest, SearchFlagsAndUnicodeClasses) {
  EXPECT_TRUE(Regex("ÄBC", Regex::kIgnoreCase).Search("xäbcx"));
  EXPECT_FALSE(Regex("ÄBC").Search("xäbcx"));
  EXPECT_FALSE(Regex("a.b").Search("a\nb"));
  EXPECT_TRUE(Regex("a.b", Regex::kDotAll).Search("a\nb"));
  EXPECT_TRUE(Regex("^\\p{Nd}+\\s$").Search("１２\u3000"));  // full-width digits, ideographic space
  // The pattern is compiled in the constructor, so a bad one fails before any search.
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(RegexTest, FirstMatchAndFindAllGroups) {
  const Regex mail("(\\w+)@(\\w+)(!)?");
  // FirstMatch reports the unused third group as nullopt, whereas FindAll below gives an empty
  // string for it.
  EXPECT_EQ(mail.FirstMatch("mail anna@home now, bo@work!"),
            (Groups{"anna@home", "anna", "home", std::nullopt}));
  EXPECT_FALSE(mail.FirstMatch("no address"));
  EXPECT_EQ(mail.FindAll("anna@home bo@work!"), (Strings{"anna@home", "bo@work!"}));
  EXPECT_EQ(mail.FindAll("anna@home bo@work!", 2), (Strings{"home", "work"}));
  EXPECT_EQ(mail.FindAll("anna@home bo@work!", 3), (Strings{"", "!"}));  // a group that took no part
  EXPECT_TRUE(mail.FindAll("").empty());
  // The dot takes the whole character 啡, not one of its bytes.
  EXPECT_EQ(Regex("咖.").FirstMatch("买了咖啡"), (Groups{"咖啡"}));
}

TEST(RegexTest, SplitKeepsEmptyPiecesAndCutsByCodePoint) {
  // Three commas give four pieces, including the empty one after the last comma.
  EXPECT_EQ(Regex(",").Split("a,,b,"), (Strings{"a", "", "b", ""}));
  EXPECT_EQ(Regex(",").Split(""), (Strings{""}));
  EXPECT_EQ(Regex("[，\\s]+").Split("咖啡，茶 水"), (Strings{"咖啡", "茶", "水"}));
  // Zero-width cut points: the pieces put together give back the text.
  EXPECT_EQ(Regex("(?<=\\.)(?=\\s)").Split("One. Two. "), (Strings{"One.", " Two.", " "}));
}

TEST(RegexTest, ReplaceAllIsLiteral) {
  // The run "aaa" is one match and gets one replacement; $1 and the backslash are inserted as
  // written, not read as a group reference.
  EXPECT_EQ(Regex("a+").ReplaceAll("caaab a", "$1\\"), "c$1\\b $1\\");
  EXPECT_EQ(Regex("\\s+").ReplaceAll("a \u3000b", ""), "ab");
  EXPECT_EQ(Regex("x").ReplaceAll("abc", "y"), "abc");
}

}  // namespace
}  // namespace quelo
