/*
 * A request passes through three steps in a fixed order: ReadHeaderBlock collects bytes up to the
 * blank line, ParseHeaderBlock turns that text into method, path, query and headers, and ReadBody
 * uses those headers to decide how much more to read. The steps on the reader share buffer_ and
 * pos_, so body bytes fetched along with the headers are used first. ReadExact then bypasses the
 * buffer and reads straight into its destination.
 */
#include "api/request_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/number_text.h"
#include "util/text.h"

namespace quelo::api {
namespace {

constexpr std::size_t kReadSize = 16 * 1024;
// Body buffers start at most this large and then double as data arrives.
constexpr std::size_t kInitialBodyBytes = 64 * 1024;
constexpr std::string_view kTerminator = "\r\n\r\n";

// Length of the UTF-8 sequence a lead byte starts, or 0 when it cannot
// start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0, C1 and F5 to FF start no valid sequence, and 80 to BF only continue one. Overlong forms
  // and surrogates pass here and are left to IsValidUtf8.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The parts are views into text, which must outlive them. Empty parts are kept, so "a&&b" gives
// three and an empty text gives one.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(separator, start);
    if (hit == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, hit - start));
    start = hit + separator.size();
  }
}

// text::Trim with a fast path: the Unicode white space within ASCII is
// exactly tab to CR and the space, so only a non-ASCII end needs ICU.
std::string TrimText(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return text::Trim(text);
  }
  return std::string(text);
}

void ParseQuery(std::string_view raw, TextMap& query) {
  for (const std::string_view piece : Split(raw, "&")) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // A piece without "=" becomes a name with an empty value. Repeated names overwrite, so
    // "a=1&a=2" leaves 2.
    if (eq == std::string_view::npos) {
      query.insert_or_assign(PercentDecode(piece), std::string());
      continue;
    }
    std::string value(piece.substr(eq + 1));
    // Must come before the decoding, so that an escaped plus survives: "a%2Bb+c" becomes "a+b c".
    // Names keep their plus signs.
    std::replace(value.begin(), value.end(), '+', ' ');
    query.insert_or_assign(PercentDecode(piece.substr(0, eq)), PercentDecode(value));
  }
}

}  // namespace

RequestReader::RequestReader(ByteSource& source, RequestLimits limits) : source_(source), limits_(limits) {}

bool RequestReader::Fill() {
  // The buffer is emptied only when all of it is consumed; otherwise new bytes are appended, which
  // may move it and invalidate views into it.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  const std::size_t n = source_.Read(chunk_.get(), kReadSize);
  buffer_.append(chunk_.get(), n);
  return n > 0;
}

int RequestReader::ReadByte() {
  if (pos_ == buffer_.size() && !Fill()) return -1;
  // The cast keeps byte 0xFF at 255 instead of -1, the end-of-stream value.
  return static_cast<unsigned char>(buffer_[pos_++]);
}

bool RequestReader::ReadExact(std::size_t count, std::string& out) {
  const std::size_t buffered = std::min(count, buffer_.size() - pos_);
  out.append(buffer_, pos_, buffered);
  pos_ += buffered;
  std::size_t remaining = count - buffered;
  // The rest goes straight into out, which grows as data arrives.
  while (remaining > 0) {
    const std::size_t old_size = out.size();
    // Growth follows the data received, not the length announced: a peer that promises 16 MiB and
    // sends nothing costs 64 KiB. With full reads the sizes run 64, 128, 256 KiB and so on. A step
    // never exceeds what remains, so no byte after the body is taken.
    const std::size_t step = std::min(remaining, std::max(kInitialBodyBytes, old_size));
    out.resize(old_size + step);
    const std::size_t n = source_.Read(out.data() + old_size, step);
    // A read may be short; this cuts off the unfilled tail.
    out.resize(old_size + n);
    if (n == 0) return false;
    remaining -= n;
  }
  return true;
}

std::optional<std::string> RequestReader::ReadHeaderBlock() {
  // The terminator may complete on byte max + 1 at the latest.
  const std::size_t window = limits_.max_header_bytes + 1;
  std::size_t scanned = 0;  // positions before this cannot start the terminator
  while (true) {
    const std::string_view data = std::string_view(buffer_).substr(pos_, window);
    const std::size_t hit = data.find(kTerminator, scanned);
    if (hit != std::string_view::npos) {
      std::string block(data.substr(0, hit));
      pos_ += hit + kTerminator.size();
      return block;
    }
    // Checked after the search, so a terminator that ends exactly at the window's last byte is
    // still accepted.
    if (data.size() >= window) return std::nullopt;
    // The last three bytes may be the start of a terminator split between reads: after 100 bytes
    // the next search begins at 97.
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    if (!Fill()) return std::nullopt;
  }
}

