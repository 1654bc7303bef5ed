#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quelo::http {
namespace {

// Hands out the bytes a few at a time, like a socket that delivers small
// segments, so every buffering boundary is crossed.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t step = 7) : data_(std::move(data)), step_(step) {}
  std::size_t Read(char* buffer, std::size_t max) override {
    const std::size_t n = std::min({max, step_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

std::optional<Request> Parse(const std::string& wire, const RequestLimits& limits = {}, std::size_t step = 7) {
  MemorySource source(wire, step);
  return ReadRequest(source, limits);
}

TEST(PercentDecodeTest, DecodesValidUtf8AndKeepsTheRest) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"%41%42", "AB"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", "%FF"},           // not UTF-8
      {"%41%FF%42", "A%FFB"},   // only the bad byte stays escaped
      {"%E2%82", "%E2%82"},     // truncated sequence
      {"%C0%AF", "%C0%AF"},     // overlong
      {"%ED%A0%80", "%ED%A0%80"},  // surrogate
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"a+b", "a+b"},
      {"%2541", "%41"},  // decoded once only
      {"%c3%a9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(RequestParserTest, TargetPathAndQuery) {
  auto request = Parse("get /a%20b?x=1+2&y&&z=%41&a+b=c&Y=again HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Method, "GET");
  EXPECT_EQ(request->Path, "/a b");
  EXPECT_EQ(request->Query.at("x"), "1 2");
  EXPECT_EQ(request->Query.at("z"), "A");
  EXPECT_EQ(request->Query.at("a+b"), "c");  // names keep their '+'
  EXPECT_EQ(request->Query.at("y"), "again");  // names ignore case; the later value wins
  EXPECT_EQ(request->Query.size(), 4u);
  EXPECT_TRUE(request->Body.empty());
}

TEST(RequestParserTest, RequestLineShapes) {
  auto two_spaces = Parse("GET  /x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(two_spaces);
  EXPECT_EQ(two_spaces->Path, "");

  auto no_version = Parse("DELETE /items/1\r\n\r\n");
  ASSERT_TRUE(no_version);
  EXPECT_EQ(no_version->Path, "/items/1");

  EXPECT_FALSE(Parse("GET\r\n\r\n"));            // no space
  EXPECT_FALSE(Parse("\r\nHost: x\r\n\r\n"));    // empty request line
  EXPECT_FALSE(Parse("GET / HTTP/1.1\r\n"));     // stream ends before the terminator
}

TEST(RequestParserTest, HeaderLines) {
  auto request = Parse(
      "GET / HTTP/1.1\r\n"
      ": starts with a colon\r\n"
      "no colon here\r\n"
      "  X-Spaced  :   value with spaces  \r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "X-Bad: \xFF\xFE\r\n"
      "X-Lone-LF: a\nb\r\n"
      "\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Headers.size(), 4u);
  EXPECT_EQ(request->GetHeader("x-spaced"), "value with spaces");
  EXPECT_EQ(request->GetHeader("X-TWICE"), "second");
  EXPECT_EQ(request->GetHeader("X-Bad"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // replaced, never passed on raw
  EXPECT_EQ(request->GetHeader("X-Lone-LF"), "a\nb");                // a lone LF is no line break
  EXPECT_FALSE(request->ContentType());
}

TEST(RequestParserTest, HeaderBlockLimit) {
  // The terminator may complete on byte 65,537 at the latest.
  auto wire_with_block_size = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    head.append(total - head.size() - 4, 'a');
    return head + "\r\n\r\n";
  };
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65537}}) {
    const std::string wire = wire_with_block_size(total);
    ASSERT_EQ(wire.size(), total);
    EXPECT_TRUE(Parse(wire, {}, 4096)) << total;
    EXPECT_TRUE(Parse(wire, {}, 1)) << total;
  }
  EXPECT_FALSE(Parse(wire_with_block_size(65538), {}, 4096));
  EXPECT_FALSE(Parse(wire_with_block_size(65538), {}, 1));
  RequestDecoder decoder;
  EXPECT_EQ(decoder.Feed(wire_with_block_size(65538)), RequestDecoder::State::kHeadersTooLarge);

  // Without a terminator the reader stops after the limit instead of
  // reading on.
  MemorySource endless(std::string(1 << 20, 'a'), 4096);
  EXPECT_FALSE(ReadRequest(endless));
  EXPECT_LT(endless.consumed(), 65536u + 16384u + 4096u);
}

TEST(RequestParserTest, BodyByLength) {
  auto request = Parse("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Body, "hello");

  // The body arrives in the same read as the header block.
  request = Parse("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {}, 4096);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Body, "abc");

  request = Parse("POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\nignored");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->Body.empty());
  request = Parse("POST /x HTTP/1.1\r\n\r\nignored");
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->Body.empty());

  EXPECT_FALSE(Parse("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"));
  EXPECT_FALSE(Parse("POST /x HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"));
  EXPECT_FALSE(Parse("POST /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"));

  // A large declared body is read in full, growing as it arrives.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  request = Parse("POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, {}, 65536);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Body, big);
}

TEST(RequestParserTest, ChunkedBodies) {
  const struct {
    const char* transfer_encoding;
    const char* chunks;
    const char* body;  // nullptr: dropped
  } cases[] = {
      {"chunked", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"gzip, chunked", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"CHUNKED", "3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"chunked", "3;name=value\r\nabc\r\n0;last\r\n\r\n", "abc"},
      {"chunked", "  a  \r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"chunked", "A\n0123456789\r\n0\n\n", "0123456789"},
      {"chunked", "0\r\nTrailer: ignored\r\n\r\n", ""},
      {"chunked", "0x3\r\nabc\r\n0\r\n\r\n", nullptr},
      {"chunked", "-3\r\nabc\r\n0\r\n\r\n", nullptr},
      {"chunked", "zz\r\n", nullptr},
      {"chunked", "\r\n", nullptr},
      {"chunked", "FFFFFFFF\r\n", nullptr},    // negative as a 32-bit number
      {"chunked", "100000000\r\n", nullptr},   // beyond 32 bits
      {"chunked", "5\r\nabc", nullptr},         // ends inside a chunk
      {"chunked", "3\r\nabc\r\n", nullptr},     // ends before the last chunk
      {"chunked", "0\r\n", nullptr},            // ends before the final byte
  };
  for (const auto& c : cases) {
    const std::string wire =
        std::string("POST /u HTTP/1.1\r\nTransfer-Encoding: ") + c.transfer_encoding + "\r\n\r\n" + c.chunks;
    for (const std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      const auto request = Parse(wire, {}, step);
      if (!c.body) {
        EXPECT_FALSE(request) << c.chunks;
      } else {
        ASSERT_TRUE(request) << c.chunks;
        EXPECT_EQ(request->Body, c.body) << c.chunks;
      }
    }
  }
}

TEST(RequestParserTest, ChunkedLimits) {
  RequestLimits limits;
  limits.max_body_bytes = 10;
  limits.max_chunk_line_bytes = 32;
  auto wire = [](const std::string& chunks) {
    return "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
  };
  EXPECT_TRUE(Parse(wire("5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n"), limits));
  EXPECT_FALSE(Parse(wire("5\r\n12345\r\n6\r\n678901\r\n0\r\n\r\n"), limits));  // total above the limit
  EXPECT_FALSE(Parse(wire("3;" + std::string(40, 'x') + "\r\nabc\r\n0\r\n\r\n"), limits));
  // An endless size line is cut off, not collected.
  MemorySource endless(wire(std::string(1 << 20, '1')), 4096);
  EXPECT_FALSE(ReadRequest(endless, limits));
  EXPECT_LT(endless.consumed(), 64u * 1024);
}

TEST(RequestParserTest, RepeatedOrConflictingFramingHeadersAreRefused) {
  const struct {
    const char* headers;
    bool refused;
  } cases[] = {
      {"Host: a\r\nhost: b\r\n", true},
      {"Origin: http://a\r\nOrigin: http://a\r\n", true},
      {"Referer: http://a/\r\nREFERER: http://b/\r\n", true},
      {"Content-Length: 1\r\nContent-Length: 1\r\n", true},
      {"Content-Length: 1\r\nTransfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip\r\nContent-Length: 1\r\n", true},
      {"Host: a\r\nX-Other: 1\r\nX-Other: 2\r\n", false},  // other headers: the last one wins
      {"Host: a\r\nContent-Length: 1\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string block = std::string("POST /x HTTP/1.1\r\n") + c.headers;
    const ParsedHead head = ParseHeaderBlock(block.substr(0, block.size() - 2));
    EXPECT_EQ(head.outcome == ParsedHead::Outcome::kBadRequest, c.refused) << c.headers;
    RequestDecoder decoder;
    EXPECT_EQ(decoder.Feed(block + "\r\nx") == RequestDecoder::State::kBadRequest, c.refused) << c.headers;
  }
  auto request = Parse("GET / HTTP/1.1\r\nX-Other: 1\r\nx-other: 2\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->GetHeader("X-Other"), "2");
}

// A length that does not read as a 64-bit decimal number is refused (400
// and close) before anything reaches a route; a readable one too large
// for the body limit is too large (413 and close).
TEST(RequestParserTest, ContentLengthMustBeADecimalNumber) {
  const struct {
    const char* value;
    RequestDecoder::State state;
  } cases[] = {
      {"-1", RequestDecoder::State::kBadRequest},
      {"1e3", RequestDecoder::State::kBadRequest},
      {"18446744073709551616", RequestDecoder::State::kBadRequest},  // 2^64
      {"99999999999999999999999", RequestDecoder::State::kBadRequest},
      {"", RequestDecoder::State::kBadRequest},
      {"abc", RequestDecoder::State::kBadRequest},
      {"+5", RequestDecoder::State::kBadRequest},
      {"0x10", RequestDecoder::State::kBadRequest},
      {"5 5", RequestDecoder::State::kBadRequest},
      {"5,5", RequestDecoder::State::kBadRequest},
      {"0", RequestDecoder::State::kComplete},
      {" 3 ", RequestDecoder::State::kComplete},
      {"18446744073709551615", RequestDecoder::State::kTooLarge},  // 2^64 - 1
      {"16777217", RequestDecoder::State::kTooLarge},
  };
  for (const auto& c : cases) {
    const std::string head = std::string("POST /x HTTP/1.1\r\nContent-Length:") + c.value + "\r\n\r\n";
    RequestDecoder decoder;
    RequestDecoder::State state = decoder.Feed(head + "abc");
    if (state == RequestDecoder::State::kHeadReady) state = decoder.BeginBody(RequestDecoder::BodyTarget::kMemory);
    EXPECT_EQ(state, c.state) << c.value;
  }
}

TEST(RequestDecoderTest, StopsAtTheHeadersUntilTheBodyHasATarget) {
  const std::string body = "0123456789abcdef";
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 16\r\n\r\n";
  for (const auto target :
       {RequestDecoder::BodyTarget::kMemory, RequestDecoder::BodyTarget::kSpool, RequestDecoder::BodyTarget::kDiscard}) {
    RequestDecoder decoder;
    // Body bytes that arrive with the headers wait for the decision.
    EXPECT_EQ(decoder.Feed(head + body.substr(0, 5)), RequestDecoder::State::kHeadReady);
    EXPECT_EQ(decoder.Feed(body.substr(5, 3)), RequestDecoder::State::kHeadReady);
    EXPECT_EQ(decoder.body_bytes(), 0u);
    EXPECT_EQ(decoder.request().GetHeader("Content-Length"), "16");
    EXPECT_EQ(decoder.BeginBody(target), RequestDecoder::State::kNeedMore);
    EXPECT_EQ(decoder.body_bytes(), 8u);
    EXPECT_EQ(decoder.Feed(body.substr(8) + "after"), RequestDecoder::State::kComplete);
    const Request& request = decoder.request();
    switch (target) {
      case RequestDecoder::BodyTarget::kMemory:
        EXPECT_EQ(request.Body, body);
        EXPECT_FALSE(request.Spooled);
        break;
      case RequestDecoder::BodyTarget::kSpool:
        EXPECT_TRUE(request.Body.empty());
        ASSERT_TRUE(request.Spooled);
        EXPECT_EQ(request.Spooled->Bytes(), body);
        EXPECT_EQ(request.BodyBytes(), body);
        break;
      case RequestDecoder::BodyTarget::kDiscard:
        EXPECT_TRUE(request.BodyBytes().empty());
        EXPECT_EQ(decoder.body_bytes(), body.size());
        break;
    }
  }
  // A request without a body completes as soon as it has a target.
  RequestDecoder empty;
  EXPECT_EQ(empty.Feed("GET / HTTP/1.1\r\n\r\n"), RequestDecoder::State::kHeadReady);
  EXPECT_EQ(empty.BeginBody(RequestDecoder::BodyTarget::kSpool), RequestDecoder::State::kComplete);
}

// A small body stays in memory; one past the limit moves to the file with
// what was kept so far, whatever the sizes of the pieces.
TEST(SpooledBodyTest, KeepsSmallBodiesInMemoryAndMovesLargeOnesWhole) {
  const std::size_t limit = SpooledBody::kMemoryLimit;
  struct {
    std::size_t size;
    std::size_t piece;
    bool in_file;
  } cases[] = {
      {0, 1, false}, {5, 5, false}, {limit, 1000, false}, {limit + 1, 1000, true}, {limit + 1, limit + 1, true},
      {3 * limit + 7, 4096, true},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    SpooledBody spooled;
    for (std::size_t at = 0; at < body.size(); at += c.piece) spooled.Append(std::string_view(body).substr(at, c.piece));
    EXPECT_TRUE(spooled.Bytes().empty());  // nothing before Finish
    spooled.Finish();
    EXPECT_EQ(spooled.InFile(), c.in_file) << c.size;
    EXPECT_EQ(spooled.size(), body.size());
    EXPECT_TRUE(spooled.Bytes() == body) << c.size << " in pieces of " << c.piece;
  }
}

}  // namespace
}  // namespace quelo::http
