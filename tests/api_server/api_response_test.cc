/*
 * Pins the exact text of an API answer, from JSON body to HTTP head. The JSON cases compare whole
 * strings, so a change in escaping, member order or number format fails here. The ApiResponse
 * factories set status, content type and body, and BuildResponseHead turns such a value into the
 * status line and headers. The tests check the two halves separately, each on values it builds
 * itself.
 */
#include "api/api_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/api_json.h"
#include "http/response_writer.h"

namespace quelo {
namespace {

using json::Json;
using json::OrderedJson;

TEST(ApiJsonTest, EscapesEverythingOutsidePrintableAsciiAndHtmlCharacters) {
  const struct {
    // Held as std::string because one input contains a NUL: built with length 6, it keeps "nul",
    // the NUL and "in", where a char pointer would stop after three.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {"<script>&'\"", R"("\u003Cscript\u003E\u0026\u0027\u0022")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\t\x01", R"("line\u000Abreak\u0009\u0001")"},
      {"caf\xC3\xA9", R"("caf\u00E9")"},
      {"\xE4\xB8\xAD", R"("\u4E2D")"},
      {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},    // astral: a surrogate pair
      {"a\xFF" "b", R"("a\uFFFDb")"},                  // invalid byte replaced
      {"\xC3", R"("\uFFFD")"},                         // truncated sequence
      {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},     // encoded surrogate
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::WriteJson(Json(c.in)), c.out) << c.in;
}

TEST(ApiJsonTest, CompactOrderedAndNumbersStayJson) {
  OrderedJson value = OrderedJson::object();
  value["zeta"] = 1;
  // 18446744073709551615 is 2^64 - 1: it fits no signed 64-bit integer, and a double would round
  // it up by one, so it must be written from the unsigned value.
  value["alpha"] = OrderedJson::array({true, false, nullptr, -7, 18446744073709551615ull, 1.5});
  value["nan"] = std::nan("");
  value["inf"] = -std::numeric_limits<double>::infinity();
  value["k\xFF"] = "v";
  const std::string text = api::WriteJson(value);
  EXPECT_EQ(text,
            R"({"zeta":1,"alpha":[true,false,null,-7,18446744073709551615,1.5],"nan":null,"inf":null,"k\uFFFD":"v"})");
  EXPECT_TRUE(Json::accept(text));
}

TEST(ApiJsonTest, CamelCase) {
  EXPECT_EQ(api::ToCamelCase("StatusCode"), "statusCode");
  EXPECT_EQ(api::ToCamelCase("id"), "id");
  EXPECT_EQ(api::ToCamelCase(""), "");
}

TEST(ApiResponseTest, Factories) {
  const ApiResponse error = ApiResponse::Error(404, "No <such> item");
  EXPECT_EQ(error.StatusCode, 404);
  EXPECT_EQ(error.ContentType, kJsonContentType);
  // Parsed before comparing, so the escapes for < and > are undone and the message must come back
  // unchanged.
  const Json body = Json::parse(error.Body);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body.at(std::string(kErrorProperty)), "No <such> item");

  const ApiResponse text = ApiResponse::Text("plain", 201);
  EXPECT_EQ(text.ContentType, kJsonContentType);
  EXPECT_EQ(text.Body, "plain");

  // The length of 5 counts the closing NUL, so the size check below shows that binary bodies are
  // not cut at a NUL.
  const ApiResponse bytes = ApiResponse::Bytes(std::string("\x89PNG\0", 5), "image/png", 200);
  EXPECT_EQ(bytes.ContentType, "image/png");
  EXPECT_EQ(bytes.Body.size(), 5u);

  EXPECT_EQ(ApiResponse::Json(Json{{"a", 1}}, 202).Body, R"({"a":1})");
  EXPECT_EQ(ApiResponse().StatusCode, 200);
}

TEST(ResponseWriterTest, HeadCarriesLengthFixedLinesAndHeadersInOrder) {
  ApiResponse response = ApiResponse::NoContent();
  // Headers keeps repeated names as separate entries; two cookies need two lines, since Set-Cookie
  // values cannot be joined with commas.
  response.Headers.emplace_back("Set-Cookie", "a=1");
  response.Headers.emplace_back("Set-Cookie", "b=2");
  EXPECT_EQ(http::BuildResponseHead(response),
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 0\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "\r\n");
}

TEST(ResponseWriterTest, HeaderValuesCannotBreakTheHead) {
  ApiResponse response = ApiResponse::Bytes("x", "text/plain\r\nX-Injected: 1");
  // The two bytes of the accented letter become one question mark, and each CR or LF becomes one
  // space: the four here give the four spaces before "body".
  response.Headers.emplace_back("Content-Disposition", "attachment; filename=\"caf\xC3\xA9\r\n\r\nbody\"");
  const std::string head = http::BuildResponseHead(response);
  EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/plain  X-Injected: 1\r\n"), std::string::npos);
  EXPECT_NE(head.find("filename=\"caf?    body\"\r\n"), std::string::npos);
  // The first blank line must be the last four bytes; an earlier one would end the head and turn
  // the rest into body.
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4);
}

TEST(ResponseWriterTest, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {200, "OK"},          {201, "Created"},           {202, "Accepted"},
      {204, "No Content"},  {400, "Bad Request"},       {404, "Not Found"},
      {405, "Method Not Allowed"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {500, "Internal Server Error"},
      // The refusals of the API and of the servers it passes answers on.
      {401, "Unauthorized"}, {403, "Forbidden"},        {409, "Conflict"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {507, "Insufficient Storage"},
      // A code outside the standard gets the default phrase.
      {299, "Unknown"},     {599, "Unknown"},           {0, "Unknown"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(http::ReasonPhrase(status), phrase) << status;
}

}  // namespace
}  // namespace quelo