bool RequestReader::ReadBody(ApiRequest& request) {
  request.Body.clear();
  const auto transfer_encoding = request.GetHeader("Transfer-Encoding");
  // Chunked wins when both headers are present; Content-Length is then not looked at.
  if (transfer_encoding && text::ContainsIgnoreCase(*transfer_encoding, "chunked")) {
    return ReadChunkedBody(request.Body);
  }
  const auto content_length = request.GetHeader("Content-Length");
  if (!content_length) return true;
  const auto length = TryParseInt32(*content_length);
  // A length that doesn't parse, or is zero or negative, means an empty body and the request goes
  // on; one above the limit drops it.
  if (!length || *length <= 0) return true;
  const auto count = static_cast<std::size_t>(*length);
  if (count > limits_.max_body_bytes) return false;
  return ReadExact(count, request.Body);
}

bool RequestReader::ReadChunkedBody(std::string& body) {
  while (true) {
    std::string line;
    while (true) {
      const int c = ReadByte();
      if (c < 0) return false;
      if (c == '\n') break;
      // CR is skipped wherever it stands, so a bare LF also ends the line.
      if (c == '\r') continue;
      if (line.size() >= limits_.max_chunk_line_bytes) return false;
      line.push_back(static_cast<char>(c));
    }
    const std::size_t semicolon = line.find(';');
    // Chunk extensions are cut off: "1a;x=y" leaves "1a", a chunk of 26 bytes.
    if (semicolon != std::string::npos) line.resize(semicolon);
    const auto size = TryParseHexInt32(line);
    if (!size || *size < 0) return false;
    const auto count = static_cast<std::size_t>(*size);
    // body never exceeds the limit, so the subtraction can't wrap, while adding count to the size
    // could. With a limit of 100 and 90 bytes held, 10 more pass and 11 don't.
    if (count > limits_.max_body_bytes - body.size()) return false;
    if (count == 0) {
      // The final chunk: one more byte; trailers are not read.
      return ReadByte() >= 0;
    }
    if (!ReadExact(count, body)) return false;
    // The line break after the data, taken as it comes.
    if (ReadByte() < 0 || ReadByte() < 0) return false;
  }
}

std::optional<ApiRequest> ParseHeaderBlock(std::string_view raw_block) {
  // The views below point into this local copy, so whatever goes into the request must be copied
  // out of them.
  const std::string block = text::SanitizeUtf8(raw_block);
  const std::vector<std::string_view> lines = Split(block, "\r\n");
  if (lines.empty() || lines[0].empty()) return std::nullopt;

  // At most three parts split at spaces; empty parts count.
  const std::string_view request_line = lines[0];
  const std::size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = request_line.substr(first_space + 1);
  // Without a second space find returns npos and the target is the whole rest, so a request line
  // with no version is accepted.
  const std::string_view target = rest.substr(0, rest.find(' '));

  ApiRequest request;
  request.Method = text::ToUpper(request_line.substr(0, first_space));

  // Split before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1" has path
  // "/a?b" and query x=1.
  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) ParseQuery(target.substr(question + 1), request.Query);
  request.Path = PercentDecode(raw_path);
  request.RawPath = std::string(raw_path);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    // Lines without a name are skipped, not fatal. Just the first colon divides, so "Host: a:80"
    // has the value "a:80"; a repeated header replaces the earlier one.
    if (colon == std::string_view::npos || colon == 0) continue;
    request.Headers.insert_or_assign(TrimText(line.substr(0, colon)), TrimText(line.substr(colon + 1)));
  }
  return request;
}

// Runs under whatever time limits the source itself applies. The server calls the three steps
// separately because it changes the read deadline between them.
std::optional<ApiRequest> ReadRequest(ByteSource& source, const RequestLimits& limits) {
  RequestReader reader(source, limits);
  const auto block = reader.ReadHeaderBlock();
  if (!block) return std::nullopt;
  auto request = ParseHeaderBlock(*block);
  if (!request) return std::nullopt;
  if (!reader.ReadBody(*request)) return std::nullopt;
  return request;
}

std::string PercentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%' || i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // A run of escapes: decode the bytes that form valid UTF-8 and keep the
    // escape text of every byte that does not.
    std::string bytes;
    std::vector<std::size_t> origins;  // where each byte's escape starts
    while (i + 2 < text.size() && text[i] == '%' && HexDigitValue(text[i + 1]) >= 0 &&
           HexDigitValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      origins.push_back(i);
      i += 3;
    }
    std::size_t j = 0;
    while (j < bytes.size()) {
      // "%C3%A9%FF" yields bytes C3 A9 FF: the first two form é, while FF starts nothing and stays
      // as the text "%FF".
      const std::size_t length = SequenceLength(static_cast<unsigned char>(bytes[j]));
      if (length > 0 && j + length <= bytes.size() && text::IsValidUtf8(std::string_view(bytes).substr(j, length))) {
        out.append(bytes, j, length);
        j += length;
      } else {
        out.append(text.substr(origins[j], 3));
        // Moves on by one byte only, so "%C3%41" keeps "%C3" and still decodes the A. Decoded text
        // isn't scanned again: "%2541" gives "%41".
        ++j;
      }
    }
  }
  return out;
}

}  // namespace quelo::api
