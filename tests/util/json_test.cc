/*
 * Checks the JSON helpers for null values, for typed member lookup, and for finding structural
 * brackets in raw text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelo::json {
namespace {

TEST(JsonTest, NullForMissingValues) {
  EXPECT_EQ(OrNull(std::optional<std::string>()), OrderedJson(nullptr));
  EXPECT_EQ(OrNull(std::optional<std::string>("")), OrderedJson(""));
  EXPECT_EQ(OrNull(std::optional<int>(3)), OrderedJson(3));
  // Unlike OrNull, which keeps a present empty string, this turns it into null; a single space
  // still counts as content.
  EXPECT_EQ(NullIfEmpty(""), OrderedJson(nullptr));
  EXPECT_EQ(NullIfEmpty(" "), OrderedJson(" "));
}

TEST(JsonTest, StringMemberOnlyReadsStrings) {
  const Json object = Json::parse(R"({"t": "x", "n": 45, "z": null, "o": {"t": "inner"}})");
  EXPECT_EQ(StringMember(object, "t"), "x");
  EXPECT_FALSE(StringMember(object, "n"));
  EXPECT_FALSE(StringMember(object, "z"));
  EXPECT_FALSE(StringMember(object, "o"));
  EXPECT_FALSE(StringMember(object, "missing"));
  // An array or a bare string has no members, so the lookup yields nothing rather than throwing.
  EXPECT_FALSE(StringMember(Json::parse(R"(["t"])"), "t"));
  EXPECT_FALSE(StringMember(Json("t"), "t"));
}

TEST(JsonTest, BracketsInsideStringsAreSkipped) {
  // The escaped quote in a's value does not end the string, so the ] after it is skipped. In c's
  // value the backslash is itself escaped, so the next quote does close it.
  const std::string text = R"({"a": "}{[\"]", "b": [1, {"c": "\\"}]})";
  std::string seen;
  std::vector<std::size_t> at;
  EXPECT_TRUE(ForEachBracket(text, 0, [&](std::size_t i, char c) {
    seen += c;
    at.push_back(i);
    return true;
  }));
  EXPECT_EQ(seen, "{[{}]}");
  for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(text[at[k]], seen[k]);

  // Stopping early answers false; a start inside the text scans from there.
  int calls = 0;
  // Index 1 is past the outer brace, so the callback sees [ and then {, where the count reaches 2
  // and it stops.
  EXPECT_FALSE(ForEachBracket(text, 1, [&](std::size_t, char) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quelo::json
