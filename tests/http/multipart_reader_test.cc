/*
 * Builds upload requests by hand and checks which text fields and which single file come out of
 * the multipart parser. The parsing tests go through one path: a request is assembled from a
 * content type and raw body bytes, moved into a heap-held result, then parsed there into outputs
 * that were filled with stale data first. The byte-level helpers for boundaries, quotes, line
 * breaks and searching are called directly. Bodies are written out byte by byte because the exact
 * line breaks decide where a part ends.
 */
#include "http/multipart_reader.h"

#include <gtest/gtest.h>

#include <memory>

namespace quelo::http {
namespace {

using namespace std::string_literals;

// An empty content_type leaves the header out altogether, so the "" case in NotAForm covers a
// missing header, not an empty value.
Request Form(const std::string& content_type, std::string body) {
  Request request;
  request.Method = "POST";
  request.Path = "/upload";
  if (!content_type.empty()) request.Headers["Content-Type"] = content_type;
  request.Body = std::move(body);
  return request;
}

// The file's content is a view into the request, so both are kept.
struct Parsed {
  Request request;
  bool ok = false;
  TextMap fields;
  UploadedFile file;
};

// The request has to reach its final place before parsing, since file.Content points into its
// body. Returning a pointer keeps that address fixed; moving a Parsed by value could relocate a
// short body stored inside the string object and leave the view dangling.
std::unique_ptr<Parsed> ParseForm(Request request) {
  auto parsed = std::make_unique<Parsed>();
  parsed->request = std::move(request);
  // Left-over output makes a parser that only adds to the map fail the size and emptiness checks
  // below.
  parsed->fields["stale"] = "from an earlier call";
  parsed->file.Found = true;
  parsed->ok = ParseMultipart(parsed->request, &parsed->fields, &parsed->file);
  return parsed;
}

TEST(MultipartReaderTest, FieldsAndFirstFile) {
  // The s suffix at the end matters: the image data holds a zero byte, and a conversion from a
  // plain char pointer would stop there.
  const std::string body =
      "preamble is ignored\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "first line\r\nsecond line\r\n\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n"
      "\x89PNG\r\n\x00\x01"
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"second\"; filename=\"b.png\"\r\n\r\n"
      "other file\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"NOTE\"\r\n\r\n"
      "replaced\r\n"
      "--XyZ--\r\n"
      "epilogue --XyZ\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nnever read"s;
  const auto parsed = ParseForm(Form("MULTIPART/FORM-DATA; boundary=\"XyZ\"", body));
  ASSERT_TRUE(parsed->ok);
  // Same name in another letter case: one entry, the later value.
  EXPECT_EQ(parsed->fields.size(), 1u);
  EXPECT_EQ(parsed->fields.at("note"), "replaced");
  ASSERT_TRUE(parsed->file.Found);
  EXPECT_EQ(parsed->file.FileName, "a.png");
  // Eight bytes: 0x89, P, N, G, CR, LF, 0 and 1. The CR LF inside the data stays, while the one
  // before the delimiter is not content.
  EXPECT_EQ(parsed->file.Content, std::string("\x89PNG\r\n\x00\x01", 8));
  EXPECT_EQ(parsed->fields.count("second"), 0u);  // the second file is neither file nor field
}

TEST(MultipartReaderTest, OwnTrailingLineBreakIsKept) {
  const auto parsed = ParseForm(Form("multipart/form-data; boundary=b",
                                 "--b\r\nContent-Disposition: form-data; name=\"t\"; filename=\"t.txt\"\r\n\r\n"
                                 "last line\r\n\r\n--b--"));
  ASSERT_TRUE(parsed->ok);
  // Two line breaks precede the delimiter; only the second belongs to it.
  EXPECT_EQ(parsed->file.Content, "last line\r\n");
}

TEST(MultipartReaderTest, DamagedAndUnusualBodies) {
  // No closing delimiter: what was read so far counts.
  auto parsed = ParseForm(Form("multipart/form-data; boundary=b",
                           "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
                           "Content-Disposition: form-data; name=\"c\"\r\n\r\nunterminated"));
  EXPECT_TRUE(parsed->ok);
  // Part "c" is dropped because no delimiter ends it, yet the parse still succeeds with "a".
  EXPECT_EQ(parsed->fields.size(), 1u);
  EXPECT_EQ(parsed->fields.at("a"), "1");

  // Bare LF before the delimiters; the header block still needs CR LF CR LF.
  parsed = ParseForm(Form("multipart/form-data; boundary=b",
                    "--b\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\n--b\n"
                    "Content-Disposition: form-data; name=\"lf\"\n\nskipped\n--b--"));
  EXPECT_TRUE(parsed->ok);
  EXPECT_EQ(parsed->fields.size(), 1u);
  EXPECT_EQ(parsed->fields.at("a"), "value");

  // An empty part, a part without a name and an empty file name.
  parsed = ParseForm(Form("multipart/form-data; boundary=b",
                    "--b\r\n--b\r\nContent-Type: text/plain\r\n\r\nno name\r\n--b\r\n"
                    "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n--b--"));
  EXPECT_TRUE(parsed->ok);
  EXPECT_TRUE(parsed->fields.empty());
  ASSERT_TRUE(parsed->file.Found);
  EXPECT_EQ(parsed->file.FileName, "");
  EXPECT_EQ(parsed->file.Content, "");

  // Invalid UTF-8 in a text field is replaced, not passed on.
  parsed = ParseForm(Form("multipart/form-data; boundary=b",
                    "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nbad \xFF\xFE\r\n--b--"));
  // Each bad byte becomes its own U+FFFD, three bytes in UTF-8, so two bytes turn into six.
  EXPECT_EQ(parsed->fields.at("t"), "bad \xEF\xBF\xBD\xEF\xBF\xBD");

  // The body ends right after a delimiter.
  parsed = ParseForm(Form("multipart/form-data; boundary=b", "--b"));
  EXPECT_TRUE(parsed->ok);
  EXPECT_TRUE(parsed->fields.empty());
}

TEST(MultipartReaderTest, NotAForm) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--";
  for (const char* content_type : {"", "application/json", "multipart/form-data", "multipart/form-data; charset=x"}) {
    const auto parsed = ParseForm(Form(content_type, part));
    EXPECT_FALSE(parsed->ok) << content_type;
    EXPECT_TRUE(parsed->fields.empty());  // reset even when false
    EXPECT_FALSE(parsed->file.Found);
  }
  EXPECT_FALSE(ParseForm(Form("multipart/form-data; boundary=other", part))->ok);  // no first delimiter
}

TEST(MultipartReaderTest, Helpers) {
  // The cut leaves the value with an opening quote only, and an unpaired quote is not removed.
  EXPECT_EQ(GetBoundary("multipart/form-data; BOUNDARY= \"a;b\" "), "\"a");  // split at ';' first
  EXPECT_EQ(GetBoundary("multipart/form-data;boundary=\"q\""), "q");
  EXPECT_FALSE(GetBoundary("multipart/form-data"));
  EXPECT_EQ(Unquote("  \"x\"y\"  "), "x\"y");
  EXPECT_EQ(Unquote("\""), "\"");
  EXPECT_EQ(Unquote("\"\""), "");
  // The result is the index after one line break: CR LF counts as one, a lone LF or CR also
  // counts, and at the end of the text the index stays put.
  EXPECT_EQ(SkipLineBreak("a\r\nb", 1), 3u);
  EXPECT_EQ(SkipLineBreak("a\nb", 1), 2u);
  EXPECT_EQ(SkipLineBreak("a\rb", 1), 2u);
  EXPECT_EQ(SkipLineBreak("a", 1), 1u);
  // The match at 1 lies before the start offset, so the next one is found; the result counts from
  // the start of the text, not from the offset.
  EXPECT_EQ(IndexOfBytes("abcabc", "bc", 2), 4u);
  EXPECT_EQ(IndexOfBytes("abc", "", 2), 2u);
  EXPECT_EQ(IndexOfBytes("abc", "abcd", 0), std::string_view::npos);
  EXPECT_EQ(IndexOfBytes("abc", "c", 9), std::string_view::npos);
}

TEST(MultipartReaderTest, LongRepetitiveBoundaryStaysFast) {
  // A scan comparing at every position would take minutes here.
  const std::string boundary(60000, 'a');
  const std::string body = "--" + boundary + "\r\n" + std::string(8 * 1024 * 1024, 'a');
  const auto parsed = ParseForm(Form("multipart/form-data; boundary=" + boundary, body));
  // The opening delimiter is enough for success, though nothing closes the part. Time is not
  // asserted, so a slow search shows only as a long run.
  EXPECT_TRUE(parsed->ok);
}

}  // namespace
}  // namespace quelo::http
