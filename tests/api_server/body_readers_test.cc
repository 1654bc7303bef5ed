/*
 * Checks how request bodies and query strings become typed values, and which inputs end in a
 * default, in no value or in an exception. Body turns text into a JsonBody for the JsonGet
 * readers; the Optional readers take a bare JSON element and the Query readers the request itself.
 * An empty body reads like one without members, while an array root makes the JsonGet readers
 * throw.
 */
#include "api/body_readers.h"

#include <gtest/gtest.h>

namespace quelo::api {
namespace {

JsonBody Body(const std::string& text) {
  ApiRequest request;
  request.Body = text;
  // The request dies when this returns, so the readers can use the result only if JsonBody holds
  // no reference into it.
  return TryReadJsonBody(request);
}

TEST(BodyReadersTest, ReadingTheBody) {
  EXPECT_FALSE(Body("").ok);
  EXPECT_FALSE(Body("{").ok);
  EXPECT_FALSE(Body("{\"a\":1} trailing").ok);
  EXPECT_FALSE(Body("{\"a\":\"\xFF\"}").ok);  // invalid UTF-8 is not JSON
  EXPECT_TRUE(Body("{\"a\":1}").ok);
  EXPECT_TRUE(Body("[1]").ok);
  // Nesting: 64 levels are read, deeper bodies are refused without parsing.
  EXPECT_TRUE(Body(std::string(64, '[') + std::string(64, ']')).ok);
  EXPECT_FALSE(Body(std::string(65, '[') + std::string(65, ']')).ok);
  // 1 << 20 is 1048576 levels; a reader that recursed once per bracket could exhaust the stack
  // before it returned false.
  EXPECT_FALSE(Body(std::string(1 << 20, '[')).ok);
  EXPECT_TRUE(Body("{\"[[[[\":\"\\\"{{{{\"}").ok);  // brackets inside strings do not count
}

TEST(BodyReadersTest, GetString) {
  const JsonBody body = Body(R"({"s":"text","n":null,"i":5,"o":{}})");
  EXPECT_EQ(JsonGetString(body, "s"), "text");
  EXPECT_FALSE(JsonGetString(body, "n"));
  EXPECT_FALSE(JsonGetString(body, "missing"));
  EXPECT_FALSE(JsonGetString(body, "S"));  // exact names
  EXPECT_THROW(JsonGetString(body, "i"), BodyReadError);
  EXPECT_THROW(JsonGetString(body, "o"), BodyReadError);
}

// The default -1 marks a value not taken: 3000000000 exceeds the int32 maximum of 2147483647, and
// 2.0 is refused although it is whole. Text is trimmed and must be a number to its end.
TEST(BodyReadersTest, GetInt) {
  const JsonBody body = Body(
      R"({"n":42,"neg":-7,"frac":1.5,"whole":2.0,"big":3000000000,"s":" 12 ","bad":"12a","b":true,"nul":null})");
  const std::pair<const char*, int32_t> cases[] = {
      {"n", 42}, {"neg", -7}, {"frac", -1}, {"whole", -1}, {"big", -1},
      {"s", 12}, {"bad", -1}, {"b", -1},    {"nul", -1},   {"missing", -1},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(JsonGetInt(body, name, -1), expected) << name;
}

TEST(BodyReadersTest, GetBool) {
  const JsonBody body =
      Body(R"({"t":true,"f":false,"one":1,"frac":1.5,"zero":0,"zf":0.0,"st":"TRUE","sf":"false","sx":"yes","nul":null,"arr":[1],"obj":{}})");
  const std::pair<const char*, bool> with_true_default[] = {
      {"t", true},  {"f", false},  {"one", true}, {"frac", true}, {"zero", false}, {"zf", false},
      {"st", true}, {"sf", false}, {"sx", false},  // an unknown word is false, not the default
      {"nul", true}, {"arr", true}, {"obj", true}, {"missing", true},
  };
  for (const auto& [name, expected] : with_true_default) EXPECT_EQ(JsonGetBool(body, name, true), expected) << name;
}

TEST(BodyReadersTest, EmptyBodyGivesDefaultsAndArrayRootFails) {
  const JsonBody empty = Body("");
  EXPECT_FALSE(JsonGetString(empty, "a"));
  EXPECT_EQ(JsonGetInt(empty, "a", 5), 5);
  EXPECT_TRUE(JsonGetBool(empty, "a", true));

  const JsonBody array = Body("[{\"a\":1}]");
  // An array is valid JSON, so reading it succeeds and only the member lookups throw.
  ASSERT_TRUE(array.ok);
  EXPECT_THROW(JsonGetString(array, "a"), BodyReadError);
  EXPECT_THROW(JsonGetInt(array, "a", 0), BodyReadError);
  EXPECT_THROW(JsonGetBool(array, "a", false), BodyReadError);
}

TEST(BodyReadersTest, OptionalReadersAndQuery) {
  const json::Json element = json::Json::parse(R"({"t":"  x  ","blank":" \u3000 ","n":3,"f":"True","one":1})");
  EXPECT_EQ(OptionalText("t", element), "x");
  EXPECT_FALSE(OptionalText("blank", element));
  EXPECT_FALSE(OptionalText("n", element));
  EXPECT_TRUE(OptionalFlag("f", element));
  EXPECT_FALSE(OptionalFlag("one", element));
  EXPECT_FALSE(OptionalFlag("missing", element));

  ApiRequest request;
  // Query names match in any case, unlike JSON names: this entry is found as both limit and LIMIT.
  request.Query["Limit"] = "7";
  request.Query["bad"] = "7.5";
  EXPECT_EQ(QueryText(request, "limit"), "7");
  EXPECT_EQ(QueryText(request, "none"), "");
  EXPECT_EQ(QueryInt(request, "LIMIT", 5), 7);
  EXPECT_EQ(QueryInt(request, "bad", 5), 5);
  EXPECT_EQ(QueryInt(request, "none", 5), 5);
}

}  // namespace
}  // namespace quelo::api
